// The Linux entry point: the GTK window layer and the hidraw HID layer under
// the one application object, which runs the main window and then ends.
#include <cstdio>

#include "app/UpdateViaCustomHidApp.h"
#include "platform/hid/hidraw/HidrawSystem.h"
#include "platform/window/gtk/GtkWindowSystem.h"

CUpdateViaCustomHidApp theApp;

int main(int /*argc*/, char** argv) {
  if (!afx::GtkWindowSystem::OpenDisplay()) {
    std::fprintf(stderr, "%s: cannot open a display (is DISPLAY or WAYLAND_DISPLAY set?)\n", argv[0]);
    return 1;
  }
  afx::GtkWindowSystem windows;
  hid::HidrawSystem devices;
  afx::SetWindowSystem(&windows);
  hid::SetHidSystem(&devices);
  theApp.SetExecutablePath(argv[0]);
  theApp.InitInstance();
  hid::SetHidSystem(nullptr);
  afx::SetWindowSystem(nullptr);
  return 0;
}
