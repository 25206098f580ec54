// The Linux program: the main window on GTK 3, the lens through hidraw.
#include <cstdio>

#include "app/UpdateViaCustomHidApp.h"
#include "platform/hid/hidraw/HidrawSystem.h"
#include "platform/window/gtk/GtkWindowSystem.h"

namespace {
CUpdateViaCustomHidApp theApp;
}  // namespace

int main(int argc, char** argv) {
  (void)argc;
  if (!afx::GtkWindowSystem::OpenDisplay()) {
    std::fprintf(stderr, "%s: cannot open a display; the updater window needs a desktop session.\n", argv[0]);
    return 1;
  }
  afx::GtkWindowSystem windows;
  hid::HidrawSystem hidraw;
  theApp.UseWindowSystem(windows);
  theApp.SetHidSystem(hidraw);

  theApp.SetExecutablePath(argv[0]);
  theApp.InitInstance();
  return 0;
}
