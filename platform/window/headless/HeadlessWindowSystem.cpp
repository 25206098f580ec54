#include "platform/window/headless/HeadlessWindowSystem.h"

#include <algorithm>
#include <stdexcept>

#include "platform/window/Gdi.h"

namespace afx {

namespace {
// While a posted task runs, changes are recorded against the thread that posted it.
thread_local const std::thread::id* t_requester = nullptr;
constexpr std::uint32_t kDialogBackground = 0xF0F0F0;
}  // namespace

HeadlessWindowSystem::HeadlessWindowSystem(Clock clock)
    : m_clock(clock), m_uiThread(std::this_thread::get_id()), m_start(std::chrono::steady_clock::now()) {}

HeadlessWindowSystem::~HeadlessWindowSystem() = default;

// ---- helpers ----------------------------------------------------------------

HeadlessWindowSystem::Window* HeadlessWindowSystem::Find(HWND window) {
  auto it = m_windows.find(window);
  return it == m_windows.end() ? nullptr : &it->second;
}
const HeadlessWindowSystem::Window* HeadlessWindowSystem::Find(HWND window) const {
  auto it = m_windows.find(window);
  return it == m_windows.end() ? nullptr : &it->second;
}
HeadlessWindowSystem::Window& HeadlessWindowSystem::Get(HWND window) {
  Window* w = Find(window);
  if (!w) throw std::logic_error("headless: no such window");
  return *w;
}
const HeadlessWindowSystem::Window& HeadlessWindowSystem::Get(HWND window) const {
  const Window* w = Find(window);
  if (!w) throw std::logic_error("headless: no such window");
  return *w;
}

void HeadlessWindowSystem::Record(HWND window, const std::string& what, const std::string& value) {
  const Window* w = Find(window);
  Change c{w && w->parent ? w->parent : window, w ? w->id : 0, what, value,
           t_requester ? *t_requester : std::this_thread::get_id()};
  std::lock_guard<std::mutex> lock(m_mutex);
  m_changes.push_back(std::move(c));
}

std::vector<HeadlessWindowSystem::Change> HeadlessWindowSystem::Changes() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_changes;
}

void HeadlessWindowSystem::ClearChanges() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_changes.clear();
}

// ---- threads and time ---------------------------------------------------------

bool HeadlessWindowSystem::IsUiThread() const { return std::this_thread::get_id() == m_uiThread; }

void HeadlessWindowSystem::Post(std::function<void()> task) {
  const std::thread::id requester = std::this_thread::get_id();
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_posted.push_back([requester, task = std::move(task)] {
      const std::thread::id* saved = t_requester;
      t_requester = &requester;
      task();
      t_requester = saved;
    });
  }
  m_wake.notify_all();
}

int HeadlessWindowSystem::Pump() {
  if (!IsUiThread()) throw std::logic_error("headless: Pump off the user-interface thread");
  int ran = 0;
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_posted.empty()) break;
      task = std::move(m_posted.front());
      m_posted.pop_front();
    }
    task();
    ++ran;
  }
  return ran;
}

bool HeadlessWindowSystem::FireDueTimers(std::uint64_t upTo) {
  // Finds the earliest due tick (ties: lower window handle, then timer id).
  HWND bestWindow = nullptr;
  UINT_PTR bestId = 0;
  std::uint64_t bestDue = UINT64_MAX;
  for (auto& [hwnd, w] : m_windows) {
    for (auto& [id, t] : w.timers) {
      if (t.due <= upTo && t.due < bestDue) {
        bestDue = t.due;
        bestWindow = hwnd;
        bestId = id;
      }
    }
  }
  if (!bestWindow) return false;
  Window& w = Get(bestWindow);
  Timer& t = w.timers.at(bestId);
  if (m_clock == Clock::kManual) m_nowMs = std::max(m_nowMs, t.due);
  t.due += t.period;
  if (w.sink) w.sink->WindowProc(WM_TIMER, bestId, 0);
  Pump();
  return true;
}

void HeadlessWindowSystem::AdvanceTime(unsigned milliseconds) {
  if (m_clock != Clock::kManual) throw std::logic_error("headless: AdvanceTime needs the manual clock");
  const std::uint64_t target = m_nowMs + milliseconds;
  Pump();
  while (FireDueTimers(target)) {
  }
  m_nowMs = target;
  Pump();
}

void HeadlessWindowSystem::FireTimer(HWND window, UINT_PTR id) {
  Pump();
  if (Window* w = Find(window); w && w->sink) w->sink->WindowProc(WM_TIMER, id, 0);
  Pump();
}

void HeadlessWindowSystem::Sleep(unsigned milliseconds) {
  m_sleeps.push_back(milliseconds);
  m_journal.push_back("Sleep " + std::to_string(milliseconds));
  if (m_clock == Clock::kRealTime || !IsUiThread()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  }
}

namespace {

class HeadlessHold final : public SessionEndHold {
 public:
  HeadlessHold(std::shared_ptr<std::vector<std::string>> holds, std::vector<std::string>* journal, std::string why)
      : m_holds(std::move(holds)), m_journal(journal), m_why(std::move(why)) {
    m_holds->push_back(m_why);
  }
  ~HeadlessHold() override {
    if (auto it = std::find(m_holds->begin(), m_holds->end(), m_why); it != m_holds->end()) m_holds->erase(it);
    if (m_holds.use_count() > 1) m_journal->push_back("SessionEndHold released");
  }

 private:
  std::shared_ptr<std::vector<std::string>> m_holds;
  std::vector<std::string>* m_journal;
  std::string m_why;
};

}  // namespace

std::unique_ptr<SessionEndHold> HeadlessWindowSystem::HoldOffSessionEnd(HWND, const std::string& why) {
  m_journal.push_back("HoldOffSessionEnd " + why);
  return std::make_unique<HeadlessHold>(m_holds, &m_journal, why);
}

bool HeadlessWindowSystem::InitCommonControls(DWORD classes) {
  m_commonControls |= classes;
  return true;
}

// ---- dialogs --------------------------------------------------------------------

HWND HeadlessWindowSystem::CreateDialogFromTemplate(const DialogTemplate& tmpl, WindowSink& sink, HWND owner) {
  auto newHandle = [this] { return reinterpret_cast<HWND>(m_nextHandle += 0x10); };
  HWND dialog = newHandle();
  Window& d = m_windows[dialog];
  d.templateId = tmpl.id;
  d.className = "#32770";
  d.text = tmpl.caption ? tmpl.caption : "";
  d.style = tmpl.style;
  d.exStyle = tmpl.exStyle;
  d.sink = &sink;
  const RECT client = MapDialogRect(kBaseUnits, tmpl.x, tmpl.y, tmpl.cx, tmpl.cy);
  // Owned dialogs open at the owner's top-left corner, others at the template's place.
  POINT origin{client.left, client.top};
  if (const Window* o = owner ? Find(owner) : nullptr) origin = {o->rect.left, o->rect.top};
  d.rect = RECT{origin.x, origin.y, origin.x + kFrame.left + (client.right - client.left) + kFrame.right,
                origin.y + kFrame.top + (client.bottom - client.top) + kFrame.bottom};
  for (std::size_t i = 0; i < tmpl.itemCount; ++i) {
    const DialogItemTemplate& it = tmpl.items[i];
    HWND control = newHandle();
    Window& c = m_windows[control];
    c.parent = dialog;
    c.id = it.id;
    c.className = it.className;
    c.text = it.text ? it.text : "";
    c.style = it.style;
    c.exStyle = it.exStyle;
    c.enabled = (it.style & WS_DISABLED) == 0;
    c.rect = MapDialogRect(kBaseUnits, it.x, it.y, it.cx, it.cy);
    Get(dialog).children.push_back(control);
  }
  return dialog;
}

void HeadlessWindowSystem::OnModal(int templateId, std::function<void(HWND)> script) {
  if (!script) {
    m_modalScripts.erase(templateId);
    return;
  }
  m_modalScripts[templateId] = std::move(script);
}

int HeadlessWindowSystem::RunModalLoop(HWND dialog) {
  Window& d = Get(dialog);
  if (d.modalEnded) return d.modalResult;
  if (m_clock == Clock::kRealTime) {
    RunRealTimeLoop(dialog);
  } else {
    auto it = m_modalScripts.find(d.templateId);
    if (it == m_modalScripts.end()) {
      throw std::logic_error("headless: modal dialog " + std::to_string(d.templateId) + " opened with no script");
    }
    auto script = it->second;
    script(dialog);
    if (!Get(dialog).modalEnded) {
      throw std::logic_error("headless: the script left modal dialog " + std::to_string(d.templateId) + " open");
    }
  }
  return Get(dialog).modalResult;
}

void HeadlessWindowSystem::RunRealTimeLoop(HWND dialog) {
  for (;;) {
    Pump();
    if (Get(dialog).modalEnded) return;
    m_nowMs = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_start).count());
    if (FireDueTimers(m_nowMs)) continue;
    std::uint64_t next = m_nowMs + 50;
    for (auto& [h, w] : m_windows)
      for (auto& [id, t] : w.timers) next = std::min(next, t.due);
    std::unique_lock<std::mutex> lock(m_mutex);
    m_wake.wait_until(lock, m_start + std::chrono::milliseconds(next), [this] { return !m_posted.empty(); });
  }
}

void HeadlessWindowSystem::EndDialog(HWND dialog, int result) {
  if (Window* d = Find(dialog)) {
    d->modalEnded = true;
    d->modalResult = result;
  }
}

void HeadlessWindowSystem::DestroyWindow(HWND window) {
  Window* w = Find(window);
  if (!w) return;
  for (HWND child : w->children) m_windows.erase(child);
  if (m_focus == window || (Find(m_focus) && Get(m_focus).parent == window)) m_focus = nullptr;
  m_windows.erase(window);
}

bool HeadlessWindowSystem::IsWindow(HWND window) const { return Find(window) != nullptr; }

HWND HeadlessWindowSystem::FindDialog(int templateId) const {
  for (auto& [h, w] : m_windows)
    if (!w.parent && w.templateId == templateId) return h;
  return nullptr;
}

// ---- windows and controls -----------------------------------------------------------

HWND HeadlessWindowSystem::GetDlgItem(HWND dialog, int id) const {
  const Window* d = Find(dialog);
  if (!d) return nullptr;
  for (HWND child : d->children)
    if (Get(child).id == id) return child;
  return nullptr;
}

int HeadlessWindowSystem::GetDlgCtrlID(HWND window) const {
  const Window* w = Find(window);
  return w ? w->id : 0;
}

std::string HeadlessWindowSystem::GetClassName(HWND window) const {
  const Window* w = Find(window);
  return w ? w->className : std::string();
}

void HeadlessWindowSystem::SetWindowText(HWND window, const std::string& text) {
  Window& w = Get(window);
  w.text = text;
  w.selStart = w.selEnd = 0;  // as an edit control takes new text
  Record(window, w.parent ? "text" : "title", text);
}

std::string HeadlessWindowSystem::GetWindowText(HWND window) const { return Get(window).text; }

void HeadlessWindowSystem::EnableWindow(HWND window, bool enable) {
  Window& w = Get(window);
  w.enabled = enable;
  if (!enable && m_focus == window) m_focus = nullptr;
  Record(window, "enable", enable ? "1" : "0");
}

bool HeadlessWindowSystem::IsWindowEnabled(HWND window) const { return Get(window).enabled; }

void HeadlessWindowSystem::SetFocus(HWND window) {
  m_focus = window;
  Record(window, "focus", std::to_string(GetDlgCtrlID(window)));
}

HWND HeadlessWindowSystem::GetFocus() const { return m_focus; }

POINT HeadlessWindowSystem::ClientToScreenOrigin(HWND window) const {
  const Window& w = Get(window);
  if (!w.parent) return {w.rect.left + kFrame.left, w.rect.top + kFrame.top};
  const POINT parent = ClientToScreenOrigin(w.parent);
  return {parent.x + w.rect.left, parent.y + w.rect.top};
}

RECT HeadlessWindowSystem::GetWindowRect(HWND window) const {
  const Window& w = Get(window);
  if (!w.parent) return w.rect;
  const POINT parent = ClientToScreenOrigin(w.parent);
  return {parent.x + w.rect.left, parent.y + w.rect.top, parent.x + w.rect.right, parent.y + w.rect.bottom};
}

RECT HeadlessWindowSystem::GetClientRect(HWND window) const {
  const Window& w = Get(window);
  if (w.parent) return {0, 0, w.rect.right - w.rect.left, w.rect.bottom - w.rect.top};
  return {0, 0, w.rect.right - w.rect.left - kFrame.left - kFrame.right,
          w.rect.bottom - w.rect.top - kFrame.top - kFrame.bottom};
}

void HeadlessWindowSystem::MoveWindow(HWND window, const RECT& rect, bool) {
  Window& w = Get(window);
  w.rect = rect;
  Record(window, "move",
         std::to_string(rect.left) + "," + std::to_string(rect.top) + "," + std::to_string(rect.right) + "," +
             std::to_string(rect.bottom));
}

bool HeadlessWindowSystem::IsIconic(HWND window) const { return Get(window).iconic; }
void HeadlessWindowSystem::SetIconic(HWND dialog, bool iconic) { Get(dialog).iconic = iconic; }

void HeadlessWindowSystem::SetIcon(HWND window, HICON icon, bool big) {
  Window& w = Get(window);
  (big ? w.bigIcon : w.smallIcon) = icon;
  Record(window, "icon", big ? "big" : "small");
}

HICON HeadlessWindowSystem::Icon(HWND window, bool big) const {
  const Window& w = Get(window);
  return big ? w.bigIcon : w.smallIcon;
}

void HeadlessWindowSystem::Invalidate(HWND) {}

LRESULT HeadlessWindowSystem::SendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  Window* w = Find(window);
  if (w && w->className == "Edit") {
    // An edit control's own messages, answered as the system's control does.
    const int length = static_cast<int>(w->text.size());
    const auto clamp = [length](int at) { return at < 0 || at > length ? length : at; };
    if (message == EM_SETSEL) {
      w->selStart = static_cast<int>(wParam) == -1 ? w->selEnd : clamp(static_cast<int>(wParam));
      w->selEnd = static_cast<int>(wParam) == -1 ? w->selEnd : clamp(static_cast<int>(lParam));
      if (w->selStart > w->selEnd) std::swap(w->selStart, w->selEnd);
      return 0;
    }
    if (message == EM_GETSEL) return MAKELPARAM(static_cast<WORD>(w->selStart), static_cast<WORD>(w->selEnd));
    if (message == EM_SCROLLCARET) return 1;
  }
  if (!w || !w->sink) return 0;
  return w->sink->WindowProc(message, wParam, lParam);
}

DeviceContext* HeadlessWindowSystem::BeginPaint(HWND window) {
  Window& w = Get(window);
  const RECT client = GetClientRect(window);
  // The default erasing: the dialog's face colour over the whole client area.
  w.surface = Image(client.right, client.bottom, kDialogBackground);
  w.iconDraws.clear();
  w.paintDc = DeviceContext{};
  w.paintDc.target = &w.surface;
  w.paintDc.iconDraws = &w.iconDraws;
  return &w.paintDc;
}

void HeadlessWindowSystem::EndPaint(HWND, DeviceContext*) {}

const Image& HeadlessWindowSystem::Paint(HWND dialog) {
  Window& w = Get(dialog);
  // The default painting when the window paints nothing itself: the erased background.
  const RECT client = GetClientRect(dialog);
  w.surface = Image(client.right, client.bottom, kDialogBackground);
  w.iconDraws.clear();
  if (w.sink) w.sink->WindowProc(WM_PAINT, 0, 0);
  return Get(dialog).surface;
}

const std::vector<DeviceContext::IconDraw>& HeadlessWindowSystem::IconDraws(HWND dialog) const {
  return Get(dialog).iconDraws;
}

// ---- progress bars and timers -------------------------------------------------------

void HeadlessWindowSystem::SetProgressPos(HWND bar, int pos) {
  Window& w = Get(bar);
  w.pos = std::clamp(pos, w.rangeLow, w.rangeHigh);
  Record(bar, "pos", std::to_string(w.pos));
}

int HeadlessWindowSystem::GetProgressPos(HWND bar) const { return Get(bar).pos; }

std::pair<int, int> HeadlessWindowSystem::GetProgressRange(HWND bar) const {
  const Window& w = Get(bar);
  return {w.rangeLow, w.rangeHigh};
}

void HeadlessWindowSystem::SetTimer(HWND window, UINT_PTR id, UINT elapseMs) {
  Get(window).timers[id] = Timer{elapseMs, m_nowMs + elapseMs};
  m_journal.push_back("SetTimer " + std::to_string(id) + " " + std::to_string(elapseMs));
}

void HeadlessWindowSystem::KillTimer(HWND window, UINT_PTR id) {
  if (Window* w = Find(window)) w->timers.erase(id);
  m_journal.push_back("KillTimer " + std::to_string(id));
}

std::optional<UINT> HeadlessWindowSystem::TimerPeriod(HWND window, UINT_PTR id) const {
  const Window* w = Find(window);
  if (!w) return std::nullopt;
  auto it = w->timers.find(id);
  if (it == w->timers.end()) return std::nullopt;
  return it->second.period;
}

// ---- input ------------------------------------------------------------------------

void HeadlessWindowSystem::Click(HWND dialog, int controlId) {
  HWND control = GetDlgItem(dialog, controlId);
  if (!control) throw std::logic_error("headless: no control " + std::to_string(controlId));
  const Window& c = Get(control);
  if (!c.enabled) return;
  if (c.className == "Static" && !(c.style & SS_NOTIFY)) return;
  SendMessage(dialog, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(controlId), 0), reinterpret_cast<LPARAM>(control));
  Pump();
}

void HeadlessWindowSystem::PressEscape(HWND dialog) {
  SendMessage(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, 0), 0);
  Pump();
}

void HeadlessWindowSystem::PressEnter(HWND dialog) {
  // Enter presses the focused push button; elsewhere it is the OK command.
  if (const Window* f = Find(m_focus); f && f->parent == dialog && f->className == "Button") {
    Click(dialog, f->id);
    return;
  }
  SendMessage(dialog, WM_COMMAND, MAKEWPARAM(IDOK, 0), 0);
  Pump();
}

void HeadlessWindowSystem::CloseBox(HWND dialog) {
  SendMessage(dialog, WM_CLOSE, 0, 0);
  Pump();
}

HCURSOR HeadlessWindowSystem::MouseOver(HWND dialog, int controlId) {
  HWND target = dialog;
  if (controlId != 0) {
    HWND control = GetDlgItem(dialog, controlId);
    if (!control) throw std::logic_error("headless: no control " + std::to_string(controlId));
    const Window& c = Get(control);
    // A static that does not notify lets the mouse through to its dialog.
    if (!(c.className == "Static" && !(c.style & SS_NOTIFY))) target = control;
  }
  m_cursorSet = false;
  m_cursor = nullptr;
  const LRESULT handled = SendMessage(dialog, WM_SETCURSOR, reinterpret_cast<WPARAM>(target),
                                      MAKELPARAM(HTCLIENT, static_cast<WORD>(WM_MOUSEMOVE)));
  return (handled && m_cursorSet) ? m_cursor : nullptr;
}

void HeadlessWindowSystem::SetCursor(HCURSOR cursor) {
  m_cursor = cursor;
  m_cursorSet = true;
}

COLORREF HeadlessWindowSystem::TextColorOf(HWND dialog, int controlId) {
  HWND control = GetDlgItem(dialog, controlId);
  DeviceContext dc;
  SendMessage(dialog, WM_CTLCOLOR, reinterpret_cast<WPARAM>(&dc), reinterpret_cast<LPARAM>(control));
  return dc.textColor;
}

// ---- common dialogs and shell -----------------------------------------------------------

void HeadlessWindowSystem::QueueMessageBoxAnswer(int answer) { m_messageBoxAnswers.push_back(answer); }
void HeadlessWindowSystem::QueueFileDialogAnswer(std::optional<std::string> path) {
  m_fileAnswers.push_back(std::move(path));
}

int HeadlessWindowSystem::MessageBox(HWND, const std::string& text, const std::string& caption, UINT type) {
  MessageBoxRecord record{text, caption, type};
  m_messageBoxes.push_back(record);
  if (m_messageBoxHook) m_messageBoxHook(record);
  // Unanswered, a box takes its default button, as Enter would.
  if (m_messageBoxAnswers.empty()) {
    if ((type & MB_TYPEMASK) != MB_YESNO) return IDOK;
    return (type & MB_DEFMASK) == MB_DEFBUTTON2 ? IDNO : IDYES;
  }
  const int answer = m_messageBoxAnswers.front();
  m_messageBoxAnswers.pop_front();
  return answer;
}

std::optional<std::string> HeadlessWindowSystem::GetOpenFileName(HWND, const FileDialogRequest& request) {
  m_fileDialogs.push_back(request);
  if (m_fileAnswers.empty()) return std::nullopt;
  auto answer = m_fileAnswers.front();
  m_fileAnswers.pop_front();
  return answer;
}

void HeadlessWindowSystem::ShellOpen(const std::string& address) { m_opened.push_back(address); }

int HeadlessWindowSystem::GetSystemMetrics(int index) const {
  switch (index) {
    case SM_CXICON:
    case SM_CYICON: return 32;
    default: return 0;
  }
}

}  // namespace afx
