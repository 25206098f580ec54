// Loading files on real GTK widgets, as far as GTK's own: the real file
// chooser with the program's filters as case-free patterns, and the message
// box for a refused file above the main window. The paths every backend
// shares (connect, Browse, a whole update) are in tests/scenarios.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "gui/GtkLensRig.h"
#include "update/FirmwarePacker.h"

using namespace afx;

namespace {

class LensScenarioGtk : public testsupport::GtkLensRig {};

TEST_F(LensScenarioGtk, TheChooserMatchesFileNamesInAnyCaseAndTheMessageBoxWarnsAboveTheWindow) {
  OpenWindow();
  const std::vector<std::uint8_t> image = PackFirmwareImage("0.3", "QD431C", "10.05", testsupport::PayloadOf(2048));
  auto asked = Browse(WriteFile("lens.dfu", image));
  ASSERT_EQ(asked.size(), 1u) << "a message box came up for a good file";
  EXPECT_EQ(asked[0].kind, "open");
  EXPECT_EQ(asked[0].filters, (std::vector<std::pair<std::string, std::string>>{
                                  {" Firmware Files", "*.[dD][fF][uU]"}, {"Binary Files", "*.[bB][iI][nN]"}, {"All Files", "*"}}));
  EXPECT_EQ(asked[0].transientFor, hwnd);
  EXPECT_TRUE(dlg->FirmwareValid());

  // One payload byte changed without sealing the file again.
  std::vector<std::uint8_t> damaged = image;
  damaged.back() ^= 0x40;
  asked = Browse(WriteFile("damaged.dfu", damaged));
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].kind, "message");
  EXPECT_TRUE(asked[1].text.starts_with("unsupport file-4.\nThe checksum does not match")) << asked[1].text;
  EXPECT_EQ(asked[1].title, "Vantrel Updater");
  EXPECT_EQ(asked[1].icon, "warning");
  EXPECT_EQ(asked[1].transientFor, hwnd);
}

}  // namespace
