#pragma once
// Rectangles printed as numbers in failure messages.
#include <ostream>

#include "platform/window/Types.h"

namespace afx {
inline void PrintTo(const RECT& r, std::ostream* os) {
  *os << "{" << r.left << ", " << r.top << ", " << r.right << ", " << r.bottom << "}";
}
inline void PrintTo(const CRect& r, std::ostream* os) { PrintTo(static_cast<const RECT&>(r), os); }
}  // namespace afx
