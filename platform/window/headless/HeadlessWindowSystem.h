#pragma once
// The headless window layer: controls live in memory, every change is
// recorded with the thread that asked for it, and the caller drives time,
// clicks, the mouse, message boxes and the file dialog. Tests and the
// command-line updater run the real dialog classes on it.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/window/Backend.h"

namespace afx {

class HeadlessWindowSystem : public WindowSystem {
 public:
  // kManual: time moves only when the caller advances it (tests).
  // kRealTime: modal loops run timers on the steady clock (command line).
  enum class Clock { kManual, kRealTime };

  explicit HeadlessWindowSystem(Clock clock = Clock::kManual);
  ~HeadlessWindowSystem() override;

  // The dialog font's base units; the default dialog font at 96 DPI measures 6 x 13.
  static constexpr DialogBaseUnits kBaseUnits{6, 13};
  // Frame around a captioned dialog's client area: left, top (caption), right, bottom.
  static constexpr RECT kFrame{3, 26, 3, 3};

  struct Change {
    HWND window;
    int controlId;      // 0 for the dialog itself
    std::string what;   // "text", "enable", "move", "pos", "focus", "title", "icon"
    std::string value;
    std::thread::id thread;  // the thread that asked for the change
  };
  struct MessageBoxRecord {
    std::string text, caption;
    UINT type;
  };

  // ---- Driving the layer (user-interface thread) ----
  // Runs every posted task; returns how many ran.
  int Pump();
  // Moves the manual clock on, firing each timer at its due times in order
  // and running posted tasks between ticks.
  void AdvanceTime(unsigned milliseconds);
  std::uint64_t NowMs() const { return m_nowMs; }
  // Fires one tick of a timer, whether or not it is due.
  void FireTimer(HWND window, UINT_PTR id);
  // Clicks a control as the mouse would (nothing when it is disabled or a
  // static that does not notify).
  void Click(HWND dialog, int controlId);
  void PressEscape(HWND dialog);
  void PressEnter(HWND dialog);
  void CloseBox(HWND dialog);
  // Moves the mouse over a control (0: the dialog's own area) and returns the
  // cursor that shows there: the one the window set, or nullptr for the arrow.
  HCURSOR MouseOver(HWND dialog, int controlId);
  // Asks the dialog for a control's text colour as painting a static would.
  COLORREF TextColorOf(HWND dialog, int controlId);
  // Sends WM_PAINT; the returned picture is the client area after painting.
  const Image& Paint(HWND dialog);
  const std::vector<DeviceContext::IconDraw>& IconDraws(HWND dialog) const;
  void SetIconic(HWND dialog, bool iconic);

  // ---- Scripts for modal things ----
  // Run when a dialog with this template id enters its modal loop; the script
  // must end the dialog (click, Esc, ...). A modal loop with no script fails
  // loudly; an empty script removes the one set.
  void OnModal(int templateId, std::function<void(HWND)> script);
  void QueueMessageBoxAnswer(int answer);
  void QueueFileDialogAnswer(std::optional<std::string> path);
  void SetMessageBoxHook(std::function<void(const MessageBoxRecord&)> hook) { m_messageBoxHook = std::move(hook); }

  // ---- Records ----
  std::vector<Change> Changes() const;
  void ClearChanges();
  const std::vector<MessageBoxRecord>& MessageBoxes() const { return m_messageBoxes; }
  const std::vector<FileDialogRequest>& FileDialogs() const { return m_fileDialogs; }
  const std::vector<std::string>& OpenedAddresses() const { return m_opened; }
  const std::vector<unsigned>& Sleeps() const { return m_sleeps; }
  std::optional<UINT> TimerPeriod(HWND window, UINT_PTR id) const;
  HICON Icon(HWND window, bool big) const;
  HWND FindDialog(int templateId) const;
  // An ordered journal of timer and sleep calls, for sequences like closing.
  const std::vector<std::string>& Journal() const { return m_journal; }
  // The ICC_* classes registered so far.
  DWORD CommonControlClasses() const { return m_commonControls; }
  void AddJournal(std::string entry) { m_journal.push_back(std::move(entry)); }
  // The reasons of the session-end holds alive now; the journal also says
  // "HoldOffSessionEnd <why>" and "SessionEndHold released".
  std::vector<std::string> SessionHolds() const { return *m_holds; }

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
  std::unique_ptr<SessionEndHold> HoldOffSessionEnd(HWND window, const std::string& why) override;

 private:
  struct Timer {
    UINT period;
    std::uint64_t due;
  };
  struct Window {
    HWND parent = nullptr;
    int id = 0;
    int templateId = 0;
    std::string className;
    std::string text;
    DWORD style = 0, exStyle = 0;
    bool enabled = true;
    RECT rect{};  // screen coordinates for dialogs, parent client coordinates for controls
    WindowSink* sink = nullptr;
    int pos = 0, rangeLow = 0, rangeHigh = 100;
    int selStart = 0, selEnd = 0;  // edits
    HICON bigIcon = nullptr, smallIcon = nullptr;
    bool iconic = false;
    bool modalEnded = false;
    int modalResult = 0;
    std::map<UINT_PTR, Timer> timers;
    std::vector<HWND> children;
    Image surface;
    DeviceContext paintDc;
    std::vector<DeviceContext::IconDraw> iconDraws;
  };

  Window& Get(HWND window);
  const Window& Get(HWND window) const;
  Window* Find(HWND window);
  const Window* Find(HWND window) const;
  void Record(HWND window, const std::string& what, const std::string& value);
  bool FireDueTimers(std::uint64_t upTo);
  void RunRealTimeLoop(HWND dialog);

  Clock m_clock;
  std::thread::id m_uiThread;
  std::uintptr_t m_nextHandle = 0x1000;
  std::map<HWND, Window> m_windows;
  HWND m_focus = nullptr;
  std::uint64_t m_nowMs = 0;
  std::chrono::steady_clock::time_point m_start;
  HCURSOR m_cursor = nullptr;
  bool m_cursorSet = false;

  mutable std::mutex m_mutex;  // guards the posted queue and the change record
  std::condition_variable m_wake;
  std::deque<std::function<void()>> m_posted;
  std::vector<Change> m_changes;

  std::map<int, std::function<void(HWND)>> m_modalScripts;
  std::deque<int> m_messageBoxAnswers;
  std::deque<std::optional<std::string>> m_fileAnswers;
  std::function<void(const MessageBoxRecord&)> m_messageBoxHook;
  std::vector<MessageBoxRecord> m_messageBoxes;
  std::vector<FileDialogRequest> m_fileDialogs;
  std::vector<std::string> m_opened;
  std::vector<unsigned> m_sleeps;
  std::vector<std::string> m_journal;
  DWORD m_commonControls = 0;
  // Shared with the holds, which a window may keep past this layer.
  std::shared_ptr<std::vector<std::string>> m_holds = std::make_shared<std::vector<std::string>>();
};

}  // namespace afx
