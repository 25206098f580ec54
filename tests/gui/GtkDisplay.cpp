#include "gui/GtkDisplay.h"

#include <X11/Xlib.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/window/gtk/GtkWindowSystem.h"

namespace testsupport {
namespace {

bool Named(const char* variable) {
  const char* value = std::getenv(variable);
  return value && *value;
}

TestDisplay Open() {
  // The file chooser keeps its settings; a test must not write the user's.
  setenv("GSETTINGS_BACKEND", "memory", 0);
  if (!Named("DISPLAY") && !Named("WAYLAND_DISPLAY"))
    return {TestDisplay::kNone, "no display (neither DISPLAY nor WAYLAND_DISPLAY); run the GUI tests under xvfb-run"};

  // An X server resets itself whenever its last client leaves (Xvfb does
  // unless started with -noreset), and refuses connections while it does:
  // with the test programs coming and going, one of them can arrive just
  // then. GTK tries only once, so wait until the server takes a connection
  // and hold that one while GTK opens its own: a server with a client does
  // not reset. The deadline is only for a server that never answers.
  Display* held = nullptr;
  if (Named("DISPLAY")) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!(held = XOpenDisplay(nullptr)) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!held && !Named("WAYLAND_DISPLAY"))
      return {TestDisplay::kFailed, std::string("the X display ") + std::getenv("DISPLAY") +
                                        " refused every connection for 60 s"};
  }
  const bool opened = afx::GtkWindowSystem::OpenDisplay();
  if (held) XCloseDisplay(held);
  if (!opened) return {TestDisplay::kFailed, "GTK could not open the display"};
  return {TestDisplay::kOpen, ""};
}

}  // namespace

TestDisplay OpenTestDisplay() {
  static const TestDisplay display = Open();
  return display;
}

}  // namespace testsupport
