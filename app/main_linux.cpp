// The Linux program: the main window on GTK 3, the lens through hidraw.
#include <cstdio>
#include <cstring>

#include "app/UpdateViaCustomHidApp.h"
#include "platform/hid/hidraw/HidrawSystem.h"
#include "platform/window/gtk/GtkWindowSystem.h"

namespace {
CUpdateViaCustomHidApp theApp;

constexpr const char* kUsage =
    "Usage: vantrel-updater [--help]\n"
    "\n"
    "Opens the window that updates the firmware of a lens in its firmware-update\n"
    "mode (USB HID, vendor 0x0250, product 0x0251). It needs a desktop session.\n"
    "Without one, vantrel-flash does the same on the command line\n"
    "(vantrel-flash --help).\n";
}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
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
  theApp.InitInstance();
  return 0;
}
