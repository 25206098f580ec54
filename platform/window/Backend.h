#pragma once
// The window system interface: what the tool's dialogs need from GTK, Win32 or
// the headless layer, shaped like the Win32 calls so each backend maps onto it
// call for call. Backends implement WindowSystem; the dialog classes above
// this layer only ever use afx::CWnd and friends (Afx.h). There is no
// process-wide instance: main or a test makes one and hands it to the windows
// it creates, and each window acts through its own.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/window/DialogTemplate.h"
#include "platform/window/Image.h"
#include "platform/window/Types.h"

namespace afx {

// Receives the messages of one dialog window and of its controls (controls
// report to their dialog, as WM_COMMAND and WM_CTLCOLOR* do on Windows).
class WindowSink {
 public:
  virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) = 0;

 protected:
  ~WindowSink() = default;
};

// A device context as the backends see it: colours and a target picture.
// WM_CTLCOLOR* carries one (as its HDC) so the dialog can pick a text colour;
// WM_PAINT draws into `target`, the window's client area.
struct DeviceContext {
  COLORREF textColor = 0x000000;
  COLORREF bkColor = 0xFFFFFF;
  Image* target = nullptr;
  struct IconDraw {
    int x, y;
    HICON icon;
  };
  std::vector<IconDraw>* iconDraws = nullptr;  // DrawIcon calls, for backends that show them apart
};

struct FileDialogRequest {
  std::string title;
  // Display text and pattern pairs, in order; the first is in force when the dialog opens.
  std::vector<std::pair<std::string, std::string>> filters;
  int selectedFilter = 1;  // 1-based, as OPENFILENAME counts
};

// While it lives, the desktop holds off what would end the session under a
// window (logout, shutdown, sleep), showing the reason it was given.
class SessionEndHold {
 public:
  virtual ~SessionEndHold() = default;
};

class WindowSystem {
 public:
  virtual ~WindowSystem() = default;

  // Threads. Post runs `task` later on the user-interface thread, in order.
  virtual bool IsUiThread() const = 0;
  virtual void Post(std::function<void()> task) = 0;

  // Dialogs.
  virtual HWND CreateDialogFromTemplate(const DialogTemplate& tmpl, WindowSink& sink, HWND owner) = 0;
  virtual int RunModalLoop(HWND dialog) = 0;  // returns the EndDialog result
  virtual void EndDialog(HWND dialog, int result) = 0;
  virtual void DestroyWindow(HWND window) = 0;
  virtual bool IsWindow(HWND window) const = 0;

  // Windows and controls.
  virtual HWND GetDlgItem(HWND dialog, int id) const = 0;
  virtual int GetDlgCtrlID(HWND window) const = 0;
  virtual std::string GetClassName(HWND window) const = 0;
  virtual void SetWindowText(HWND window, const std::string& text) = 0;
  virtual std::string GetWindowText(HWND window) const = 0;
  virtual void EnableWindow(HWND window, bool enable) = 0;
  virtual bool IsWindowEnabled(HWND window) const = 0;
  virtual void SetFocus(HWND window) = 0;
  virtual HWND GetFocus() const = 0;
  virtual RECT GetWindowRect(HWND window) const = 0;  // screen coordinates
  virtual RECT GetClientRect(HWND window) const = 0;  // origin 0,0
  virtual POINT ClientToScreenOrigin(HWND window) const = 0;
  // Top-level windows: screen coordinates; controls: parent client coordinates.
  virtual void MoveWindow(HWND window, const RECT& rect, bool repaint) = 0;
  virtual bool IsIconic(HWND window) const = 0;
  virtual void SetIcon(HWND window, HICON icon, bool big) = 0;
  virtual void Invalidate(HWND window) = 0;
  // Delivers a message to the window's sink at once (user-interface thread only).
  virtual LRESULT SendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) = 0;

  // Painting: the context's target is the window's client area.
  virtual DeviceContext* BeginPaint(HWND window) = 0;
  virtual void EndPaint(HWND window, DeviceContext* dc) = 0;

  // Progress bars.
  virtual void SetProgressPos(HWND bar, int pos) = 0;
  virtual int GetProgressPos(HWND bar) const = 0;
  virtual std::pair<int, int> GetProgressRange(HWND bar) const = 0;

  // Timers: each tick arrives as WM_TIMER on the window's sink.
  virtual void SetTimer(HWND window, UINT_PTR id, UINT elapseMs) = 0;
  virtual void KillTimer(HWND window, UINT_PTR id) = 0;

  // Shell, cursor and common dialogs.
  virtual void SetCursor(HCURSOR cursor) = 0;
  virtual int MessageBox(HWND owner, const std::string& text, const std::string& caption, UINT type) = 0;
  virtual std::optional<std::string> GetOpenFileName(HWND owner, const FileDialogRequest& request) = 0;
  virtual void ShellOpen(const std::string& address) = 0;
  virtual int GetSystemMetrics(int index) const = 0;
  // The resolution a window's text is drawn at, in dots per inch: 96 unless
  // the desktop asks for larger text. Amounts a dialog gives in pixels scale
  // by it (MulDiv(n, dpi, 96)) to keep their place beside its controls.
  virtual UINT GetDpiForWindow(HWND window) const;
  virtual void Sleep(unsigned milliseconds) = 0;

  // Registers the window classes of the common controls (ICC_* flags) before
  // a dialog that uses them is created. Toolkits with nothing to register accept.
  virtual bool InitCommonControls(DWORD classes);

  // Device-change notifications for a window, from any thread: delivered as
  // WM_DEVICECHANGE on the window's thread, in order.
  virtual void PostDeviceChange(HWND window, UINT event, const std::string& interfacePath);

  // The session's end (logout, shutdown) held off for `window`, with `why`
  // for the desktop to show, until the hold goes. Nothing where the system
  // offers no way, which is no error: the window still runs its close
  // sequence when the session ends (WM_ENDSESSION).
  virtual std::unique_ptr<SessionEndHold> HoldOffSessionEnd(HWND window, const std::string& why);
};

}  // namespace afx
