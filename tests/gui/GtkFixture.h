#pragma once
// The GTK window layer made for one test, over a virtual HID bus with no
// lens on it. Without a display the test is skipped: run under xvfb-run.
// A display that is there but cannot be opened fails the test.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "gui/GtkDisplay.h"
#include "platform/hid/sim/SimHidSystem.h"
#include "platform/window/gtk/GtkWindowSystem.h"
#include "sim/SimBus.h"
#include "support/Printers.h"

namespace testsupport {

using namespace std::chrono_literals;

class GtkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const TestDisplay display = OpenTestDisplay();
    if (display.state == TestDisplay::kNone) GTEST_SKIP() << display.why;
    ASSERT_EQ(display.state, TestDisplay::kOpen) << display.why;
    ws = std::make_unique<afx::GtkWindowSystem>();
  }

  // Waits for a dialog to be on the screen and drawn once.
  void WaitShown(afx::HWND dialog) {
    ASSERT_TRUE(ws->RunUntil([&] { return ws->IsShown(dialog); }, 30s)) << "the window never mapped";
    ws->RunFor(50ms);
  }

  // Saves a picture of the dialog when VANTREL_GUI_SCREENSHOTS names a folder.
  void Screenshot(afx::HWND dialog, const std::string& name) {
    if (const char* dir = std::getenv("VANTREL_GUI_SCREENSHOTS"); dir && *dir) {
      EXPECT_TRUE(ws->SavePng(dialog, std::string(dir) + "/" + name + ".png"));
    }
  }

  sim::SimBus bus;
  hid::SimHidSystem hidSystem{bus};
  std::unique_ptr<afx::GtkWindowSystem> ws;
};

}  // namespace testsupport
