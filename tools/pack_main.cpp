// vantrel-pack: wraps a raw firmware payload into an image file the updater
// loads, with the header layout its format version selects and the checksum.
// The same command is `vantrel-flash pack`.
#include <iostream>
#include <string>
#include <vector>

#include "res/ProductInfo.h"
#include "tools/cli/PackCommand.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "-V" || args[0] == "--version")) {
    std::cout << "vantrel-pack (" VANTREL_PRODUCT_NAME ") " VANTREL_FILE_VERSION "\n";
    return 0;
  }
  return cli::RunPackCommand(args, "vantrel-pack", std::cout, std::cerr);
}
