#pragma once
// Our small stand-in for the application framework the tool's classes are
// written against: CWinApp, CWnd, CDialog, CDC, message maps and a handful of
// free functions. Each window runs over the WindowSystem it was given; the free
// functions that reach the system take it as their first argument.
#include <map>
#include <memory>
#include <string>

#include "platform/CString.h"
#include "platform/window/Backend.h"
#include "platform/window/DialogTemplate.h"
#include "platform/window/Gdi.h"
#include "platform/window/Types.h"

namespace afx {

class CWnd;
class CDC;

// ---- Message maps ---------------------------------------------------------

using AFX_PMSG = LRESULT (*)(CWnd* self, WPARAM wParam, LPARAM lParam);

struct AFX_MSGMAP_ENTRY {
  UINT nMessage;  // WM_*
  UINT nCode;     // notification code, for WM_COMMAND
  UINT nID;       // control id, for WM_COMMAND; 0 otherwise
  AFX_PMSG pfn;   // nullptr ends the table
};

struct AFX_MSGMAP {
  const AFX_MSGMAP* (*pfnGetBaseMap)();
  const AFX_MSGMAP_ENTRY* lpEntries;
};

// ---- Run-time class information ---------------------------------------------

struct CRuntimeClass {
  const char* m_lpszClassName;
};

#define DECLARE_DYNAMIC(theClass) \
 public:                          \
  const ::afx::CRuntimeClass* GetRuntimeClass() const override;
#define IMPLEMENT_DYNAMIC(theClass)                                   \
  const ::afx::CRuntimeClass* theClass::GetRuntimeClass() const {     \
    static const ::afx::CRuntimeClass info{#theClass};                \
    return &info;                                                     \
  }

// ---- Windows --------------------------------------------------------------

class CWnd : public WindowSink {
 public:
  explicit CWnd(WindowSystem& windowSystem, HWND hWnd = nullptr) : m_hWnd(hWnd), m_windowSystem(windowSystem) {}
  CWnd(const CWnd&) = delete;
  CWnd& operator=(const CWnd&) = delete;
  virtual ~CWnd() = default;
  virtual const CRuntimeClass* GetRuntimeClass() const;

  HWND GetSafeHwnd() const { return m_hWnd; }
  operator HWND() const { return m_hWnd; }  // NOLINT
  // The system this window lives on, which outlives it; fixed for the
  // window's life, so any thread may ask.
  WindowSystem& GetWindowSystem() const { return m_windowSystem; }

  // Setting text, position or a progress position is safe from any thread and
  // never waits: off the user-interface thread the change is posted, in order.
  void SetWindowText(const char* text);
  void GetWindowText(CString& text) const;
  BOOL EnableWindow(BOOL enable = TRUE);
  BOOL IsWindowEnabled() const;
  CWnd* SetFocus();
  void GetWindowRect(LPRECT rect) const;
  void GetClientRect(LPRECT rect) const;
  void ScreenToClient(LPRECT rect) const;
  void ClientToScreen(LPRECT rect) const;
  void MoveWindow(LPCRECT rect, BOOL repaint = TRUE);
  void MoveWindow(int x, int y, int width, int height, BOOL repaint = TRUE);
  BOOL IsIconic() const;
  HICON SetIcon(HICON icon, BOOL bigIcon);
  void Invalidate(BOOL erase = TRUE);
  int GetDlgCtrlID() const;
  LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);

  CWnd* GetDlgItem(int id) const;
  void SetDlgItemText(int id, const char* text);
  UINT_PTR SetTimer(UINT_PTR id, UINT elapseMs, void* timerProc);
  BOOL KillTimer(UINT_PTR id);

  // Message handling.
  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
  virtual const AFX_MSGMAP* GetMessageMap() const { return GetThisMessageMap(); }

  HWND m_hWnd = nullptr;

 protected:
  static const AFX_MSGMAP* GetThisMessageMap();
  // The default handling of the message being handled now.
  LRESULT Default();
  virtual LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam);
  // Resolves a window handle from a message to a CWnd (this, one of our
  // controls, or a temporary wrapper kept for the window's life).
  CWnd* WindowFromHandle(HWND hWnd) const;

  // Default handlers, called by derived handlers as the framework's base
  // versions; each passes the message to the default handling.
  void OnPaint() { Default(); }
  void OnClose() { Default(); }
  void OnTimer(UINT_PTR) { Default(); }
  void OnSysCommand(UINT, LPARAM) { Default(); }
  BOOL OnSetCursor(CWnd*, UINT, UINT) { return static_cast<BOOL>(Default()); }
  HBRUSH OnCtlColor(CDC*, CWnd*, UINT) { return reinterpret_cast<HBRUSH>(Default()); }
  HCURSOR OnQueryDragIcon() { return reinterpret_cast<HCURSOR>(Default()); }
  BOOL OnDeviceChange(UINT, std::uintptr_t) { return TRUE; }

 private:
  WindowSystem& m_windowSystem;
  struct CurrentMessage {
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
  } m_current;
  mutable std::map<HWND, std::unique_ptr<CWnd>> m_wrappers;

 protected:
  // A dialog's controls by id, filled on the user-interface thread when the
  // window is created and only read afterwards, so workers may look them up.
  std::map<int, CWnd*> m_items;
};

// ---- Dialogs --------------------------------------------------------------

class CDialog : public CWnd {
 public:
  CDialog(WindowSystem& windowSystem, int templateId, CWnd* parent = nullptr)
      : CWnd(windowSystem), m_nIDTemplate(templateId), m_pParentWnd(parent) {}
  ~CDialog() override;

  // Creates the window from its template and runs it until EndDialog.
  virtual INT_PTR DoModal();
  // Creates the window without a modal loop: the caller drives it (tests and
  // the command-line job use this on the headless layer).
  BOOL Create();
  void EndDialog(int result);
  bool IsEnded() const { return m_bEnded; }
  int Result() const { return m_nResult; }

  virtual BOOL OnInitDialog();
  virtual void OnOK();
  virtual void OnCancel();

 protected:
  virtual void DoDataExchange(void* /*pDX*/) {}
  LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
  static const AFX_MSGMAP* GetThisMessageMap();
  const AFX_MSGMAP* GetMessageMap() const override { return GetThisMessageMap(); }

  int m_nIDTemplate;
  CWnd* m_pParentWnd;

 private:
  HWND CreateNative();
  bool m_bEnded = false;
  int m_nResult = 0;
};

// ---- Common dialogs -------------------------------------------------------

// The open-file dialog (the tool never saves), set up through its record as
// one sets up the system's: a title, and filters as pairs of display text and
// pattern, each text ending with a zero byte and the list with one more.
class CFileDialog {
 public:
  struct OPENFILENAME {
    const char* lpstrTitle = nullptr;
    const char* lpstrFilter = nullptr;
    DWORD nFilterIndex = 0;  // 1-based; 0 leaves the first pair in force
  };

  explicit CFileDialog(WindowSystem& windowSystem, CWnd* parent = nullptr)
      : m_windowSystem(windowSystem), m_pParentWnd(parent) {}

  // IDOK with a file chosen, IDCANCEL otherwise.
  INT_PTR DoModal();
  CString GetPathName() const { return m_strPathName; }

  OPENFILENAME m_ofn;

 private:
  WindowSystem& m_windowSystem;
  CWnd* m_pParentWnd;
  CString m_strPathName;
};

// ---- Application ----------------------------------------------------------

class CWinApp {
 public:
  // Without a name the application takes its title from the resources.
  explicit CWinApp(const char* appName = nullptr);
  virtual ~CWinApp();
  virtual BOOL InitInstance() { return TRUE; }
  void SetRegistryKey(const char* key) { m_registryKey = key ? key : ""; }
  // Called by the entry point before InitInstance: the name is the program's
  // file name without its extension unless the constructor or the resources
  // gave one.
  void SetExecutablePath(const std::string& path);

  const char* m_pszAppName = nullptr;
  CWnd* m_pMainWnd = nullptr;

 private:
  std::string m_appName;
  std::string m_registryKey;
};

CWinApp* AfxGetApp();
void AfxEnableControlContainer();
BOOL InitCommonControlsEx(WindowSystem& windowSystem, const INITCOMMONCONTROLSEX* init);
// Message box with the application's name as caption (without an application
// object, the title from the resources), owned by its main window.
int AfxMessageBox(WindowSystem& windowSystem, const char* text, UINT type = MB_OK, UINT helpId = 0);

// ---- Resources, cursors, shell --------------------------------------------

HICON AfxLoadIcon(int resourceId);
HCURSOR AfxLoadCursor(int resourceId);
HCURSOR SetCursor(WindowSystem& windowSystem, HCURSOR cursor);
int GetSystemMetrics(WindowSystem& windowSystem, int index);
UINT GetDpiForWindow(WindowSystem& windowSystem, HWND window);
int GetClassNameA(WindowSystem& windowSystem, HWND window, char* buffer, int bufferSize);
void ShellExecuteA(WindowSystem& windowSystem, HWND owner, const char* verb, const char* file,
                   const char* parameters, const char* directory, int showCommand);
void Sleep(WindowSystem& windowSystem, unsigned milliseconds);

}  // namespace afx

// ---- Message map macros ---------------------------------------------------
// Each entry binds (message, control id) to a handler; dispatch walks the
// table in declared order, then the base class's table.

#define DECLARE_MESSAGE_MAP()                                  \
 protected:                                                    \
  static const ::afx::AFX_MSGMAP* GetThisMessageMap();         \
  const ::afx::AFX_MSGMAP* GetMessageMap() const override;

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                        \
  const ::afx::AFX_MSGMAP* theClass::GetMessageMap() const { return GetThisMessageMap(); } \
  const ::afx::AFX_MSGMAP* theClass::GetThisMessageMap() {                            \
    using ThisClass = theClass;                                                       \
    using TheBaseClass = baseClass;                                                   \
    static const ::afx::AFX_MSGMAP_ENTRY entries[] = {

#define END_MESSAGE_MAP()                                                   \
  {0, 0, 0, nullptr}};                                                      \
  static const ::afx::AFX_MSGMAP map = {&TheBaseClass::GetThisMessageMap, entries}; \
  return &map;                                                              \
  }

#define AFX_MSG_LAMBDA(body) \
  [](::afx::CWnd* w, [[maybe_unused]] ::afx::WPARAM wParam, [[maybe_unused]] ::afx::LPARAM lParam) -> ::afx::LRESULT { \
    auto* self = static_cast<ThisClass*>(w);                                                                               \
    body                                                                                                                   \
  }

#define ON_WM_PAINT() {::afx::WM_PAINT, 0, 0, AFX_MSG_LAMBDA(self->OnPaint(); return 0;)},
#define ON_WM_CLOSE() {::afx::WM_CLOSE, 0, 0, AFX_MSG_LAMBDA(self->OnClose(); return 0;)},
#define ON_WM_QUERYENDSESSION() \
  {::afx::WM_QUERYENDSESSION, 0, 0, AFX_MSG_LAMBDA(return self->OnQueryEndSession();)},
#define ON_WM_ENDSESSION() \
  {::afx::WM_ENDSESSION, 0, 0, AFX_MSG_LAMBDA(self->OnEndSession(wParam != 0 ? TRUE : FALSE); return 0;)},
#define ON_WM_TIMER() \
  {::afx::WM_TIMER, 0, 0, AFX_MSG_LAMBDA(self->OnTimer(static_cast<::afx::UINT_PTR>(wParam)); return 0;)},
#define ON_WM_SYSCOMMAND() \
  {::afx::WM_SYSCOMMAND, 0, 0, AFX_MSG_LAMBDA(self->OnSysCommand(static_cast<::afx::UINT>(wParam), lParam); return 0;)},
#define ON_WM_QUERYDRAGICON() \
  {::afx::WM_QUERYDRAGICON, 0, 0,  \
   AFX_MSG_LAMBDA(return reinterpret_cast<::afx::LRESULT>(self->OnQueryDragIcon());)},
#define ON_WM_DEVICECHANGE()                                                                  \
  {::afx::WM_DEVICECHANGE, 0, 0,                                                              \
   AFX_MSG_LAMBDA(return self->OnDeviceChange(static_cast<::afx::UINT>(wParam),               \
                                              static_cast<std::uintptr_t>(lParam));)},
#define ON_WM_CTLCOLOR()                                                                          \
  {::afx::WM_CTLCOLOR, 0, 0,                                                                      \
   AFX_MSG_LAMBDA(::afx::CDC dc(reinterpret_cast<::afx::DeviceContext*>(wParam));                 \
                  return reinterpret_cast<::afx::LRESULT>(self->OnCtlColor(                        \
                      &dc, self->WindowFromHandle(reinterpret_cast<::afx::HWND>(lParam)),           \
                      ::afx::CTLCOLOR_STATIC));)},
#define ON_WM_SETCURSOR()                                                                               \
  {::afx::WM_SETCURSOR, 0, 0,                                                                           \
   AFX_MSG_LAMBDA(return self->OnSetCursor(self->WindowFromHandle(reinterpret_cast<::afx::HWND>(wParam)), \
                                           ::afx::LOWORD(static_cast<std::uintptr_t>(lParam)),         \
                                           ::afx::HIWORD(static_cast<std::uintptr_t>(lParam)));)},
#define ON_COMMAND_CODE(code, id, memberFxn) \
  {::afx::WM_COMMAND, (code), static_cast<::afx::UINT>(id), AFX_MSG_LAMBDA((self->*(memberFxn))(); return 0;)},
#define ON_BN_CLICKED(id, memberFxn) ON_COMMAND_CODE(::afx::BN_CLICKED, id, memberFxn)
#define ON_STN_CLICKED(id, memberFxn) ON_COMMAND_CODE(::afx::STN_CLICKED, id, memberFxn)
#define ON_COMMAND(id, memberFxn) ON_COMMAND_CODE(0, id, memberFxn)
