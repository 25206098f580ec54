#pragma once
// The Linux HID layer: interfaces are /dev/hidrawN nodes, described by sysfs,
// and removals come from the kernel's uevents.
//
// hidraw has no asynchronous I/O, so a record's operation runs inside the wait
// on its event: a read is a poll() on the node and on wake-up fds, then read();
// a write is the blocking write(), on whichever thread waits for it (the
// device link's write-done worker), so WriteFile itself returns at once.
//
// A registered window's window system must outlive this object.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/hid/Hid.h"

namespace hid {

class HidrawSystem : public HidSystem {
 public:
  struct Options {
    std::string sysfsRoot = "/sys";  // holds class/hidraw and devices
    std::string devRoot = "/dev";    // holds the hidrawN nodes
    bool kernelUevents = true;       // listen on the uevent socket for notifications
    // Where a package or the user may have put the lens's udev rule; the
    // permission hint names the one it finds.
    std::vector<std::string> udevRuleFiles = {"/etc/udev/rules.d/70-vantrel-lens.rules",
                                              "/usr/lib/udev/rules.d/70-vantrel-lens.rules",
                                              "/lib/udev/rules.d/70-vantrel-lens.rules"};
  };

  HidrawSystem();
  explicit HidrawSystem(Options options);
  ~HidrawSystem() override;
  HidrawSystem(const HidrawSystem&) = delete;
  HidrawSystem& operator=(const HidrawSystem&) = delete;

  Result EnumerateInterfaces(std::vector<std::string>& paths) override;
  // Counts the kernel's hidraw uevents (and lost ones) once the uevent
  // socket listens; none without it.
  std::optional<std::uint64_t> InterfaceChanges() override;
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
  std::string OpenFailureHint(const Result& result) const override;
  // "usb" and the USB device's name in sysfs: bus number, then the port on
  // each hub down to the device ("usb1-2.3"). Empty off USB (uhid devices).
  std::string PortPath(const std::string& interfacePath) const override;

  // Handles one uevent datagram as it comes off the socket ("action@devpath",
  // then KEY=VALUE strings, each zero-terminated): hidraw arrivals and removals
  // go to every registered window. The listener calls it; tests feed it.
  void DeliverUevent(const char* message, std::size_t size);

 private:
  struct Node;
  struct Event;
  struct Operation;

  static Event* ToEvent(HEVENT event);
  std::shared_ptr<Node> FindNode(HANDLE handle) const;
  const std::optional<std::filesystem::path>& UsbDeviceOfNode(Node& node) const;
  Result QueryString(HANDLE handle, const char* usbAttribute, bool hidNameFallback, char16_t* buffer,
                     std::size_t bufferBytes);
  Result StartListening();
  void ListenLoop();
  static bool RunRead(Event& event, Operation& operation, bool wakeOnEvent);
  static void RunWrite(Operation& operation);

  const Options m_options;

  mutable std::mutex m_mutex;  // guards the handle table
  std::map<std::uintptr_t, std::shared_ptr<Node>> m_nodes;
  std::uintptr_t m_nextHandle = 1;  // never reused, so a stale handle finds nothing
  // Listeners are called with this held, so that Unregister, which takes it,
  // returns only once no call is running.
  std::mutex m_listenersMutex;
  std::map<std::uintptr_t, DeviceChangeListener*> m_listeners;
  std::uintptr_t m_nextRegistration = 1;

  std::mutex m_listenMutex;  // serialises starting and stopping the listener
  int m_ueventSocket = -1;
  int m_stopListening = -1;  // eventfd
  std::thread m_listener;
  std::atomic<std::uint64_t> m_interfaceChanges{0};
  std::atomic<bool> m_changesKnown{false};  // the listener runs and has lost nothing it could not count
};

}  // namespace hid
