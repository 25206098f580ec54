#pragma once
// A HID system over the simulated bus for fuzzing the update core, on which
// the device link's two workers never start: it gives no events, so the link
// opens without them, and the fuzz target plays both on its own thread. It
// hands the lens's answers (or reports of its own) to the report callback, and
// runs the write-done worker's own loop one pass at a time once a write has
// ended, in the order its input chooses, so every interleaving is reachable
// and a run repeats exactly, with no thread to start, schedule or join.
//
// The write-done worker's last pass, which tells the update how a write still
// in flight ended, runs where it would: inside Close, once the write handle
// is closed (and the bus has cancelled that write).
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/hid/Hid.h"
#include "sim/SimBus.h"

namespace fuzz {

class PlayedLink : public hid::HidSystem {
 public:
  explicit PlayedLink(sim::SimBus& bus) : m_bus(bus) {}

  // Called when the link's write handle closes: the write-done worker's last pass.
  void OnWriteHandleClosed(std::function<void()> lastPass) { m_lastPass = std::move(lastPass); }

  hid::Result EnumerateInterfaces(std::vector<std::string>& paths) override;
  hid::Result Open(const std::string& path, hid::Access access, hid::HANDLE& handle) override;
  void CloseHandle(hid::HANDLE handle) override;
  hid::Result GetAttributes(hid::HANDLE handle, hid::Attributes& attributes) override;
  hid::Result GetManufacturerString(hid::HANDLE handle, char16_t* buffer, std::size_t bufferBytes) override;
  hid::Result GetProductString(hid::HANDLE handle, char16_t* buffer, std::size_t bufferBytes) override;
  // Never asked: the fuzz target reads the bus itself.
  hid::Result ReadFile(hid::HANDLE handle, std::uint8_t* buffer, std::size_t size, hid::OVERLAPPED& record) override;
  // Goes to the bus at once; a write that finishes is noted, not signalled.
  hid::Result WriteFile(hid::HANDLE handle, const std::uint8_t* data, std::size_t size,
                        hid::OVERLAPPED& record) override;
  // How the last write ended, as the write-done worker asks once its pass has
  // begun: sent whole, or the bus's reason it was not.
  hid::Result GetOverlappedResult(hid::HANDLE handle, hid::OVERLAPPED& record, std::size_t& transferred,
                                  bool wait) override;
  // Fails: without its events the link starts no workers.
  hid::Result CreateManualResetEvent(hid::HEVENT& event) override;
  void SetEvent(hid::HEVENT event) override;
  void ResetEvent(hid::HEVENT event) override;
  hid::Result WaitForEvent(hid::HEVENT event) override;
  void CloseEvent(hid::HEVENT event) override;
  // Removals are handed to the update by the fuzz target, as its owner.
  hid::Result RegisterDeviceNotifications(hid::DeviceChangeListener& listener,
                                          hid::HDEVNOTIFY& registration) override;
  void UnregisterDeviceNotifications(hid::HDEVNOTIFY registration) override;

  // Whether a write on the current write handle has finished since the last
  // call: what the write event would say to the write-done worker (several
  // finished writes make one pass, as with a manual-reset event).
  bool TakeWriteFinished();
  // The bus's id for a handle this system gave out.
  static sim::HandleId BusHandle(hid::HANDLE handle);

 private:
  sim::SimBus& m_bus;
  std::function<void()> m_lastPass;
  std::mutex m_mutex;
  sim::HandleId m_writeHandle = sim::kInvalidHandle;
  bool m_writeFinished = false;
  // Bumped for each write handle, so that a completion that comes after its
  // handle was closed (a stalled write cancelled) is not taken for a new one.
  std::uint64_t m_writeGeneration = 0;
  sim::WriteTicket m_lastWrite;
  std::size_t m_lastWriteSize = 0;
};

}  // namespace fuzz
