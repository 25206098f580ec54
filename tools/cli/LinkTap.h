#pragma once
// A HID system in front of the real one (hidraw, Win32, or the simulated bus)
// that passes every call through, counts the output reports that set off, and
// can hide every interface but one: the update core always opens the first
// lens it finds, so a job that is to update one particular lens sees that one
// alone.
#include <atomic>
#include <optional>
#include <string>

#include "platform/hid/Hid.h"

namespace cli {

class LinkTap : public hid::HidSystem {
 public:
  LinkTap(hid::HidSystem& inner, std::optional<std::string> onlyPath);

  // Writes the system accepted (finished at once or pending): each one gets
  // a pass of the write-done worker.
  std::size_t WritesStarted() const { return m_writesStarted; }

  hid::Result EnumerateInterfaces(std::vector<std::string>& paths) override;
  hid::Result Open(const std::string& path, hid::Access access, hid::HANDLE& handle) override;
  void CloseHandle(hid::HANDLE handle) override { m_inner.CloseHandle(handle); }
  hid::Result GetAttributes(hid::HANDLE handle, hid::Attributes& attributes) override {
    return m_inner.GetAttributes(handle, attributes);
  }
  hid::Result GetManufacturerString(hid::HANDLE handle, char16_t* buffer, std::size_t bufferBytes) override {
    return m_inner.GetManufacturerString(handle, buffer, bufferBytes);
  }
  hid::Result GetProductString(hid::HANDLE handle, char16_t* buffer, std::size_t bufferBytes) override {
    return m_inner.GetProductString(handle, buffer, bufferBytes);
  }
  hid::Result ReadFile(hid::HANDLE handle, std::uint8_t* buffer, std::size_t size,
                       hid::OVERLAPPED& overlapped) override {
    return m_inner.ReadFile(handle, buffer, size, overlapped);
  }
  hid::Result WriteFile(hid::HANDLE handle, const std::uint8_t* data, std::size_t size,
                        hid::OVERLAPPED& overlapped) override;
  hid::Result GetOverlappedResult(hid::HANDLE handle, hid::OVERLAPPED& overlapped, std::size_t& transferred,
                                  bool wait) override {
    return m_inner.GetOverlappedResult(handle, overlapped, transferred, wait);
  }
  hid::Result CreateManualResetEvent(hid::HEVENT& event) override { return m_inner.CreateManualResetEvent(event); }
  void SetEvent(hid::HEVENT event) override { m_inner.SetEvent(event); }
  void ResetEvent(hid::HEVENT event) override { m_inner.ResetEvent(event); }
  hid::Result WaitForEvent(hid::HEVENT event) override { return m_inner.WaitForEvent(event); }
  void CloseEvent(hid::HEVENT event) override { m_inner.CloseEvent(event); }
  // Removals of hidden interfaces pass too: the update ignores paths it has not opened.
  hid::Result RegisterDeviceNotifications(hid::DeviceChangeListener& listener,
                                          hid::HDEVNOTIFY& registration) override {
    return m_inner.RegisterDeviceNotifications(listener, registration);
  }
  void UnregisterDeviceNotifications(hid::HDEVNOTIFY registration) override {
    m_inner.UnregisterDeviceNotifications(registration);
  }
  std::string ToSingleByteText(const char16_t* text, std::size_t maxUnits) const override {
    return m_inner.ToSingleByteText(text, maxUnits);
  }
  std::string OpenFailureHint(const hid::Result& result) const override { return m_inner.OpenFailureHint(result); }
  std::string PortPath(const std::string& interfacePath) const override { return m_inner.PortPath(interfacePath); }

 private:
  hid::HidSystem& m_inner;
  const std::optional<std::string> m_onlyPath;
  std::atomic<std::size_t> m_writesStarted{0};
};

}  // namespace cli
