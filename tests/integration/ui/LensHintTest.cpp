// The main window explains a lens it finds but cannot open, once per plug,
// and then shows it as such.
#include <gtest/gtest.h>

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

}  // namespace
