#include "ui/MakerLink.h"

#include <cstring>

#include "res/ProductInfo.h"

using namespace afx;

void OpenMakersAddress() { ShellExecuteA(nullptr, "open", VANTREL_WEB_ADDRESS, nullptr, nullptr, SW_SHOW); }

bool ShowLinkCursorOver(CWnd* window, HCURSOR linkCursor) {
  char className[80] = {};
  GetClassNameA(window ? window->GetSafeHwnd() : nullptr, className, sizeof(className));
  if (std::strcmp(className, "Static") != 0 || !linkCursor) return false;
  afx::SetCursor(linkCursor);
  return true;
}
