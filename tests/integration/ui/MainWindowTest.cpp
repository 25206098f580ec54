// The main window on the headless window layer: start-up state, layout,
// timers, button refresh, cursor, link and the close sequence.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "app/UpdateViaCustomHidApp.h"
#include "res/ProductInfo.h"
#include "res/resource.h"
#include "support/LensRig.h"
#include "ui/UpdateViaCustomHidDlg.h"

using namespace afx;

namespace {

// No lens is plugged in unless a test plugs one.
class MainWindowTest : public testsupport::LensRig {
 protected:
  void SetUp() override { OpenWindow(); }
  RECT TemplateRect(int id) const {
    const DialogTemplate* t = FindDialogTemplate(IDD_UPDATEVIACUSTOMHID_DIALOG);
    for (std::size_t i = 0; i < t->itemCount; ++i)
      if (t->items[i].id == id)
        return MapDialogRect(HeadlessWindowSystem::kBaseUnits, t->items[i].x, t->items[i].y, t->items[i].cx,
                             t->items[i].cy);
    ADD_FAILURE() << "no control " << id;
    return {};
  }

};

TEST_F(MainWindowTest, StartsWithTheTextsStatesAndTimersOfAnIdleWindow) {
  const struct {
    int id;
    const char* text;
  } texts[] = {
      {IDC_DEVICE_LABEL, "Device Infor:"},
      {IDC_DEVICE_INFO, "disconnect"},
      {IDC_FIRMWARE_LABEL, "Firmware Infor:"},
      {IDC_FIRMWARE_INFO, ""},
      {IDC_PATH_LABEL, "Firmware:"},
      {IDC_BROWSE, "Browse"},
      {IDC_START, "Start"},
      {IDC_ABOUT, "About"},
      {IDC_LINK_CAPTION, "Please get latest update at:"},
      {IDC_LINK, VANTREL_WEB_ADDRESS},
      {IDC_STATUS, ""},
      {IDC_FIRMWARE_PATH, ""},
  };
  for (const auto& t : texts) EXPECT_EQ(Text(t.id), t.text) << "control " << t.id;
  EXPECT_EQ(Text(IDC_INSTRUCTIONS),
            "1.\tTurn off the camera , detach the lens from camera.\r\n"
            "2.\tOpen the update software.\r\n"
            "3.\tConnect the lens to the computer with USB cable.\r\n"
            "4.\tClick [Browse] and select the latest firmware to be updated.\r\n"
            "5.\tClick [Start] to update the firmware.\r\n"
            "6.\tPlease waiting for upgrading finished.\r\n"
            "7.\tDisconnect the lens and USB cable, please enjoy it.\r\n");
  EXPECT_EQ(ws.GetWindowText(hwnd), "Vantrel Updater");

  EXPECT_FALSE(Enabled(IDC_START));
  EXPECT_TRUE(Enabled(IDC_BROWSE));
  EXPECT_TRUE(Enabled(IDC_ABOUT));
  EXPECT_FALSE(Enabled(IDC_FIRMWARE_PATH));
  EXPECT_EQ(ws.GetFocus(), ws.GetDlgItem(hwnd, IDC_BROWSE));
  EXPECT_EQ(ws.GetProgressPos(ws.GetDlgItem(hwnd, IDC_PROGRESS)), 0);

  EXPECT_EQ(ws.TimerPeriod(hwnd, 1), 50u);
  EXPECT_EQ(ws.TimerPeriod(hwnd, 2), 20u);
  EXPECT_EQ(ws.TimerPeriod(hwnd, 3), 100u);

  EXPECT_EQ(dlg->m_nProgressRange, 100);
  EXPECT_EQ(dlg->m_nModelTag, 'V');
  EXPECT_EQ(dlg->m_wBlockSize, 1024);
  EXPECT_EQ(dlg->m_wPacketsPerBlock, 19);
  EXPECT_FALSE(dlg->m_bFirmwareValid);
  EXPECT_FALSE(dlg->m_bTransferActive);
  EXPECT_EQ(dlg->m_pPayload, nullptr);
  EXPECT_EQ(dlg->m_device.m_wVendorId, 0x0250);
  EXPECT_EQ(dlg->m_device.m_wProductId, 0x0251);
  EXPECT_EQ(dlg->m_device.m_pReportCallback.load(), &CUpdateViaCustomHidDlg::OnReportReceived);
  EXPECT_EQ(dlg->m_device.m_pWriteDoneCallback.load(), &CUpdateViaCustomHidDlg::OnWriteDone);
  EXPECT_EQ(dlg->m_device.m_pCallbackContext.load(), static_cast<CLensUpdate*>(dlg.get()));
  EXPECT_FALSE(dlg->m_device.m_bConnected);

  ASSERT_NE(dlg->m_hIcon, nullptr);
  EXPECT_EQ(ws.Icon(hwnd, true), dlg->m_hIcon);
  EXPECT_EQ(ws.Icon(hwnd, false), dlg->m_hIcon);
  const Image* icon = ImageFromIcon(dlg->m_hIcon);
  EXPECT_EQ(icon->width, 64);
  EXPECT_EQ(icon->height, 64);
  ASSERT_NE(dlg->m_hLinkCursor, nullptr);
  const Image* cursor = ImageFromIcon(dlg->m_hLinkCursor);
  EXPECT_EQ(cursor->width, 32);
  EXPECT_EQ(cursor->hotX, 5);
  EXPECT_EQ(cursor->hotY, 0);
}

TEST_F(MainWindowTest, LayoutMovesControlsByTheFixedPixelAmounts) {
  // The template at 96 DPI: 268 x 217 dialog units make a 402 x 353 client area.
  const RECT window = ws.GetWindowRect(hwnd);
  EXPECT_EQ(window.right - window.left, 402 + 6);
  EXPECT_EQ(window.bottom - window.top, 353 + 29 + 30);

  const struct {
    int id;
    int dl, dt, dr, db;
  } moves[] = {
      {IDC_DEVICE_LABEL, 0, 0, 10, 0},  {IDC_FIRMWARE_LABEL, 0, 0, 20, 0},  {IDC_DEVICE_INFO, 10, 0, 10, 0},
      {IDC_FIRMWARE_INFO, 10, 0, 10, 0}, {IDC_INSTRUCTIONS, 0, 0, 0, 30},   {IDC_LINK_CAPTION, 39, 30, 0, 30},
      {IDC_LINK, -39, 30, 0, 30},        {IDC_BROWSE, 0, 0, 0, 0},          {IDC_START, 0, 0, 0, 0},
      {IDC_PROGRESS, 0, 0, 0, 0},        {IDC_STATUS, 0, 0, 0, 0},          {IDC_FIRMWARE_PATH, 0, 0, 0, 0},
  };
  for (const auto& m : moves) {
    const RECT t = TemplateRect(m.id);
    const RECT now = ClientRectOf(hwnd, m.id);
    EXPECT_EQ(now.left, t.left + m.dl) << "control " << m.id;
    EXPECT_EQ(now.top, t.top + m.dt) << "control " << m.id;
    EXPECT_EQ(now.right, t.right + m.dr) << "control " << m.id;
    EXPECT_EQ(now.bottom, t.bottom + m.db) << "control " << m.id;
  }
  // The link label as laid out: 166,200 70x9 dialog units, then 30 down and 39 wider to the left.
  EXPECT_EQ(ClientRectOf(hwnd, IDC_LINK).left, 249 - 39);
  EXPECT_EQ(ClientRectOf(hwnd, IDC_LINK).top, 325 + 30);
}

TEST_F(MainWindowTest, ButtonRefreshFollowsSendingConnectionAndFirmware) {
  const struct {
    bool sending, connected, valid;
    bool start, about, browse;
  } rows[] = {
      {true, true, true, false, false, false},   {true, false, false, false, false, false},
      {false, true, true, true, true, true},     {false, true, false, false, true, true},
      {false, false, true, false, true, true},   {false, false, false, false, true, true},
  };
  for (const auto& r : rows) {
    // Start from the opposite state so every change shows.
    for (int id : {IDC_START, IDC_ABOUT, IDC_BROWSE}) ws.EnableWindow(ws.GetDlgItem(hwnd, id), !r.start);
    dlg->m_bSending = r.sending;
    dlg->m_device.m_bConnected = r.connected;
    dlg->m_bFirmwareValid = r.valid;
    dlg->m_bRefreshButtons = true;
    ws.FireTimer(hwnd, 3);
    EXPECT_FALSE(dlg->m_bRefreshButtons);
    EXPECT_EQ(Enabled(IDC_START), r.start) << r.sending << r.connected << r.valid;
    EXPECT_EQ(Enabled(IDC_ABOUT), r.about) << r.sending << r.connected << r.valid;
    EXPECT_EQ(Enabled(IDC_BROWSE), r.browse) << r.sending << r.connected << r.valid;
  }
  dlg->m_device.m_bConnected = false;
}

TEST_F(MainWindowTest, ButtonsStayAsTheyAreWithoutARefreshRequest) {
  dlg->m_bFirmwareValid = true;
  dlg->m_device.m_bConnected = true;
  ws.AdvanceTime(1000);
  EXPECT_FALSE(Enabled(IDC_START));
  dlg->m_bRefreshButtons = true;
  ws.AdvanceTime(100);  // the next tick of the 100 ms timer serves the request
  EXPECT_TRUE(Enabled(IDC_START));
  dlg->m_device.m_bConnected = false;
}

TEST_F(MainWindowTest, CloseBoxAndEscRunTheCloseSequenceAndEndAsCancelled) {
  for (auto close : {&HeadlessWindowSystem::CloseBox, &HeadlessWindowSystem::PressEscape}) {
    dlg = std::make_unique<CUpdateViaCustomHidDlg>(ws, hidSystem);
    ASSERT_TRUE(dlg->Create());
    hwnd = dlg->GetSafeHwnd();
    const std::size_t start = ws.Journal().size();
    (ws.*close)(hwnd);
    const std::vector<std::string> tail(ws.Journal().begin() + static_cast<long>(start), ws.Journal().end());
    EXPECT_EQ(tail, (std::vector<std::string>{"KillTimer 1", "KillTimer 2", "KillTimer 3", "Sleep 50", "Sleep 50"}));
    EXPECT_TRUE(dlg->IsEnded());
    EXPECT_EQ(dlg->Result(), IDCANCEL);
    EXPECT_EQ(dlg->m_device.m_pReportCallback.load(), nullptr);
    EXPECT_EQ(dlg->m_device.m_pWriteDoneCallback.load(), nullptr);
    EXPECT_EQ(dlg->m_device.m_pCallbackContext.load(), static_cast<CLensUpdate*>(dlg.get()));
  }
}

TEST_F(MainWindowTest, EnterDoesNotCloseTheWindow) {
  ws.SetFocus(ws.GetDlgItem(hwnd, IDC_FIRMWARE_PATH));
  ws.PressEnter(hwnd);
  EXPECT_FALSE(dlg->IsEnded());
  EXPECT_EQ(ws.TimerPeriod(hwnd, 3), 100u);
}

TEST_F(MainWindowTest, HandCursorShowsOverTheLinkLabelOnly) {
  EXPECT_EQ(ws.MouseOver(hwnd, IDC_LINK), dlg->m_hLinkCursor);
  for (int id : {IDC_DEVICE_LABEL, IDC_DEVICE_INFO, IDC_STATUS, IDC_INSTRUCTIONS, IDC_LINK_CAPTION, IDC_BROWSE,
                 IDC_START, IDC_ABOUT, IDC_FIRMWARE_PATH, IDC_PROGRESS, 0}) {
    EXPECT_EQ(ws.MouseOver(hwnd, id), nullptr) << "control " << id;
  }
}

TEST_F(MainWindowTest, LinkLabelIsRedAndOpensTheAddress) {
  EXPECT_EQ(ws.TextColorOf(hwnd, IDC_LINK), 0x000000FFu);
  EXPECT_EQ(ws.TextColorOf(hwnd, IDC_LINK_CAPTION), 0x00000000u);
  EXPECT_EQ(ws.TextColorOf(hwnd, IDC_DEVICE_INFO), 0x00000000u);
  ws.Click(hwnd, IDC_LINK);
  EXPECT_EQ(ws.OpenedAddresses(), std::vector<std::string>{VANTREL_WEB_ADDRESS});
  ws.Click(hwnd, IDC_LINK_CAPTION);  // a static that does not notify is not clickable
  EXPECT_EQ(ws.OpenedAddresses().size(), 1u);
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

TEST_F(MainWindowTest, WorkerTextUpdatesArePostedInOrderWithoutWaiting) {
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
  EXPECT_STREQ(app.m_pszAppName, "vantrel-updater");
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

}  // namespace
