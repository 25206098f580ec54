#include "tools/cli/PackCommand.h"

#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <stdexcept>

#include "update/FirmwareImage.h"
#include "update/FirmwarePacker.h"
#include "update/TextRules.h"

namespace cli {

namespace {

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::vector<uint8_t> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::runtime_error("failed to open payload \"" + path + "\"");
  }
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    throw std::runtime_error("failed to read payload \"" + path + "\"");
  }
  return bytes;
}

void WriteWholeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    throw std::runtime_error("failed to create \"" + path + "\"");
  }
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    throw std::runtime_error("failed to write " + std::to_string(bytes.size()) + " bytes to \"" +
                             path + "\"");
  }
}

std::map<std::string, std::string> ParseOptions(const std::vector<std::string>& args, bool& help) {
  static const char* const kNames[] = {"format", "model", "version", "payload", "out"};
  std::map<std::string, std::string> options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h") {
      help = true;
      continue;
    }
    if (arg.substr(0, 2) != "--") {
      throw UsageError("unexpected argument \"" + std::string(arg) + "\"");
    }
    arg.remove_prefix(2);
    std::string name;
    std::string value;
    const std::size_t equals = arg.find('=');
    if (equals != std::string_view::npos) {
      name = arg.substr(0, equals);
      value = arg.substr(equals + 1);
    } else {
      name = arg;
      if (i + 1 >= args.size()) {
        throw UsageError("option --" + name + " needs a value");
      }
      value = args[++i];
    }
    bool known = false;
    for (const char* known_name : kNames) {
      known = known || name == known_name;
    }
    if (!known) {
      throw UsageError("unknown option --" + name);
    }
    options[name] = value;
  }
  if (!help) {
    for (const char* name : kNames) {
      if (options.find(name) == options.end()) {
        throw UsageError(std::string("missing option --") + name);
      }
    }
  }
  return options;
}

}  // namespace

std::string PackUsage(std::string_view program) {
  const std::string name(program);
  return "Usage: " + name +
         " --format TEXT --model TEXT --version TEXT --payload FILE --out FILE\n"
         "\n"
         "Packs a raw firmware payload into an image file for the lens updater.\n"
         "\n"
         "  --format TEXT    format version: \"0.2\" (8-byte model and version fields),\n"
         "                   \"0.3\" (32-byte model, 8-byte version), anything else\n"
         "                   (32-byte model and version)\n"
         "  --model TEXT     model name, for example QD431C\n"
         "  --version TEXT   version text, for example 10.05\n"
         "  --payload FILE   the raw firmware; its length must be a multiple of 4\n"
         "  --out FILE       the image file to write\n"
         "  --help           show this text\n"
         "\n"
         "Options also take the form --name=value.\n"
         "Exit codes: 0 written, 1 packing or file error, 2 bad command line.\n";
}

int RunPackCommand(const std::vector<std::string>& args, std::string_view program, std::ostream& out,
                   std::ostream& err) {
  bool help = false;
  std::map<std::string, std::string> options;
  try {
    options = ParseOptions(args, help);
  } catch (const UsageError& e) {
    // One line of what is wrong and where to look, not the whole usage.
    err << program << ": " << e.what() << "\nTry \"" << program << " --help\" for the options.\n";
    return kPackExitUsage;
  }
  if (help) {
    out << PackUsage(program);
    return 0;
  }

  try {
    const std::vector<uint8_t> payload = ReadWholeFile(options["payload"]);
    const std::vector<uint8_t> image =
        PackFirmwareImage(options["format"], options["model"], options["version"], payload);
    WriteWholeFile(options["out"], image);

    // Describe the image as the updater will read it back.
    FirmwareHeader header{};
    const uint8_t headerSize = ReadFirmwareHeader(image.data(), image.size(), header);
    const auto payloadLength = static_cast<uint32_t>(image.size() - headerSize);
    const FirmwareModelDescription model = LookUpFirmwareModel(header);
    char line[160];
    std::snprintf(line, sizeof line,
                  "header %u bytes, payload %u bytes, %u data reports, version 0x%04X, "
                  "checksum 0x%08X",
                  static_cast<unsigned>(headerSize), static_cast<unsigned>(payloadLength),
                  static_cast<unsigned>(TotalPacketsFor(payloadLength)),
                  static_cast<unsigned>(FirmwareVersionFromText(header.szVersion)),
                  static_cast<unsigned>(header.dwCrc));
    out << "wrote " << options["out"] << " (" << image.size() << " bytes)\n" << line << "\n";
    if (!model.tag) {
      out << "note: model \"" << FieldText(header.szModel) << "\" is not in the updater's model table\n";
    }
  } catch (const std::exception& e) {
    err << program << ": " << e.what() << "\n";
    return kPackExitFailure;
  }
  return 0;
}

}  // namespace cli
