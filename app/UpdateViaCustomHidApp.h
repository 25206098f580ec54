#pragma once
// The application object: runs the main window as a modal dialog; when it
// ends, the process ends.
#include "platform/hid/Hid.h"
#include "platform/window/Afx.h"

class CUpdateViaCustomHidApp : public afx::CWinApp {
 public:
  CUpdateViaCustomHidApp();
  afx::BOOL InitInstance() override;

  // The entry point hands over the HID system the main window's device link
  // uses; it must outlive InitInstance.
  void SetHidSystem(hid::HidSystem& hidSystem) { m_pHidSystem = &hidSystem; }

 private:
  hid::HidSystem* m_pHidSystem = nullptr;
};
