// The main window explains a lens it finds but cannot open, once per plug,
// and then shows it as such.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/hid/ForwardingHidSystem.h"
#include "support/LensRig.h"

namespace {

class LensHintTest : public testsupport::LensRig {};

TEST_F(LensHintTest, ALensThatCannotBeOpenedGetsOneMessageBoxAndTheDeviceLineSaysSo) {
  OpenWindow();
  lens->SetHeldExclusively(true);
  bus.Plug(lens);
  ws.AdvanceTime(1000);
  ASSERT_EQ(ws.MessageBoxes().size(), 1u);
  EXPECT_NE(ws.MessageBoxes()[0].text.find("cannot be opened"), std::string::npos) << ws.MessageBoxes()[0].text;
  EXPECT_EQ(ws.MessageBoxes()[0].caption, "Vantrel Updater");
  EXPECT_EQ(Text(IDC_DEVICE_INFO), "lens found, cannot open it");
}

// A system that cannot list its HID devices at all (on Windows: its HID
// library could not be loaded) hides every lens: the window says so once, with
// the system's hint, shows no lens, and finds the lens once listing works.
TEST_F(LensHintTest, AListingThatFailsGetsOneMessageBoxUntilItWorksAgain) {
  struct Unlistable : hid::ForwardingHidSystem {
    using ForwardingHidSystem::ForwardingHidSystem;
    hid::Result EnumerateInterfaces(std::vector<std::string>& paths) override {
      if (!failing) return ForwardingHidSystem::EnumerateInterfaces(paths);
      paths.clear();
      return {hid::Status::kFailed, 126};
    }
    std::string OpenFailureHint(const hid::Result& result) const override {
      return result.systemError == 126 ? "The HID library is missing." : "";
    }
    std::atomic<bool> failing{true};
  } unlistable{hidSystem};
  dlg = std::make_unique<CUpdateViaCustomHidDlg>(ws, unlistable);
  ASSERT_TRUE(dlg->Create());
  hwnd = dlg->GetSafeHwnd();
  bus.Plug(lens);

  ws.AdvanceTime(1000);
  ASSERT_EQ(ws.MessageBoxes().size(), 1u);
  const std::string& text = ws.MessageBoxes()[0].text;
  EXPECT_NE(text.find("cannot be listed (failed (system error 126))"), std::string::npos) << text;
  EXPECT_NE(text.find("The HID library is missing."), std::string::npos) << text;
  EXPECT_EQ(Text(IDC_DEVICE_INFO), "disconnect");
  EXPECT_FALSE(dlg->Connected());

  unlistable.failing = false;
  ws.AdvanceTime(200);
  EXPECT_TRUE(dlg->Connected());
  EXPECT_EQ(ws.MessageBoxes().size(), 1u);
  CloseWindow();  // before the system it runs over goes
}

}  // namespace
