#include "app/AppArguments.h"

AppArguments ParseAppArguments(const std::vector<std::string>& args) {
  AppArguments parsed;
  bool optionsEnd = false;
  for (const std::string& arg : args) {
    if (!optionsEnd && (arg == "--help" || arg == "-h")) {
      parsed.help = true;
    } else if (!optionsEnd && (arg == "--version" || arg == "-V")) {
      parsed.version = true;
    } else if (!optionsEnd && arg == "--") {
      optionsEnd = true;  // a file whose name starts with '-' follows
    } else if (!optionsEnd && arg.size() > 1 && arg[0] == '-') {
      parsed.error = "unknown option " + arg;
      return parsed;
    } else if (!parsed.file.empty()) {
      parsed.error = "one firmware file at a time, not \"" + parsed.file + "\" and \"" + arg + "\"";
      return parsed;
    } else {
      parsed.file = arg;
    }
  }
  return parsed;
}
