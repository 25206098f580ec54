#pragma once
// The window driver on real GTK widgets. The main loop runs while the driver
// waits or a modal dialog is up, so the windows' timers fire in real time.
// What it reads comes from the widgets themselves where GTK tells (the
// sensitivity, the allocation, the bar's fraction), and file dialogs and
// message boxes open for real and are answered once they are on the screen.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui/GtkDisplay.h"
#include "platform/window/gtk/GtkWindowSystem.h"
#include "support/WindowDriver.h"

namespace testsupport {

class GtkDriver : public WindowDriver {
 public:
  // Nothing without a display to open; a display that is there but cannot
  // be opened is a failure as well.
  static std::unique_ptr<WindowDriver> Make() {
    const TestDisplay display = OpenTestDisplay();
    if (display.state == TestDisplay::kFailed) ADD_FAILURE() << display.why;
    if (display.state != TestDisplay::kOpen) return nullptr;
    return std::make_unique<GtkDriver>();
  }

  GtkDriver() {
    ws.InterceptShellOpen([this](const std::string& address) { opened.push_back(address); });
    ws.SetModalHandler([this](const afx::GtkWindowSystem::ModalRequest& r) -> std::optional<std::string> {
      asked.push_back({r.kind, r.title, r.text, r.icon, r.filterInForce, r.kind == "open" ? r.transientFor : nullptr});
      if (r.kind == "open") {
        if (fileAnswers.empty()) return std::nullopt;
        std::optional<std::string> path = fileAnswers.front();
        fileAnswers.pop_front();
        return path;
      }
      if (boxAnswers.empty()) return std::nullopt;
      const int button = boxAnswers.front();
      boxAnswers.pop_front();
      if (button == afx::IDYES) return "yes";
      if (button == afx::IDNO) return "no";
      return std::nullopt;
    });
  }

  std::string Name() const override { return "gtk"; }
  afx::WindowSystem& Windows() override { return ws; }

  void Click(afx::HWND dialog, int controlId) override { ws.Click(dialog, controlId); }
  void PressEscape(afx::HWND dialog) override { ws.PressEscape(dialog); }
  void PressEnter(afx::HWND dialog) override { ws.PressEnter(dialog); }
  void CloseBox(afx::HWND dialog) override { ws.CloseBox(dialog); }
  afx::HCURSOR PointerOver(afx::HWND dialog, int controlId) override { return ws.PointerOver(dialog, controlId); }
  void FocusNoControl(afx::HWND dialog) override { ws.SetFocus(dialog); }

  std::string Text(afx::HWND dialog, int controlId) override {
    return ws.GetWindowText(controlId == 0 ? dialog : ws.GetDlgItem(dialog, controlId));
  }
  bool Enabled(afx::HWND dialog, int controlId) override { return ws.Inspect(dialog, controlId).sensitive; }
  bool Focused(afx::HWND dialog, int controlId) override {
    return ws.Inspect(dialog, controlId).focused && ws.GetFocus() == ws.GetDlgItem(dialog, controlId);
  }
  int ProgressPos(afx::HWND dialog, int controlId) override {
    const auto [low, high] = ws.GetProgressRange(ws.GetDlgItem(dialog, controlId));
    return low + static_cast<int>(std::lround(ws.Inspect(dialog, controlId).fraction * (high - low)));
  }
  afx::RECT ControlRect(afx::HWND dialog, int controlId) override { return ws.Inspect(dialog, controlId).allocation; }
  afx::RECT MapDialogRect(afx::HWND dialog, int x, int y, int cx, int cy) override {
    return afx::MapDialogRect(ws.BaseUnits(dialog), x, y, cx, cy);
  }
  afx::DialogBaseUnits BaseUnits(afx::HWND dialog) override { return ws.BaseUnits(dialog); }
  afx::COLORREF TextColor(afx::HWND dialog, int controlId) override { return ws.Inspect(dialog, controlId).textColor; }
  bool HasTimer(afx::HWND dialog, afx::UINT_PTR id) override { return ws.HasTimer(dialog, id); }
  std::optional<bool> TextFits(afx::HWND dialog, int controlId) override {
    return ws.Inspect(dialog, controlId).textFits;
  }
  std::optional<bool> EndShown(afx::HWND dialog, int controlId) override {
    return ws.Inspect(dialog, controlId).endShown;
  }
  std::vector<std::string> OpenedAddresses() override { return opened; }

  bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) override {
    return ws.RunUntil(condition, timeout);
  }
  bool WaitShown(afx::HWND dialog) override {
    if (!ws.RunUntil([&] { return ws.IsShown(dialog); }, std::chrono::seconds(30))) return false;
    ws.RunFor(std::chrono::milliseconds(50));  // drawn once
    return true;
  }

  void OnModal(int templateId, std::function<void(afx::HWND)> script) override {
    if (!script) {
      ws.scripts.erase(templateId);
      return;
    }
    ws.scripts[templateId] = [this, script = std::move(script)](afx::HWND dialog) {
      if (WaitShown(dialog)) script(dialog);
      if (ws.IsShown(dialog)) ws.CloseBox(dialog);
    };
  }
  void AnswerFileDialog(std::optional<std::string> path) override { fileAnswers.push_back(std::move(path)); }
  void AnswerMessageBox(int button) override { boxAnswers.push_back(button); }
  std::vector<Asked> AskedSoFar() override { return asked; }

  void SetTextObserver(std::function<void(afx::HWND, const std::string&)> observer) override {
    ws.textObserver = std::move(observer);
  }
  void Screenshot(afx::HWND dialog, const std::string& name) override {
    if (const char* dir = std::getenv("VANTREL_GUI_SCREENSHOTS"); dir && *dir) {
      EXPECT_TRUE(ws.SavePng(dialog, std::string(dir) + "/gtk-" + name + ".png"));
    }
  }

  void EndSession(afx::HWND) override {
    if (!signalsTaken) ws.EndSessionOnSignals();
    signalsTaken = true;
    std::raise(SIGTERM);
  }

 private:
  // The GTK layer as the dialogs see it, telling the driver the texts as
  // they land and running a script inside the modal loop of a dialog.
  class Observed : public afx::GtkWindowSystem {
   public:
    void SetWindowText(afx::HWND window, const std::string& text) override {
      GtkWindowSystem::SetWindowText(window, text);  // off the user-interface thread: posted, and back here
      if (textObserver && IsUiThread()) textObserver(window, text);
    }
    afx::HWND CreateDialogFromTemplate(const afx::DialogTemplate& tmpl, afx::WindowSink& sink, afx::HWND owner) override {
      const afx::HWND dialog = GtkWindowSystem::CreateDialogFromTemplate(tmpl, sink, owner);
      if (dialog) templates[dialog] = tmpl.id;
      return dialog;
    }
    int RunModalLoop(afx::HWND dialog) override {
      if (auto t = templates.find(dialog); t != templates.end()) {
        if (auto it = scripts.find(t->second); it != scripts.end()) {
          Post([script = std::move(it->second), dialog] { script(dialog); });
          scripts.erase(it);
        }
      }
      return GtkWindowSystem::RunModalLoop(dialog);
    }

    std::function<void(afx::HWND, const std::string&)> textObserver;
    std::map<afx::HWND, int> templates;
    std::map<int, std::function<void(afx::HWND)>> scripts;
  };

  // Before the window system, whose hooks fill them.
  std::vector<std::string> opened;
  std::vector<Asked> asked;
  std::deque<std::optional<std::string>> fileAnswers;
  std::deque<int> boxAnswers;
  bool signalsTaken = false;
  Observed ws;
};

}  // namespace testsupport
