#pragma once
// The application object: runs the main window as a modal dialog; when it
// ends, the process ends.
#include "platform/window/Afx.h"

class CUpdateViaCustomHidApp : public afx::CWinApp {
 public:
  CUpdateViaCustomHidApp();
  afx::BOOL InitInstance() override;
};
