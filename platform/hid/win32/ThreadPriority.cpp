// The workers' priority on Windows, apart from Hid.cpp so that no Windows
// header reaches the shared part of the HID layer.
#include "platform/hid/Hid.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace hid {

void RaiseThreadPriority() { ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_HIGHEST); }

}  // namespace hid
