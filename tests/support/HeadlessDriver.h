#pragma once
// The window driver on the headless layer. Its clock is the manual one, and
// waiting moves it on with the real time that passed, so the windows' timers
// keep pace with the worker threads as they do on a screen. Like a screen's
// timers, they do not make up for time the loop did not run: a wait that was
// off the processor for a while moves the clock one short step, not a burst
// of ticks that a worker, just as starved, had no chance to answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/window/headless/HeadlessWindowSystem.h"
#include "support/Wait.h"
#include "support/WindowDriver.h"

namespace testsupport {

class HeadlessDriver : public WindowDriver {
 public:
  static std::unique_ptr<WindowDriver> Make() { return std::make_unique<HeadlessDriver>(); }

  std::string Name() const override { return "headless"; }
  afx::WindowSystem& Windows() override { return ws; }
  afx::HeadlessWindowSystem& Headless() { return ws; }

  void Click(afx::HWND dialog, int controlId) override { ws.Click(dialog, controlId); }
  void PressEscape(afx::HWND dialog) override { ws.PressEscape(dialog); }
  void PressEnter(afx::HWND dialog) override { ws.PressEnter(dialog); }
  void CloseBox(afx::HWND dialog) override { ws.CloseBox(dialog); }
  afx::HCURSOR PointerOver(afx::HWND dialog, int controlId) override { return ws.MouseOver(dialog, controlId); }
  void FocusNoControl(afx::HWND dialog) override { ws.SetFocus(dialog); }

  std::string Text(afx::HWND dialog, int controlId) override { return ws.GetWindowText(Item(dialog, controlId)); }
  bool Enabled(afx::HWND dialog, int controlId) override { return ws.IsWindowEnabled(Item(dialog, controlId)); }
  bool Focused(afx::HWND dialog, int controlId) override { return ws.GetFocus() == Item(dialog, controlId); }
  int ProgressPos(afx::HWND dialog, int controlId) override { return ws.GetProgressPos(Item(dialog, controlId)); }
  afx::RECT ControlRect(afx::HWND dialog, int controlId) override {
    if (controlId == 0) return ws.GetClientRect(dialog);
    const afx::RECT r = ws.GetWindowRect(Item(dialog, controlId));
    const afx::POINT o = ws.ClientToScreenOrigin(dialog);
    return {r.left - o.x, r.top - o.y, r.right - o.x, r.bottom - o.y};
  }
  afx::RECT MapDialogRect(afx::HWND, int x, int y, int cx, int cy) override {
    return afx::MapDialogRect(afx::HeadlessWindowSystem::kBaseUnits, x, y, cx, cy);
  }
  afx::DialogBaseUnits BaseUnits(afx::HWND) override { return afx::HeadlessWindowSystem::kBaseUnits; }
  afx::COLORREF TextColor(afx::HWND dialog, int controlId) override { return ws.TextColorOf(dialog, controlId); }
  bool HasTimer(afx::HWND dialog, afx::UINT_PTR id) override { return ws.TimerPeriod(dialog, id).has_value(); }
  std::optional<bool> TextFits(afx::HWND, int) override { return std::nullopt; }
  std::optional<bool> EndShown(afx::HWND, int) override { return std::nullopt; }
  std::vector<std::string> OpenedAddresses() override { return ws.OpenedAddresses(); }

  bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) override {
    // The shortest period of the windows' timers (the main window's time-out watch).
    constexpr std::chrono::milliseconds kLongestStep{20};
    auto clock = std::chrono::steady_clock::now();
    return WaitFor(condition, timeout, [&] {
      const auto now = std::chrono::steady_clock::now();
      const auto passed = std::chrono::duration_cast<std::chrono::milliseconds>(now - clock);
      clock += passed;
      ws.AdvanceTime(static_cast<unsigned>(std::min(passed, kLongestStep).count()));  // serves the posted changes as well
    });
  }
  bool WaitShown(afx::HWND dialog) override { return ws.IsWindow(dialog); }

  void OnModal(int templateId, std::function<void(afx::HWND)> script) override {
    if (!script) {
      ws.OnModal(templateId, {});
      return;
    }
    ws.OnModal(templateId, [this, templateId, script = std::move(script)](afx::HWND dialog) {
      ws.OnModal(templateId, {});  // for the next dialog only, as on the other backends
      script(dialog);
      if (!ws.Ended(dialog)) ws.CloseBox(dialog);
    });
  }
  void AnswerFileDialog(std::optional<std::string> path) override { ws.QueueFileDialogAnswer(std::move(path)); }
  void AnswerMessageBox(int button) override { ws.QueueMessageBoxAnswer(button); }
  std::vector<Asked> AskedSoFar() override { return ws.asked; }

  void SetTextObserver(std::function<void(afx::HWND, const std::string&)> observer) override {
    ws.textObserver = std::move(observer);
  }
  void Screenshot(afx::HWND, const std::string&) override {}
  void EndSession(afx::HWND dialog) override { ws.SendMessage(dialog, afx::WM_ENDSESSION, afx::TRUE, 0); }

 private:
  afx::HWND Item(afx::HWND dialog, int controlId) const {
    return controlId == 0 ? dialog : ws.GetDlgItem(dialog, controlId);
  }

  // The headless layer as the dialogs see it, telling the driver what the
  // driver has no other way to learn: texts as they land, ends of modal
  // loops, and what the common dialogs were asked.
  class Observed : public afx::HeadlessWindowSystem {
   public:
    void SetWindowText(afx::HWND window, const std::string& text) override {
      HeadlessWindowSystem::SetWindowText(window, text);
      if (textObserver && IsUiThread()) textObserver(window, text);
    }
    void EndDialog(afx::HWND dialog, int result) override {
      ended.insert(dialog);
      HeadlessWindowSystem::EndDialog(dialog, result);
    }
    int MessageBox(afx::HWND owner, const std::string& text, const std::string& caption, afx::UINT type) override {
      asked.push_back({"message", caption, text, MessageBoxIcon(type), "", nullptr});
      return HeadlessWindowSystem::MessageBox(owner, text, caption, type);
    }
    std::optional<std::string> GetOpenFileName(afx::HWND owner, const afx::FileDialogRequest& request) override {
      const std::size_t selected = static_cast<std::size_t>(request.selectedFilter) - 1;
      asked.push_back({"open", request.title, "", "",
                       selected < request.filters.size() ? request.filters[selected].first : "", owner});
      return HeadlessWindowSystem::GetOpenFileName(owner, request);
    }
    bool Ended(afx::HWND dialog) const { return ended.count(dialog) != 0; }

    std::function<void(afx::HWND, const std::string&)> textObserver;
    std::set<afx::HWND> ended;
    std::vector<Asked> asked;
  };

  Observed ws;
};

}  // namespace testsupport
