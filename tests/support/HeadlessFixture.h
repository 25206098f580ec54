#pragma once
// A headless window system for one test; the test hands it to the windows it makes.
#include <gtest/gtest.h>

#include <memory>

#include "platform/window/headless/HeadlessWindowSystem.h"

namespace testsupport {

class HeadlessTest : public ::testing::Test {
 protected:
  // The text a control shows now.
  std::string Text(afx::HWND dialog, int id) const { return ws.GetWindowText(ws.GetDlgItem(dialog, id)); }
  bool Enabled(afx::HWND dialog, int id) const { return ws.IsWindowEnabled(ws.GetDlgItem(dialog, id)); }
  afx::RECT ClientRectOf(afx::HWND dialog, int id) const {
    afx::RECT r = ws.GetWindowRect(ws.GetDlgItem(dialog, id));
    const afx::POINT o = ws.ClientToScreenOrigin(dialog);
    return {r.left - o.x, r.top - o.y, r.right - o.x, r.bottom - o.y};
  }

  afx::HeadlessWindowSystem ws;
};

}  // namespace testsupport
