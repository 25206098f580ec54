#pragma once
// The system libraries the Win32 HID layer calls into, hid.dll and
// setupapi.dll, loaded at run time from the Windows system folder and nowhere
// else. Imported the usual way, they would be looked for first in the
// program's own folder (neither is a Known DLL everywhere), so a hid.dll
// dropped next to a program run from Downloads would run with the user's
// rights. Loaded here, a missing library or function is a failure the layer
// reports, not a program that will not start.
//
// Only the Win32 HID layer's own sources include this header: it brings in
// <windows.h>, SetupAPI and the HID library's declarations (never their
// import libraries).
#include <string>

// Before <windows.h>, as in the layer's own source.
#include "platform/hid/win32/Win32HidSystem.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <setupapi.h>
// The HID library's header declares C functions without saying so.
extern "C" {
#include <hidsdi.h>
}

namespace hid {

class SystemDlls {
 public:
  // Loads both libraries and resolves every function the layer calls; what
  // fails is kept for Error() and Missing(), nothing is thrown.
  explicit SystemDlls(const SystemDllNames& names);
  ~SystemDlls();
  SystemDlls(const SystemDlls&) = delete;
  SystemDlls& operator=(const SystemDlls&) = delete;

  bool Loaded() const { return m_error == ERROR_SUCCESS; }
  // The system error of the first load that failed: ERROR_MOD_NOT_FOUND for a
  // library, ERROR_PROC_NOT_FOUND for a function; ERROR_SUCCESS when all loaded.
  DWORD Error() const { return m_error; }
  // What failed, for people: "hid.dll", or "HidD_GetAttributes in hid.dll".
  const std::string& Missing() const { return m_missing; }

  // Null unless Loaded().
  decltype(&::HidD_GetHidGuid) GetHidGuid = nullptr;
  decltype(&::HidD_GetAttributes) GetAttributes = nullptr;
  decltype(&::HidD_GetManufacturerString) GetManufacturerString = nullptr;
  decltype(&::HidD_GetProductString) GetProductString = nullptr;
  decltype(&::HidD_GetSerialNumberString) GetSerialNumberString = nullptr;
  decltype(&::SetupDiGetClassDevsA) GetClassDevs = nullptr;
  decltype(&::SetupDiEnumDeviceInterfaces) EnumDeviceInterfaces = nullptr;
  decltype(&::SetupDiGetDeviceInterfaceDetailA) GetDeviceInterfaceDetail = nullptr;
  decltype(&::SetupDiDestroyDeviceInfoList) DestroyDeviceInfoList = nullptr;

 private:
  HMODULE Load(const wchar_t* name);
  template <class Function>
  void Resolve(HMODULE module, const wchar_t* library, const char* name, Function& function);
  void Fail(DWORD error, std::string what);
  void Clear();

  HMODULE m_hid = nullptr;
  HMODULE m_setupapi = nullptr;
  DWORD m_error = ERROR_SUCCESS;
  std::string m_missing;
};

}  // namespace hid
