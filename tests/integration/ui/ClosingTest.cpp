// Closing the main window while it sends: no single key cuts an update short.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

#include "support/LensRig.h"
#include "update/FirmwarePacker.h"

namespace {

using namespace afx;

class ClosingTest : public testsupport::LensRig {
 protected:
  void SetUp() override {
    OpenWindow();
    lens->PaceLikeFullSpeedUsb();
    ConnectLens();
    ASSERT_TRUE(WaitUntil([&] { return Text(IDC_DEVICE_INFO) == "KORVANE QD431C DFU 1.05"; }));
    const auto file = PackFirmwareImage("0.3", "QD431C", "10.05", std::vector<std::uint8_t>(4096, 0x5A));
    std::ofstream(image, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    dlg->SetFirmwarePath(image.string());
    SettleLink();
    // The lens keeps the transfer waiting after its first block.
    lens->DropNextAnswer(sim::AnswerKind::Block);
    dlg->OnStart();
    ASSERT_TRUE(WaitUntil([&] { return dlg->PacketIndex() == 19; }));
    ASSERT_TRUE(dlg->Sending());
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove(image, ignored);
  }

  std::filesystem::path image =
      std::filesystem::temp_directory_path() / ("vantrel-closing-" + std::to_string(std::random_device{}()) + ".dfu");
};

TEST_F(ClosingTest, EscapeWhileSendingDoesNothing) {
  ws.PressEscape(hwnd);
  EXPECT_FALSE(dlg->IsEnded());
  EXPECT_TRUE(ws.MessageBoxes().empty());
  EXPECT_TRUE(dlg->Connected());
}

// The close box asks first, says what closing does to the lens, and keeps
// on updating unless the user says otherwise; Yes runs the close sequence.
TEST_F(ClosingTest, TheCloseBoxWhileSendingAsksAndKeepsUpdatingByDefault) {
  const struct {
    std::optional<int> answer;  // none: the default button (Enter)
    bool closes;
  } cases[] = {{std::nullopt, false}, {IDNO, false}, {IDYES, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer ? *c.answer : 0);
    if (c.answer) ws.QueueMessageBoxAnswer(*c.answer);
    const std::size_t before = ws.MessageBoxes().size();
    ws.CloseBox(hwnd);
    ASSERT_EQ(ws.MessageBoxes().size(), before + 1);
    const auto& box = ws.MessageBoxes().back();
    EXPECT_NE(box.text.find("without working firmware"), std::string::npos) << box.text;
    EXPECT_EQ(box.type & MB_TYPEMASK, MB_YESNO);
    EXPECT_EQ(box.type & MB_DEFMASK, MB_DEFBUTTON2) << "keeping on is the default";
    EXPECT_EQ(dlg->IsEnded(), c.closes);
    EXPECT_EQ(dlg->Connected(), !c.closes);
  }
}

// Logout, shutdown and sleep are held off from Start to the outcome, here
// the lens's silence ending in "Time out.".
TEST_F(ClosingTest, TheSessionsEndIsHeldOffFromStartToTheOutcome) {
  EXPECT_EQ(ws.SessionHolds(), std::vector<std::string>{"Updating the lens firmware"});
  EXPECT_EQ(ws.SendMessage(hwnd, WM_QUERYENDSESSION, 0, 0), FALSE) << "a logout asked now would cut the update";
  ws.SendMessage(hwnd, WM_ENDSESSION, FALSE, 0);
  EXPECT_TRUE(dlg->Sending()) << "a logout called off changes nothing";
  ASSERT_TRUE(WaitUntil([&] {
    ws.AdvanceTime(20);
    return Text(IDC_STATUS) == "Time out.";
  }));
  ws.AdvanceTime(100);
  EXPECT_TRUE(ws.SessionHolds().empty());
  EXPECT_EQ(ws.SendMessage(hwnd, WM_QUERYENDSESSION, 0, 0), TRUE);
  const auto& journal = ws.Journal();
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "HoldOffSessionEnd Updating the lens firmware"), 1)
      << "one hold for one update";
}

}  // namespace
