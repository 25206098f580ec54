#pragma once
// The window driver on real Win32 dialogs made from the program's resources.
// The message loop runs while the driver waits or a modal dialog is up, so
// the windows' timers fire in real time. File dialogs and message boxes are
// the system's own: a watcher finds them on the screen and answers them as a
// user would.
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui/win32/Win32Fixture.h"
#include "support/WindowDriver.h"

namespace testsupport {

class Win32Driver : public WindowDriver {
 public:
  // Nothing without a desktop to open windows on.
  static std::unique_ptr<WindowDriver> Make() {
    if (!afx::Win32WindowSystem::HasDesktop()) return nullptr;
    return std::make_unique<Win32Driver>();
  }

  Win32Driver() {
    ws.InterceptShellOpen([this](const std::string& address) { opened.push_back(address); });
  }

  std::string Name() const override { return "win32"; }
  afx::WindowSystem& Windows() override { return ws; }

  void Click(afx::HWND dialog, int controlId) override { ws.Click(dialog, controlId); }
  void PressEscape(afx::HWND dialog) override { ws.PressEscape(dialog); }
  void PressEnter(afx::HWND dialog) override { ws.PressEnter(dialog); }
  void CloseBox(afx::HWND dialog) override { ws.CloseBox(dialog); }
  afx::HCURSOR PointerOver(afx::HWND dialog, int controlId) override { return ws.PointerOver(dialog, controlId); }
  // The dialog keeps its activation; keys then go to the dialog itself.
  void FocusNoControl(afx::HWND) override { ws.SetFocus(nullptr); }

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
  afx::RECT MapDialogRect(afx::HWND dialog, int x, int y, int cx, int cy) override {
    return ws.MapDialogRect(dialog, x, y, cx, cy);
  }
  afx::DialogBaseUnits BaseUnits(afx::HWND dialog) override { return ws.BaseUnits(dialog); }
  afx::COLORREF TextColor(afx::HWND dialog, int controlId) override { return ws.TextColorOf(dialog, controlId); }
  bool HasTimer(afx::HWND dialog, afx::UINT_PTR id) override { return ws.HasTimer(dialog, id); }
  std::optional<bool> TextFits(afx::HWND, int) override { return std::nullopt; }
  std::optional<bool> EndShown(afx::HWND dialog, int controlId) override {
    // EM_POSFROMCHAR: where the last character starts, in client coordinates.
    constexpr afx::UINT kPosFromChar = 0x00D6;
    const afx::HWND edit = ws.GetDlgItem(dialog, controlId);
    const std::string text = ws.GetWindowText(edit);
    if (text.empty()) return true;
    const auto at = static_cast<std::uintptr_t>(ws.SendMessage(edit, kPosFromChar, text.size() - 1, 0));
    const int x = static_cast<short>(afx::LOWORD(at));
    return at != static_cast<std::uintptr_t>(-1) && x >= 0 && x < ws.GetClientRect(edit).right;
  }
  bool LabelsGrowToFitTheirText() const override { return true; }
  std::vector<std::string> OpenedAddresses() override { return opened; }

  bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) override {
    return ws.RunUntil(condition, timeout);
  }
  bool WaitShown(afx::HWND dialog) override {
    if (!ws.RunUntil([&] { return ws.IsShown(dialog); }, 5s)) return false;
    ws.RunFor(100ms);  // drawn once
    return true;
  }

  void OnModal(int templateId, std::function<void(afx::HWND)> script) override {
    if (!script) {
      ws.OnModalShown(templateId, {});
      return;
    }
    ws.OnModalShown(templateId, [this, script = std::move(script)](afx::HWND dialog) {
      if (WaitShown(dialog)) script(dialog);
      if (!ws.ModalResult(dialog)) ws.CloseBox(dialog);
    });
  }
  void AnswerFileDialog(std::optional<std::string> path) override { ws.fileAnswers.push_back(std::move(path)); }
  void AnswerMessageBox(int button) override { ws.boxAnswers.push_back(button); }
  std::vector<Asked> AskedSoFar() override { return ws.asked; }

  void SetTextObserver(std::function<void(afx::HWND, const std::string&)> observer) override {
    ws.textObserver = std::move(observer);
  }
  void Screenshot(afx::HWND dialog, const std::string& name) override { SaveScreenshot(ws, dialog, name); }
  // Through the system's own SendMessage, as the system sends it at a logout.
  void EndSession(afx::HWND dialog) override { ws.SendMessage(dialog, afx::WM_ENDSESSION, afx::TRUE, 0); }

 private:
  afx::HWND Item(afx::HWND dialog, int controlId) const {
    return controlId == 0 ? dialog : ws.GetDlgItem(dialog, controlId);
  }

  // The Win32 layer as the dialogs see it, telling the driver the texts as
  // they land and answering the system's file dialog and message boxes.
  class Observed : public afx::Win32WindowSystem {
   public:
    void SetWindowText(afx::HWND window, const std::string& text) override {
      Win32WindowSystem::SetWindowText(window, text);
      if (textObserver && IsUiThread()) textObserver(window, text);
    }

    std::optional<std::string> GetOpenFileName(afx::HWND owner, const afx::FileDialogRequest& request) override {
      std::optional<std::string> answer;
      if (!fileAnswers.empty()) {
        answer = fileAnswers.front();
        fileAnswers.pop_front();
      }
      watch.WhenWindowAppears(request.title, [this, owner, answer](afx::HWND box) {
        // The filter in force shows in cmb1; the file name goes where the user types it.
        asked.push_back({"open", GetWindowText(box), "", "", GetWindowText(GetDlgItem(box, 0x470 /* cmb1 */)), owner});
        if (!answer) {
          SendMessage(box, afx::WM_COMMAND, afx::IDCANCEL, 0);
          return;
        }
        for (int id : {0x47C /* cmb13 */, 0x480 /* edt1 */})
          if (afx::HWND name = GetDlgItem(box, id)) Win32WindowSystem::SetWindowText(name, *answer);
        SendMessage(box, afx::WM_COMMAND, afx::IDOK, 0);
      });
      return Win32WindowSystem::GetOpenFileName(owner, request);
    }

    int MessageBox(afx::HWND owner, const std::string& text, const std::string& caption, afx::UINT type) override {
      // Unanswered, a box takes its default button, as Enter would.
      int button = afx::IDOK;
      if ((type & afx::MB_TYPEMASK) == afx::MB_YESNO)
        button = (type & afx::MB_DEFMASK) == afx::MB_DEFBUTTON2 ? afx::IDNO : afx::IDYES;
      if (!boxAnswers.empty()) {
        button = boxAnswers.front();
        boxAnswers.pop_front();
      }
      watch.WhenWindowAppears(caption, [this, type, button](afx::HWND box) {
        asked.push_back({"message", GetWindowText(box), GetWindowText(GetDlgItem(box, 0xFFFF)), MessageBoxIcon(type),
                         "", nullptr});
        SendMessage(box, afx::WM_COMMAND, static_cast<afx::WPARAM>(button), 0);
      });
      return Win32WindowSystem::MessageBox(owner, text, caption, type);
    }

    std::function<void(afx::HWND, const std::string&)> textObserver;
    std::deque<std::optional<std::string>> fileAnswers;
    std::deque<int> boxAnswers;
    std::vector<Asked> asked;
    TopLevelWatch watch{*this};  // declared last: its watchers end first
  };

  std::vector<std::string> opened;  // before the window system, whose hook fills it
  Observed ws;
};

}  // namespace testsupport
