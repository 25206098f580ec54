#pragma once
// The Win32 window layer and the Win32 HID layer made for one test: the
// real dialogs from the program's resources, and the system's own HID
// devices (under Wine, Wine's; never a lens). Without a desktop (Wine with no
// X display) the test is skipped: run under xvfb-run.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "app/UpdateViaCustomHidApp.h"
#include "platform/hid/win32/Win32HidSystem.h"
#include "platform/window/win32/Win32WindowSystem.h"
#include "res/resource.h"
#include "support/Printers.h"
#include "ui/UpdateViaCustomHidDlg.h"

namespace testsupport {

using namespace std::chrono_literals;

// Runs actions on the user-interface thread once a top-level window with a
// given title shows, from whatever message loop runs then (the file
// dialog's, a message box's). Watcher threads look for the window, so that
// the loop keeps its input meanwhile; they end with the watch. Only a window
// that was not there when the watch began counts: a message box may carry
// the main window's title. Should none show in time, the test fails naming
// the title, and the action goes to whatever window did show meanwhile, so
// that the box or dialog it waits on ends rather than holding the test.
class TopLevelWatch {
 public:
  explicit TopLevelWatch(afx::Win32WindowSystem& ws) : ws(ws) {}
  ~TopLevelWatch() {
    stop = true;
    for (std::thread& watcher : watchers) watcher.join();
  }

  void WhenWindowAppears(const std::string& title, std::function<void(afx::HWND)> action) {
    watchers.emplace_back([this, title, action = std::move(action), before = ws.TopLevelWindows()] {
      // The first common dialog of a fresh Wine prefix takes a while to come up.
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while (!stop && std::chrono::steady_clock::now() < deadline) {
        if (afx::HWND window = ws.FindTopLevel(title, before)) {
          ws.Post([action, window] { action(window); });
          return;
        }
        std::this_thread::sleep_for(10ms);
      }
      if (stop) return;
      std::vector<afx::HWND> others;
      for (const afx::HWND window : ws.TopLevelWindows()) {
        if (std::find(before.begin(), before.end(), window) == before.end()) others.push_back(window);
      }
      ws.Post([this, title, action, others] {
        std::string shown;
        for (const afx::HWND window : others) shown += " \"" + ws.GetWindowText(window) + "\"";
        ADD_FAILURE() << "no window titled \"" << title << "\" showed"
                      << (others.empty() ? std::string() : "; what showed:" + shown);
        for (const afx::HWND window : others) {
          if (ws.IsWindow(window)) action(window);
        }
      });
    });
  }

 private:
  afx::Win32WindowSystem& ws;
  std::vector<std::thread> watchers;
  std::atomic<bool> stop{false};
};

// Saves a picture of the window, frame included, as a BMP file when
// VANTREL_GUI_SCREENSHOTS names a folder.
inline void SaveScreenshot(afx::Win32WindowSystem& ws, afx::HWND window, const std::string& name) {
  const char* dir = std::getenv("VANTREL_GUI_SCREENSHOTS");
  if (!dir || !*dir) return;
  const auto picture = ws.Capture(window, true);
  ASSERT_TRUE(picture.has_value());
  std::ofstream out(std::string(dir) + "/" + name + ".bmp", std::ios::binary);
  const auto put = [&out](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((value >> (8 * i)) & 0xFF));
  };
  const std::uint32_t stride = (static_cast<std::uint32_t>(picture->width) * 3 + 3) & ~3u;
  const std::uint32_t size = stride * static_cast<std::uint32_t>(picture->height);
  out << "BM";
  put(54 + size, 4), put(0, 4), put(54, 4);
  put(40, 4), put(static_cast<std::uint32_t>(picture->width), 4), put(static_cast<std::uint32_t>(picture->height), 4);
  put(1, 2), put(24, 2), put(0, 4), put(size, 4), put(2835, 4), put(2835, 4), put(0, 4), put(0, 4);
  for (int y = picture->height - 1; y >= 0; --y) {
    for (int x = 0; x < picture->width; ++x) put(picture->At(x, y), 3);
    for (std::uint32_t pad = static_cast<std::uint32_t>(picture->width) * 3; pad < stride; ++pad) out.put(0);
  }
  EXPECT_TRUE(out.good());
}

class Win32Test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!afx::Win32WindowSystem::HasDesktop()) GTEST_SKIP() << "no desktop to open windows on; run under xvfb-run";
    ws = std::make_unique<afx::Win32WindowSystem>();
    watch = std::make_unique<TopLevelWatch>(*ws);
    app.UseWindowSystem(*ws);
    app.SetHidSystem(hidSystem);
    app.SetExecutablePath(afx::Win32WindowSystem::ExecutablePath());
  }

  // Runs the program's main window as InitInstance does, and `script` inside
  // its modal loop once it shows; the close box ends it afterwards.
  void RunMainWindow(const std::function<void()>& script) {
    bool ran = false;
    ws->OnModalShown(IDD_UPDATEVIACUSTOMHID_DIALOG, [&](afx::HWND main) {
      ran = true;
      hwnd = main;
      dlg = static_cast<CUpdateViaCustomHidDlg*>(app.m_pMainWnd);
      WaitShown(main);
      script();
      ws->CloseBox(main);
    });
    EXPECT_EQ(app.InitInstance(), afx::FALSE);
    EXPECT_TRUE(ran) << "the main window never showed";
    EXPECT_FALSE(ws->IsWindow(hwnd)) << "the window outlived its modal loop";
  }

  // A control's rectangle in its dialog's client coordinates.
  afx::RECT ClientRectOf(afx::HWND dialog, int id) const {
    const afx::RECT r = ws->GetWindowRect(ws->GetDlgItem(dialog, id));
    const afx::POINT origin = ws->ClientToScreenOrigin(dialog);
    return afx::RECT{r.left - origin.x, r.top - origin.y, r.right - origin.x, r.bottom - origin.y};
  }

  // Waits for a dialog to be on the screen and drawn once.
  void WaitShown(afx::HWND dialog) {
    ASSERT_TRUE(ws->RunUntil([&] { return ws->IsShown(dialog); }, 5s)) << "the window never showed";
    ws->RunFor(100ms);
  }

  void WhenWindowAppears(const std::string& title, std::function<void(afx::HWND)> action) {
    watch->WhenWindowAppears(title, std::move(action));
  }
  void Screenshot(afx::HWND window, const std::string& name) { SaveScreenshot(*ws, window, name); }

  CUpdateViaCustomHidApp app;
  hid::Win32HidSystem hidSystem;
  std::unique_ptr<afx::Win32WindowSystem> ws;
  std::unique_ptr<TopLevelWatch> watch;  // ends its watchers before the window system goes
  // The running main window, inside RunMainWindow.
  afx::HWND hwnd = nullptr;
  CUpdateViaCustomHidDlg* dlg = nullptr;
};

}  // namespace testsupport
