// A stand-in for a system library, as a web page could drop one into the
// Downloads folder: it exports the functions the programs use, as harmless
// no-ops, and leaves a mark beside itself when it is loaded
// ("<its path>.loaded"), so a test can tell whether a program loaded it.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    wchar_t mark[MAX_PATH + 8] = {};
    const DWORD length = ::GetModuleFileNameW(module, mark, MAX_PATH);
    if (length > 0 && length < MAX_PATH) {
      ::lstrcatW(mark, L".loaded");
      const HANDLE file = ::CreateFileW(mark, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
    }
  }
  return TRUE;
}

#define STAND_IN extern "C" __declspec(dllexport)

// hid.dll
STAND_IN void WINAPI HidD_GetHidGuid(GUID* guid) { *guid = GUID{}; }
STAND_IN BOOLEAN WINAPI HidD_GetAttributes(HANDLE, void*) { return FALSE; }
STAND_IN BOOLEAN WINAPI HidD_GetManufacturerString(HANDLE, void*, ULONG) { return FALSE; }
STAND_IN BOOLEAN WINAPI HidD_GetProductString(HANDLE, void*, ULONG) { return FALSE; }
STAND_IN BOOLEAN WINAPI HidD_GetSerialNumberString(HANDLE, void*, ULONG) { return FALSE; }

// setupapi.dll
STAND_IN HANDLE WINAPI SetupDiGetClassDevsA(const GUID*, const char*, HWND, DWORD) {
  ::SetLastError(ERROR_INVALID_DATA);
  return INVALID_HANDLE_VALUE;
}
STAND_IN BOOL WINAPI SetupDiEnumDeviceInterfaces(HANDLE, void*, const GUID*, DWORD, void*) { return FALSE; }
STAND_IN BOOL WINAPI SetupDiGetDeviceInterfaceDetailA(HANDLE, void*, void*, DWORD, DWORD*, void*) { return FALSE; }
STAND_IN BOOL WINAPI SetupDiDestroyDeviceInfoList(HANDLE) { return TRUE; }
