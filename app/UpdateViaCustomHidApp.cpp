#include "app/UpdateViaCustomHidApp.h"

#include "ui/UpdateViaCustomHidDlg.h"

using namespace afx;

// No name given: the framework takes the title from the resources, the
// product's name, which also captions its message boxes.
CUpdateViaCustomHidApp::CUpdateViaCustomHidApp() : CWinApp(nullptr) {}

BOOL CUpdateViaCustomHidApp::InitInstance() {
  // Without a window system there is nothing to show: a fault of the entry point.
  if (!m_pWindowSystem) return FALSE;
  INITCOMMONCONTROLSEX init;
  init.dwSize = sizeof(init);
  init.dwICC = ICC_WIN95_CLASSES;
  InitCommonControlsEx(*m_pWindowSystem, &init);

  CWinApp::InitInstance();
  AfxEnableControlContainer();
  SetRegistryKey("Local AppWizard-Generated Applications");

  // Without a HID system there is no lens to find: a fault of the entry point.
  if (!m_pHidSystem) return FALSE;
  CUpdateViaCustomHidDlg dlg(*m_pWindowSystem, *m_pHidSystem, nullptr);
  m_pMainWnd = &dlg;
  if (!m_strStartupFile.empty()) dlg.OpenFileAtStart(m_strStartupFile);
  dlg.DoModal();
  m_pMainWnd = nullptr;
  // FALSE: the application ends without a message loop of its own.
  return FALSE;
}
