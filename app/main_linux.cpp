// The Linux program: the main window on GTK 3, the lens through hidraw.
#include <cstdio>
#include <string>
#include <vector>

#include "app/AppArguments.h"
#include "app/UpdateViaCustomHidApp.h"
#include "platform/hid/hidraw/HidrawSystem.h"
#include "platform/window/gtk/GtkWindowSystem.h"
#include "res/ProductInfo.h"

namespace {
CUpdateViaCustomHidApp theApp;
}  // namespace

int main(int argc, char** argv) {
  const AppArguments args = ParseAppArguments(std::vector<std::string>(argv + 1, argv + argc));
  if (!args.error.empty()) {
    std::fprintf(stderr, "vantrel-updater: %s\nTry \"vantrel-updater --help\" for the usage.\n", args.error.c_str());
    return 2;
  }
  if (args.help) {
    std::fputs(kAppUsage, stdout);
    return 0;
  }
  if (args.version) {
    std::fputs("vantrel-updater (" VANTREL_PRODUCT_NAME ") " VANTREL_FILE_VERSION "\n", stdout);
    return 0;
  }
  if (!afx::GtkWindowSystem::OpenDisplay()) {
    std::fprintf(stderr,
                 "%s: cannot open a display; the updater window needs a desktop session.\n"
                 "Without one, update the lens with vantrel-flash (vantrel-flash --help).\n",
                 argv[0]);
    return 1;
  }
  afx::GtkWindowSystem windows;
  // Logout and shutdown send SIGTERM: the window stops the lens's update
  // cleanly and says so rather than dying mid-write.
  windows.EndSessionOnSignals();
  hid::HidrawSystem hidraw;
  theApp.UseWindowSystem(windows);
  theApp.SetHidSystem(hidraw);

  theApp.SetExecutablePath(argv[0]);
  theApp.SetStartupFile(args.file);
  theApp.InitInstance();
  return 0;
}
