#pragma once
// A HID system that passes every call to another one: the base of systems
// that stand in front of another to filter, count or watch a few calls.
#include "platform/hid/Hid.h"

namespace hid {

class ForwardingHidSystem : public HidSystem {
 public:
  explicit ForwardingHidSystem(hid::HidSystem& inner) : m_inner(inner) {}

  hid::Result EnumerateInterfaces(std::vector<std::string>& paths) override { return m_inner.EnumerateInterfaces(paths); }
  std::optional<std::uint64_t> InterfaceChanges() override { return m_inner.InterfaceChanges(); }
  hid::Result Open(const std::string& path, hid::Access access, hid::HANDLE& handle) override {
    return m_inner.Open(path, access, handle);
  }
  void CloseHandle(hid::HANDLE handle) override { m_inner.CloseHandle(handle); }
  hid::Result GetAttributes(hid::HANDLE handle, hid::Attributes& attributes) override {
    return m_inner.GetAttributes(handle, attributes);
  }
  hid::Result GetManufacturerString(hid::HANDLE handle, char16_t* buffer, std::size_t bytes) override {
    return m_inner.GetManufacturerString(handle, buffer, bytes);
  }
  hid::Result GetProductString(hid::HANDLE handle, char16_t* buffer, std::size_t bytes) override {
    return m_inner.GetProductString(handle, buffer, bytes);
  }
  hid::Result GetSerialNumberString(hid::HANDLE handle, char16_t* buffer, std::size_t bytes) override {
    return m_inner.GetSerialNumberString(handle, buffer, bytes);
  }
  hid::Result ReadFile(hid::HANDLE handle, std::uint8_t* buffer, std::size_t size, hid::OVERLAPPED& record) override {
    return m_inner.ReadFile(handle, buffer, size, record);
  }
  hid::Result WriteFile(hid::HANDLE handle, const std::uint8_t* data, std::size_t size,
                        hid::OVERLAPPED& record) override {
    return m_inner.WriteFile(handle, data, size, record);
  }
  hid::Result GetOverlappedResult(hid::HANDLE handle, hid::OVERLAPPED& record, std::size_t& transferred,
                                  bool wait) override {
    return m_inner.GetOverlappedResult(handle, record, transferred, wait);
  }
  hid::Result CreateManualResetEvent(hid::HEVENT& event) override { return m_inner.CreateManualResetEvent(event); }
  void SetEvent(hid::HEVENT event) override { m_inner.SetEvent(event); }
  void ResetEvent(hid::HEVENT event) override { m_inner.ResetEvent(event); }
  hid::Result WaitForEvent(hid::HEVENT event) override { return m_inner.WaitForEvent(event); }
  void CloseEvent(hid::HEVENT event) override { m_inner.CloseEvent(event); }
  hid::Result RegisterDeviceNotifications(hid::DeviceChangeListener& listener, hid::HDEVNOTIFY& registration) override {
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

 protected:
  hid::HidSystem& m_inner;
};

}  // namespace hid
