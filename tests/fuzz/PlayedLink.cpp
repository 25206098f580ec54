/*
 * Turns HID calls into direct calls on the simulated bus and tracks the newest write handle and
 * the last write. Open for writing begins a generation, WriteFile stores the bus's ticket under
 * it, and a completion raises a flag that TakeWriteFinished collects, after which
 * GetOverlappedResult reads the ticket. The mutex guards this shared state but is released around
 * calls to the bus and to the last-pass callback, since both can lead back to code that takes it.
 */
#include "fuzz/PlayedLink.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>

namespace fuzz {

namespace {

hid::HANDLE ToHandle(sim::HandleId id) { return reinterpret_cast<hid::HANDLE>(static_cast<std::uintptr_t>(id)); }

// A missing string fails and leaves the buffer untouched; a long one is cut to fit and still
// terminated.
hid::Result CopyString(const std::optional<std::u16string>& text, char16_t* buffer, std::size_t bufferBytes) {
  if (bufferBytes < sizeof(char16_t)) return {hid::Status::kInvalidArgument};
  if (!text) return {hid::Status::kFailed};
  // The size check above keeps the subtraction from wrapping. With 8 bytes, 8 / 2 - 1 leaves 3
  // units for text and one for the terminator; with 2 bytes only the terminator is written.
  const std::size_t units = std::min(text->size(), bufferBytes / sizeof(char16_t) - 1);
  std::copy_n(text->begin(), units, buffer);
  buffer[units] = 0;
  return {};
}

}  // namespace

// The invalid value is mapped by name because the two sides need not use the same bits for it;
// other handles are the bus id cast back, undoing ToHandle.
sim::HandleId PlayedLink::BusHandle(hid::HANDLE handle) {
  return handle == hid::kInvalidHandleValue ? sim::kInvalidHandle
                                            : static_cast<sim::HandleId>(reinterpret_cast<std::uintptr_t>(handle));
}

hid::Result PlayedLink::EnumerateInterfaces(std::vector<std::string>& paths) {
  paths.clear();
  for (const sim::DeviceInfo& info : m_bus.Enumerate()) paths.push_back(info.path);
  return {};
}

hid::Result PlayedLink::Open(const std::string& path, hid::Access access, hid::HANDLE& handle) {
  // Any access other than plain read or write opens with none, which is enough to ask for
  // attributes and strings.
  const sim::Access mode = access == hid::Access::kRead    ? sim::Access::Read
                           : access == hid::Access::kWrite ? sim::Access::Write
                                                           : sim::Access::None;
  const sim::OpenResult opened = m_bus.Open(path, mode);
  switch (opened.status) {
    case sim::OpenStatus::Ok: break;
    case sim::OpenStatus::NotFound: return {hid::Status::kNotFound};
    case sim::OpenStatus::Busy: return {hid::Status::kBusy};
    case sim::OpenStatus::Failed: return {hid::Status::kFailed};
  }
  handle = ToHandle(opened.handle);
  // Only a write open touches the tracked state. m_lastWrite is kept, so it still describes a
  // write on the previous handle until the next WriteFile.
  if (access == hid::Access::kWrite) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_writeHandle = opened.handle;
    m_writeFinished = false;
    ++m_writeGeneration;
  }
  return {};
}

void PlayedLink::CloseHandle(hid::HANDLE handle) {
  const sim::HandleId id = BusHandle(handle);
  if (id == sim::kInvalidHandle) return;
  bool writeHandle = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (id == m_writeHandle) {
      writeHandle = true;
      m_writeHandle = sim::kInvalidHandle;
      m_writeFinished = false;
      // Must come before the bus closes the handle: a write cancelled by that close then completes
      // with an old generation and cannot raise the flag.
      ++m_writeGeneration;
    }
  }
  m_bus.Close(id);
  // Runs after the close, so the ticket can already show how the write ended, and without the
  // mutex, which GetOverlappedResult takes.
  if (writeHandle && m_lastPass) m_lastPass();
}

hid::Result PlayedLink::GetAttributes(hid::HANDLE handle, hid::Attributes& attributes) {
  const std::optional<sim::HidAttributes> found = m_bus.GetAttributes(BusHandle(handle));
  if (!found) return {hid::Status::kInvalidHandle};
  attributes = {found->vendorId, found->productId, found->versionNumber};
  return {};
}

hid::Result PlayedLink::GetManufacturerString(hid::HANDLE handle, char16_t* buffer, std::size_t bufferBytes) {
  return CopyString(m_bus.GetManufacturerString(BusHandle(handle)), buffer, bufferBytes);
}

hid::Result PlayedLink::GetProductString(hid::HANDLE handle, char16_t* buffer, std::size_t bufferBytes) {
  return CopyString(m_bus.GetProductString(BusHandle(handle)), buffer, bufferBytes);
}

hid::Result PlayedLink::ReadFile(hid::HANDLE, std::uint8_t*, std::size_t, hid::OVERLAPPED&) {
  return {hid::Status::kInvalidArgument};
}

hid::Result PlayedLink::WriteFile(hid::HANDLE handle, const std::uint8_t* data, std::size_t size,
                                  hid::OVERLAPPED&) {
  const sim::HandleId id = BusHandle(handle);
  std::uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (id != m_writeHandle) return {hid::Status::kInvalidHandle};
    generation = m_writeGeneration;
  }
  // A completion before this call has returned is this call's to report; one
  // after it (a stalled write cancelled, its device gone) sets the event.
  auto returned = std::make_shared<bool>(false);
  // The mutex is not held here, as a completion arriving inside Write would lock it again. The
  // callback shares ownership of the flag because it may run long after this call's locals are
  // gone.
  const sim::WriteTicket ticket = m_bus.Write(id, data, size, [this, generation, returned](sim::WriteStatus) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The status is ignored: a cancelled or failed end also counts as finished, and
    // GetOverlappedResult tells which it was.
    if (*returned && generation == m_writeGeneration) m_writeFinished = true;
  });
  std::lock_guard<std::mutex> lock(m_mutex);
  *returned = true;
  m_lastWrite = ticket;
  m_lastWriteSize = size;
  switch (ticket->Status()) {
    case sim::WriteStatus::Pending: return {hid::Status::kPending};
    case sim::WriteStatus::Written:
      // A write done at once still raises the flag, because its callback found `returned` false
      // and left that to this line.
      if (generation == m_writeGeneration) m_writeFinished = true;
      return {};
    case sim::WriteStatus::Gone: return {hid::Status::kGone};
    default: return {hid::Status::kFailed};  // refused at once: no completion follows
  }
}

hid::Result PlayedLink::GetOverlappedResult(hid::HANDLE, hid::OVERLAPPED&, std::size_t& transferred, bool) {
  transferred = 0;
  std::lock_guard<std::mutex> lock(m_mutex);
  // No write has been made yet, so there is no ticket to read.
  if (!m_lastWrite) return {hid::Status::kInvalidArgument};
  switch (m_lastWrite->Status()) {
    case sim::WriteStatus::Written:
      // The count is the whole size passed to WriteFile; every other ending leaves it at 0.
      transferred = m_lastWriteSize;
      return {};
    case sim::WriteStatus::Pending: return {hid::Status::kPending};
    case sim::WriteStatus::Cancelled: return {hid::Status::kCancelled};
    case sim::WriteStatus::Gone: return {hid::Status::kGone};
    case sim::WriteStatus::Failed: break;
  }
  return {hid::Status::kFailed};
}

hid::Result PlayedLink::CreateManualResetEvent(hid::HEVENT& event) {
  event = nullptr;
  return {hid::Status::kFailed};
}

void PlayedLink::SetEvent(hid::HEVENT) {}
void PlayedLink::ResetEvent(hid::HEVENT) {}
hid::Result PlayedLink::WaitForEvent(hid::HEVENT) { return {hid::Status::kInvalidArgument}; }
void PlayedLink::CloseEvent(hid::HEVENT) {}

hid::Result PlayedLink::RegisterDeviceNotifications(hid::DeviceChangeListener&, hid::HDEVNOTIFY& registration) {
  // The object's own address serves as a non-null token; the listener is not stored.
  registration = reinterpret_cast<hid::HDEVNOTIFY>(this);
  return {};
}

void PlayedLink::UnregisterDeviceNotifications(hid::HDEVNOTIFY) {}

bool PlayedLink::TakeWriteFinished() {
  // Reading and clearing under one lock keeps a completion from slipping in between and being
  // lost.
  std::lock_guard<std::mutex> lock(m_mutex);
  const bool finished = m_writeFinished;
  m_writeFinished = false;
  return finished;
}

}  // namespace fuzz
