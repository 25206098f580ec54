#pragma once
// The application object: runs the main window as a modal dialog; when it
// ends, the process ends.
#include <string>

#include "platform/hid/Hid.h"
#include "platform/window/Afx.h"

class CUpdateViaCustomHidApp : public afx::CWinApp {
 public:
  CUpdateViaCustomHidApp();
  afx::BOOL InitInstance() override;

  // The entry point hands over the window system the main window runs on and
  // the HID system its device link uses; both must outlive InitInstance.
  void UseWindowSystem(afx::WindowSystem& windowSystem) { m_pWindowSystem = &windowSystem; }
  void SetHidSystem(hid::HidSystem& hidSystem) { m_pHidSystem = &hidSystem; }
  // A firmware file named on the command line: the window opens with it
  // loaded, as if picked with Browse.
  void SetStartupFile(std::string path) { m_strStartupFile = std::move(path); }

 private:
  afx::WindowSystem* m_pWindowSystem = nullptr;
  hid::HidSystem* m_pHidSystem = nullptr;
  std::string m_strStartupFile;
};
