// The main window on every backend: what it shows at start, its layout in
// pixels, the red link with the hand cursor, texts set from a worker thread,
// and the ways it closes or does not.
#include <future>
#include <utility>

#include "platform/window/Image.h"
#include "res/ProductInfo.h"
#include "scenarios/WindowScenario.h"

using namespace afx;
using namespace std::chrono_literals;

namespace testsupport {
namespace {

TEST_P(MainWindowScenario, StartsWithTheTextsStatesAndTimersOfAnIdleWindow) {
  const struct {
    int id;
    const char* text;
    bool enabled;
  } controls[] = {
      {IDC_DEVICE_LABEL, "Device Infor:", true},
      {IDC_DEVICE_INFO, "disconnect", true},
      {IDC_FIRMWARE_LABEL, "Firmware Infor:", true},
      {IDC_FIRMWARE_INFO, "", true},
      {IDC_PATH_LABEL, "Firmware:", true},
      {IDC_FIRMWARE_PATH, "", false},
      {IDC_BROWSE, "Browse", true},
      {IDC_START, "Start", false},
      {IDC_ABOUT, "About", true},
      {IDC_PROGRESS, "", true},
      {IDC_STATUS, "", true},
      {IDC_INSTRUCTIONS,
       "1.\tTurn off the camera , detach the lens from camera.\r\n"
       "2.\tOpen the update software.\r\n"
       "3.\tConnect the lens to the computer with USB cable.\r\n"
       "4.\tClick [Browse] and select the latest firmware to be updated.\r\n"
       "5.\tClick [Start] to update the firmware.\r\n"
       "6.\tPlease waiting for upgrading finished.\r\n"
       "7.\tDisconnect the lens and USB cable, please enjoy it.\r\n",
       true},
      {IDC_LINK_CAPTION, "Please get latest update at:", true},
      {IDC_LINK, VANTREL_WEB_ADDRESS, true},
  };
  for (const auto& c : controls) {
    ASSERT_NE(Item(c.id), nullptr) << "control " << c.id;
    EXPECT_EQ(Text(c.id), c.text) << "control " << c.id;
    EXPECT_EQ(Enabled(c.id), c.enabled) << "control " << c.id;
  }
  EXPECT_EQ(driver->Text(hwnd, 0), "Vantrel Updater");
  EXPECT_TRUE(driver->Focused(hwnd, IDC_BROWSE));
  EXPECT_EQ(driver->ProgressPos(hwnd, IDC_PROGRESS), 0);
  EXPECT_EQ(driver->Windows().GetProgressRange(Item(IDC_PROGRESS)), std::make_pair(0, 100));
  for (UINT_PTR timer : {1u, 2u, 3u}) EXPECT_TRUE(driver->HasTimer(hwnd, timer)) << "timer " << timer;

  EXPECT_EQ(dlg->ProgressRange(), 100);
  EXPECT_EQ(dlg->ModelTag(), 'V');
  EXPECT_EQ(dlg->BlockSize(), 1024);
  EXPECT_EQ(dlg->PacketsPerBlock(), 19);
  EXPECT_FALSE(dlg->FirmwareValid());
  EXPECT_FALSE(dlg->TransferActive());
  EXPECT_EQ(dlg->Payload(), nullptr);
  EXPECT_EQ(dlg->Device().m_wVendorId, 0x0250);
  EXPECT_EQ(dlg->Device().m_wProductId, 0x0251);
  EXPECT_EQ(dlg->Device().m_pReportCallback.load(), &CUpdateViaCustomHidDlg::OnReportReceived);
  EXPECT_EQ(dlg->Device().m_pWriteDoneCallback.load(), &CUpdateViaCustomHidDlg::OnWriteDone);
  EXPECT_EQ(dlg->Device().m_pCallbackContext.load(), static_cast<CLensUpdate*>(dlg.get()));
  EXPECT_FALSE(dlg->Connected());

  // The program's icon at 64 x 64, and the hand with its hot spot at the fingertip.
  ASSERT_NE(dlg->m_hIcon, nullptr);
  const Image* icon = ImageFromIcon(dlg->m_hIcon);
  EXPECT_EQ(icon->width, 64);
  EXPECT_EQ(icon->height, 64);
  ASSERT_NE(dlg->m_hLinkCursor, nullptr);
  const Image* cursor = ImageFromIcon(dlg->m_hLinkCursor);
  EXPECT_EQ(cursor->width, 32);
  EXPECT_EQ(cursor->hotX, 5);
  EXPECT_EQ(cursor->hotY, 0);
}

TEST_P(MainWindowScenario, LaysOutTheTemplateInPixelsOfItsFontPlusTheFixedMoves) {
  const DialogBaseUnits units = driver->BaseUnits(hwnd);
  EXPECT_GE(units.cx, 5);
  EXPECT_LE(units.cx, 9);
  EXPECT_GE(units.cy, 11);
  EXPECT_LE(units.cy, 18);

  // The window grew 30 pixels; its width is the template's.
  const RECT client = TemplateRect(hwnd, IDD_UPDATEVIACUSTOMHID_DIALOG, 0);
  EXPECT_EQ(CRect(driver->ControlRect(hwnd, 0)),
            CRect(0, 0, client.right - client.left, client.bottom - client.top + 30));

  // Left, top, right and bottom moves of the layout steps; the others stay.
  const struct {
    int id;
    int dl, dt, dr, db;
  } moves[] = {
      {IDC_DEVICE_LABEL, 0, 0, 10, 0},   {IDC_FIRMWARE_LABEL, 0, 0, 20, 0}, {IDC_DEVICE_INFO, 10, 0, 10, 0},
      {IDC_FIRMWARE_INFO, 10, 0, 10, 0}, {IDC_INSTRUCTIONS, 0, 0, 0, 30},   {IDC_LINK_CAPTION, 39, 30, 0, 30},
      {IDC_LINK, -39, 30, 0, 30},
  };
  for (int id : kMainWindowControls) {
    RECT want = TemplateRect(hwnd, IDD_UPDATEVIACUSTOMHID_DIALOG, id);
    for (const auto& m : moves) {
      if (m.id != id) continue;
      want.left += m.dl;
      want.top += m.dt;
      want.right += m.dr;
      want.bottom += m.db;
    }
    RECT got = driver->ControlRect(hwnd, id);
    const std::string text = Text(id);
    if (driver->LabelsGrowToFitTheirText() && got.right != want.right &&
        driver->Windows().GetClassName(Item(id)) == "Static" && text.find_first_of("\r\n\t") == std::string::npos) {
      // Grown to the right for its text, never over the control beside it.
      EXPECT_GT(got.right, want.right) << "control " << id;
      for (int other : kMainWindowControls) {
        const RECT beside = driver->ControlRect(hwnd, other);
        if (other != id && beside.top < want.bottom && beside.bottom > want.top && beside.left >= want.right) {
          EXPECT_LE(got.right, beside.left) << "control " << id << " grew over control " << other;
        }
      }
      got.right = want.right;
    }
    EXPECT_EQ(CRect(got), CRect(want)) << "control " << id;
    EXPECT_NE(driver->TextFits(hwnd, id), false) << "text cut off in control " << id;
  }
  driver->Screenshot(hwnd, "main-window");
}

TEST_P(MainWindowScenario, ShowsTheHandOverTheLinkLabelOnly) {
  ASSERT_NE(dlg->m_hLinkCursor, nullptr);
  for (int id : kMainWindowControls)
    EXPECT_EQ(driver->PointerOver(hwnd, id), id == IDC_LINK ? dlg->m_hLinkCursor : nullptr) << "over control " << id;
  // Straight from the link to places where the window is asked again: the
  // face, a disabled button, a static that lets the mouse through, a button.
  for (int id : {0, IDC_START, IDC_LINK_CAPTION, IDC_BROWSE}) {
    EXPECT_EQ(driver->PointerOver(hwnd, IDC_LINK), dlg->m_hLinkCursor);
    EXPECT_EQ(driver->PointerOver(hwnd, id), nullptr) << "the arrow comes back over " << id;
  }
}

TEST_P(MainWindowScenario, DrawsTheLinkRedAndOpensItsAddressWhileTheCaptionDoesNothing) {
  for (int id : {IDC_DEVICE_LABEL, IDC_DEVICE_INFO, IDC_LINK_CAPTION, IDC_INSTRUCTIONS, IDC_STATUS})
    EXPECT_EQ(driver->TextColor(hwnd, id), RGB(0, 0, 0)) << "control " << id;
  EXPECT_EQ(driver->TextColor(hwnd, IDC_LINK), RGB(255, 0, 0));

  // A static that does not notify is not clickable.
  driver->Click(hwnd, IDC_LINK_CAPTION);
  driver->Click(hwnd, IDC_LINK);
  EXPECT_TRUE(WaitUntil([&] { return !driver->OpenedAddresses().empty(); }));
  EXPECT_EQ(driver->OpenedAddresses(), std::vector<std::string>{VANTREL_WEB_ADDRESS});
}

TEST_P(MainWindowScenario, WorkerTextsArriveInOrderWithoutTheWorkerWaiting) {
  // Two lines no timer writes while the window is idle.
  CWnd* status = dlg->GetDlgItem(IDC_STATUS);
  CWnd* info = dlg->GetDlgItem(IDC_FIRMWARE_INFO);
  std::vector<std::pair<HWND, std::string>> sent, shown;
  for (int i = 0; i < 200; ++i) sent.emplace_back((i % 2 ? info : status)->GetSafeHwnd(), std::to_string(i));
  driver->SetTextObserver([&](HWND window, const std::string& text) {
    if (window == status->GetSafeHwnd() || window == info->GetSafeHwnd()) shown.emplace_back(window, text);
  });

  // The loop does not run while the worker sets its texts: a worker that
  // waited for the user-interface thread would never finish.
  auto worker = std::async(std::launch::async, [&] {
    for (const auto& [window, text] : sent) (window == status->GetSafeHwnd() ? status : info)->SetWindowText(text.c_str());
  });
  // One that did would never finish: the deadline is only a ceiling.
  ASSERT_EQ(worker.wait_for(30s), std::future_status::ready) << "the worker waited for the user-interface thread";
  EXPECT_TRUE(shown.empty());
  EXPECT_EQ(Text(IDC_STATUS), "");

  ASSERT_TRUE(WaitUntil([&] { return shown.size() >= sent.size(); }));
  EXPECT_EQ(shown, sent);
  EXPECT_EQ(Text(IDC_STATUS), "198");
  EXPECT_EQ(Text(IDC_FIRMWARE_INFO), "199");
  driver->SetTextObserver({});
}

TEST_P(MainWindowScenario, CloseBoxAndEscapeRunTheCloseSequenceAndEndAsCancelled) {
  const struct {
    const char* way;
    void (WindowDriver::*act)(HWND);
  } ways[] = {{"close box", &WindowDriver::CloseBox}, {"Escape", &WindowDriver::PressEscape}};
  for (const auto& way : ways) {
    SCOPED_TRACE(way.way);
    if (!dlg) OpenWindow();
    ((*driver).*way.act)(hwnd);
    EXPECT_TRUE(dlg->IsEnded());
    EXPECT_EQ(dlg->Result(), IDCANCEL);
    for (UINT_PTR timer : {1u, 2u, 3u}) EXPECT_FALSE(driver->HasTimer(hwnd, timer)) << "timer " << timer;
    EXPECT_EQ(dlg->Device().m_pReportCallback.load(), nullptr);
    EXPECT_EQ(dlg->Device().m_pWriteDoneCallback.load(), nullptr);
    EXPECT_EQ(dlg->Device().m_pCallbackContext.load(), static_cast<CLensUpdate*>(dlg.get()));
    // The window itself goes with the dialog object.
    EXPECT_TRUE(driver->Windows().IsWindow(hwnd));
    dlg.reset();
    EXPECT_FALSE(driver->Windows().IsWindow(hwnd));
  }
}

TEST_P(MainWindowScenario, EnterAwayFromAButtonLeavesTheWindowOpen) {
  driver->FocusNoControl(hwnd);
  // Enter on a button would press it.
  for (int id : {IDC_BROWSE, IDC_START, IDC_ABOUT}) ASSERT_FALSE(driver->Focused(hwnd, id)) << "control " << id;

  // The connection poll after the key says "disconnect" again: the window
  // has served the key and still runs.
  int polls = 0;
  driver->SetTextObserver([&](HWND window, const std::string& text) {
    polls += window == Item(IDC_DEVICE_INFO) && text == "disconnect";
  });
  driver->PressEnter(hwnd);
  const int before = polls;
  EXPECT_TRUE(WaitUntil([&] { return polls > before; }));
  driver->SetTextObserver({});
  EXPECT_FALSE(dlg->IsEnded());
  EXPECT_TRUE(driver->HasTimer(hwnd, 3));
  EXPECT_TRUE(driver->Windows().IsWindow(hwnd));
}

}  // namespace
}  // namespace testsupport
