#pragma once
// What a test does to the tool's dialogs and reads back from them, the same
// on every window backend: the headless layer, GTK and Win32. Each backend's
// driver sits next to its fixture (support/HeadlessDriver.h,
// gui/GtkDriver.h, gui/win32/Win32Driver.h); the scenarios that are the same
// on every backend are written once against this interface (tests/scenarios/).
//
// Call it on the thread that made it, which is the user-interface thread.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/window/Backend.h"

namespace testsupport {

class WindowDriver {
 public:
  // A file dialog or a message box as it showed.
  struct Asked {
    std::string kind;  // "open" or "message"
    std::string title;
    std::string text;           // message boxes
    std::string icon;           // message boxes: "warning", "error", "question", "info" or ""
    std::string filterInForce;  // file dialogs: the name of the filter selected when it opened
    afx::HWND owner = nullptr;  // file dialogs: the window it belongs to
  };

  virtual ~WindowDriver() = default;

  virtual std::string Name() const = 0;
  // The window system to make the dialogs with.
  virtual afx::WindowSystem& Windows() = 0;

  // ---- Acting as the user would ----
  // A left click on a control: nothing when it is disabled or a static that does not notify.
  virtual void Click(afx::HWND dialog, int controlId) = 0;
  virtual void PressEscape(afx::HWND dialog) = 0;
  virtual void PressEnter(afx::HWND dialog) = 0;
  virtual void CloseBox(afx::HWND dialog) = 0;
  // Moves the pointer over a control (0: a spot of the dialog no control
  // covers) and returns the cursor that shows there, nullptr for the arrow.
  virtual afx::HCURSOR PointerOver(afx::HWND dialog, int controlId) = 0;
  // Takes the keyboard focus away from every control of the dialog.
  virtual void FocusNoControl(afx::HWND dialog) = 0;

  // ---- Reading what shows ----
  // The text a control holds; controlId 0: the dialog's title.
  virtual std::string Text(afx::HWND dialog, int controlId) = 0;
  virtual bool Enabled(afx::HWND dialog, int controlId) = 0;
  virtual bool Focused(afx::HWND dialog, int controlId) = 0;
  // The position a progress bar shows, within its range.
  virtual int ProgressPos(afx::HWND dialog, int controlId) = 0;
  // Where a control is, in the dialog's client coordinates; controlId 0:
  // the client area, at 0,0.
  virtual afx::RECT ControlRect(afx::HWND dialog, int controlId) = 0;
  // Where this backend puts a rectangle of the dialog's template, in pixels.
  virtual afx::RECT MapDialogRect(afx::HWND dialog, int x, int y, int cx, int cy) = 0;
  virtual afx::DialogBaseUnits BaseUnits(afx::HWND dialog) = 0;
  // The colour a static's text is drawn in.
  virtual afx::COLORREF TextColor(afx::HWND dialog, int controlId) = 0;
  virtual bool HasTimer(afx::HWND dialog, afx::UINT_PTR id) = 0;
  // Whether all of a control's text fits it; nothing where the backend does not measure text.
  virtual std::optional<bool> TextFits(afx::HWND dialog, int controlId) = 0;
  // Whether an edit's last character is in view; nothing where the backend
  // draws no text.
  virtual std::optional<bool> EndShown(afx::HWND dialog, int controlId) = 0;
  // Whether a one-line label the system font draws wider than its template
  // grows to the right, up to the control beside it (Win32).
  virtual bool LabelsGrowToFitTheirText() const { return false; }
  // The addresses the dialogs opened, in order.
  virtual std::vector<std::string> OpenedAddresses() = 0;

  // ---- The desktop session ----
  // The session ends under the dialogs as the system ends it: WM_ENDSESSION
  // to the dialog (Win32, headless), SIGTERM to the process (GTK).
  virtual void EndSession(afx::HWND dialog) = 0;

  // ---- Waiting ----
  // Runs this backend's loop (posted changes, timers, device events) until
  // `condition` holds or `timeout` has passed; returns whether it held. The
  // timeout is a ceiling for what never comes, generous for a loaded machine.
  virtual bool WaitUntil(const std::function<bool()>& condition,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30)) = 0;
  // Waits for a dialog to be on the screen and drawn.
  virtual bool WaitShown(afx::HWND dialog) = 0;

  // ---- Modal dialogs, file dialogs and message boxes ----
  // Runs `script` inside the modal loop of the next dialog made from
  // `templateId`, once it shows. The script ends the dialog; should it stop
  // early on a failed assertion, the close box ends it. Empty: no script.
  virtual void OnModal(int templateId, std::function<void(afx::HWND dialog)> script) = 0;
  // Answers the next file dialog with a path; nothing (or no answer at all) cancels it.
  virtual void AnswerFileDialog(std::optional<std::string> path) = 0;
  // Answers the next message box with a button (IDOK, IDYES, IDNO); a box
  // with no answer waiting takes its default button.
  virtual void AnswerMessageBox(int button) = 0;
  // The file dialogs and message boxes shown so far, in order.
  virtual std::vector<Asked> AskedSoFar() = 0;

  // Called on the user-interface thread after a window takes a text, with
  // the window (a control, or a dialog for its title) and the text. Empty: none.
  virtual void SetTextObserver(std::function<void(afx::HWND window, const std::string& text)> observer) = 0;

  // Saves a picture of the dialog when VANTREL_GUI_SCREENSHOTS names a folder
  // (backends that draw on a screen).
  virtual void Screenshot(afx::HWND dialog, const std::string& name) = 0;
};

// The icon a message box shows for its MB_ICON* flags.
inline std::string MessageBoxIcon(afx::UINT type) {
  switch (type & 0xF0) {
    case 0x10: return "error";
    case 0x20: return "question";
    case 0x30: return "warning";
    case 0x40: return "info";
    default: return "";
  }
}

}  // namespace testsupport
