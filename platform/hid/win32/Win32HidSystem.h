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
// This header includes no Windows header.
#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/hid/Hid.h"

namespace hid {

class Win32HidSystem : public HidSystem {
 public:
  Win32HidSystem() = default;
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
  std::string OpenFailureHint(const Result& result) const override;

  // The system error codes behind a Status, for callers that only have a number.
  static Result FromSystemError(unsigned long error);

  // Hands a change to every listener; the notification window calls it.
  void Deliver(DeviceChange change, const std::string& path);

 private:
  Result StartNotificationWindow();
  void NotificationLoop();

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
