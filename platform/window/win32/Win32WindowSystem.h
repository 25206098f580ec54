#pragma once
// The Win32 window layer: the tool's dialogs are real dialog boxes made from
// the program's dialog resources (res/win32/vantrel.rc), so the system turns
// dialog units into pixels with the dialog font, draws the controls and runs
// the dialog manager (Tab, Esc, Enter). Messages reach the dialog's sink as
// the system sends them; WM_CTLCOLORSTATIC arrives as WM_CTLCOLOR with a
// DeviceContext, WM_PAINT draws into a picture of the client area that is put
// back on the screen at EndPaint.
//
// Window handles are the system's own, so the HID layer can register them
// for device notifications directly.
//
// Threads: construct, drive and destroy it on the thread that runs the
// dialogs. Post and IsUiThread may be called from any thread, and so may the
// getters that only read window state (IsWindow, GetDlgItem, GetDlgCtrlID,
// GetClassName, IsWindowEnabled, the rectangles); GetWindowText asks the
// window itself and belongs to the user-interface thread, as do all changes.
//
// This header includes no Windows header: the entry point and the tests use
// it next to Afx.h, whose names the Windows headers would turn into macros.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/window/Backend.h"
#include "platform/window/Image.h"

namespace afx {

class Win32WindowSystem : public WindowSystem {
 public:
  // The calling thread becomes the user-interface thread.
  Win32WindowSystem();
  ~Win32WindowSystem() override;
  Win32WindowSystem(const Win32WindowSystem&) = delete;
  Win32WindowSystem& operator=(const Win32WindowSystem&) = delete;

  // Whether windows can be made at all (Wine without a display cannot).
  static bool HasDesktop();
  // The full path of the running program, for CWinApp::SetExecutablePath.
  static std::string ExecutablePath();
  // The bytes of a dialog resource of the program; empty when it has none.
  static std::vector<std::uint8_t> DialogResource(int templateId);

  // ---- Driving the message loop (user-interface thread) ----
  // Dispatches messages until `done` holds or `timeout` has passed; returns whether it held.
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  // Dispatches messages for a while, for checks that something does not happen.
  void RunFor(std::chrono::milliseconds duration);
  // Runs `script` inside the modal loop of the next dialog made from this
  // template, once it shows; an empty script removes the one set.
  void OnModalShown(int templateId, std::function<void(HWND)> script);

  // ---- Looking at the real windows ----
  DialogBaseUnits BaseUnits(HWND dialog) const;
  // Where the system puts a template rectangle of this dialog, in pixels:
  // position and size converted apart with MapDialogRect.
  RECT MapDialogRect(HWND dialog, int x, int y, int cx, int cy) const;
  DWORD GetStyle(HWND window) const;
  DWORD GetExStyle(HWND window) const;
  bool IsShown(HWND window) const;
  bool HasTimer(HWND window, UINT_PTR id) const;
  // The result EndDialog gave the dialog, once it was called.
  std::optional<int> ModalResult(HWND dialog) const;
  // Our dialog made from this template; a shown top-level window of this
  // thread with this title (a common dialog, a message box), other than those
  // in `except`; the shown top-level windows of this thread. Any thread may ask.
  HWND FindDialog(int templateId) const;
  HWND FindTopLevel(const std::string& title, const std::vector<HWND>& except = {}) const;
  std::vector<HWND> TopLevelWindows() const;
  // The text colour the dialog's answer to WM_CTLCOLORSTATIC gives a control.
  COLORREF TextColorOf(HWND dialog, int controlId);
  // What the window shows now: its client area, or the whole window with its frame.
  std::optional<Image> Capture(HWND window, bool withFrame = false);

  // ---- Acting as the user would (user-interface thread) ----
  // A left click at the centre of a control through the system's input queue.
  void Click(HWND dialog, int controlId);
  // Esc and Enter as typed: the dialog manager turns them into IDCANCEL, a
  // click of the focused push button, or IDOK.
  void PressEscape(HWND dialog);
  void PressEnter(HWND dialog);
  // Close on the system menu: WM_SYSCOMMAND SC_CLOSE.
  void CloseBox(HWND dialog);
  // Moves the pointer over a control (0: a spot of the dialog no control
  // covers) and returns the cursor the dialog chose there, or nullptr when the
  // system's class cursor shows.
  HCURSOR PointerOver(HWND dialog, int controlId);
  // Addresses go to `hook` instead of the default program for web addresses.
  void InterceptShellOpen(std::function<void(const std::string& address)> hook);

  // ---- WindowSystem ----
  bool IsUiThread() const override;
  void Post(std::function<void()> task) override;
  HWND CreateDialogFromTemplate(const DialogTemplate& tmpl, WindowSink& sink, HWND owner) override;
  int RunModalLoop(HWND dialog) override;
  void EndDialog(HWND dialog, int result) override;
  void DestroyWindow(HWND window) override;
  bool IsWindow(HWND window) const override;
  HWND GetDlgItem(HWND dialog, int id) const override;
  int GetDlgCtrlID(HWND window) const override;
  std::string GetClassName(HWND window) const override;
  void SetWindowText(HWND window, const std::string& text) override;
  std::string GetWindowText(HWND window) const override;
  void EnableWindow(HWND window, bool enable) override;
  bool IsWindowEnabled(HWND window) const override;
  void SetFocus(HWND window) override;
  HWND GetFocus() const override;
  RECT GetWindowRect(HWND window) const override;
  RECT GetClientRect(HWND window) const override;
  POINT ClientToScreenOrigin(HWND window) const override;
  void MoveWindow(HWND window, const RECT& rect, bool repaint) override;
  bool IsIconic(HWND window) const override;
  void SetIcon(HWND window, HICON icon, bool big) override;
  void Invalidate(HWND window) override;
  LRESULT SendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) override;
  DeviceContext* BeginPaint(HWND window) override;
  void EndPaint(HWND window, DeviceContext* dc) override;
  void SetProgressPos(HWND bar, int pos) override;
  int GetProgressPos(HWND bar) const override;
  std::pair<int, int> GetProgressRange(HWND bar) const override;
  void SetTimer(HWND window, UINT_PTR id, UINT elapseMs) override;
  void KillTimer(HWND window, UINT_PTR id) override;
  void SetCursor(HCURSOR cursor) override;
  int MessageBox(HWND owner, const std::string& text, const std::string& caption, UINT type) override;
  std::optional<std::string> GetOpenFileName(HWND owner, const FileDialogRequest& request) override;
  void ShellOpen(const std::string& address) override;
  int GetSystemMetrics(int index) const override;
  void Sleep(unsigned milliseconds) override;
  bool InitCommonControls(DWORD classes) override;
  // A reason the shutdown screen shows beside the window, and no sleep while
  // it holds; the window refuses WM_QUERYENDSESSION itself.
  std::unique_ptr<SessionEndHold> HoldOffSessionEnd(HWND window, const std::string& why) override;

  struct State;  // the Win32 side; public only so the window procedures can reach it

 private:
  std::unique_ptr<State> m;
};

}  // namespace afx
