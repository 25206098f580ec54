#pragma once
// A dialog template as a table: the window and its controls in dialog units,
// with the styles and texts the resource script gives them.
#include <cstddef>
#include <cstdint>

#include "platform/window/Types.h"

namespace afx {

struct DialogItemTemplate {
  int id;
  const char* className;  // "Button", "Static", "Edit", "msctls_progress32"
  short x, y, cx, cy;     // dialog units
  DWORD style;
  DWORD exStyle;
  const char* text;
};

struct DialogTemplate {
  int id;
  short x, y, cx, cy;  // dialog units
  DWORD style;
  DWORD exStyle;
  const char* fontFace;
  int pointSize;
  int fontWeight;
  const char* caption;
  const DialogItemTemplate* items;
  std::size_t itemCount;
};

// Looks a template up among the program's dialog resources; nullptr if absent.
const DialogTemplate* FindDialogTemplate(int id);

// Dialog base units: the average character width and the character height of
// the dialog font in pixels, measured the way Windows measures them.
struct DialogBaseUnits {
  int cx;
  int cy;
};

// Windows' own rule: the width of the 52 letters A..Z a..z, divided by 26,
// rounded; the height is the font's full cell height.
DialogBaseUnits BaseUnitsFromFontMetrics(int widthOf52Letters, int fontHeight);

// MapDialogRect: x and widths scale by cx/4, y and heights by cy/8, rounded
// to the nearest pixel the way MulDiv rounds.
RECT MapDialogRect(const DialogBaseUnits& units, int x, int y, int cx, int cy);

int MulDiv(int number, int numerator, int denominator);

}  // namespace afx
