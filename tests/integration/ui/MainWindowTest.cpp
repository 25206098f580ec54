// The main window on the headless window layer, where the test drives the
// clock and sees every call: timer periods, the frame, button refresh on
// timer ticks, the close sequence's calls, the minimised icon, and the
// application object. What every backend shares is in tests/scenarios.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/AppArguments.h"
#include "app/UpdateViaCustomHidApp.h"
#include "res/resource.h"
#include "support/LensRig.h"
#include "ui/UpdateViaCustomHidDlg.h"
#include "update/FirmwarePacker.h"

using namespace afx;

namespace {

// No lens is plugged in unless a test plugs one.
class MainWindowTest : public testsupport::LensRig {
 protected:
  void SetUp() override { OpenWindow(); }
  void TearDown() override { CloseWindow(); }

  // A firmware file for `model`, as the packer makes it.
  std::string WriteImage(const std::string& model) {
    return files.Write(PackFirmwareImage("0.3", model, "10.05", std::vector<std::uint8_t>(2048, 0x5A)));
  }
};

TEST_F(MainWindowTest, StartsItsTimersAtTheirPeriodsAndSetsItsIconBothSizes) {
  EXPECT_EQ(ws.TimerPeriod(hwnd, 1), 50u);
  EXPECT_EQ(ws.TimerPeriod(hwnd, 2), 20u);
  EXPECT_EQ(ws.TimerPeriod(hwnd, 3), 100u);
  ASSERT_NE(dlg->m_hIcon, nullptr);
  EXPECT_EQ(ws.Icon(hwnd, true), dlg->m_hIcon);
  EXPECT_EQ(ws.Icon(hwnd, false), dlg->m_hIcon);
}

TEST_F(MainWindowTest, LaysOutAt96DpiWithTheFrameAroundTheClientArea) {
  // The template at 96 DPI: 268 x 217 dialog units make a 402 x 353 client area.
  const RECT window = ws.GetWindowRect(hwnd);
  EXPECT_EQ(window.right - window.left, 402 + 6);
  EXPECT_EQ(window.bottom - window.top, 353 + 29 + 30);
  // The link label as laid out: 166,200 70x9 dialog units, then 30 down and 39 wider to the left.
  EXPECT_EQ(ClientRectOf(hwnd, IDC_LINK).left, 249 - 39);
  EXPECT_EQ(ClientRectOf(hwnd, IDC_LINK).top, 325 + 30);
}

// Each state comes about as a person and the lens bring it: a file picked, a
// lens plugged in, a transfer under way, the lens pulled out.
TEST_F(MainWindowTest, ButtonRefreshFollowsSendingConnectionAndFirmware) {
  const std::string good = WriteImage("QD431C");
  const std::string otherModel = WriteImage("QD270II");
  using Buttons = std::array<bool, 3>;  // Start, About, Browse
  const auto buttons = [&] { return Buttons{Enabled(IDC_START), Enabled(IDC_ABOUT), Enabled(IDC_BROWSE)}; };
  const auto browse = [&](const std::string& path) {
    ws.QueueFileDialogAnswer(path);
    ws.Click(hwnd, IDC_BROWSE);
    ws.FireTimer(hwnd, CUpdateViaCustomHidDlg::kConnectionTimer);
    EXPECT_FALSE(dlg->RefreshButtonsDue());
  };

  ws.AdvanceTime(100);
  EXPECT_EQ(buttons(), (Buttons{false, true, true})) << "no lens, no file";
  browse(good);
  EXPECT_EQ(buttons(), (Buttons{false, true, true})) << "a good file, no lens";
  ConnectLens();
  EXPECT_EQ(buttons(), (Buttons{true, true, true})) << "a lens and a good file";
  ASSERT_TRUE(WaitUntil([&] { return Text(IDC_DEVICE_INFO) == "KORVANE QD431C DFU 1.05"; }));
  SettleLink();
  browse(otherModel);
  EXPECT_EQ(buttons(), (Buttons{false, true, true})) << "a lens and a file for another model";
  browse(good);
  EXPECT_EQ(buttons(), (Buttons{true, true, true})) << "a lens and a good file again";

  lens->DropNextAnswer(sim::AnswerKind::Start);
  ws.Click(hwnd, IDC_START);
  SettleLink();  // the start report is out; the time-out counts from here
  ws.FireTimer(hwnd, CUpdateViaCustomHidDlg::kConnectionTimer);
  EXPECT_EQ(buttons(), (Buttons{false, false, false})) << "sending";
  bus.Unplug(lens->Path());
  ASSERT_TRUE(WaitUntil([&] { return !dlg->Connected(); }));
  ws.FireTimer(hwnd, CUpdateViaCustomHidDlg::kConnectionTimer);
  EXPECT_EQ(buttons(), (Buttons{false, false, false})) << "sending, the lens pulled out";
  ws.AdvanceTime(3000);  // the transfer times out
  EXPECT_EQ(Text(IDC_STATUS), "Time out.");
  ws.FireTimer(hwnd, CUpdateViaCustomHidDlg::kConnectionTimer);
  EXPECT_EQ(buttons(), (Buttons{false, false, false})) << "timed out with the lens gone: locked until it is back";
  bus.Plug(lens);
  ws.AdvanceTime(100);
  EXPECT_EQ(buttons(), (Buttons{true, true, true})) << "the lens back, the file still loaded";
}

TEST_F(MainWindowTest, ButtonsStayAsTheyAreWithoutARefreshRequest) {
  ConnectLens();
  ASSERT_TRUE(WaitUntil([&] { return Text(IDC_DEVICE_INFO) == "KORVANE QD431C DFU 1.05"; }));
  ws.QueueFileDialogAnswer(WriteImage("QD431C"));
  ws.Click(hwnd, IDC_BROWSE);
  ws.AdvanceTime(100);
  ASSERT_TRUE(Enabled(IDC_START));
  // Nothing asks for a refresh: the ticks leave the buttons as they are.
  ws.EnableWindow(ws.GetDlgItem(hwnd, IDC_START), FALSE);
  ws.AdvanceTime(1000);
  EXPECT_FALSE(Enabled(IDC_START));
  // A load asks for one, and the next tick of the 100 ms timer serves it.
  ws.QueueFileDialogAnswer(WriteImage("QD431C"));
  ws.Click(hwnd, IDC_BROWSE);
  EXPECT_FALSE(Enabled(IDC_START));
  ws.AdvanceTime(100);
  EXPECT_TRUE(Enabled(IDC_START));
}

TEST_F(MainWindowTest, CloseBoxAndEscStopTheTimersThenWaitTwiceAroundTheLinkShutdown) {
  for (auto close : {&HeadlessWindowSystem::CloseBox, &HeadlessWindowSystem::PressEscape}) {
    dlg = std::make_unique<CUpdateViaCustomHidDlg>(ws, hidSystem);
    ASSERT_TRUE(dlg->Create());
    hwnd = dlg->GetSafeHwnd();
    const std::size_t start = ws.Journal().size();
    (ws.*close)(hwnd);
    const std::vector<std::string> tail(ws.Journal().begin() + static_cast<long>(start), ws.Journal().end());
    EXPECT_EQ(tail, (std::vector<std::string>{"KillTimer 1", "KillTimer 2", "KillTimer 3", "Sleep 50", "Sleep 50"}));
    EXPECT_EQ(dlg->Result(), IDCANCEL);
  }
}

TEST_F(MainWindowTest, MinimisedWindowDrawsTheIconCentred) {
  const struct {
    int clientWidth, clientHeight, x, y;
  } cases[] = {{36, 36, 2, 2}, {37, 36, 3, 2}, {402, 383, 185, 176}};
  ws.SetIconic(hwnd, true);
  for (const auto& c : cases) {
    RECT r = ws.GetWindowRect(hwnd);
    r.right = r.left + c.clientWidth + 6;
    r.bottom = r.top + c.clientHeight + 29;
    ws.MoveWindow(hwnd, r, true);
    ws.Paint(hwnd);
    ASSERT_EQ(ws.IconDraws(hwnd).size(), 1u);
    EXPECT_EQ(ws.IconDraws(hwnd)[0].x, c.x);
    EXPECT_EQ(ws.IconDraws(hwnd)[0].y, c.y);
    EXPECT_EQ(ws.IconDraws(hwnd)[0].icon, dlg->m_hIcon);
  }
  ws.SetIconic(hwnd, false);
  ws.Paint(hwnd);
  EXPECT_TRUE(ws.IconDraws(hwnd).empty());
  EXPECT_EQ(dlg->OnQueryDragIcon(), dlg->m_hIcon);
}

TEST_F(MainWindowTest, WorkerTextChangesApplyWhenPumpedAndRecordTheWorkerThatAsked) {
  CWnd* status = dlg->GetDlgItem(IDC_STATUS);
  std::thread::id workerId;
  // The worker finishes although the user-interface thread is not pumping.
  std::thread worker([&] {
    workerId = std::this_thread::get_id();
    for (int i = 0; i < 100; ++i) status->SetWindowText(std::to_string(i).c_str());
  });
  worker.join();
  EXPECT_EQ(Text(IDC_STATUS), "");
  ws.ClearChanges();
  ws.Pump();
  EXPECT_EQ(Text(IDC_STATUS), "99");
  const auto changes = ws.Changes();
  ASSERT_EQ(changes.size(), 100u);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(changes[i].value, std::to_string(i));
    EXPECT_EQ(changes[i].thread, workerId);
  }
}

TEST_F(MainWindowTest, ProgressTickWithoutRequestChangesNothing) {
  ws.ClearChanges();
  ws.FireTimer(hwnd, 1);
  EXPECT_TRUE(ws.Changes().empty());
}

class ApplicationTest : public testsupport::LensRig {};

TEST_F(ApplicationTest, InitInstanceRunsTheMainWindowModallyAndReturnsFalse) {
  CUpdateViaCustomHidApp app;
  app.UseWindowSystem(ws);
  app.SetHidSystem(hidSystem);
  app.SetExecutablePath("/usr/bin/vantrel-updater");
  EXPECT_STREQ(app.m_pszAppName, "Vantrel Updater") << "the product's name, not the program file's";
  bool ran = false;
  ws.OnModal(IDD_UPDATEVIACUSTOMHID_DIALOG, [&](HWND main) {
    ran = true;
    EXPECT_NE(app.m_pMainWnd, nullptr);
    EXPECT_EQ(ws.GetWindowText(main), "Vantrel Updater");
    ws.AdvanceTime(300);
    ws.CloseBox(main);
  });
  EXPECT_EQ(app.InitInstance(), FALSE);
  EXPECT_TRUE(ran);
  EXPECT_EQ(ws.CommonControlClasses(), ICC_WIN95_CLASSES);
  EXPECT_EQ(ws.FindDialog(IDD_UPDATEVIACUSTOMHID_DIALOG), nullptr);
}

// `vantrel-updater FILE`: the window opens with the file loaded as Browse
// loads it, a refused one with its box.
TEST_F(ApplicationTest, AFileNamedOnTheCommandLineIsLoadedAsBrowseLoadsIt) {
  const std::string good = files.Write(PackFirmwareImage("0.3", "QD431C", "10.05", std::vector<std::uint8_t>(1024, 0x11)));
  const std::string odd = files.Write({'a', 'b', 'c', 'd', 'e', 'f'});
  const struct {
    std::string file;
    std::string path, info, box;
  } cases[] = {{good, good, "QD431LX-C VER:10.05", ""}, {odd, "", "", "unsupport file-3."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    CUpdateViaCustomHidApp app;
    app.UseWindowSystem(ws);
    app.SetHidSystem(hidSystem);
    app.SetStartupFile(c.file);
    const std::size_t boxes = ws.MessageBoxes().size();
    ws.OnModal(IDD_UPDATEVIACUSTOMHID_DIALOG, [&](HWND main) {
      ws.Pump();
      EXPECT_EQ(ws.GetWindowText(ws.GetDlgItem(main, IDC_FIRMWARE_PATH)), c.path);
      EXPECT_EQ(ws.GetWindowText(ws.GetDlgItem(main, IDC_FIRMWARE_INFO)), c.info);
      ws.CloseBox(main);
    });
    app.InitInstance();
    ASSERT_EQ(ws.MessageBoxes().size(), boxes + (c.box.empty() ? 0 : 1));
    if (!c.box.empty()) {
      EXPECT_TRUE(ws.MessageBoxes().back().text.starts_with(c.box)) << ws.MessageBoxes().back().text;
    }
  }
}

TEST(AppArguments, TakesAFileHelpAndVersionAndRefusesTheRest) {
  const struct {
    std::vector<std::string> args;
    std::string file, error;
    bool help = false, version = false;
  } cases[] = {
      {{}, "", ""},
      {{"lens.dfu"}, "lens.dfu", ""},
      {{"--", "-odd.dfu"}, "-odd.dfu", ""},
      {{"--help"}, "", "", true},
      {{"-V"}, "", "", false, true},
      {{"--version"}, "", "", false, true},
      {{"--verbose"}, "", "unknown option --verbose"},
      {{"a.dfu", "b.dfu"}, "a.dfu", "one firmware file at a time, not \"a.dfu\" and \"b.dfu\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const AppArguments parsed = ParseAppArguments(c.args);
    EXPECT_EQ(parsed.file, c.file);
    EXPECT_EQ(parsed.error, c.error);
    EXPECT_EQ(parsed.help, c.help);
    EXPECT_EQ(parsed.version, c.version);
  }
}

}  // namespace
