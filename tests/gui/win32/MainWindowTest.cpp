// The main window as the program runs it: InitInstance makes the real Win32
// dialog from the program's resource and runs its modal loop, and each test
// looks at it from inside that loop through Win32 calls: the system's window
// classes and styles, the red link on the screen, and the connection poll on
// the system's HID devices. What every backend shares is in tests/scenarios.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "gui/win32/Win32Fixture.h"
#include "res/resource.h"
#include "ui/UpdateViaCustomHidDlg.h"

using namespace afx;
using namespace std::chrono_literals;

namespace {

const int kAllControls[] = {IDC_BROWSE,        IDC_START,      IDC_DEVICE_INFO,  IDC_PROGRESS,      IDC_STATUS,
                            IDC_DEVICE_LABEL,  IDC_FIRMWARE_PATH, IDC_FIRMWARE_LABEL, IDC_FIRMWARE_INFO, IDC_PATH_LABEL,
                            IDC_ABOUT,         IDC_INSTRUCTIONS, IDC_LINK_CAPTION, IDC_LINK};

class MainWindowWin32 : public testsupport::Win32Test {
 protected:
  RECT ClientRectOf(int id) const { return testsupport::Win32Test::ClientRectOf(hwnd, id); }
  std::string Text(int id) const { return ws->GetWindowText(ws->GetDlgItem(hwnd, id)); }
  bool Enabled(int id) const { return ws->IsWindowEnabled(ws->GetDlgItem(hwnd, id)); }
};

TEST_F(MainWindowWin32, OpensWithTheSystemsControlClassesAndTheProgramsWindowStyles) {
  RunMainWindow([&] {
    const std::map<int, std::string> classes = {
        {IDC_DEVICE_LABEL, "Static"},  {IDC_DEVICE_INFO, "Static"},    {IDC_FIRMWARE_LABEL, "Static"},
        {IDC_FIRMWARE_INFO, "Static"}, {IDC_PATH_LABEL, "Static"},     {IDC_FIRMWARE_PATH, "Edit"},
        {IDC_BROWSE, "Button"},        {IDC_START, "Button"},          {IDC_ABOUT, "Button"},
        {IDC_PROGRESS, "msctls_progress32"}, {IDC_STATUS, "Static"},   {IDC_INSTRUCTIONS, "Static"},
        {IDC_LINK_CAPTION, "Static"},  {IDC_LINK, "Static"},
    };
    for (int id : kAllControls) {
      HWND control = ws->GetDlgItem(hwnd, id);
      ASSERT_NE(control, nullptr) << id;
      EXPECT_EQ(ws->GetClassName(control), classes.at(id)) << id;
      EXPECT_TRUE(ws->IsShown(control)) << id;
      // Only the link label takes the mouse for itself.
      EXPECT_EQ((ws->GetStyle(control) & SS_NOTIFY) != 0, id == IDC_LINK) << id;
    }
    EXPECT_EQ(ws->GetWindowText(hwnd), "Vantrel Updater");
    EXPECT_EQ(ws->GetExStyle(hwnd) & WS_EX_APPWINDOW, WS_EX_APPWINDOW);
    EXPECT_EQ(ws->GetStyle(hwnd) & (WS_MINIMIZEBOX | WS_SYSMENU | WS_CAPTION | WS_POPUP),
              WS_MINIMIZEBOX | WS_SYSMENU | WS_CAPTION | WS_POPUP);
  });
}

TEST_F(MainWindowWin32, DrawsTheLinkRedOnTheScreen) {
  RunMainWindow([&] {
    // Red pixels in the link's rectangle, none in the caption's.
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
  });
}

TEST_F(MainWindowWin32, ConnectionPollSearchesTheSystemsHidDevicesAndFindsNoLens) {
  RunMainWindow([&] {
    // Several ticks of the connection timer: each enumerates and probes the
    // system's HID interfaces; none is a lens.
    ws->RunFor(450ms);
    EXPECT_FALSE(dlg->Connected());
    EXPECT_EQ(Text(IDC_DEVICE_INFO), "disconnect");
    EXPECT_FALSE(Enabled(IDC_START));

    std::vector<std::string> paths;
    EXPECT_TRUE(hidSystem.EnumerateInterfaces(paths).ok());
    for (const std::string& path : paths) EXPECT_FALSE(path.empty());
    // The last poll's search found nothing to open.
    EXPECT_EQ(dlg->Device().LastOpenError().status, hid::Status::kNotFound);
  });
}

}  // namespace
