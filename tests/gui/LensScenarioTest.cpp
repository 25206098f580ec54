// The tool's main paths on real GTK widgets with a simulated lens: connecting
// and identifying it, noticing its removal, loading a file through the real
// file chooser, and one whole update.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gui/GtkLensRig.h"
#include "update/FirmwarePacker.h"

using namespace afx;
using namespace std::chrono_literals;

namespace {

class LensScenarioGtk : public testsupport::GtkLensRig {};

TEST_F(LensScenarioGtk, ConnectsAtTheNextPollIdentifiesAndLocksStartAtTheTickAfterAnUnplug) {
  OpenWindow();
  const HWND deviceLine = ws->GetDlgItem(hwnd, IDC_DEVICE_INFO);

  // The lens goes in right after a poll has found nothing; the next poll must
  // open it, so no "disconnect" may come between.
  std::vector<std::string> afterPlug;
  bool plugged = false;
  ws->SetTextObserver([&](HWND window, const std::string& shown) {
    if (window != deviceLine) return;
    if (plugged) {
      afterPlug.push_back(shown);
    } else if (shown == "disconnect") {
      bus.Plug(lens);
      plugged = true;
    }
  });
  ASSERT_TRUE(WaitFor([&] { return afterPlug.size() >= 2; }))
      << "device line after the plug: " << ::testing::PrintToString(afterPlug);
  EXPECT_EQ(afterPlug, (std::vector<std::string>{"KORVANE\tQD431C DFU", "KORVANE QD431C DFU 1.05"}));
  EXPECT_EQ(Shown(IDC_DEVICE_INFO), "KORVANE QD431C DFU 1.05");
  EXPECT_TRUE(State(IDC_DEVICE_INFO).textFits);
  EXPECT_EQ(Shown(IDC_STATUS), "");
  EXPECT_FALSE(Sensitive(IDC_START)) << "no firmware loaded yet";

  // With a valid file the button refresh enables Start.
  dlg->SetFirmwarePath(WriteFile("lens.dfu", PackFirmwareImage("0.3", "QD431C", "10.05", testsupport::PayloadOf(1024))).c_str());
  ASSERT_TRUE(WaitFor([&] { return Sensitive(IDC_START); }));

  // The removal says "disconnect" at once; Start follows at the next tick of
  // the connection timer, whose failed poll says "disconnect" again first.
  std::vector<bool> startAtDisconnect;
  ws->SetTextObserver([&](HWND window, const std::string& shown) {
    if (window == deviceLine && shown == "disconnect") startAtDisconnect.push_back(Sensitive(IDC_START));
  });
  ASSERT_TRUE(bus.Unplug(*lens));
  ASSERT_TRUE(WaitFor([&] { return startAtDisconnect.size() >= 3; }));
  EXPECT_EQ(startAtDisconnect, (std::vector<bool>{true, true, false}));
  EXPECT_FALSE(dlg->m_device.m_bConnected);
  EXPECT_EQ(Shown(IDC_DEVICE_INFO), "disconnect");

  // Back in, it is opened and identified again, and Start comes back.
  ws->SetTextObserver({});
  ConnectAndIdentify();
  EXPECT_TRUE(WaitFor([&] { return Sensitive(IDC_START); }));
}

TEST_F(LensScenarioGtk, BrowseLoadsThroughTheRealChooserAndADamagedFileGetsTheRealMessageBox) {
  OpenWindow();
  ConnectAndIdentify();
  const std::vector<std::uint8_t> image = PackFirmwareImage("0.3", "QD431C", "10.05", testsupport::PayloadOf(2048));
  const std::string good = WriteFile("lens.dfu", image);

  auto asked = Browse(good);
  ASSERT_EQ(asked.size(), 1u) << "a message box came up for a good file";
  EXPECT_EQ(asked[0].kind, "open");
  EXPECT_EQ(asked[0].title, "open");
  // The chooser's own filters: the first name keeps its leading space.
  EXPECT_EQ(asked[0].filters, (std::vector<std::pair<std::string, std::string>>{
                                  {" Firmware Files", "*.[dD][fF][uU]"}, {"Binary Files", "*.[bB][iI][nN]"}, {"All Files", "*"}}));
  EXPECT_EQ(asked[0].filterInForce, " Firmware Files");
  EXPECT_EQ(asked[0].transientFor, hwnd);
  EXPECT_EQ(Shown(IDC_FIRMWARE_INFO), "QD431LX-C VER:10.05");
  EXPECT_EQ(Shown(IDC_FIRMWARE_PATH), good);
  EXPECT_TRUE(dlg->m_bFirmwareValid);
  EXPECT_TRUE(WaitFor([&] { return Sensitive(IDC_START); })) << "Start stays disabled with a lens and a valid file";

  // One payload byte changed without sealing the file again.
  std::vector<std::uint8_t> damaged = image;
  damaged.back() ^= 0x40;
  const std::string bad = WriteFile("damaged.dfu", damaged);
  asked = Browse(bad);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].kind, "message");
  EXPECT_EQ(asked[1].text, "unsupport file-4.");
  EXPECT_EQ(asked[1].icon, "warning");
  EXPECT_EQ(asked[1].transientFor, hwnd);
  EXPECT_FALSE(dlg->m_bFirmwareValid);
  EXPECT_EQ(dlg->m_strFirmwarePath.str(), bad);
  // What the window shows still describes the last good file.
  EXPECT_EQ(Shown(IDC_FIRMWARE_PATH), good);
  EXPECT_EQ(Shown(IDC_FIRMWARE_INFO), "QD431LX-C VER:10.05");
}

TEST_F(LensScenarioGtk, OneWholeUpdateOnRealWidgets) {
  // Paced like the real link, so the bar has time to move between ticks.
  lens->PaceLikeFullSpeedUsb();
  OpenWindow();
  ConnectAndIdentify();
  const std::vector<std::uint8_t> payload = testsupport::PayloadOf(24 * 1024 + 100);
  ASSERT_EQ(Browse(WriteFile("lens.dfu", PackFirmwareImage("0.3", "QD431C", "10.05", payload))).size(), 1u);
  ASSERT_TRUE(WaitFor([&] { return Sensitive(IDC_START); }));

  std::vector<std::string> statusTexts;
  const HWND statusLine = ws->GetDlgItem(hwnd, IDC_STATUS);
  ws->SetTextObserver([&](HWND window, const std::string& shown) {
    if (window == statusLine) statusTexts.push_back(shown);
  });
  ws->Click(hwnd, IDC_START);

  // Sampled after every pass of the main loop, as a user would see it.
  std::vector<double> bar{State(IDC_PROGRESS).fraction};
  bool lockedWhileSending = false;
  ASSERT_TRUE(WaitFor(
      [&] {
        if (const double f = State(IDC_PROGRESS).fraction; f != bar.back()) bar.push_back(f);
        if (dlg->m_bSending && Shown(IDC_STATUS).starts_with("Updating....") && !Sensitive(IDC_START) &&
            !Sensitive(IDC_BROWSE) && !Sensitive(IDC_ABOUT))
          lockedWhileSending = true;
        return Shown(IDC_STATUS) == "Updated successfully.";
      },
      60s))
      << "status line: \"" << Shown(IDC_STATUS) << "\"";

  EXPECT_TRUE(lockedWhileSending) << "the buttons stayed enabled while sending";
  EXPECT_TRUE(std::is_sorted(bar.begin(), bar.end())) << ::testing::PrintToString(bar);
  EXPECT_GE(std::count_if(bar.begin(), bar.end(), [](double f) { return f > 0.0 && f < 1.0; }), 2)
      << "the bar did not advance in steps: " << ::testing::PrintToString(bar);

  // "Updating....0%", rising percentages, then the end of the data and the verdict.
  ASSERT_GE(statusTexts.size(), 4u) << ::testing::PrintToString(statusTexts);
  EXPECT_EQ(statusTexts.front(), "Updating....0%");
  EXPECT_EQ((std::vector<std::string>(statusTexts.end() - 2, statusTexts.end())),
            (std::vector<std::string>{"RESET DEVICE", "Updated successfully."}));
  double last = 0.0;
  for (auto it = statusTexts.begin() + 1; it != statusTexts.end() - 2; ++it) {
    ASSERT_TRUE(it->starts_with("Updating....") && it->ends_with("%")) << *it;
    const double percent = std::strtod(it->c_str() + 12, nullptr);
    EXPECT_GE(percent, last) << *it;
    EXPECT_LE(percent, 100.0) << *it;
    last = percent;
  }

  EXPECT_EQ(lens->Payload(), payload);
  EXPECT_TRUE(lens->Transfer().finished);
  EXPECT_EQ(lens->Transfer().verdict, 1);
  EXPECT_TRUE(lens->Transfer().fault.empty()) << lens->Transfer().fault;

  // The next tick of the progress timer fills the bar (the verdict may come
  // first), and the next button refresh hands the window back to the user.
  EXPECT_TRUE(WaitFor([&] { return State(IDC_PROGRESS).fraction == 1.0; }))
      << "the bar stopped at " << State(IDC_PROGRESS).fraction;
  EXPECT_TRUE(WaitFor([&] { return Sensitive(IDC_START) && Sensitive(IDC_BROWSE) && Sensitive(IDC_ABOUT); }));
  EXPECT_TRUE(State(IDC_STATUS).textFits);
  ws->SetTextObserver({});
  Screenshot(hwnd, "gtk-updated");
}

}  // namespace
