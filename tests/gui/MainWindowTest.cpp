// The main window on real GTK widgets, as far as GTK's own: the widgets that
// show the controls and what they display, the window's size, where texts lie,
// the red link on the screen, a closed window hidden until it goes, and the
// modal loop. What every backend shares is in tests/scenarios.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "res/ProductInfo.h"
#include "res/resource.h"
#include "gui/GtkFixture.h"
#include "ui/UpdateViaCustomHidDlg.h"

using namespace afx;
using namespace std::chrono_literals;

namespace {

constexpr const char* kInstructionsShown =
    "1.\tTurn off the camera , detach the lens from camera.\n"
    "2.\tOpen the update software.\n"
    "3.\tConnect the lens to the computer with USB cable.\n"
    "4.\tClick [Browse] and select the latest firmware to be updated.\n"
    "5.\tClick [Start] to update the firmware.\n"
    "6.\tPlease waiting for upgrading finished.\n"
    "7.\tDisconnect the lens and USB cable, please enjoy it.\n";

class MainWindowGtk : public testsupport::GtkTest {
 protected:
  void TearDown() override {
    if (dlg && !dlg->IsEnded()) ws->CloseBox(hwnd);
    dlg.reset();
  }

  void OpenWindow() {
    dlg = std::make_unique<CUpdateViaCustomHidDlg>(*ws, hidSystem);
    ASSERT_TRUE(dlg->Create());
    hwnd = dlg->GetSafeHwnd();
    WaitShown(hwnd);
  }

  // The template's client area in pixels at the font the window measured.
  RECT TemplateClientArea() const {
    const DialogTemplate* t = FindDialogTemplate(IDD_UPDATEVIACUSTOMHID_DIALOG);
    return MapDialogRect(ws->BaseUnits(hwnd), t->x, t->y, t->cx, t->cy);
  }

  GtkWindowSystem::WidgetState State(int id) { return ws->Inspect(hwnd, id); }

  std::unique_ptr<CUpdateViaCustomHidDlg> dlg;
  HWND hwnd = nullptr;
};

TEST_F(MainWindowGtk, ShowsEachControlInItsKindOfWidget) {
  OpenWindow();
  const struct {
    int id;
    const char* type;
    std::string shown;
  } expected[] = {
      {IDC_DEVICE_LABEL, "GtkLabel", "Device Infor:"},
      {IDC_DEVICE_INFO, "GtkLabel", "disconnect"},
      {IDC_FIRMWARE_LABEL, "GtkLabel", "Firmware Infor:"},
      {IDC_FIRMWARE_INFO, "GtkLabel", ""},
      {IDC_PATH_LABEL, "GtkLabel", "Firmware:"},
      {IDC_FIRMWARE_PATH, "GtkEntry", ""},
      {IDC_BROWSE, "GtkButton", "Browse"},
      {IDC_START, "GtkButton", "Start"},
      {IDC_ABOUT, "GtkButton", "About"},
      {IDC_PROGRESS, "GtkProgressBar", ""},
      {IDC_STATUS, "GtkLabel", ""},
      {IDC_INSTRUCTIONS, "GtkLabel", kInstructionsShown},
      {IDC_LINK_CAPTION, "GtkLabel", "Please get latest update at:"},
      {IDC_LINK, "GtkLabel", VANTREL_WEB_ADDRESS},
  };
  for (const auto& e : expected) {
    const auto s = State(e.id);
    ASSERT_TRUE(s.exists) << e.id;
    EXPECT_EQ(s.widgetType, e.type) << e.id;
    // Line breaks show as the toolkit writes them.
    EXPECT_EQ(s.text, e.shown) << e.id;
    EXPECT_TRUE(s.mapped) << e.id;
    // Only the statics that notify take clicks of their own.
    EXPECT_EQ(s.inEventBox, e.id == IDC_LINK) << e.id;
  }
  EXPECT_EQ(State(0).text, "Vantrel Updater");
}

TEST_F(MainWindowGtk, SizesTheWindowToTheGrownClientAreaAndKeepsTheCaptionTextClearOfTheLink) {
  OpenWindow();
  const RECT client = TemplateClientArea();
  const auto window = State(0);
  EXPECT_EQ(window.windowHeight, client.bottom - client.top + 30);
  const RECT rect = ws->GetWindowRect(hwnd);
  EXPECT_EQ(rect.bottom - rect.top, client.bottom - client.top + 30);
  // The caption's text ends before the link's begins although their rectangles overlap.
  EXPECT_LT(State(IDC_LINK_CAPTION).textExtent.right, State(IDC_LINK).textExtent.left);
}

TEST_F(MainWindowGtk, DrawsTheLinkLabelRedOnTheDialogFace) {
  OpenWindow();
  // Red pixels inside the link's text, none in the caption's, the face colour around.
  const auto picture = ws->Capture(hwnd);
  ASSERT_TRUE(picture.has_value());
  auto count = [&](const RECT& r, auto predicate) {
    int n = 0;
    for (int y = std::max(0, r.top); y < std::min(picture->height, r.bottom); ++y)
      for (int x = std::max(0, r.left); x < std::min(picture->width, r.right); ++x) n += predicate(picture->At(x, y));
    return n;
  };
  const auto reddish = [](std::uint32_t p) { return ((p >> 16) & 0xFF) > 0xC0 && ((p >> 8) & 0xFF) < 0x60; };
  EXPECT_GT(count(State(IDC_LINK).textExtent, reddish), 10);
  EXPECT_EQ(count(State(IDC_LINK_CAPTION).textExtent, reddish), 0);
  EXPECT_EQ(picture->At(1, 1), 0xF0F0F0u);
}

TEST_F(MainWindowGtk, CloseBoxAndEscapeHideTheWindowUntilTheDialogObjectGoes) {
  const struct {
    const char* way;
    void (GtkWindowSystem::*act)(HWND);
  } ways[] = {{"close box", &GtkWindowSystem::CloseBox}, {"Escape", &GtkWindowSystem::PressEscape}};
  for (const auto& way : ways) {
    SCOPED_TRACE(way.way);
    OpenWindow();
    ((*ws).*way.act)(hwnd);
    EXPECT_TRUE(dlg->IsEnded());
    // Hidden, not destroyed: the dialog object goes first.
    EXPECT_TRUE(ws->IsWindow(hwnd));
    EXPECT_TRUE(ws->RunUntil([&] { return !ws->IsShown(hwnd); }, 30s));
    dlg.reset();
    EXPECT_FALSE(ws->IsWindow(hwnd));
  }
}

TEST_F(MainWindowGtk, DoModalRunsTheTimersUntilTheCloseBoxAndReturnsCancel) {
  CUpdateViaCustomHidDlg modal(*ws, hidSystem);
  // Each connection poll finds no lens and says so again; after the third the
  // user closes the window.
  int disconnects = 0;
  ws->SetTextObserver([&](HWND window, const std::string& text) {
    if (window == ws->GetDlgItem(modal.GetSafeHwnd(), IDC_DEVICE_INFO) && text == "disconnect" && ++disconnects == 4)
      ws->Post([&] { ws->CloseBox(modal.GetSafeHwnd()); });
  });
  EXPECT_EQ(modal.DoModal(), IDCANCEL);
  EXPECT_EQ(disconnects, 4);
  EXPECT_EQ(modal.GetSafeHwnd(), nullptr);
  EXPECT_EQ(modal.Device().m_pReportCallback.load(), nullptr);
}

}  // namespace
