#pragma once
// The GTK 3 window layer: the dialogs of the tool as real Linux windows. Each
// dialog is a fixed-size GtkWindow holding a GtkFixed with its controls at the
// pixel rectangles the template gives once converted with the dialog font, so
// the layout code above moves real widgets. Messages reach the dialog's sink
// encoded as Win32 would encode them.
//
// Threads: construct, drive and destroy it on the thread that runs GTK. Post,
// IsUiThread and the getters that read the window table (GetDlgItem,
// GetDlgCtrlID, GetClassName, GetWindowText, IsWindow, IsWindowEnabled and the
// rectangles) may be called from any thread; every other call touches GTK and
// belongs to the user-interface thread (off it, a change is posted instead).
//
// This header includes no GTK header: tests and the entry point use it as is.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/window/Backend.h"
#include "platform/window/Image.h"

typedef struct _GtkWidget GtkWidget;  // NOLINT: the toolkit's own spelling

namespace afx {

class GtkWindowSystem : public WindowSystem {
 public:
  // Opens the default display once per process; false when there is none
  // (no DISPLAY or WAYLAND_DISPLAY, or the server refused us).
  static bool OpenDisplay();

  // The display must be open (OpenDisplay); the calling thread becomes the
  // user-interface thread.
  GtkWindowSystem();
  ~GtkWindowSystem() override;
  GtkWindowSystem(const GtkWindowSystem&) = delete;
  GtkWindowSystem& operator=(const GtkWindowSystem&) = delete;

  // ---- Driving the main loop (user-interface thread) ----
  // Runs the main loop until `done` holds or `timeout` has passed; returns
  // whether it held.
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  // Runs the main loop for a while, for checks that something does not happen.
  void RunFor(std::chrono::milliseconds duration);

  // ---- Looking at the real widgets ----
  struct WidgetState {
    bool exists = false;
    std::string widgetType;  // the GTK type of the widget that shows the control
    std::string text;        // the text it shows, line breaks as "\n" (a dialog: its title)
    bool sensitive = false;
    bool visible = false;
    bool mapped = false;
    bool focused = false;     // the focus widget of its window
    bool inEventBox = false;  // clicks reach it through an event box
    RECT allocation{};        // in the dialog's client coordinates; a dialog: its client area at 0,0
    RECT textExtent{};        // where its text lies, client coordinates (labels and buttons)
    bool textFits = true;     // nothing of the text is cut off or ellipsized
    COLORREF textColor = 0;   // the colour its style gives the text
    double fraction = 0.0;    // progress bars
    bool endShown = true;     // entries: the text's last character is in view
    int windowWidth = 0, windowHeight = 0;  // a dialog: the size of its GtkWindow
    bool modal = false;                     // a dialog: GTK keeps input from other windows
    HWND transientFor = nullptr;            // a dialog: the window it stays above
  };
  // controlId 0: the dialog itself.
  WidgetState Inspect(HWND dialog, int controlId);
  GtkWidget* Widget(HWND dialog, int controlId) const;
  DialogBaseUnits BaseUnits(HWND dialog) const;
  // The base units the template's font gives at `dpi` dots per inch, measured
  // as a dialog measures them (for comparing layouts at two text sizes).
  DialogBaseUnits MeasureBaseUnits(const DialogTemplate& tmpl, double dpi) const;
  bool HasTimer(HWND window, UINT_PTR id) const;
  bool IsShown(HWND dialog) const;

  // ---- Acting as the user would (user-interface thread) ----
  // A click with the left button: nothing when the control is insensitive or
  // a static that does not notify.
  void Click(HWND dialog, int controlId);
  void PressEscape(HWND dialog);
  void PressEnter(HWND dialog);
  // The window manager's close button: a delete event through GTK.
  void CloseBox(HWND dialog);
  // Moves the pointer over a control (0: a spot of the dialog no control
  // covers) and returns the cursor the window shows there: the one the dialog
  // chose, or nullptr for the default arrow. The real pointer moves where the
  // display allows it; otherwise the motion is handed to GTK directly.
  HCURSOR PointerOver(HWND dialog, int controlId);

  // ---- Pictures ----
  // The client area as drawn now (the window must be shown).
  std::optional<Image> Capture(HWND dialog);
  bool SavePng(HWND dialog, const std::string& path);

  // ---- Observing and intercepting ----
  // What a message box or a file dialog shows, read from the real GTK dialog
  // once it is on the screen.
  struct ModalRequest {
    std::string kind;   // "message" or "open"
    std::string title;
    std::string text;   // message boxes
    std::string icon;   // message boxes: "warning", "error", "question", "info" or ""
    std::string buttons;  // message boxes: "ok" or "yesno"
    std::vector<std::pair<std::string, std::string>> filters;  // file dialogs: name and patterns, in order
    std::string filterInForce;                                  // file dialogs: the name of the selected filter
    std::string folder;                                         // file dialogs: the folder it opened on
    HWND transientFor = nullptr;
  };
  // With a handler, message boxes and file dialogs still open for real, but the
  // handler answers them: a path picks that file, nothing cancels; a message
  // box takes "yes" or "no" where it has those buttons, else its default.
  void SetModalHandler(std::function<std::optional<std::string>(const ModalRequest&)> handler);

  // Called on the user-interface thread after each text change with what the
  // widget shows now.
  void SetTextObserver(std::function<void(HWND window, const std::string& shown)> observer);
  // Where what the windows remember between runs is kept (the folder a file
  // was last picked from); this user's config folder for the program unless set.
  void SetSettingsFolder(std::string folder);
  // Addresses go to `hook` instead of the desktop's default program.
  void InterceptShellOpen(std::function<void(const std::string& address)> hook);

  // ---- The session's end ----
  // SIGTERM and SIGINT end the session for the windows (EndSession), as a
  // logout does on Windows; SIGHUP is let go by: a window needs no terminal.
  // For the program's main; the handlers go with this object.
  void EndSessionOnSignals();
  // Answers the message boxes and file dialogs that are open with their safe
  // choice (no one is there to answer), tells every dialog the session ends
  // (WM_ENDSESSION), then ends every modal loop still running.
  void EndSession();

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
  // The screen's font resolution when the dialog was made (its controls: their dialog's).
  UINT GetDpiForWindow(HWND window) const override;
  void Sleep(unsigned milliseconds) override;
  // A logind inhibitor lock on shutdown and sleep, named for the window's title.
  std::unique_ptr<SessionEndHold> HoldOffSessionEnd(HWND window, const std::string& why) override;

  struct State;  // the GTK side; public only so the toolkit's C callbacks can reach it

 private:
  std::unique_ptr<State> m;
};

}  // namespace afx
