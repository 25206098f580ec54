#pragma once
// The display the GTK tests run on, opened once per process. A machine with
// no display at all (neither DISPLAY nor WAYLAND_DISPLAY) skips the GUI
// tests; a display that is named but cannot be opened is a failure, since
// under xvfb-run it means the tests did not run.
#include <string>

namespace testsupport {

struct TestDisplay {
  enum State { kOpen, kNone, kFailed };
  State state;
  std::string why;  // what went wrong, when it is not open
};

TestDisplay OpenTestDisplay();

}  // namespace testsupport
