// The GTK window layer under a probe dialog: posted tasks, modal loops,
// painting, clicks and keys, and the calls that change real widgets.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/window/Afx.h"
#include "res/resource.h"
#include "gui/GtkFixture.h"

using namespace afx;
using namespace std::chrono_literals;

namespace {

// Any template will do; it records its commands and lets a test hook its
// timer, its painting and its colours.
class Probe : public CDialog {
 public:
  Probe(WindowSystem& windowSystem, int templateId, CWnd* parent = nullptr)
      : CDialog(windowSystem, templateId, parent) {}

  using Command = std::tuple<UINT, UINT, LPARAM>;  // control id, notification code, control
  std::vector<Command> commands;
  std::function<void(UINT_PTR)> onTimer;
  bool paintSquare = false;
  int coloredId = 0;

  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
    if (message == WM_COMMAND) commands.emplace_back(LOWORD(wParam), HIWORD(wParam), lParam);
    return CDialog::WindowProc(message, wParam, lParam);
  }
  void OnTimer(UINT_PTR id) {
    if (onTimer) onTimer(id);
  }
  void OnPaint() {
    CPaintDC dc(this);
    if (!paintSquare) return;
    Image* target = dc.GetSafeHdc()->target;
    for (int y = 5; y < 15; ++y)
      for (int x = 5; x < 15; ++x) target->At(x, y) = 0x0000FF;
  }
  HBRUSH OnCtlColor(CDC* pDC, CWnd* pWnd, UINT) {
    if (pWnd && pWnd->GetDlgCtrlID() == coloredId) pDC->SetTextColor(RGB(0, 128, 0));
    return nullptr;
  }
  DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(Probe, CDialog)
  ON_WM_TIMER()
  ON_WM_PAINT()
  ON_WM_CTLCOLOR()
END_MESSAGE_MAP()

class GtkLayer : public testsupport::GtkTest {
 protected:
  // The main window's template shows itself once created.
  std::unique_ptr<Probe> Shown() {
    auto probe = std::make_unique<Probe>(*ws, IDD_UPDATEVIACUSTOMHID_DIALOG);
    EXPECT_TRUE(probe->Create());
    WaitShown(probe->GetSafeHwnd());
    return probe;
  }
};

TEST_F(GtkLayer, PostedTasksRunLaterOnTheUiThreadInTheOrderPosted) {
  std::vector<std::pair<int, int>> ran;  // (poster, sequence)
  bool onUiThread = true;
  auto record = [&](int poster, int seq) {
    return [&, poster, seq] {
      onUiThread = onUiThread && ws->IsUiThread();
      ran.emplace_back(poster, seq);
    };
  };
  ws->Post(record(0, 0));
  EXPECT_TRUE(ran.empty()) << "a task posted on the user-interface thread runs later, not at once";

  constexpr int kEach = 500;
  std::thread a([&] { for (int i = 0; i < kEach; ++i) ws->Post(record(1, i)); });
  std::thread b([&] { for (int i = 0; i < kEach; ++i) ws->Post(record(2, i)); });
  a.join();
  b.join();
  ASSERT_TRUE(ws->RunUntil([&] { return ran.size() == 2 * kEach + 1; }, 30s));
  EXPECT_EQ(ran.front(), std::make_pair(0, 0));
  int next[3] = {1, 0, 0};
  for (const auto& [poster, seq] : ran) {
    if (poster == 0) continue;
    EXPECT_EQ(seq, next[poster]++) << "poster " << poster;
  }
  EXPECT_TRUE(onUiThread);

  // A task that runs a nested loop (as a message box does) still sees the
  // tasks posted meanwhile run, in order.
  ran.clear();
  ws->Post([&] {
    ws->Post(record(3, 0));
    ws->Post(record(3, 1));
    EXPECT_TRUE(ws->RunUntil([&] { return ran.size() == 2; }, 30s)) << "posts stalled under a nested loop";
    ran.emplace_back(3, 2);
  });
  ASSERT_TRUE(ws->RunUntil([&] { return ran.size() == 3; }, 30s));
  EXPECT_EQ(ran, (std::vector<std::pair<int, int>>{{3, 0}, {3, 1}, {3, 2}}));
}

TEST_F(GtkLayer, AModalDialogStaysAboveTheShownWindowWhoseTimersKeepRunning) {
  auto owner = Shown();
  Probe modal(*ws, IDD_ABOUT);  // no owner given: modal to the window on the screen
  GtkWindowSystem::WidgetState seen;
  int ticks = 0;
  owner->onTimer = [&](UINT_PTR id) {
    if (id != 7 || ++ticks < 3) return;
    seen = ws->Inspect(modal.GetSafeHwnd(), 0);
    modal.EndDialog(42);
  };
  owner->SetTimer(7, 20, nullptr);
  EXPECT_EQ(modal.DoModal(), 42);
  EXPECT_EQ(ticks, 3);
  EXPECT_TRUE(seen.mapped);
  EXPECT_TRUE(seen.modal);
  EXPECT_EQ(seen.transientFor, owner->GetSafeHwnd());
}

TEST_F(GtkLayer, PaintsWhatTheDialogDrawsUnderItsControlsInTheColoursItPicks) {
  auto probe = std::make_unique<Probe>(*ws, IDD_UPDATEVIACUSTOMHID_DIALOG);
  probe->paintSquare = true;
  probe->coloredId = IDC_DEVICE_LABEL;
  ASSERT_TRUE(probe->Create());
  const HWND h = probe->GetSafeHwnd();
  probe->SetDlgItemText(IDC_DEVICE_LABEL, "green");
  WaitShown(h);
  const auto picture = ws->Capture(h);
  ASSERT_TRUE(picture.has_value());
  EXPECT_EQ(picture->At(7, 7), 0x0000FFu);
  EXPECT_EQ(picture->At(2, 2), 0xF0F0F0u);
  EXPECT_EQ(ws->Inspect(h, IDC_DEVICE_LABEL).textColor, RGB(0, 128, 0));
  EXPECT_EQ(ws->Inspect(h, IDC_DEVICE_INFO).textColor, RGB(0, 0, 0));
}

TEST_F(GtkLayer, ClicksAndKeysReachTheDialogAsCommands) {
  auto probe = Shown();
  const HWND h = probe->GetSafeHwnd();
  auto control = [&](int id) { return reinterpret_cast<LPARAM>(ws->GetDlgItem(h, id)); };
  ws->EnableWindow(ws->GetDlgItem(h, IDC_START), false);

  ws->Click(h, IDC_BROWSE);
  ws->Click(h, IDC_LINK);
  ws->Click(h, IDC_DEVICE_LABEL);  // a static that does not notify
  ws->Click(h, IDC_START);         // disabled
  EXPECT_EQ(probe->commands, (std::vector<Probe::Command>{{IDC_BROWSE, BN_CLICKED, control(IDC_BROWSE)},
                                                          {IDC_LINK, STN_CLICKED, control(IDC_LINK)}}));

  // Enter presses the focused button; away from a button it is the OK command.
  probe->commands.clear();
  ws->SetFocus(ws->GetDlgItem(h, IDC_ABOUT));
  ws->PressEnter(h);
  ASSERT_TRUE(ws->RunUntil([&] { return !probe->commands.empty(); }, 30s));
  EXPECT_EQ(probe->commands.front(), Probe::Command(IDC_ABOUT, BN_CLICKED, control(IDC_ABOUT)));
  probe->commands.clear();
  ws->SetFocus(h);
  ws->PressEnter(h);
  EXPECT_EQ(probe->commands, (std::vector<Probe::Command>{{IDOK, 0, 0}}));
  EXPECT_TRUE(probe->IsEnded());
  EXPECT_EQ(probe->Result(), IDOK);
}

TEST_F(GtkLayer, MessageBoxesAndFileDialogsOpenForRealAboveTheWindow) {
  auto owner = Shown();
  const HWND h = owner->GetSafeHwnd();
  std::vector<GtkWindowSystem::ModalRequest> seen;
  std::optional<std::string> answer = "/tmp/picked.dfu";
  ws->SetModalHandler([&](const GtkWindowSystem::ModalRequest& request) {
    seen.push_back(request);
    return answer;
  });

  EXPECT_EQ(ws->MessageBox(nullptr, "unsupport file-3.", "updater", MB_OK | MB_ICONEXCLAMATION), IDOK);
  const FileDialogRequest request{
      "Open", {{"Firmware (*.dfu)", "*.dfu"}, {"Firmware (*.bin)", "*.bin"}, {"All files (*.*)", "*.*"}}, 1};
  EXPECT_EQ(ws->GetOpenFileName(h, request), answer);
  answer.reset();
  EXPECT_EQ(ws->GetOpenFileName(h, request), std::nullopt) << "cancelled";

  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].kind, "message");
  EXPECT_EQ(seen[0].title, "updater");
  EXPECT_EQ(seen[0].text, "unsupport file-3.");
  EXPECT_EQ(seen[0].icon, "warning");
  EXPECT_EQ(seen[0].transientFor, h) << "a box without an owner stays above the shown window";
  EXPECT_EQ(seen[1].kind, "open");
  EXPECT_EQ(seen[1].title, "Open");
  // Windows matches patterns without regard to case, and "*.*" matches every name.
  const std::vector<std::pair<std::string, std::string>> filters = {
      {"Firmware (*.dfu)", "*.[dD][fF][uU]"}, {"Firmware (*.bin)", "*.[bB][iI][nN]"}, {"All files (*.*)", "*"}};
  EXPECT_EQ(seen[1].filters, filters);
  EXPECT_EQ(seen[1].filterInForce, "Firmware (*.dfu)");
  EXPECT_EQ(seen[1].transientFor, h);
}

// As Windows does for a dialog that names no folder, the chooser opens where
// a file was last picked, kept in the settings folder between runs; a folder
// that has gone since sends it to the working folder.
TEST_F(GtkLayer, TheFileDialogOpensWhereAFileWasLastPicked) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("vantrel-chooser-" + std::to_string(::getpid()));
  const fs::path settings = root / "settings", images = root / "lens images";
  fs::create_directories(images);
  auto owner = Shown();
  const HWND h = owner->GetSafeHwnd();
  ws->SetSettingsFolder(settings.string());
  std::vector<std::string> openedIn;
  std::optional<std::string> answer = (images / "lens.dfu").string();
  ws->SetModalHandler([&](const GtkWindowSystem::ModalRequest& request) {
    openedIn.push_back(request.folder);
    return answer;
  });
  const FileDialogRequest request{"open", {{"All Files", "*.*"}}, 1};

  EXPECT_EQ(ws->GetOpenFileName(h, request), answer);
  answer.reset();
  EXPECT_EQ(ws->GetOpenFileName(h, request), std::nullopt) << "cancelled: nothing new to keep";
  EXPECT_TRUE(fs::exists(settings)) << "the folder was not kept";
  fs::remove_all(images);
  EXPECT_EQ(ws->GetOpenFileName(h, request), std::nullopt);

  ASSERT_EQ(openedIn.size(), 3u);
  EXPECT_EQ(openedIn[0], fs::current_path().string()) << "nothing kept yet: the working folder";
  EXPECT_EQ(openedIn[1], images.string());
  EXPECT_EQ(openedIn[2], fs::current_path().string()) << "the kept folder has gone";
  fs::remove_all(root);
}

TEST_F(GtkLayer, CallsChangeTheRealWidgets) {
  auto probe = Shown();
  const HWND h = probe->GetSafeHwnd();
  const HWND status = ws->GetDlgItem(h, IDC_STATUS);
  const HWND bar = ws->GetDlgItem(h, IDC_PROGRESS);

  ws->MoveWindow(status, RECT{20, 30, 120, 50}, true);
  ws->SetWindowText(status, "one\r\ntwo\tthree");
  ws->SetProgressPos(bar, 42);
  ws->SetWindowText(h, "Probe");
  RECT grown = ws->GetWindowRect(h);
  grown.right += 40;
  ws->MoveWindow(h, grown, true);
  // The moves show once GTK has laid the window out again.
  ASSERT_TRUE(ws->RunUntil(
      [&] {
        return CRect(ws->Inspect(h, IDC_STATUS).allocation) == CRect(20, 30, 120, 50) &&
               ws->Inspect(h, 0).allocation.right == grown.right - grown.left;
      },
      30s))
      << "the window was never laid out again";

  EXPECT_EQ(CRect(ws->Inspect(h, IDC_STATUS).allocation), CRect(20, 30, 120, 50));
  EXPECT_EQ(ws->Inspect(h, IDC_STATUS).text, "one\ntwo\tthree");
  EXPECT_EQ(ws->GetWindowText(status), "one\r\ntwo\tthree");
  EXPECT_DOUBLE_EQ(ws->Inspect(h, IDC_PROGRESS).fraction, 0.42);
  ws->SetProgressPos(bar, 150);
  EXPECT_EQ(ws->GetProgressPos(bar), 100);
  EXPECT_DOUBLE_EQ(ws->Inspect(h, IDC_PROGRESS).fraction, 1.0);
  EXPECT_EQ(ws->Inspect(h, 0).text, "Probe");
  EXPECT_EQ(ws->Inspect(h, 0).allocation.right, grown.right - grown.left);

  ws->EnableWindow(status, false);
  EXPECT_FALSE(ws->Inspect(h, IDC_STATUS).sensitive);
  EXPECT_FALSE(ws->IsWindowEnabled(status));
}

}  // namespace
