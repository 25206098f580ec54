#include "platform/window/Afx.h"

#include <cstring>
#include <stdexcept>
#include <vector>

#include "platform/window/Resources.h"

namespace afx {

// ---- Window system --------------------------------------------------------

namespace {
CWinApp* g_app = nullptr;
}  // namespace

bool WindowSystem::InitCommonControls(DWORD) { return true; }
UINT WindowSystem::GetDpiForWindow(HWND) const { return 96; }

std::unique_ptr<SessionEndHold> WindowSystem::HoldOffSessionEnd(HWND, const std::string&) { return nullptr; }

void WindowSystem::PostDeviceChange(HWND window, UINT event, const std::string& interfacePath) {
  Post([this, window, event, interfacePath] {
    if (!IsWindow(window)) return;
    // The header carries the interface name inline, as the system's does.
    std::vector<unsigned char> storage(sizeof(DEV_BROADCAST_DEVICEINTERFACE_A) + interfacePath.size() + 1, 0);
    auto* info = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_A*>(storage.data());
    info->dbcc_size = static_cast<DWORD>(storage.size());
    info->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    std::memcpy(info->dbcc_name, interfacePath.c_str(), interfacePath.size() + 1);
    SendMessage(window, WM_DEVICECHANGE, event, reinterpret_cast<LPARAM>(info));
  });
}

// ---- CWnd -----------------------------------------------------------------

namespace {

// Runs `change` now on the user-interface thread, or posts it from a worker so
// the worker never waits for that thread (it may be waiting for the worker).
template <class F>
void ApplyOrPost(WindowSystem& ws, HWND window, F&& change) {
  if (ws.IsUiThread()) {
    change(ws);
  } else {
    ws.Post([&ws, window, change = std::forward<F>(change)]() mutable {
      if (ws.IsWindow(window)) change(ws);
    });
  }
}

}  // namespace

void CWnd::SetWindowText(const char* text) {
  std::string value = text ? text : "";
  HWND window = m_hWnd;
  ApplyOrPost(m_windowSystem, window,
              [window, value = std::move(value)](WindowSystem& ws) { ws.SetWindowText(window, value); });
}

void CWnd::GetWindowText(CString& text) const { text = m_windowSystem.GetWindowText(m_hWnd); }

BOOL CWnd::EnableWindow(BOOL enable) {
  HWND window = m_hWnd;
  const BOOL wasDisabled = m_windowSystem.IsUiThread() ? !m_windowSystem.IsWindowEnabled(window) : FALSE;
  ApplyOrPost(m_windowSystem, window, [window, enable](WindowSystem& ws) { ws.EnableWindow(window, enable != FALSE); });
  return wasDisabled;
}

BOOL CWnd::IsWindowEnabled() const { return m_windowSystem.IsWindowEnabled(m_hWnd) ? TRUE : FALSE; }

CWnd* CWnd::SetFocus() {
  m_windowSystem.SetFocus(m_hWnd);
  return nullptr;
}

void CWnd::GetWindowRect(LPRECT rect) const { *rect = m_windowSystem.GetWindowRect(m_hWnd); }
void CWnd::GetClientRect(LPRECT rect) const { *rect = m_windowSystem.GetClientRect(m_hWnd); }

void CWnd::ScreenToClient(LPRECT rect) const {
  const POINT origin = m_windowSystem.ClientToScreenOrigin(m_hWnd);
  rect->left -= origin.x;
  rect->right -= origin.x;
  rect->top -= origin.y;
  rect->bottom -= origin.y;
}

void CWnd::ClientToScreen(LPRECT rect) const {
  const POINT origin = m_windowSystem.ClientToScreenOrigin(m_hWnd);
  rect->left += origin.x;
  rect->right += origin.x;
  rect->top += origin.y;
  rect->bottom += origin.y;
}

void CWnd::MoveWindow(LPCRECT rect, BOOL repaint) {
  HWND window = m_hWnd;
  const RECT value = *rect;
  ApplyOrPost(m_windowSystem, window,
              [window, value, repaint](WindowSystem& ws) { ws.MoveWindow(window, value, repaint != FALSE); });
}

void CWnd::MoveWindow(int x, int y, int width, int height, BOOL repaint) {
  const RECT r{x, y, x + width, y + height};
  MoveWindow(&r, repaint);
}

BOOL CWnd::IsIconic() const { return m_windowSystem.IsIconic(m_hWnd) ? TRUE : FALSE; }

HICON CWnd::SetIcon(HICON icon, BOOL bigIcon) {
  return reinterpret_cast<HICON>(SendMessage(WM_SETICON, bigIcon ? ICON_BIG : ICON_SMALL, reinterpret_cast<LPARAM>(icon)));
}

void CWnd::Invalidate(BOOL) { m_windowSystem.Invalidate(m_hWnd); }

int CWnd::GetDlgCtrlID() const { return m_windowSystem.GetDlgCtrlID(m_hWnd); }

LRESULT CWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  HWND window = m_hWnd;
  switch (message) {
    case PBM_SETPOS: {
      const int pos = static_cast<int>(wParam);
      ApplyOrPost(m_windowSystem, window, [window, pos](WindowSystem& ws) { ws.SetProgressPos(window, pos); });
      return 0;
    }
    case PBM_GETPOS:
      return m_windowSystem.GetProgressPos(window);
    case PBM_GETRANGE: {
      const auto range = m_windowSystem.GetProgressRange(window);
      return wParam ? range.first : range.second;
    }
    case EM_SETSEL:
    case EM_SCROLLCARET:
      // In order with the text it follows, which may have been set from a worker.
      ApplyOrPost(m_windowSystem, window,
                  [window, message, wParam, lParam](WindowSystem& ws) { ws.SendMessage(window, message, wParam, lParam); });
      return 0;
    case WM_SETICON:
      m_windowSystem.SetIcon(window, reinterpret_cast<HICON>(lParam), wParam == ICON_BIG);
      return 0;
    default:
      return m_windowSystem.SendMessage(window, message, wParam, lParam);
  }
}

CWnd* CWnd::GetDlgItem(int id) const {
  if (auto it = m_items.find(id); it != m_items.end()) return it->second;
  if (!m_windowSystem.IsUiThread()) return nullptr;
  HWND item = m_windowSystem.GetDlgItem(m_hWnd, id);
  return item ? WindowFromHandle(item) : nullptr;
}

void CWnd::SetDlgItemText(int id, const char* text) {
  if (CWnd* item = GetDlgItem(id)) item->SetWindowText(text);
}

UINT_PTR CWnd::SetTimer(UINT_PTR id, UINT elapseMs, void*) {
  m_windowSystem.SetTimer(m_hWnd, id, elapseMs);
  return id;
}

BOOL CWnd::KillTimer(UINT_PTR id) {
  m_windowSystem.KillTimer(m_hWnd, id);
  return TRUE;
}

CWnd* CWnd::WindowFromHandle(HWND hWnd) const {
  if (!hWnd) return nullptr;
  if (hWnd == m_hWnd) return const_cast<CWnd*>(this);
  // Wrappers are created on the user-interface thread when the dialog is
  // created (all its controls) and only read afterwards.
  auto it = m_wrappers.find(hWnd);
  if (it != m_wrappers.end()) return it->second.get();
  auto& slot = m_wrappers[hWnd];
  slot = std::make_unique<CWnd>(m_windowSystem, hWnd);
  return slot.get();
}

const CRuntimeClass* CWnd::GetRuntimeClass() const {
  static const CRuntimeClass info{"CWnd"};
  return &info;
}

const AFX_MSGMAP* CWnd::GetThisMessageMap() {
  static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, nullptr}};
  static const AFX_MSGMAP map = {nullptr, entries};
  return &map;
}

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  const CurrentMessage saved = m_current;
  m_current = {message, wParam, lParam};
  LRESULT result = 0;
  bool handled = false;
  for (const AFX_MSGMAP* map = GetMessageMap(); map && !handled;
       map = map->pfnGetBaseMap ? map->pfnGetBaseMap() : nullptr) {
    for (const AFX_MSGMAP_ENTRY* e = map->lpEntries; e->pfn; ++e) {
      if (e->nMessage != message) continue;
      if (message == WM_COMMAND && (e->nID != LOWORD(wParam) || e->nCode != HIWORD(wParam))) continue;
      result = e->pfn(this, wParam, lParam);
      handled = true;
      break;
    }
  }
  if (!handled) result = DefWindowProc(message, wParam, lParam);
  m_current = saved;
  return result;
}

LRESULT CWnd::Default() { return DefWindowProc(m_current.message, m_current.wParam, m_current.lParam); }

LRESULT CWnd::DefWindowProc(UINT message, WPARAM, LPARAM) {
  switch (message) {
    case WM_DEVICECHANGE: return TRUE;
    case WM_QUERYENDSESSION: return TRUE;  // a window with nothing to lose lets the session end
    default: return 0;  // the backend does the rest (arrow cursor, default colours, painting)
  }
}

// ---- CDialog --------------------------------------------------------------

CDialog::~CDialog() {
  if (m_hWnd && GetWindowSystem().IsWindow(m_hWnd)) GetWindowSystem().DestroyWindow(m_hWnd);
}

const AFX_MSGMAP* CDialog::GetThisMessageMap() {
  using ThisClass = CDialog;
  static const AFX_MSGMAP_ENTRY entries[] = {
      ON_COMMAND(IDOK, &CDialog::OnOK)        //
      ON_COMMAND(IDCANCEL, &CDialog::OnCancel)  //
      {0, 0, 0, nullptr}};
  static const AFX_MSGMAP map = {&CWnd::GetThisMessageMap, entries};
  return &map;
}

HWND CDialog::CreateNative() {
  const DialogTemplate* tmpl = FindDialogTemplate(m_nIDTemplate);
  if (!tmpl) throw std::logic_error("dialog template not found");
  m_bEnded = false;
  // With no parent given, a dialog belongs to the main window, as on Windows.
  HWND owner = m_pParentWnd ? m_pParentWnd->GetSafeHwnd() : nullptr;
  if (!owner && AfxGetApp() && AfxGetApp()->m_pMainWnd && AfxGetApp()->m_pMainWnd != this) {
    owner = AfxGetApp()->m_pMainWnd->GetSafeHwnd();
  }
  m_hWnd = GetWindowSystem().CreateDialogFromTemplate(*tmpl, *this, owner);
  // Wrap every control up front so worker threads only ever read the maps.
  m_items.clear();
  for (std::size_t i = 0; i < tmpl->itemCount; ++i) {
    if (CWnd* item = GetDlgItem(tmpl->items[i].id)) m_items[tmpl->items[i].id] = item;
  }
  return m_hWnd;
}

BOOL CDialog::Create() {
  if (!CreateNative()) return FALSE;
  if (OnInitDialog()) {
    // The first control of the tab order that takes the focus gets it.
    const DialogTemplate* tmpl = FindDialogTemplate(m_nIDTemplate);
    for (std::size_t i = 0; i < tmpl->itemCount; ++i) {
      const auto& item = tmpl->items[i];
      HWND h = GetWindowSystem().GetDlgItem(m_hWnd, item.id);
      if ((item.style & WS_TABSTOP) && GetWindowSystem().IsWindowEnabled(h)) {
        GetWindowSystem().SetFocus(h);
        break;
      }
    }
  }
  return TRUE;
}

INT_PTR CDialog::DoModal() {
  if (!Create()) return -1;
  const int result = m_bEnded ? m_nResult : GetWindowSystem().RunModalLoop(m_hWnd);
  GetWindowSystem().DestroyWindow(m_hWnd);
  m_hWnd = nullptr;
  m_items.clear();
  return result;
}

void CDialog::EndDialog(int result) {
  m_bEnded = true;
  m_nResult = result;
  GetWindowSystem().EndDialog(m_hWnd, result);
}

BOOL CDialog::OnInitDialog() { return TRUE; }
void CDialog::OnOK() { EndDialog(IDOK); }
void CDialog::OnCancel() { EndDialog(IDCANCEL); }

LRESULT CDialog::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_CLOSE) {
    // A dialog's close box ends it as cancelled.
    EndDialog(IDCANCEL);
    return 0;
  }
  return CWnd::DefWindowProc(message, wParam, lParam);
}

// ---- CFileDialog ------------------------------------------------------------

INT_PTR CFileDialog::DoModal() {
  FileDialogRequest request;
  if (m_ofn.lpstrTitle) request.title = m_ofn.lpstrTitle;
  // A pattern missing from the last pair would be a broken constant; the
  // pair is dropped rather than read past the list.
  for (const char* p = m_ofn.lpstrFilter; p && *p;) {
    std::string shown = p;
    p += shown.size() + 1;
    if (!*p) break;
    std::string pattern = p;
    p += pattern.size() + 1;
    request.filters.emplace_back(std::move(shown), std::move(pattern));
  }
  request.selectedFilter = m_ofn.nFilterIndex ? static_cast<int>(m_ofn.nFilterIndex) : 1;
  HWND owner = m_pParentWnd ? m_pParentWnd->GetSafeHwnd() : nullptr;
  std::optional<std::string> path = m_windowSystem.GetOpenFileName(owner, request);
  if (!path) return IDCANCEL;
  m_strPathName = std::move(*path);
  return IDOK;
}

// ---- CWinApp and free functions --------------------------------------------

CWinApp::CWinApp(const char* appName) {
  if (!appName) appName = platform::FindStringResource(platform::AFX_IDS_APP_TITLE);
  if (appName) {
    m_appName = appName;
    m_pszAppName = m_appName.c_str();
  }
  g_app = this;
}

CWinApp::~CWinApp() {
  if (g_app == this) g_app = nullptr;
}

void CWinApp::SetExecutablePath(const std::string& path) {
  if (m_pszAppName) return;
  std::string name = path;
  const auto slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name.erase(0, slash + 1);
  const auto dot = name.find_last_of('.');
  if (dot != std::string::npos && dot > 0) name.erase(dot);
  m_appName = name;
  m_pszAppName = m_appName.c_str();
}

CWinApp* AfxGetApp() { return g_app; }
void AfxEnableControlContainer() {}
BOOL InitCommonControlsEx(WindowSystem& windowSystem, const INITCOMMONCONTROLSEX* init) {
  if (!init || init->dwSize != sizeof(INITCOMMONCONTROLSEX)) return FALSE;
  return windowSystem.InitCommonControls(init->dwICC) ? TRUE : FALSE;
}

int AfxMessageBox(WindowSystem& windowSystem, const char* text, UINT type, UINT) {
  CWinApp* app = AfxGetApp();
  const char* title = platform::FindStringResource(platform::AFX_IDS_APP_TITLE);
  const char* caption = app && app->m_pszAppName ? app->m_pszAppName : title ? title : "";
  HWND owner = app && app->m_pMainWnd ? app->m_pMainWnd->GetSafeHwnd() : nullptr;
  return windowSystem.MessageBox(owner, text ? text : "", caption, type | MB_ICONEXCLAMATION);
}

HICON AfxLoadIcon(int resourceId) {
  return IconFromImage(platform::LoadImageResource(platform::ResourceKind::Icon, resourceId));
}

HCURSOR AfxLoadCursor(int resourceId) {
  return IconFromImage(platform::LoadImageResource(platform::ResourceKind::Cursor, resourceId));
}

HCURSOR SetCursor(WindowSystem& windowSystem, HCURSOR cursor) {
  windowSystem.SetCursor(cursor);
  return nullptr;
}

int GetSystemMetrics(WindowSystem& windowSystem, int index) { return windowSystem.GetSystemMetrics(index); }

UINT GetDpiForWindow(WindowSystem& windowSystem, HWND window) { return windowSystem.GetDpiForWindow(window); }

int GetClassNameA(WindowSystem& windowSystem, HWND window, char* buffer, int bufferSize) {
  if (!buffer || bufferSize <= 0) return 0;
  const std::string name = windowSystem.GetClassName(window);
  const std::size_t n = std::min(name.size(), static_cast<std::size_t>(bufferSize - 1));
  std::memcpy(buffer, name.data(), n);
  buffer[n] = '\0';
  return static_cast<int>(n);
}

void ShellExecuteA(WindowSystem& windowSystem, HWND, const char* verb, const char* file, const char*, const char*,
                   int) {
  if (verb && std::strcmp(verb, "open") == 0 && file) windowSystem.ShellOpen(file);
}

void Sleep(WindowSystem& windowSystem, unsigned milliseconds) { windowSystem.Sleep(milliseconds); }

}  // namespace afx
