#pragma once
// The HID layer over the simulated bus (sim/SimBus.h): the device link runs
// unchanged against simulated lenses and other devices, with the bus's faults
// showing up as the system's failures would. The bus must outlive this object.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/hid/Hid.h"
#include "sim/SimBus.h"

namespace hid {

class SimHidSystem : public HidSystem {
 public:
  explicit SimHidSystem(sim::SimBus& bus);
  ~SimHidSystem() override;
  SimHidSystem(const SimHidSystem&) = delete;
  SimHidSystem& operator=(const SimHidSystem&) = delete;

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
  // "sim-2" for the bus's second port: what `usb1-2` is on Linux.
  std::string PortPath(const std::string& interfacePath) const override;

 private:
  struct Event;

  std::shared_ptr<Event> FindEvent(HEVENT event) const;
  bool IsOpen(sim::HandleId id) const;
  bool IsGone(sim::HandleId id) const;
  void NoteGone(sim::HandleId id);
  // Runs the read in flight on `event`; false when the event was set first
  // and the read is still in flight.
  bool RunRead(Event& event, std::unique_lock<std::mutex>& lock);
  // One wait for the write in flight on `event` to end. A write on a paced
  // link is finished here, at its frame boundary, rather than by the bus's
  // timer thread waking this one: one wake-up a frame instead of two.
  void WaitForWrite(Event& event, std::unique_lock<std::mutex>& lock);
  // A waiter that leaves before its write's boundary hands the write back.
  void ReleaseWrite(Event& event, std::unique_lock<std::mutex>& lock);

  sim::SimBus& m_bus;
  mutable std::mutex m_mutex;  // guards the tables below
  std::set<sim::HandleId> m_open;
  std::set<sim::HandleId> m_gone;  // unplugged under an open handle: reads fail at once
  std::map<HEVENT, std::shared_ptr<Event>> m_events;
  std::set<sim::ListenerId> m_listeners;
};

}  // namespace hid
