// The main window on real GTK widgets: what the user sees at start, the
// layout in pixels, the red link with its hand cursor, texts set from a
// worker thread, and the ways the window closes.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <string>
#include <thread>
#include <utility>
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

const int kAllControls[] = {IDC_BROWSE, IDC_START,         IDC_DEVICE_INFO,   IDC_PROGRESS,   IDC_STATUS,
                            IDC_DEVICE_LABEL, IDC_FIRMWARE_PATH, IDC_FIRMWARE_LABEL, IDC_FIRMWARE_INFO, IDC_PATH_LABEL,
                            IDC_ABOUT, IDC_INSTRUCTIONS,  IDC_LINK_CAPTION,  IDC_LINK};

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

  // The template rectangle in pixels at the font the window measured.
  RECT TemplateRect(int id) const {
    const DialogTemplate* t = FindDialogTemplate(IDD_UPDATEVIACUSTOMHID_DIALOG);
    if (id == 0) return MapDialogRect(ws->BaseUnits(hwnd), t->x, t->y, t->cx, t->cy);
    for (std::size_t i = 0; i < t->itemCount; ++i) {
      const auto& item = t->items[i];
      if (item.id == id) return MapDialogRect(ws->BaseUnits(hwnd), item.x, item.y, item.cx, item.cy);
    }
    ADD_FAILURE() << "no control " << id;
    return {};
  }

  GtkWindowSystem::WidgetState State(int id) { return ws->Inspect(hwnd, id); }

  std::unique_ptr<CUpdateViaCustomHidDlg> dlg;
  HWND hwnd = nullptr;
};

TEST_F(MainWindowGtk, ShowsTheStartUpTextsAndStatesOnRealWidgets) {
  OpenWindow();
  const struct {
    int id;
    const char* type;
    std::string shown;
    bool sensitive;
  } expected[] = {
      {IDC_DEVICE_LABEL, "GtkLabel", "Device Infor:", true},
      {IDC_DEVICE_INFO, "GtkLabel", "disconnect", true},
      {IDC_FIRMWARE_LABEL, "GtkLabel", "Firmware Infor:", true},
      {IDC_FIRMWARE_INFO, "GtkLabel", "", true},
      {IDC_PATH_LABEL, "GtkLabel", "Firmware:", true},
      {IDC_FIRMWARE_PATH, "GtkEntry", "", false},
      {IDC_BROWSE, "GtkButton", "Browse", true},
      {IDC_START, "GtkButton", "Start", false},
      {IDC_ABOUT, "GtkButton", "About", true},
      {IDC_PROGRESS, "GtkProgressBar", "", true},
      {IDC_STATUS, "GtkLabel", "", true},
      {IDC_INSTRUCTIONS, "GtkLabel", kInstructionsShown, true},
      {IDC_LINK_CAPTION, "GtkLabel", "Please get latest update at:", true},
      {IDC_LINK, "GtkLabel", VANTREL_WEB_ADDRESS, true},
  };
  for (const auto& e : expected) {
    const auto s = State(e.id);
    ASSERT_TRUE(s.exists) << e.id;
    EXPECT_EQ(s.widgetType, e.type) << e.id;
    EXPECT_EQ(s.text, e.shown) << e.id;
    EXPECT_EQ(s.sensitive, e.sensitive) << e.id;
    EXPECT_TRUE(s.mapped) << e.id;
    // Only the statics that notify take clicks of their own.
    EXPECT_EQ(s.inEventBox, e.id == IDC_LINK) << e.id;
  }
  EXPECT_TRUE(State(IDC_BROWSE).focused);
  EXPECT_EQ(ws->GetFocus(), ws->GetDlgItem(hwnd, IDC_BROWSE));
  EXPECT_EQ(State(0).text, "Vantrel Updater");
  EXPECT_EQ(State(IDC_PROGRESS).fraction, 0.0);
  for (UINT_PTR timer : {1u, 2u, 3u}) EXPECT_TRUE(ws->HasTimer(hwnd, timer)) << timer;
}

TEST_F(MainWindowGtk, SizesEveryWidgetToItsTemplateRectangleAfterTheLayoutSteps) {
  OpenWindow();
  const DialogBaseUnits units = ws->BaseUnits(hwnd);
  EXPECT_GE(units.cx, 5);
  EXPECT_LE(units.cx, 9);
  EXPECT_GE(units.cy, 11);
  EXPECT_LE(units.cy, 18);

  const RECT client = TemplateRect(0);
  const auto window = State(0);
  EXPECT_EQ(window.allocation.right, client.right - client.left);
  EXPECT_EQ(window.allocation.bottom, client.bottom - client.top + 30);
  EXPECT_EQ(window.windowHeight, client.bottom - client.top + 30);
  const RECT rect = ws->GetWindowRect(hwnd);
  EXPECT_EQ(rect.bottom - rect.top, client.bottom - client.top + 30);

  // Left, top, right and bottom moves of the layout steps, per control.
  const std::map<int, RECT> moves = {
      {IDC_DEVICE_LABEL, {0, 0, 10, 0}}, {IDC_FIRMWARE_LABEL, {0, 0, 20, 0}}, {IDC_DEVICE_INFO, {10, 0, 10, 0}},
      {IDC_FIRMWARE_INFO, {10, 0, 10, 0}}, {IDC_INSTRUCTIONS, {0, 0, 0, 30}}, {IDC_LINK_CAPTION, {39, 30, 0, 30}},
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
    const RECT got = State(id).allocation;
    EXPECT_EQ(CRect(got), CRect(want)) << "control " << id << ": " << got.left << "," << got.top << ","
                                       << got.right << "," << got.bottom;
  }

  // The texts fit their rectangles at this font, and the caption's text ends
  // before the link's begins although their rectangles overlap.
  for (int id : kAllControls) EXPECT_TRUE(State(id).textFits) << "text cut off in control " << id;
  EXPECT_LT(State(IDC_LINK_CAPTION).textExtent.right, State(IDC_LINK).textExtent.left);
  Screenshot(hwnd, "main-window");
}

TEST_F(MainWindowGtk, DrawsTheLinkLabelRedOnTheDialogFace) {
  OpenWindow();
  for (int id : {IDC_DEVICE_LABEL, IDC_DEVICE_INFO, IDC_LINK_CAPTION, IDC_INSTRUCTIONS, IDC_STATUS})
    EXPECT_EQ(State(id).textColor, RGB(0, 0, 0)) << id;
  EXPECT_EQ(State(IDC_LINK).textColor, RGB(255, 0, 0));

  // On screen: red pixels inside the link's text, none in the caption's, the face colour around.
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

TEST_F(MainWindowGtk, ShowsTheHandOverTheLinkLabelOnly) {
  OpenWindow();
  ASSERT_NE(dlg->m_hLinkCursor, nullptr);
  for (int id : kAllControls) {
    EXPECT_EQ(ws->PointerOver(hwnd, id), id == IDC_LINK ? dlg->m_hLinkCursor : nullptr) << "over control " << id;
  }
  // Straight from the link to places where the window asks again: the face,
  // a disabled button, a static that lets the mouse through.
  for (int id : {0, IDC_START, IDC_LINK_CAPTION}) {
    EXPECT_EQ(ws->PointerOver(hwnd, IDC_LINK), dlg->m_hLinkCursor);
    EXPECT_EQ(ws->PointerOver(hwnd, id), nullptr) << "the arrow comes back over " << id;
  }
}

TEST_F(MainWindowGtk, ClickingTheLinkOpensTheAddressAndTheCaptionDoesNothing) {
  OpenWindow();
  std::vector<std::string> opened;
  ws->InterceptShellOpen([&](const std::string& address) { opened.push_back(address); });
  ws->Click(hwnd, IDC_LINK_CAPTION);
  ws->Click(hwnd, IDC_LINK);
  EXPECT_EQ(opened, std::vector<std::string>{VANTREL_WEB_ADDRESS});
}

TEST_F(MainWindowGtk, WorkerTextsArriveInOrderWithoutTheWorkerWaiting) {
  OpenWindow();
  std::vector<std::pair<HWND, std::string>> shown;
  bool allOnUiThread = true;
  ws->SetTextObserver([&](HWND window, const std::string& text) {
    allOnUiThread = allOnUiThread && ws->IsUiThread();
    shown.emplace_back(window, text);
  });
  CWnd* status = dlg->GetDlgItem(IDC_STATUS);
  CWnd* device = dlg->GetDlgItem(IDC_DEVICE_INFO);
  std::vector<std::pair<HWND, std::string>> sent;
  for (int i = 0; i < 200; ++i) sent.emplace_back(i % 2 ? device->GetSafeHwnd() : status->GetSafeHwnd(), std::to_string(i));

  // The main loop does not run while the worker sets its texts: a worker that
  // waited for the user-interface thread would never finish.
  auto worker = std::async(std::launch::async, [&] {
    for (const auto& [window, text] : sent) (window == status->GetSafeHwnd() ? status : device)->SetWindowText(text.c_str());
  });
  ASSERT_EQ(worker.wait_for(5s), std::future_status::ready) << "the worker waited for the user-interface thread";
  EXPECT_TRUE(shown.empty());

  ASSERT_TRUE(ws->RunUntil([&] { return shown.size() >= sent.size(); }, 5s));
  EXPECT_EQ(shown, sent);
  EXPECT_TRUE(allOnUiThread);
  EXPECT_EQ(State(IDC_STATUS).text, "198");
  EXPECT_EQ(State(IDC_DEVICE_INFO).text, "199");
}

TEST_F(MainWindowGtk, CloseBoxAndEscapeRunTheCloseSequenceAndEndWithCancel) {
  const struct {
    const char* way;
    void (GtkWindowSystem::*act)(HWND);
  } ways[] = {{"close box", &GtkWindowSystem::CloseBox}, {"Escape", &GtkWindowSystem::PressEscape}};
  for (const auto& way : ways) {
    SCOPED_TRACE(way.way);
    OpenWindow();
    ((*ws).*way.act)(hwnd);
    EXPECT_TRUE(dlg->IsEnded());
    EXPECT_EQ(dlg->Result(), IDCANCEL);
    for (UINT_PTR timer : {1u, 2u, 3u}) EXPECT_FALSE(ws->HasTimer(hwnd, timer)) << timer;
    EXPECT_EQ(dlg->m_device.m_pReportCallback.load(), nullptr);
    EXPECT_EQ(dlg->m_device.m_pWriteDoneCallback.load(), nullptr);
    // Hidden, not destroyed: the dialog object goes first.
    EXPECT_TRUE(ws->IsWindow(hwnd));
    EXPECT_TRUE(ws->RunUntil([&] { return !ws->IsShown(hwnd); }, 2s));
    dlg.reset();
    EXPECT_FALSE(ws->IsWindow(hwnd));
  }
}

TEST_F(MainWindowGtk, EnterAwayFromAButtonLeavesTheWindowOpen) {
  OpenWindow();
  ws->SetFocus(hwnd);  // no control has the focus
  ws->PressEnter(hwnd);
  ws->RunFor(150ms);
  EXPECT_FALSE(dlg->IsEnded());
  EXPECT_TRUE(ws->IsShown(hwnd));
  EXPECT_TRUE(ws->HasTimer(hwnd, 3));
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
  EXPECT_EQ(modal.m_device.m_pReportCallback.load(), nullptr);
}

}  // namespace
