#pragma once
// The Windows HID layer: SetupAPI lists the HID interfaces, the HID library
// reads their ids and strings, and overlapped CreateFile/ReadFile/WriteFile
// with manual-reset events move the reports. Each call of HidSystem is the
// Win32 call of the same name; the event of a record carries the system's
// OVERLAPPED structure, which must stay put while an operation is in flight.
//
// Device notifications come to a message-only window of the layer's own, on
// a thread of its own, so a program without windows hears them too.
//
// hid.dll and setupapi.dll are loaded at run time from the system folder
// only (SystemDlls.h says why); without them every call that needs them fails
// with the loader's error, and OpenFailureHint says what is missing.
//
// This header includes no Windows header.
#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/hid/Hid.h"

namespace hid {

class SystemDlls;

// The libraries the layer loads, by name; only tests name others.
struct SystemDllNames {
  const wchar_t* hid = L"hid.dll";
  const wchar_t* setupapi = L"setupapi.dll";
};

// Makes every later load of a library named without a folder, the system's
// own loads on the program's behalf included, look in the Windows system
// folder only, never in the program's folder. Programs call it first thing in
// main; false where the system cannot (Windows 7 without KB2533623).
bool KeepDllSearchInSystemFolder();

class Win32HidSystem : public HidSystem {
 public:
  explicit Win32HidSystem(const SystemDllNames& names = {});
  ~Win32HidSystem() override;
  Win32HidSystem(const Win32HidSystem&) = delete;
  Win32HidSystem& operator=(const Win32HidSystem&) = delete;

  Result EnumerateInterfaces(std::vector<std::string>& paths) override;
  Result Open(const std::string& path, Access access, HANDLE& handle) override;
  void CloseHandle(HANDLE handle) override;
  Result GetAttributes(HANDLE handle, Attributes& attributes) override;
  Result GetManufacturerString(HANDLE handle, char16_t* buffer, std::size_t bufferBytes) override;
  Result GetProductString(HANDLE handle, char16_t* buffer, std::size_t bufferBytes) override;
  Result GetSerialNumberString(HANDLE handle, char16_t* buffer, std::size_t bufferBytes) override;
  Result ReadFile(HANDLE handle, std::uint8_t* buffer, std::size_t size, OVERLAPPED& overlapped) override;
  Result WriteFile(HANDLE handle, const std::uint8_t* data, std::size_t size, OVERLAPPED& overlapped) override;
  Result GetOverlappedResult(HANDLE handle, OVERLAPPED& overlapped, std::size_t& transferred, bool wait) override;
  Result CreateManualResetEvent(HEVENT& event) override;
  void SetEvent(HEVENT event) override;
  void ResetEvent(HEVENT event) override;
  Result WaitForEvent(HEVENT event) override;
  void CloseEvent(HEVENT event) override;
  Result RegisterDeviceNotifications(DeviceChangeListener& listener, HDEVNOTIFY& registration) override;
  void UnregisterDeviceNotifications(HDEVNOTIFY registration) override;
  // UTF-16 to the calling thread's ANSI code page (CP_THREAD_ACP).
  std::string ToSingleByteText(const char16_t* text, std::size_t maxUnits) const override;
  // Also for a listing that failed because a system library could not be loaded.
  std::string OpenFailureHint(const Result& result) const override;

  // The system error codes behind a Status, for callers that only have a number.
  static Result FromSystemError(unsigned long error);

  // Hands a change to every listener; the notification window calls it.
  void Deliver(DeviceChange change, const std::string& path);

 private:
  // The loader's failure, when a library or function could not be loaded.
  Result Unavailable() const;
  Result StartNotificationWindow();
  void NotificationLoop();

  // First, so that it goes last: the notification thread uses it to its end.
  std::unique_ptr<SystemDlls> m_dlls;

  // Listeners are called with this held, so that Unregister, which takes it,
  // returns only once no call is running.
  std::mutex m_listenersMutex;
  std::map<std::uintptr_t, DeviceChangeListener*> m_listeners;
  std::uintptr_t m_nextRegistration = 1;

  std::mutex m_windowMutex;  // serialises starting the notification window
  std::thread m_notifier;
  void* m_notifyWindow = nullptr;        // the message-only window (HWND)
  void* m_notifyRegistration = nullptr;  // its registration for the HID class (HDEVNOTIFY)
  Result m_notifierStart;
  bool m_notifierUp = false;  // the thread has made its window, or failed to
  std::condition_variable m_notifierReady;
};

}  // namespace hid
