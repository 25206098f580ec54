#include "platform/window/DialogTemplate.h"

#include <cstdlib>

namespace afx {

int MulDiv(int number, int numerator, int denominator) {
  if (denominator == 0) return -1;
  const long long product = static_cast<long long>(number) * numerator;
  // Rounds half away from zero, as the Windows function does.
  long long half = std::llabs(static_cast<long long>(denominator)) / 2;
  long long result;
  if ((product < 0) != (denominator < 0)) {
    result = (product - (denominator < 0 ? -half : half)) / denominator;
  } else {
    result = (product + (denominator < 0 ? -half : half)) / denominator;
  }
  return static_cast<int>(result);
}

DialogBaseUnits BaseUnitsFromFontMetrics(int widthOf52Letters, int fontHeight) {
  return DialogBaseUnits{(widthOf52Letters / 26 + 1) / 2, fontHeight};
}

RECT MapDialogRect(const DialogBaseUnits& u, int x, int y, int cx, int cy) {
  RECT r;
  r.left = MulDiv(x, u.cx, 4);
  r.top = MulDiv(y, u.cy, 8);
  r.right = r.left + MulDiv(cx, u.cx, 4);
  r.bottom = r.top + MulDiv(cy, u.cy, 8);
  return r;
}

}  // namespace afx
