#include "platform/hid/win32/SystemDlls.h"

#include <string>
#include <utility>

namespace hid {

namespace {

std::string Narrow(const wchar_t* text) {
  std::string out;
  for (; *text; ++text) out += *text < 0x80 ? static_cast<char>(*text) : '?';
  return out;
}

}  // namespace

bool KeepDllSearchInSystemFolder() {
  // Looked up rather than imported, so that a system without it still starts the program.
  const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  const FARPROC found = kernel ? ::GetProcAddress(kernel, "SetDefaultDllDirectories") : nullptr;
  if (!found) return false;
  const auto setDefault =
      reinterpret_cast<decltype(&::SetDefaultDllDirectories)>(reinterpret_cast<void (*)()>(found));
  return setDefault(LOAD_LIBRARY_SEARCH_SYSTEM32) != FALSE;
}

SystemDlls::SystemDlls(const SystemDllNames& names) {
  m_hid = Load(names.hid);
  m_setupapi = Load(names.setupapi);
  Resolve(m_hid, names.hid, "HidD_GetHidGuid", GetHidGuid);
  Resolve(m_hid, names.hid, "HidD_GetAttributes", GetAttributes);
  Resolve(m_hid, names.hid, "HidD_GetManufacturerString", GetManufacturerString);
  Resolve(m_hid, names.hid, "HidD_GetProductString", GetProductString);
  Resolve(m_hid, names.hid, "HidD_GetSerialNumberString", GetSerialNumberString);
  Resolve(m_setupapi, names.setupapi, "SetupDiGetClassDevsA", GetClassDevs);
  Resolve(m_setupapi, names.setupapi, "SetupDiEnumDeviceInterfaces", EnumDeviceInterfaces);
  Resolve(m_setupapi, names.setupapi, "SetupDiGetDeviceInterfaceDetailA", GetDeviceInterfaceDetail);
  Resolve(m_setupapi, names.setupapi, "SetupDiDestroyDeviceInfoList", DestroyDeviceInfoList);
  // All or nothing: the layer checks one flag, not each function.
  if (!Loaded()) Clear();
}

SystemDlls::~SystemDlls() {
  if (m_hid) ::FreeLibrary(m_hid);
  if (m_setupapi) ::FreeLibrary(m_setupapi);
}

HMODULE SystemDlls::Load(const wchar_t* name) {
  // The system folder only: not the program's folder, the current one or the PATH.
  HMODULE module = ::LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!module) Fail(::GetLastError(), Narrow(name));
  return module;
}

template <class Function>
void SystemDlls::Resolve(HMODULE module, const wchar_t* library, const char* name, Function& function) {
  if (!module) return;  // the library's own failure is the one reported
  const FARPROC found = ::GetProcAddress(module, name);
  if (!found) {
    Fail(::GetLastError(), std::string(name) + " in " + Narrow(library));
    return;
  }
  // Through void (*)(): the compiler's accepted spelling of "any function pointer".
  function = reinterpret_cast<Function>(reinterpret_cast<void (*)()>(found));
}

void SystemDlls::Fail(DWORD error, std::string what) {
  if (m_error != ERROR_SUCCESS) return;  // the first failure explains the rest
  m_error = error != ERROR_SUCCESS ? error : ERROR_MOD_NOT_FOUND;
  m_missing = std::move(what);
}

void SystemDlls::Clear() {
  GetHidGuid = nullptr;
  GetAttributes = nullptr;
  GetManufacturerString = nullptr;
  GetProductString = nullptr;
  GetSerialNumberString = nullptr;
  GetClassDevs = nullptr;
  EnumDeviceInterfaces = nullptr;
  GetDeviceInterfaceDetail = nullptr;
  DestroyDeviceInfoList = nullptr;
}

}  // namespace hid
