#pragma once
// The Windows HID layer: SetupAPI lists the HID interfaces, the HID library
// reads their ids and strings, and overlapped CreateFile/ReadFile/WriteFile
// with manual-reset events move the reports. Each call of HidSystem is the
// Win32 call of the same name; the event of a record carries the system's
// OVERLAPPED structure, which must stay put while an operation is in flight.
//
// Window handles given to RegisterDeviceNotifications are the system's own
// (the Win32 window layer hands those out).
//
// This header includes no Windows header.
#include <cstddef>
#include <string>
#include <vector>

#include "platform/hid/Hid.h"

namespace hid {

class Win32HidSystem : public HidSystem {
 public:
  Win32HidSystem() = default;
  Win32HidSystem(const Win32HidSystem&) = delete;
  Win32HidSystem& operator=(const Win32HidSystem&) = delete;

  Result EnumerateInterfaces(std::vector<std::string>& paths) override;
  Result Open(const std::string& path, Access access, HANDLE& handle) override;
  void CloseHandle(HANDLE handle) override;
  Result GetAttributes(HANDLE handle, Attributes& attributes) override;
  Result GetManufacturerString(HANDLE handle, char16_t* buffer, std::size_t bufferBytes) override;
  Result GetProductString(HANDLE handle, char16_t* buffer, std::size_t bufferBytes) override;
  Result ReadFile(HANDLE handle, std::uint8_t* buffer, std::size_t size, OVERLAPPED& overlapped) override;
  Result WriteFile(HANDLE handle, const std::uint8_t* data, std::size_t size, OVERLAPPED& overlapped) override;
  Result GetOverlappedResult(HANDLE handle, OVERLAPPED& overlapped, std::size_t& transferred, bool wait) override;
  Result CreateManualResetEvent(HEVENT& event) override;
  void SetEvent(HEVENT event) override;
  void ResetEvent(HEVENT event) override;
  Result WaitForEvent(HEVENT event) override;
  void CloseEvent(HEVENT event) override;
  Result RegisterDeviceNotifications(afx::HWND window, HDEVNOTIFY& registration) override;
  void UnregisterDeviceNotifications(HDEVNOTIFY registration) override;
  // UTF-16 to the calling thread's ANSI code page (CP_THREAD_ACP).
  std::string ToSingleByteText(const char16_t* text, std::size_t maxUnits) const override;
  std::string OpenFailureHint(const Result& result) const override;

  // The system error codes behind a Status, for callers that only have a number.
  static Result FromSystemError(unsigned long error);
};

}  // namespace hid
