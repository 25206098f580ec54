// The main window as the program runs it: InitInstance makes the real Win32
// dialog from the program's resource and runs its modal loop, and each test
// looks at it from inside that loop through Win32 calls: texts, states,
// timers, the pixel layout, the red link with its hand cursor, texts posted
// from a worker, the system's HID devices, the file dialog with its message
// box, and closing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "gui/win32/Win32Fixture.h"
#include "res/ProductInfo.h"
#include "res/resource.h"
#include "ui/UpdateViaCustomHidDlg.h"

using namespace afx;
using namespace std::chrono_literals;

namespace {

constexpr const char* kInstructions =
    "1.\tTurn off the camera , detach the lens from camera.\r\n"
    "2.\tOpen the update software.\r\n"
    "3.\tConnect the lens to the computer with USB cable.\r\n"
    "4.\tClick [Browse] and select the latest firmware to be updated.\r\n"
    "5.\tClick [Start] to update the firmware.\r\n"
    "6.\tPlease waiting for upgrading finished.\r\n"
    "7.\tDisconnect the lens and USB cable, please enjoy it.\r\n";

const int kAllControls[] = {IDC_BROWSE,        IDC_START,      IDC_DEVICE_INFO,  IDC_PROGRESS,      IDC_STATUS,
                            IDC_DEVICE_LABEL,  IDC_FIRMWARE_PATH, IDC_FIRMWARE_LABEL, IDC_FIRMWARE_INFO, IDC_PATH_LABEL,
                            IDC_ABOUT,         IDC_INSTRUCTIONS, IDC_LINK_CAPTION, IDC_LINK};

class MainWindowWin32 : public testsupport::Win32Test {
 protected:
  RECT TemplateRect(int id) const {
    const DialogTemplate* t = FindDialogTemplate(IDD_UPDATEVIACUSTOMHID_DIALOG);
    if (id == 0) return ws->MapDialogRect(hwnd, t->x, t->y, t->cx, t->cy);
    for (std::size_t i = 0; i < t->itemCount; ++i) {
      const auto& item = t->items[i];
      if (item.id == id) return ws->MapDialogRect(hwnd, item.x, item.y, item.cx, item.cy);
    }
    ADD_FAILURE() << "no control " << id;
    return {};
  }
  RECT ClientRectOf(int id) const { return testsupport::Win32Test::ClientRectOf(hwnd, id); }
  std::string Text(int id) const { return ws->GetWindowText(ws->GetDlgItem(hwnd, id)); }
  bool Enabled(int id) const { return ws->IsWindowEnabled(ws->GetDlgItem(hwnd, id)); }
};

TEST_F(MainWindowWin32, OpensWithTheStartUpTextsStatesAndTimers) {
  RunMainWindow([&] {
    const std::map<int, std::pair<std::string, std::string>> expected = {
        {IDC_DEVICE_LABEL, {"Static", "Device Infor:"}},
        {IDC_DEVICE_INFO, {"Static", "disconnect"}},
        {IDC_FIRMWARE_LABEL, {"Static", "Firmware Infor:"}},
        {IDC_FIRMWARE_INFO, {"Static", ""}},
        {IDC_PATH_LABEL, {"Static", "Firmware:"}},
        {IDC_FIRMWARE_PATH, {"Edit", ""}},
        {IDC_BROWSE, {"Button", "Browse"}},
        {IDC_START, {"Button", "Start"}},
        {IDC_ABOUT, {"Button", "About"}},
        {IDC_PROGRESS, {"msctls_progress32", ""}},
        {IDC_STATUS, {"Static", ""}},
        {IDC_INSTRUCTIONS, {"Static", kInstructions}},
        {IDC_LINK_CAPTION, {"Static", "Please get latest update at:"}},
        {IDC_LINK, {"Static", VANTREL_WEB_ADDRESS}},
    };
    for (int id : kAllControls) {
      HWND control = ws->GetDlgItem(hwnd, id);
      ASSERT_NE(control, nullptr) << id;
      EXPECT_EQ(ws->GetClassName(control), expected.at(id).first) << id;
      EXPECT_EQ(Text(id), expected.at(id).second) << id;
      EXPECT_EQ(Enabled(id), id != IDC_START && id != IDC_FIRMWARE_PATH) << id;
      EXPECT_TRUE(ws->IsShown(control)) << id;
      // Only the link label takes the mouse for itself.
      EXPECT_EQ((ws->GetStyle(control) & SS_NOTIFY) != 0, id == IDC_LINK) << id;
    }
    EXPECT_EQ(ws->GetWindowText(hwnd), "Vantrel Updater");
    EXPECT_EQ(ws->GetFocus(), ws->GetDlgItem(hwnd, IDC_BROWSE));
    EXPECT_EQ(ws->GetExStyle(hwnd) & WS_EX_APPWINDOW, WS_EX_APPWINDOW);
    EXPECT_EQ(ws->GetStyle(hwnd) & (WS_MINIMIZEBOX | WS_SYSMENU | WS_CAPTION | WS_POPUP),
              WS_MINIMIZEBOX | WS_SYSMENU | WS_CAPTION | WS_POPUP);
    const auto range = ws->GetProgressRange(ws->GetDlgItem(hwnd, IDC_PROGRESS));
    EXPECT_EQ(range, std::make_pair(0, 100));
    EXPECT_EQ(dlg->m_nProgressRange, 100);
    EXPECT_EQ(ws->GetProgressPos(ws->GetDlgItem(hwnd, IDC_PROGRESS)), 0);
    for (UINT_PTR timer : {1u, 2u, 3u}) EXPECT_TRUE(ws->HasTimer(hwnd, timer)) << timer;
  });
}

TEST_F(MainWindowWin32, LaysOutInPixelsOfTheDialogFontPlusTheFixedMoves) {
  RunMainWindow([&] {
    const DialogBaseUnits units = ws->BaseUnits(hwnd);
    EXPECT_GE(units.cx, 5);
    EXPECT_LE(units.cx, 9);
    EXPECT_GE(units.cy, 11);
    EXPECT_LE(units.cy, 18);

    // The window grew 30 pixels; its width is the template's.
    const RECT client = TemplateRect(0);
    const RECT now = ws->GetClientRect(hwnd);
    EXPECT_EQ(now.right, client.right - client.left);
    EXPECT_EQ(now.bottom, client.bottom - client.top + 30);

    const std::map<int, RECT> moves = {
        {IDC_DEVICE_LABEL, {0, 0, 10, 0}},  {IDC_FIRMWARE_LABEL, {0, 0, 20, 0}},  {IDC_DEVICE_INFO, {10, 0, 10, 0}},
        {IDC_FIRMWARE_INFO, {10, 0, 10, 0}}, {IDC_INSTRUCTIONS, {0, 0, 0, 30}},    {IDC_LINK_CAPTION, {39, 30, 0, 30}},
        {IDC_LINK, {-39, 30, 0, 30}},
    };
    for (int id : kAllControls) {
      RECT want = TemplateRect(id);
      if (auto it = moves.find(id); it != moves.end()) {
        want.left += it->second.left;
        want.top += it->second.top;
        want.right += it->second.right;
        want.bottom += it->second.bottom;
      }
      EXPECT_EQ(CRect(ClientRectOf(id)), CRect(want)) << "control " << id;
    }
    Screenshot(hwnd, "main-window");
  });
}

TEST_F(MainWindowWin32, LinkLabelIsRedAndTheOnlyPlaceOfTheHand) {
  RunMainWindow([&] {
    for (int id : {IDC_DEVICE_LABEL, IDC_DEVICE_INFO, IDC_LINK_CAPTION, IDC_INSTRUCTIONS, IDC_STATUS})
      EXPECT_EQ(ws->TextColorOf(hwnd, id), RGB(0, 0, 0)) << id;
    EXPECT_EQ(ws->TextColorOf(hwnd, IDC_LINK), RGB(255, 0, 0));

    // On the screen: red pixels in the link's rectangle, none in the caption's.
    const auto picture = ws->Capture(hwnd);
    ASSERT_TRUE(picture.has_value());
    const auto reddish = [&](const RECT& r) {
      int n = 0;
      for (int y = std::max(0, r.top); y < std::min(picture->height, r.bottom); ++y)
        for (int x = std::max(0, r.left); x < std::min(picture->width, r.right); ++x) {
          const std::uint32_t p = picture->At(x, y);
          n += ((p >> 16) & 0xFF) > 0xC0 && ((p >> 8) & 0xFF) < 0x60 && (p & 0xFF) < 0x60;
        }
      return n;
    };
    const RECT link = ClientRectOf(IDC_LINK);
    RECT captionOnly = ClientRectOf(IDC_LINK_CAPTION);
    captionOnly.right = std::min(captionOnly.right, link.left);  // the two overlap after the layout
    EXPECT_GT(reddish(link), 10);
    EXPECT_EQ(reddish(captionOnly), 0);

    // The hand over the link label only: every other static lets the mouse
    // through to the dialog, which is no static.
    ASSERT_NE(dlg->m_hLinkCursor, nullptr);
    for (int id : kAllControls)
      EXPECT_EQ(ws->PointerOver(hwnd, id), id == IDC_LINK ? dlg->m_hLinkCursor : nullptr) << "over " << id;
    for (int id : {0, IDC_LINK_CAPTION, IDC_BROWSE}) {
      EXPECT_EQ(ws->PointerOver(hwnd, IDC_LINK), dlg->m_hLinkCursor);
      EXPECT_EQ(ws->PointerOver(hwnd, id), nullptr) << "the arrow comes back over " << id;
    }
  });
}

TEST_F(MainWindowWin32, ClickingTheLinkOpensTheAddressAndTheCaptionDoesNothing) {
  std::vector<std::string> opened;
  ws->InterceptShellOpen([&](const std::string& address) { opened.push_back(address); });
  RunMainWindow([&] {
    ws->Click(hwnd, IDC_LINK_CAPTION);
    ws->Click(hwnd, IDC_LINK);
    EXPECT_TRUE(ws->RunUntil([&] { return !opened.empty(); }, 2s));
  });
  EXPECT_EQ(opened, std::vector<std::string>{VANTREL_WEB_ADDRESS});
}

TEST_F(MainWindowWin32, WorkerTextsArePostedAndNeverWaitForTheWindow) {
  RunMainWindow([&] {
    // The worker's changes go out while this thread pumps no messages and
    // waits for the worker: sent messages would never return.
    CWnd* status = dlg->GetDlgItem(IDC_STATUS);
    std::thread worker([&] {
      for (int i = 0; i < 100; ++i) status->SetWindowText(std::to_string(i).c_str());
    });
    worker.join();
    EXPECT_EQ(Text(IDC_STATUS), "");
    EXPECT_TRUE(ws->RunUntil([&] { return Text(IDC_STATUS) == "99"; }, 2s)) << Text(IDC_STATUS);
  });
}

TEST_F(MainWindowWin32, ConnectionPollSearchesTheSystemsHidDevicesAndFindsNoLens) {
  RunMainWindow([&] {
    // Several ticks of the connection timer: each enumerates and probes the
    // system's HID interfaces; none is a lens.
    ws->RunFor(450ms);
    EXPECT_FALSE(dlg->m_device.m_bConnected);
    EXPECT_EQ(Text(IDC_DEVICE_INFO), "disconnect");
    EXPECT_FALSE(Enabled(IDC_START));

    std::vector<std::string> paths;
    EXPECT_TRUE(hidSystem.EnumerateInterfaces(paths).ok());
    for (const std::string& path : paths) EXPECT_FALSE(path.empty());
    EXPECT_FALSE(dlg->m_device.FindAndOpen());
    EXPECT_EQ(dlg->m_device.LastOpenError().status, hid::Status::kNotFound);
  });
}

TEST_F(MainWindowWin32, BrowseAsksWithTitleAndFiltersAndABadFileGetsTheProgramsMessageBox) {
  // Six bytes: not a whole number of words.
  const std::filesystem::path bad = std::filesystem::temp_directory_path() / "vantrel-gui-odd.bin";
  std::ofstream(bad, std::ios::binary) << "abcdef";
  const std::string caption = std::filesystem::path(Win32WindowSystem::ExecutablePath()).stem().string();
  std::string filterShown, boxText;
  bool boxClosed = false;

  RunMainWindow([&] {
    WhenWindowAppears("open", [&](HWND fileDialog) {
      // The first filter is in force; the file name goes where the user types it.
      filterShown = ws->GetWindowText(ws->GetDlgItem(fileDialog, 0x470 /* cmb1 */));
      for (int id : {0x47C /* cmb13 */, 0x480 /* edt1 */})
        if (HWND box = ws->GetDlgItem(fileDialog, id)) ws->SetWindowText(box, bad.string());
      WhenWindowAppears(caption, [&](HWND messageBox) {
        boxText = ws->GetWindowText(ws->GetDlgItem(messageBox, 0xFFFF));
        ws->SendMessage(messageBox, WM_COMMAND, IDOK, 0);
        boxClosed = true;
      });
      ws->SendMessage(fileDialog, WM_COMMAND, IDOK, 0);
    });
    ws->Click(hwnd, IDC_BROWSE);
    EXPECT_TRUE(ws->RunUntil([&] { return boxClosed; }, 60s));
    EXPECT_FALSE(dlg->m_bFirmwareValid);
  });
  EXPECT_EQ(filterShown, " Firmware Files");
  EXPECT_EQ(boxText, "unsupport file-3.");
  std::filesystem::remove(bad);
}

}  // namespace
