// The way the programs once used the system's HID libraries: imported, so
// the loader looks for them in the program's own folder first. The DLL
// search test runs it to show that its set-up plants a library that such a
// program would load; the programs themselves must not load it.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <setupapi.h>
extern "C" {
#include <hidsdi.h>
}

int main() {
  GUID hidClass{};
  ::HidD_GetHidGuid(&hidClass);
  const HDEVINFO list = ::SetupDiGetClassDevsA(&hidClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (list != INVALID_HANDLE_VALUE) ::SetupDiDestroyDeviceInfoList(list);
  return 0;
}
