#include "ui/MakerLink.h"

#include <cstring>

#include "res/ProductInfo.h"

using namespace afx;

void OpenMakersAddress(WindowSystem& windowSystem) {
  ShellExecuteA(windowSystem, nullptr, "open", VANTREL_WEB_ADDRESS, nullptr, nullptr, SW_SHOW);
}

bool ShowLinkCursorOver(WindowSystem& windowSystem, CWnd* window, HCURSOR linkCursor) {
  char className[80] = {};
  GetClassNameA(windowSystem, window ? window->GetSafeHwnd() : nullptr, className, sizeof(className));
  if (std::strcmp(className, "Static") != 0 || !linkCursor) return false;
  afx::SetCursor(windowSystem, linkCursor);
  return true;
}
