#pragma once
// The window program's command line: --help, --version, and at most one
// firmware file to open with. Pure parsing; the entry points act on it.
#include <string>
#include <vector>

struct AppArguments {
  bool help = false;
  bool version = false;
  std::string file;   // empty: none
  std::string error;  // not empty: the command line is refused, and why
};

AppArguments ParseAppArguments(const std::vector<std::string>& args);

inline constexpr const char* kAppUsage =
    "Usage: vantrel-updater [FILE]\n"
    "       vantrel-updater --help | --version\n"
    "\n"
    "Opens the window that updates the firmware of a lens in its firmware-update\n"
    "mode (USB HID, vendor 0x0250, product 0x0251), with FILE loaded as if picked\n"
    "with Browse. It needs a desktop session. Without one, vantrel-flash does the\n"
    "same on the command line (vantrel-flash --help).\n";
