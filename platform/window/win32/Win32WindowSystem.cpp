// Include order matters in this file: the layer's headers come first, while
// names such as WM_PAINT, SendMessage or GetClassName are still plain C++
// names; <windows.h> after them turns those into macros. Below the Windows
// includes the bare spellings are the system's, and the layer's own types are
// always written with afx::. Win32 calls are written with :: because the
// members of this class carry the same names.
#include "platform/window/win32/Win32WindowSystem.h"

#include <algorithm>
#include <string_view>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "platform/window/Gdi.h"

namespace {
// The layer's stand-in for the WM_CTLCOLOR* family; no Windows header names it.
constexpr afx::UINT kSinkCtlColor = afx::WM_CTLCOLOR;
}  // namespace

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <commctrl.h>
#include <commdlg.h>
#include <shellapi.h>

// These members of the layer share their names with the system's A/W macros.
#undef GetClassName
#undef SetWindowText
#undef GetWindowText
#undef SendMessage
#undef MessageBox
#undef GetOpenFileName

namespace {

// Worker threads hand tasks to the user-interface thread with this message,
// posted to a message-only window: it never waits, and nested loops (message
// boxes, the file dialog) dispatch it as well.
constexpr UINT kRunPostedTasks = WM_APP + 0x56;
constexpr char kPostWindowClass[] = "VantrelPostedTasks";
::HWND const kMessageOnly = HWND_MESSAGE;

::HWND ToWin(afx::HWND window) { return reinterpret_cast<::HWND>(window); }
afx::HWND ToAfx(::HWND window) { return reinterpret_cast<afx::HWND>(window); }
afx::RECT ToAfx(const ::RECT& r) { return afx::RECT{r.left, r.top, r.right, r.bottom}; }

// One dialog made by this layer.
struct DialogRecord {
  afx::WindowSink* sink = nullptr;
  afx::Win32WindowSystem::State* state = nullptr;
  int templateId = 0;
  bool ended = false;
  int result = 0;
  std::set<UINT_PTR> timers;
  ::HWND pendingFocus = nullptr;  // asked for while the dialog was still hidden
  bool shownOnce = false;         // placed in the middle when it first showed

  // The WM_PAINT in progress: the sink draws into `surface`, a copy of the
  // client area read back from the screen, which EndPaint puts back.
  bool painted = false;  // the sink began painting during this WM_PAINT
  bool inPaint = false;
  PAINTSTRUCT paint{};
  afx::Image surface;
  afx::DeviceContext dc;
  std::vector<afx::DeviceContext::IconDraw> iconDraws;
};

// A 32-bit top-down DIB holds pixels as 0x00RRGGBB words, the layout of afx::Image.
BITMAPINFO TopDownInfo(int width, int height) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  return info;
}

std::optional<afx::Image> ReadPixels(HDC source, int x, int y, int width, int height) {
  if (width <= 0 || height <= 0) return std::nullopt;
  BITMAPINFO info = TopDownInfo(width, height);
  void* bits = nullptr;
  HBITMAP dib = ::CreateDIBSection(source, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (!dib) return std::nullopt;
  HDC memory = ::CreateCompatibleDC(source);
  HGDIOBJ old = ::SelectObject(memory, dib);
  const bool copied = ::BitBlt(memory, 0, 0, width, height, source, x, y, SRCCOPY) != FALSE;
  ::GdiFlush();
  std::optional<afx::Image> image;
  if (copied) {
    image.emplace(width, height);
    const auto* pixels = static_cast<const std::uint32_t*>(bits);
    for (std::size_t i = 0; i < image->rgb.size(); ++i) image->rgb[i] = pixels[i] & 0x00FFFFFF;
  }
  ::SelectObject(memory, old);
  ::DeleteDC(memory);
  ::DeleteObject(dib);
  return image;
}

void WritePixels(HDC target, const afx::Image& image) {
  if (image.width <= 0 || image.height <= 0) return;
  const BITMAPINFO info = TopDownInfo(image.width, image.height);
  ::SetDIBitsToDevice(target, 0, 0, static_cast<DWORD>(image.width), static_cast<DWORD>(image.height), 0, 0, 0,
                      static_cast<UINT>(image.height), image.rgb.data(), &info, DIB_RGB_COLORS);
}

// A system icon or cursor from a decoded picture: alpha where it shows, and
// the AND mask for displays that ignore alpha.
::HICON MakeIcon(const afx::Image& image, bool cursor) {
  if (image.width <= 0 || image.height <= 0) return nullptr;
  BITMAPINFO info = TopDownInfo(image.width, image.height);
  void* bits = nullptr;
  HBITMAP color = ::CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (!color) return nullptr;
  auto* pixels = static_cast<std::uint32_t*>(bits);
  const int stride = ((image.width + 15) / 16) * 2;  // monochrome rows are WORD-aligned
  std::vector<std::uint8_t> mask(static_cast<std::size_t>(stride) * image.height, 0);
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * image.width + x;
      if (image.Opaque(x, y)) {
        pixels[i] = 0xFF000000u | image.rgb[i];
      } else {
        pixels[i] = 0;
        mask[static_cast<std::size_t>(y) * stride + x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
      }
    }
  }
  HBITMAP andMask = ::CreateBitmap(image.width, image.height, 1, 1, mask.data());
  ICONINFO iconInfo{};
  iconInfo.fIcon = cursor ? FALSE : TRUE;
  iconInfo.xHotspot = static_cast<DWORD>(image.hotX);
  iconInfo.yHotspot = static_cast<DWORD>(image.hotY);
  iconInfo.hbmMask = andMask;
  iconInfo.hbmColor = color;
  ::HICON icon = andMask ? ::CreateIconIndirect(&iconInfo) : nullptr;
  ::DeleteObject(color);
  if (andMask) ::DeleteObject(andMask);
  return icon;
}

// Where a DLGTEMPLATE or DLGTEMPLATEEX keeps the dialog's style.
std::size_t StyleOffset(const std::vector<std::uint8_t>& bytes) {
  const bool extended = bytes.size() >= 4 && bytes[0] == 1 && bytes[1] == 0 && bytes[2] == 0xFF && bytes[3] == 0xFF;
  return extended ? 12 : 0;
}

INT_PTR CALLBACK DialogProc(::HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT CALLBACK PostWindowProc(::HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

}  // namespace

struct afx::Win32WindowSystem::State {
  DWORD uiThread = ::GetCurrentThreadId();
  HINSTANCE instance = ::GetModuleHandleA(nullptr);
  ::HWND postWindow = nullptr;

  std::mutex taskMutex;  // guards `tasks`
  std::deque<std::function<void()>> tasks;
  std::atomic<bool> wakePosted{false};

  std::map<::HWND, std::unique_ptr<DialogRecord>> dialogs;
  std::map<int, std::function<void(afx::HWND)>> modalScripts;
  std::map<const afx::Image*, ::HICON> icons;
  std::map<const afx::Image*, ::HICON> cursors;
  afx::HCURSOR lastCursor = nullptr;
  std::function<void(const std::string&)> shellHook;

  DialogRecord* Find(::HWND hwnd) {
    auto it = dialogs.find(hwnd);
    return it == dialogs.end() ? nullptr : it->second.get();
  }

  ::HICON Native(afx::HICON handle, bool cursor) {
    const afx::Image* image = afx::ImageFromIcon(handle);
    if (!image) return nullptr;
    auto& cache = cursor ? cursors : icons;
    auto it = cache.find(image);
    if (it != cache.end()) return it->second;
    return cache[image] = MakeIcon(*image, cursor);
  }

  void RunPostedTasks() {
    // Cleared first: a task posted from now on posts a new wake-up, even one
    // posted while a task below runs a nested message loop. Tasks posted
    // meanwhile wait for that wake-up, so the message loop gets its turn.
    wakePosted = false;
    std::size_t due;
    {
      std::lock_guard<std::mutex> lock(taskMutex);
      due = tasks.size();
    }
    for (; due > 0; --due) {
      std::function<void()> task;
      {
        std::lock_guard<std::mutex> lock(taskMutex);
        if (tasks.empty()) return;  // a nested loop ran them already
        task = std::move(tasks.front());
        tasks.pop_front();
      }
      task();
    }
  }

  // The dialog manager gets the keyboard messages of our dialogs first.
  void Dispatch(MSG& msg) {
    ::HWND root = msg.hwnd ? ::GetAncestor(msg.hwnd, GA_ROOT) : nullptr;
    if (root && Find(root) && ::IsDialogMessageA(root, &msg)) return;
    ::TranslateMessage(&msg);
    ::DispatchMessageA(&msg);
  }

  // Puts a dialog on the screen in front, with the focus it was given while hidden.
  // The templates place the windows at (0, 0): the screen's corner. As the
  // GTK build does, a window shows in the middle of its owner, or of the
  // screen's work area when it has none, the first time it shows.
  static void Centre(::HWND hwnd) {
    ::RECT window{};
    ::GetWindowRect(hwnd, &window);
    ::RECT area{};
    ::HWND owner = ::GetWindow(hwnd, GW_OWNER);
    if (owner && ::IsWindowVisible(owner) && !::IsIconic(owner)) {
      ::GetWindowRect(owner, &area);
    } else {
      MONITORINFO info{};
      info.cbSize = sizeof info;
      if (!::GetMonitorInfoA(::MonitorFromWindow(hwnd, MONITOR_DEFAULTTOPRIMARY), &info)) return;
      area = info.rcWork;
    }
    const int width = window.right - window.left;
    const int height = window.bottom - window.top;
    const int x = area.left + (area.right - area.left - width) / 2;
    const int y = area.top + (area.bottom - area.top - height) / 2;
    ::SetWindowPos(hwnd, nullptr, std::max<int>(x, area.left), std::max<int>(y, area.top), 0, 0,
                   SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  }

  void Show(::HWND hwnd, DialogRecord& d) {
    if (!d.shownOnce) {
      d.shownOnce = true;
      Centre(hwnd);
    }
    ::ShowWindow(hwnd, SW_SHOW);
    ::SetForegroundWindow(hwnd);
    if (d.pendingFocus) {
      ::SendMessageA(hwnd, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(d.pendingFocus), TRUE);
      d.pendingFocus = nullptr;
    }
    ::UpdateWindow(hwnd);
  }

  // Dispatches what is queued; false once WM_QUIT came (it is posted again for an outer loop).
  bool PumpPending() {
    MSG msg;
    while (::PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        ::PostQuitMessage(static_cast<int>(msg.wParam));
        return false;
      }
      Dispatch(msg);
    }
    return true;
  }

  INT_PTR OnDialogMessage(DialogRecord& d, ::HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    // A dialog procedure answers most messages through DWLP_MSGRESULT.
    const auto answer = [hwnd](LRESULT result) -> INT_PTR {
      ::SetWindowLongPtrA(hwnd, DWLP_MSGRESULT, result);
      return TRUE;
    };
    switch (message) {
      case WM_COMMAND:
      case WM_TIMER:
      case WM_CLOSE:
      case WM_DEVICECHANGE:
      case WM_QUERYENDSESSION:
      case WM_ENDSESSION:
        return answer(d.sink->WindowProc(message, wParam, lParam));
      case WM_SYSCOMMAND:
        // The window's handler passes every system command on to the
        // default handling, which here is the dialog manager's.
        d.sink->WindowProc(message, wParam, lParam);
        return FALSE;
      case WM_SETCURSOR:
        // wParam names the window under the pointer: a static without
        // SS_NOTIFY lets the mouse through, so there it is the dialog itself.
        if (d.sink->WindowProc(message, wParam, lParam)) return answer(TRUE);
        return FALSE;
      case WM_QUERYDRAGICON: {
        const auto icon = reinterpret_cast<afx::HICON>(d.sink->WindowProc(message, wParam, lParam));
        return reinterpret_cast<INT_PTR>(icon ? Native(icon, false) : nullptr);
      }
      case WM_CTLCOLORSTATIC: {
        // The default handling picks the brush and colours first; the window
        // may then change the colours, which go to the real device context.
        ::HDC hdc = reinterpret_cast<::HDC>(wParam);
        const LRESULT brush = ::DefWindowProcA(hwnd, message, wParam, lParam);
        afx::DeviceContext dc;
        dc.textColor = ::GetTextColor(hdc);
        dc.bkColor = ::GetBkColor(hdc);
        const afx::DeviceContext before = dc;
        d.sink->WindowProc(kSinkCtlColor, reinterpret_cast<WPARAM>(&dc), lParam);
        if (dc.textColor != before.textColor) ::SetTextColor(hdc, dc.textColor);
        if (dc.bkColor != before.bkColor) ::SetBkColor(hdc, dc.bkColor);
        return static_cast<INT_PTR>(brush);
      }
      case WM_PAINT:
        // A window that paints nothing itself gets the dialog's default painting.
        d.painted = false;
        d.sink->WindowProc(message, wParam, lParam);
        return d.painted ? TRUE : FALSE;
      default:
        return FALSE;
    }
  }
};

namespace {

INT_PTR CALLBACK DialogProc(::HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* record = reinterpret_cast<DialogRecord*>(::GetWindowLongPtrA(hwnd, DWLP_USER));
  if (message == WM_INITDIALOG) {
    ::SetWindowLongPtrA(hwnd, DWLP_USER, lParam);
    // FALSE: the framework gives the focus itself once OnInitDialog has run.
    return FALSE;
  }
  if (!record) return FALSE;
  if (message == WM_NCDESTROY) {
    ::SetWindowLongPtrA(hwnd, DWLP_USER, 0);
    record->state->dialogs.erase(hwnd);
    return FALSE;
  }
  return record->state->OnDialogMessage(*record, hwnd, message, wParam, lParam);
}

LRESULT CALLBACK PostWindowProc(::HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kRunPostedTasks) {
    if (auto* state = reinterpret_cast<afx::Win32WindowSystem::State*>(::GetWindowLongPtrA(hwnd, GWLP_USERDATA))) {
      state->RunPostedTasks();
    }
    return 0;
  }
  return ::DefWindowProcA(hwnd, message, wParam, lParam);
}

}  // namespace

namespace afx {

Win32WindowSystem::Win32WindowSystem() : m(std::make_unique<State>()) {
  WNDCLASSEXA windowClass{};
  windowClass.cbSize = sizeof(windowClass);
  windowClass.lpfnWndProc = &PostWindowProc;
  windowClass.hInstance = m->instance;
  windowClass.lpszClassName = kPostWindowClass;
  // A second instance in the same process finds the class registered already.
  ::RegisterClassExA(&windowClass);
  m->postWindow =
      ::CreateWindowExA(0, kPostWindowClass, "", 0, 0, 0, 0, 0, kMessageOnly, nullptr, m->instance, nullptr);
  if (!m->postWindow) throw std::runtime_error("cannot create the window that runs posted tasks");
  ::SetWindowLongPtrA(m->postWindow, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(m.get()));
}

Win32WindowSystem::~Win32WindowSystem() {
  ::SetWindowLongPtrA(m->postWindow, GWLP_USERDATA, 0);
  ::DestroyWindow(m->postWindow);
  for (auto& [hwnd, record] : m->dialogs) ::SetWindowLongPtrA(hwnd, DWLP_USER, 0);
  for (auto& [image, icon] : m->icons)
    if (icon) ::DestroyIcon(icon);
  for (auto& [image, cursor] : m->cursors)
    if (cursor) ::DestroyCursor(cursor);
}

bool Win32WindowSystem::HasDesktop() {
  ::HWND probe = ::CreateWindowExA(0, "STATIC", "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  if (!probe) return false;
  ::DestroyWindow(probe);
  return true;
}

std::string Win32WindowSystem::ExecutablePath() {
  std::string path(MAX_PATH, '\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

std::vector<std::uint8_t> Win32WindowSystem::DialogResource(int templateId) {
  HRSRC found = ::FindResourceA(nullptr, MAKEINTRESOURCEA(templateId), MAKEINTRESOURCEA(5) /* RT_DIALOG */);
  if (!found) return {};
  HGLOBAL loaded = ::LoadResource(nullptr, found);
  const auto* bytes = static_cast<const std::uint8_t*>(loaded ? ::LockResource(loaded) : nullptr);
  if (!bytes) return {};
  return std::vector<std::uint8_t>(bytes, bytes + ::SizeofResource(nullptr, found));
}

// ---- message loops ------------------------------------------------------------

bool Win32WindowSystem::RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const bool running = m->PumpPending();
    if (done()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (!running || now >= deadline) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    ::MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(std::min<long long>(left, 20)), QS_ALLINPUT,
                                  MWMO_INPUTAVAILABLE);
  }
}

void Win32WindowSystem::RunFor(std::chrono::milliseconds duration) {
  RunUntil([] { return false; }, duration);
}

void Win32WindowSystem::OnModalShown(int templateId, std::function<void(afx::HWND)> script) {
  if (script) {
    m->modalScripts[templateId] = std::move(script);
  } else {
    m->modalScripts.erase(templateId);
  }
}

// ---- threads ------------------------------------------------------------------

bool Win32WindowSystem::IsUiThread() const { return ::GetCurrentThreadId() == m->uiThread; }

void Win32WindowSystem::Post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(m->taskMutex);
    m->tasks.push_back(std::move(task));
  }
  // One wake-up message at a time is enough: it runs every queued task.
  if (!m->wakePosted.exchange(true) && !::PostMessageA(m->postWindow, kRunPostedTasks, 0, 0)) {
    m->wakePosted = false;  // a full queue: the next Post tries again
  }
}

// ---- dialogs --------------------------------------------------------------------

afx::HWND Win32WindowSystem::CreateDialogFromTemplate(const DialogTemplate& tmpl, WindowSink& sink, afx::HWND owner) {
  std::vector<std::uint8_t> bytes = DialogResource(tmpl.id);
  if (bytes.size() < 18) {
    throw std::logic_error("dialog resource " + std::to_string(tmpl.id) +
                           " is missing from the program: link the resource script");
  }
  // Created hidden whatever the template says: the window shows in its modal
  // loop, after OnInitDialog has laid it out and set its texts.
  DWORD style = 0;
  const std::size_t at = StyleOffset(bytes);
  std::memcpy(&style, bytes.data() + at, sizeof style);
  const bool visible = (style & WS_VISIBLE) != 0;
  style &= ~static_cast<DWORD>(WS_VISIBLE);
  std::memcpy(bytes.data() + at, &style, sizeof style);

  auto record = std::make_unique<DialogRecord>();
  record->sink = &sink;
  record->state = m.get();
  record->templateId = tmpl.id;
  ::HWND hwnd = ::CreateDialogIndirectParamA(m->instance, reinterpret_cast<LPCDLGTEMPLATEA>(bytes.data()),
                                             ToWin(owner), &DialogProc, reinterpret_cast<LPARAM>(record.get()));
  if (!hwnd) return nullptr;
  m->dialogs[hwnd] = std::move(record);
  // A visible dialog run without a modal loop shows once its creator has
  // initialised it, when the message loop next runs.
  if (visible) {
    Post([this, hwnd] {
      DialogRecord* d = m->Find(hwnd);
      if (d && !d->ended && !::IsWindowVisible(hwnd)) m->Show(hwnd, *d);
    });
  }
  return ToAfx(hwnd);
}

int Win32WindowSystem::RunModalLoop(afx::HWND dialog) {
  ::HWND hwnd = ToWin(dialog);
  DialogRecord* d = m->Find(hwnd);
  if (!d) return -1;
  if (d->ended) return d->result;

  ::HWND owner = ::GetWindow(hwnd, GW_OWNER);
  const bool disableOwner = owner && ::IsWindowEnabled(owner);
  if (disableOwner) ::EnableWindow(owner, FALSE);
  m->Show(hwnd, *d);
  if (auto it = m->modalScripts.find(d->templateId); it != m->modalScripts.end()) {
    auto script = std::move(it->second);
    m->modalScripts.erase(it);
    Post([script = std::move(script), dialog] { script(dialog); });
  }

  MSG msg;
  for (;;) {
    d = m->Find(hwnd);
    if (!d || d->ended) break;
    const BOOL got = ::GetMessageA(&msg, nullptr, 0, 0);
    if (got == 0) {
      ::PostQuitMessage(static_cast<int>(msg.wParam));  // for the loop outside this one
      break;
    }
    if (got == -1) break;
    m->Dispatch(msg);
  }
  // The owner first, so that activation goes back to it when the box hides.
  if (disableOwner) ::EnableWindow(owner, TRUE);
  if (::IsWindow(hwnd)) ::ShowWindow(hwnd, SW_HIDE);
  d = m->Find(hwnd);
  return d && d->ended ? d->result : -1;
}

void Win32WindowSystem::EndDialog(afx::HWND dialog, int result) {
  if (DialogRecord* d = m->Find(ToWin(dialog))) {
    d->ended = true;
    d->result = result;
    ::PostMessageA(ToWin(dialog), WM_NULL, 0, 0);  // wakes the modal loop
  }
}

std::optional<int> Win32WindowSystem::ModalResult(afx::HWND dialog) const {
  const DialogRecord* d = m->Find(ToWin(dialog));
  if (!d || !d->ended) return std::nullopt;
  return d->result;
}

void Win32WindowSystem::DestroyWindow(afx::HWND window) { ::DestroyWindow(ToWin(window)); }

bool Win32WindowSystem::IsWindow(afx::HWND window) const { return window && ::IsWindow(ToWin(window)); }

afx::HWND Win32WindowSystem::FindDialog(int templateId) const {
  for (const auto& [hwnd, record] : m->dialogs)
    if (record->templateId == templateId) return ToAfx(hwnd);
  return nullptr;
}

std::vector<afx::HWND> Win32WindowSystem::TopLevelWindows() const {
  // Only this thread's windows: other programs may show the same title.
  std::vector<afx::HWND> shown;
  ::EnumThreadWindows(
      m->uiThread,
      [](::HWND window, LPARAM context) -> BOOL {
        if (::IsWindowVisible(window)) reinterpret_cast<std::vector<afx::HWND>*>(context)->push_back(ToAfx(window));
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&shown));
  return shown;
}

afx::HWND Win32WindowSystem::FindTopLevel(const std::string& title, const std::vector<afx::HWND>& except) const {
  for (const afx::HWND window : TopLevelWindows()) {
    if (std::find(except.begin(), except.end(), window) != except.end()) continue;
    // Read without a message to the window, so any thread may look.
    wchar_t text[256] = {};
    const int n = ::InternalGetWindowText(ToWin(window), text, 256);
    std::string shown;
    for (int i = 0; i < n; ++i) shown += text[i] < 0x80 ? static_cast<char>(text[i]) : '?';
    if (shown == title) return window;
  }
  return nullptr;
}

// ---- windows and controls -----------------------------------------------------------

afx::HWND Win32WindowSystem::GetDlgItem(afx::HWND dialog, int id) const {
  return ToAfx(::GetDlgItem(ToWin(dialog), id));
}

int Win32WindowSystem::GetDlgCtrlID(afx::HWND window) const { return ::GetDlgCtrlID(ToWin(window)); }

std::string Win32WindowSystem::GetClassName(afx::HWND window) const {
  char name[256] = {};
  const int n = ::GetClassNameA(ToWin(window), name, sizeof name);
  return std::string(name, n > 0 ? static_cast<std::size_t>(n) : 0);
}

namespace {

// A label beside a value ("Firmware Infor:") wraps, and so loses its second
// word, when the system font draws it a few pixels wider than the template
// allows. Such a static grows to the right just enough for its text, up to
// the control beside it on the same row; nothing else moves.
void WidenLabelToFit(::HWND control, const std::string& text) {
  char className[16] = {};
  ::GetClassNameA(control, className, sizeof className);
  const LONG style = ::GetWindowLongA(control, GWL_STYLE);
  if (std::string_view(className) != "Static" || (style & SS_TYPEMASK) != SS_LEFT || text.empty() ||
      text.find_first_of("\r\n\t") != std::string::npos) {
    return;
  }
  ::HWND parent = ::GetParent(control);
  if (!parent) return;
  ::RECT rect{};
  ::GetWindowRect(control, &rect);
  ::MapWindowPoints(nullptr, parent, reinterpret_cast<::POINT*>(&rect), 2);
  ::HDC dc = ::GetDC(control);
  const HGDIOBJ old = ::SelectObject(dc, reinterpret_cast<HGDIOBJ>(::SendMessageA(control, WM_GETFONT, 0, 0)));
  SIZE size{};
  ::GetTextExtentPoint32A(dc, text.c_str(), static_cast<int>(text.size()), &size);
  ::SelectObject(dc, old);
  ::ReleaseDC(control, dc);
  if (rect.left + size.cx <= rect.right) return;

  // The nearest control to the right whose rows overlap this one's.
  LONG limit = -1;
  for (::HWND sibling = ::GetWindow(parent, GW_CHILD); sibling; sibling = ::GetWindow(sibling, GW_HWNDNEXT)) {
    if (sibling == control) continue;
    ::RECT other{};
    ::GetWindowRect(sibling, &other);
    ::MapWindowPoints(nullptr, parent, reinterpret_cast<::POINT*>(&other), 2);
    const bool sameRow = other.top < rect.bottom && other.bottom > rect.top;
    if (sameRow && other.left >= rect.right && (limit < 0 || other.left < limit)) limit = other.left;
  }
  if (limit < 0) return;  // not a label beside a value
  const LONG right = std::min<LONG>(rect.left + size.cx, limit);
  if (right <= rect.right) return;
  ::SetWindowPos(control, nullptr, 0, 0, right - rect.left, rect.bottom - rect.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

}  // namespace

void Win32WindowSystem::SetWindowText(afx::HWND window, const std::string& text) {
  // A static given its own text again still repaints: the connection poll
  // would redraw the device line every 100 ms for nothing.
  if (GetWindowText(window) == text) return;
  ::SetWindowTextA(ToWin(window), text.c_str());
  WidenLabelToFit(ToWin(window), text);
}

std::string Win32WindowSystem::GetWindowText(afx::HWND window) const {
  const int length = ::GetWindowTextLengthA(ToWin(window));
  if (length <= 0) return {};
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  const int n = ::GetWindowTextA(ToWin(window), text.data(), length + 1);
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return text;
}

void Win32WindowSystem::EnableWindow(afx::HWND window, bool enable) { ::EnableWindow(ToWin(window), enable); }

bool Win32WindowSystem::IsWindowEnabled(afx::HWND window) const { return ::IsWindowEnabled(ToWin(window)) != FALSE; }

void Win32WindowSystem::SetFocus(afx::HWND window) {
  ::HWND hwnd = ToWin(window);
  ::HWND root = ::GetAncestor(hwnd, GA_ROOT);
  DialogRecord* d = root ? m->Find(root) : nullptr;
  if (d && !::IsWindowVisible(root)) {
    d->pendingFocus = hwnd;  // a hidden window cannot take the focus yet; its modal loop gives it
  } else if (d && root != hwnd) {
    // Through the dialog manager, so the default push button follows the focus.
    ::SendMessageA(root, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(hwnd), TRUE);
  } else {
    ::SetFocus(hwnd);
  }
}

afx::HWND Win32WindowSystem::GetFocus() const {
  ::HWND focus = ::GetFocus();
  if (!focus) {
    // Still hidden: the focus it will get.
    for (const auto& [hwnd, record] : m->dialogs)
      if (record->pendingFocus) return ToAfx(record->pendingFocus);
  }
  return ToAfx(focus);
}

afx::RECT Win32WindowSystem::GetWindowRect(afx::HWND window) const {
  ::RECT r{};
  ::GetWindowRect(ToWin(window), &r);
  return ToAfx(r);
}

afx::RECT Win32WindowSystem::GetClientRect(afx::HWND window) const {
  ::RECT r{};
  ::GetClientRect(ToWin(window), &r);
  return ToAfx(r);
}

afx::POINT Win32WindowSystem::ClientToScreenOrigin(afx::HWND window) const {
  ::POINT p{0, 0};
  ::ClientToScreen(ToWin(window), &p);
  return afx::POINT{p.x, p.y};
}

void Win32WindowSystem::MoveWindow(afx::HWND window, const afx::RECT& rect, bool repaint) {
  ::MoveWindow(ToWin(window), rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top, repaint);
}

bool Win32WindowSystem::IsIconic(afx::HWND window) const { return ::IsIconic(ToWin(window)) != FALSE; }

void Win32WindowSystem::SetIcon(afx::HWND window, afx::HICON icon, bool big) {
  ::SendMessageA(ToWin(window), WM_SETICON, big ? ICON_BIG : ICON_SMALL,
                 reinterpret_cast<LPARAM>(m->Native(icon, false)));
}

void Win32WindowSystem::Invalidate(afx::HWND window) { ::InvalidateRect(ToWin(window), nullptr, TRUE); }

afx::LRESULT Win32WindowSystem::SendMessage(afx::HWND window, afx::UINT message, afx::WPARAM wParam,
                                            afx::LPARAM lParam) {
  if (message == WM_ICONERASEBKGND || message == WM_ERASEBKGND) {
    // The paint context the window got is ours; the system wants its own.
    for (const auto& [hwnd, record] : m->dialogs) {
      if (record->inPaint && wParam == reinterpret_cast<WPARAM>(&record->dc)) {
        wParam = reinterpret_cast<WPARAM>(record->paint.hdc);
      }
    }
  }
  return ::SendMessageA(ToWin(window), message, wParam, lParam);
}

bool Win32WindowSystem::IsShown(afx::HWND window) const { return ::IsWindowVisible(ToWin(window)) != FALSE; }

afx::DWORD Win32WindowSystem::GetStyle(afx::HWND window) const {
  return static_cast<afx::DWORD>(::GetWindowLongA(ToWin(window), GWL_STYLE));
}

afx::DWORD Win32WindowSystem::GetExStyle(afx::HWND window) const {
  return static_cast<afx::DWORD>(::GetWindowLongA(ToWin(window), GWL_EXSTYLE));
}

afx::DialogBaseUnits Win32WindowSystem::BaseUnits(afx::HWND dialog) const {
  ::RECT r{0, 0, 4, 8};
  ::MapDialogRect(ToWin(dialog), &r);
  return afx::DialogBaseUnits{r.right, r.bottom};
}

afx::RECT Win32WindowSystem::MapDialogRect(afx::HWND dialog, int x, int y, int cx, int cy) const {
  // Position and size convert apart, as the system places a template's control.
  ::RECT r{x, y, cx, cy};
  ::MapDialogRect(ToWin(dialog), &r);
  return afx::RECT{r.left, r.top, r.left + r.right, r.top + r.bottom};
}

// ---- painting -----------------------------------------------------------------------

afx::DeviceContext* Win32WindowSystem::BeginPaint(afx::HWND window) {
  ::HWND hwnd = ToWin(window);
  DialogRecord* d = m->Find(hwnd);
  if (!d) return nullptr;
  ::BeginPaint(hwnd, &d->paint);
  d->painted = true;
  d->inPaint = true;
  d->iconDraws.clear();
  d->dc = afx::DeviceContext{};
  d->dc.iconDraws = &d->iconDraws;
  ::RECT client{};
  ::GetClientRect(hwnd, &client);
  std::optional<afx::Image> picture;
  if (!::IsIconic(hwnd)) picture = ReadPixels(d->paint.hdc, 0, 0, client.right, client.bottom);
  if (picture) {
    d->surface = std::move(*picture);
    d->dc.target = &d->surface;
  } else {
    // Minimised: no picture to compose; DrawIcon goes to the system at EndPaint.
    d->surface = afx::Image();
  }
  return &d->dc;
}

void Win32WindowSystem::EndPaint(afx::HWND window, afx::DeviceContext* dc) {
  ::HWND hwnd = ToWin(window);
  DialogRecord* d = m->Find(hwnd);
  if (!d || dc != &d->dc) return;
  if (d->dc.target) {
    WritePixels(d->paint.hdc, d->surface);
  } else {
    // The system's DrawIcon draws at the system's icon size, which the window centred the icon for.
    for (const auto& draw : d->iconDraws) ::DrawIcon(d->paint.hdc, draw.x, draw.y, m->Native(draw.icon, false));
  }
  ::EndPaint(hwnd, &d->paint);
  d->inPaint = false;
  d->dc.target = nullptr;
  d->surface = afx::Image();
}

std::optional<afx::Image> Win32WindowSystem::Capture(afx::HWND window, bool withFrame) {
  ::HWND hwnd = ToWin(window);
  ::RECT r{};
  if (withFrame) {
    ::GetWindowRect(hwnd, &r);
  } else {
    ::GetClientRect(hwnd, &r);
  }
  ::HDC source = withFrame ? ::GetWindowDC(hwnd) : ::GetDC(hwnd);
  if (!source) return std::nullopt;
  auto image = ReadPixels(source, 0, 0, r.right - r.left, r.bottom - r.top);
  ::ReleaseDC(hwnd, source);
  return image;
}

afx::COLORREF Win32WindowSystem::TextColorOf(afx::HWND dialog, int controlId) {
  ::HDC dc = ::CreateCompatibleDC(nullptr);
  ::SendMessageA(ToWin(dialog), WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc),
                 reinterpret_cast<LPARAM>(::GetDlgItem(ToWin(dialog), controlId)));
  const COLORREF color = ::GetTextColor(dc);
  ::DeleteDC(dc);
  return color;
}

// ---- progress bars and timers ---------------------------------------------------------

void Win32WindowSystem::SetProgressPos(afx::HWND bar, int pos) {
  if (GetProgressPos(bar) == pos) return;
  ::SendMessageA(ToWin(bar), PBM_SETPOS, static_cast<WPARAM>(pos), 0);
}

int Win32WindowSystem::GetProgressPos(afx::HWND bar) const {
  return static_cast<int>(::SendMessageA(ToWin(bar), PBM_GETPOS, 0, 0));
}

std::pair<int, int> Win32WindowSystem::GetProgressRange(afx::HWND bar) const {
  return {static_cast<int>(::SendMessageA(ToWin(bar), PBM_GETRANGE, TRUE, 0)),
          static_cast<int>(::SendMessageA(ToWin(bar), PBM_GETRANGE, FALSE, 0))};
}

void Win32WindowSystem::SetTimer(afx::HWND window, afx::UINT_PTR id, afx::UINT elapseMs) {
  // No timer procedure: each tick arrives as WM_TIMER.
  if (::SetTimer(ToWin(window), id, elapseMs, nullptr) == 0) return;
  if (DialogRecord* d = m->Find(ToWin(window))) d->timers.insert(id);
}

void Win32WindowSystem::KillTimer(afx::HWND window, afx::UINT_PTR id) {
  ::KillTimer(ToWin(window), id);
  if (DialogRecord* d = m->Find(ToWin(window))) d->timers.erase(id);
}

bool Win32WindowSystem::HasTimer(afx::HWND window, afx::UINT_PTR id) const {
  const DialogRecord* d = m->Find(ToWin(window));
  return d && d->timers.count(id) != 0;
}

// ---- input ---------------------------------------------------------------------------

namespace {

// A point of the dialog's client area that no visible control covers.
::POINT FreeSpot(::HWND dialog) {
  ::RECT client{};
  ::GetClientRect(dialog, &client);
  for (int y = 2; y < client.bottom; y += 4) {
    for (int x = client.right - 3; x > 0; x -= 4) {
      const ::POINT p{x, y};
      if (::ChildWindowFromPointEx(dialog, p, CWP_SKIPINVISIBLE) == dialog) return p;
    }
  }
  return ::POINT{1, 1};
}

::POINT ScreenPointOver(::HWND dialog, int controlId) {
  if (controlId == 0) {
    ::POINT p = FreeSpot(dialog);
    ::ClientToScreen(dialog, &p);
    return p;
  }
  ::RECT r{};
  ::GetWindowRect(::GetDlgItem(dialog, controlId), &r);
  return ::POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
}

void SendMouse(DWORD flags) {
  INPUT input{};
  input.type = INPUT_MOUSE;
  input.mi.dwFlags = flags;
  ::SendInput(1, &input, sizeof input);
}

// Puts the pointer at `p` with a real move, so the system asks for the cursor there.
void MovePointer(const ::POINT& p) {
  ::SetCursorPos(p.x + 1, p.y + 1);
  SendMouse(MOUSEEVENTF_MOVE);
  ::SetCursorPos(p.x, p.y);
  SendMouse(MOUSEEVENTF_MOVE);
}

}  // namespace

void Win32WindowSystem::Click(afx::HWND dialog, int controlId) {
  MovePointer(ScreenPointOver(ToWin(dialog), controlId));
  SendMouse(MOUSEEVENTF_LEFTDOWN);
  SendMouse(MOUSEEVENTF_LEFTUP);
  RunFor(std::chrono::milliseconds(50));
}

namespace {

// A key goes to the focused control of the dialog, or to the dialog itself
// when none has the focus, and passes the dialog manager as typed keys do.
void PressKey(::HWND dialog, WPARAM key) {
  ::HWND focus = ::GetFocus();
  ::HWND target = focus && (focus == dialog || ::IsChild(dialog, focus)) ? focus : dialog;
  ::PostMessageA(target, WM_KEYDOWN, key, 1);
  ::PostMessageA(target, WM_KEYUP, key, 1 | (1u << 30) | (1u << 31));
}

}  // namespace

void Win32WindowSystem::PressEscape(afx::HWND dialog) {
  PressKey(ToWin(dialog), VK_ESCAPE);
  RunFor(std::chrono::milliseconds(50));
}

void Win32WindowSystem::PressEnter(afx::HWND dialog) {
  PressKey(ToWin(dialog), VK_RETURN);
  RunFor(std::chrono::milliseconds(50));
}

void Win32WindowSystem::CloseBox(afx::HWND dialog) {
  ::SendMessageA(ToWin(dialog), WM_SYSCOMMAND, SC_CLOSE, 0);
  RunFor(std::chrono::milliseconds(10));
}

afx::HCURSOR Win32WindowSystem::PointerOver(afx::HWND dialog, int controlId) {
  m->lastCursor = nullptr;
  MovePointer(ScreenPointOver(ToWin(dialog), controlId));
  RunFor(std::chrono::milliseconds(50));
  if (m->lastCursor && ::GetCursor() == m->Native(m->lastCursor, true)) return m->lastCursor;
  return nullptr;
}

void Win32WindowSystem::SetCursor(afx::HCURSOR cursor) {
  m->lastCursor = cursor;
  ::SetCursor(cursor ? m->Native(cursor, true) : nullptr);
}

// ---- common dialogs, shell, system ------------------------------------------------------

namespace {

class ShutdownBlock final : public afx::SessionEndHold {
 public:
  ShutdownBlock(::HWND window, const std::string& why) : m_window(window) {
    const int length = ::MultiByteToWideChar(CP_UTF8, 0, why.c_str(), -1, nullptr, 0);
    std::wstring reason(static_cast<std::size_t>(length > 0 ? length : 1), L'\0');
    if (length > 0) ::MultiByteToWideChar(CP_UTF8, 0, why.c_str(), -1, reason.data(), length);
    ::ShutdownBlockReasonCreate(m_window, reason.c_str());
    // Sleep would stop the transfer as surely as a shutdown.
    ::SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
  }
  ~ShutdownBlock() override {
    ::SetThreadExecutionState(ES_CONTINUOUS);
    if (::IsWindow(m_window)) ::ShutdownBlockReasonDestroy(m_window);
  }

 private:
  ::HWND m_window;
};

}  // namespace

std::unique_ptr<afx::SessionEndHold> Win32WindowSystem::HoldOffSessionEnd(afx::HWND window, const std::string& why) {
  return std::make_unique<ShutdownBlock>(ToWin(window), why);
}

int Win32WindowSystem::MessageBox(afx::HWND owner, const std::string& text, const std::string& caption,
                                  afx::UINT type) {
  return ::MessageBoxA(ToWin(owner), text.c_str(), caption.c_str(), type);
}

std::optional<std::string> Win32WindowSystem::GetOpenFileName(afx::HWND owner, const FileDialogRequest& request) {
  // Display text and pattern, each ending with a zero byte, and one more zero at the end.
  std::string filter;
  for (const auto& [shown, pattern] : request.filters) {
    filter += shown;
    filter += '\0';
    filter += pattern;
    filter += '\0';
  }
  filter += '\0';
  std::vector<char> path(32768, '\0');
  OPENFILENAMEA ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = ToWin(owner);
  ofn.lpstrFilter = request.filters.empty() ? nullptr : filter.c_str();
  ofn.nFilterIndex = static_cast<DWORD>(request.selectedFilter);
  ofn.lpstrFile = path.data();
  ofn.nMaxFile = static_cast<DWORD>(path.size());
  ofn.lpstrTitle = request.title.empty() ? nullptr : request.title.c_str();
  ofn.Flags = OFN_EXPLORER | OFN_HIDEREADONLY | OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST;
  if (!::GetOpenFileNameA(&ofn)) return std::nullopt;
  return std::string(path.data());
}

void Win32WindowSystem::InterceptShellOpen(std::function<void(const std::string& address)> hook) {
  m->shellHook = std::move(hook);
}

void Win32WindowSystem::ShellOpen(const std::string& address) {
  if (m->shellHook) {
    m->shellHook(address);
    return;
  }
  ::ShellExecuteA(nullptr, "open", address.c_str(), nullptr, nullptr, SW_SHOW);
}

int Win32WindowSystem::GetSystemMetrics(int index) const { return ::GetSystemMetrics(index); }

void Win32WindowSystem::Sleep(unsigned milliseconds) { ::Sleep(milliseconds); }

bool Win32WindowSystem::InitCommonControls(afx::DWORD classes) {
  ::INITCOMMONCONTROLSEX init{};
  init.dwSize = sizeof init;
  init.dwICC = classes;
  return ::InitCommonControlsEx(&init) != FALSE;
}

}  // namespace afx
