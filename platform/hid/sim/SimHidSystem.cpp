#include "platform/hid/sim/SimHidSystem.h"

#include <algorithm>
#include <optional>
#include <vector>


namespace hid {

// A manual-reset event with the record of the one operation in flight on it.
struct SimHidSystem::Event {
  enum class Kind : std::uint8_t { kNone, kRead, kWrite };
  enum class State : std::uint8_t { kQueued, kRunning, kDone };

  std::mutex mutex;
  std::condition_variable changed;
  bool set = false;
  Kind kind = Kind::kNone;
  State state = State::kQueued;
  sim::HandleId handle = sim::kInvalidHandle;
  std::uint8_t* buffer = nullptr;
  std::size_t size = 0;
  bool writeReturned = false;  // WriteFile has given its answer
  std::optional<sim::WriteStatus> earlyStatus;  // the write ended before that
  sim::WriteTicket ticket;
  std::optional<sim::SimTime> finishAt;  // when a waiter finishes the write in flight
  Result result;
  std::size_t transferred = 0;

  bool InFlight() const { return kind != Kind::kNone && state != State::kDone; }
  void SetLocked() {
    set = true;
    changed.notify_all();
  }
  void FinishWriteLocked(sim::WriteStatus status) {
    switch (status) {
      case sim::WriteStatus::Written:
        result = {};
        transferred = size;
        break;
      case sim::WriteStatus::Cancelled: result = {Status::kCancelled}; break;
      case sim::WriteStatus::Gone: result = {Status::kGone}; break;
      default: result = {Status::kFailed}; break;
    }
    state = State::kDone;
    SetLocked();
  }
};

namespace {

sim::HandleId ToId(HANDLE handle) {
  return handle == kInvalidHandleValue ? sim::kInvalidHandle : static_cast<sim::HandleId>(reinterpret_cast<std::uintptr_t>(handle));
}

Result CopyString(const std::optional<std::u16string>& text, char16_t* buffer, std::size_t bufferBytes) {
  if (bufferBytes < sizeof(char16_t)) return {Status::kInvalidArgument};
  if (!text) return {Status::kFailed};
  const std::size_t units = std::min(text->size(), bufferBytes / sizeof(char16_t) - 1);
  std::copy_n(text->begin(), units, buffer);
  buffer[units] = 0;
  return {};
}

}  // namespace

SimHidSystem::SimHidSystem(sim::SimBus& bus) : m_bus(bus) {}

SimHidSystem::~SimHidSystem() {
  std::set<sim::ListenerId> listeners;
  std::set<sim::HandleId> open;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    listeners.swap(m_listeners);
    open.swap(m_open);
  }
  for (sim::ListenerId id : listeners) m_bus.RemoveListener(id);
  for (sim::HandleId id : open) m_bus.Close(id);
}

std::shared_ptr<SimHidSystem::Event> SimHidSystem::FindEvent(HEVENT event) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  const auto it = m_events.find(event);
  return it == m_events.end() ? nullptr : it->second;
}

bool SimHidSystem::IsOpen(sim::HandleId id) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_open.count(id) != 0;
}

bool SimHidSystem::IsGone(sim::HandleId id) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_gone.count(id) != 0;
}

void SimHidSystem::NoteGone(sim::HandleId id) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_open.count(id) != 0) m_gone.insert(id);
}

Result SimHidSystem::EnumerateInterfaces(std::vector<std::string>& paths) {
  paths.clear();
  for (const sim::DeviceInfo& info : m_bus.Enumerate()) paths.push_back(info.path);
  return {};
}

Result SimHidSystem::Open(const std::string& path, Access access, HANDLE& handle) {
  const sim::Access mode = access == Access::kRead    ? sim::Access::Read
                           : access == Access::kWrite ? sim::Access::Write
                                                      : sim::Access::None;
  const sim::OpenResult opened = m_bus.Open(path, mode);
  switch (opened.status) {
    case sim::OpenStatus::Ok: break;
    case sim::OpenStatus::NotFound: return {Status::kNotFound};
    case sim::OpenStatus::Busy: return {Status::kBusy};
    default: return {Status::kFailed};
  }
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open.insert(opened.handle);
  }
  handle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(opened.handle));
  return {};
}

void SimHidSystem::CloseHandle(HANDLE handle) {
  const sim::HandleId id = ToId(handle);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_open.erase(id) == 0) return;
    m_gone.erase(id);
  }
  m_bus.Close(id);  // wakes a read in flight and cancels a pending write
}

Result SimHidSystem::GetAttributes(HANDLE handle, Attributes& attributes) {
  const sim::HandleId id = ToId(handle);
  if (!IsOpen(id)) return {Status::kInvalidHandle};
  const auto found = m_bus.GetAttributes(id);
  if (!found) return {Status::kFailed};
  attributes = {found->vendorId, found->productId, found->versionNumber};
  return {};
}

Result SimHidSystem::GetManufacturerString(HANDLE handle, char16_t* buffer, std::size_t bufferBytes) {
  const sim::HandleId id = ToId(handle);
  if (!IsOpen(id)) return {Status::kInvalidHandle};
  return CopyString(m_bus.GetManufacturerString(id), buffer, bufferBytes);
}

Result SimHidSystem::GetProductString(HANDLE handle, char16_t* buffer, std::size_t bufferBytes) {
  const sim::HandleId id = ToId(handle);
  if (!IsOpen(id)) return {Status::kInvalidHandle};
  return CopyString(m_bus.GetProductString(id), buffer, bufferBytes);
}

Result SimHidSystem::GetSerialNumberString(HANDLE handle, char16_t* buffer, std::size_t bufferBytes) {
  const sim::HandleId id = ToId(handle);
  if (!IsOpen(id)) return {Status::kInvalidHandle};
  const std::optional<std::u16string> serial = m_bus.GetSerialNumberString(id);
  // A device without a serial number string has none to give, as on USB.
  if (serial && serial->empty()) return {Status::kNotFound};
  return CopyString(serial, buffer, bufferBytes);
}

Result SimHidSystem::ReadFile(HANDLE handle, std::uint8_t* buffer, std::size_t size, OVERLAPPED& overlapped) {
  if (buffer == nullptr || size == 0) return {Status::kInvalidArgument};
  const std::shared_ptr<Event> event = FindEvent(overlapped.hEvent);
  if (!event) return {Status::kInvalidArgument};
  const sim::HandleId id = ToId(handle);
  if (!IsOpen(id)) return {Status::kInvalidHandle};
  // The bus keeps answering Gone at once on a dead handle; failing here
  // leaves the event alone so the reader waits instead of asking again.
  if (IsGone(id)) return {Status::kGone};

  std::lock_guard<std::mutex> lock(event->mutex);
  if (event->InFlight()) return {Status::kBusy};
  event->kind = Event::Kind::kRead;
  event->state = Event::State::kQueued;
  event->handle = id;
  event->buffer = buffer;
  event->size = size;
  event->result = {};
  event->transferred = 0;
  return {Status::kPending};
}

bool SimHidSystem::RunRead(Event& event, std::unique_lock<std::mutex>& lock) {
  event.state = Event::State::kRunning;
  const sim::HandleId id = event.handle;
  lock.unlock();
  const sim::ReadResult read = m_bus.Read(id, event.buffer, event.size);
  lock.lock();
  switch (read.status) {
    case sim::ReadStatus::Ok:
      event.result = {};
      event.transferred = read.length;
      break;
    case sim::ReadStatus::Cancelled:
      // SetEvent cancels the bus read to end the wait; with the handle still
      // open the read itself goes on, as an overlapped read would.
      if (IsOpen(id)) {
        event.state = Event::State::kQueued;
        return false;
      }
      event.result = {Status::kCancelled};
      break;
    case sim::ReadStatus::Gone:
      NoteGone(id);
      event.result = {Status::kGone};
      break;
    default: event.result = {Status::kFailed}; break;
  }
  event.state = Event::State::kDone;
  event.SetLocked();
  return true;
}

Result SimHidSystem::WriteFile(HANDLE handle, const std::uint8_t* data, std::size_t size,
                               OVERLAPPED& overlapped) {
  if (data == nullptr || size == 0) return {Status::kInvalidArgument};
  const std::shared_ptr<Event> event = FindEvent(overlapped.hEvent);
  if (!event) return {Status::kInvalidArgument};
  const sim::HandleId id = ToId(handle);
  if (!IsOpen(id)) return {Status::kInvalidHandle};
  // As hidraw's write() and WriteFile on an unplugged device: refused at once,
  // with no completion to follow.
  if (IsGone(id)) return {Status::kGone};
  {
    std::lock_guard<std::mutex> lock(event->mutex);
    if (event->InFlight()) return {Status::kBusy};
    event->kind = Event::Kind::kWrite;
    event->state = Event::State::kRunning;
    event->handle = id;
    event->size = size;
    event->writeReturned = false;
    event->earlyStatus.reset();
    event->ticket.reset();
    event->finishAt.reset();
    event->result = {};
    event->transferred = 0;
  }

  // The completion may run before Write returns, on this thread; it must not
  // find the event locked, and it must not outlive the event.
  const std::weak_ptr<Event> weak = event;
  sim::WriteTicket ticket = m_bus.Write(id, data, size, [weak](sim::WriteStatus status) {
    const std::shared_ptr<Event> done = weak.lock();
    if (!done) return;
    std::lock_guard<std::mutex> lock(done->mutex);
    if (done->kind != Event::Kind::kWrite || done->state == Event::State::kDone) return;
    if (!done->writeReturned) {
      done->earlyStatus = status;
      return;
    }
    done->FinishWriteLocked(status);
  }, /*waiterFinishes=*/true);

  std::unique_lock<std::mutex> lock(event->mutex);
  event->writeReturned = true;
  if (!event->earlyStatus) {
    if (event->state != Event::State::kDone) {
      event->finishAt = ticket->DueAt();
      event->ticket = std::move(ticket);
      // A worker already waiting on the event (the write came from another
      // thread) now has a boundary to wait for.
      if (event->finishAt) {
        lock.unlock();
        event->changed.notify_all();
      }
    }
    return {Status::kPending};
  }
  const sim::WriteStatus status = *event->earlyStatus;
  if (status == sim::WriteStatus::Failed || status == sim::WriteStatus::Gone) {
    // Refused, or the lens is not there: as a WriteFile that fails at once,
    // it leaves the event alone.
    event->kind = Event::Kind::kNone;
    return {status == sim::WriteStatus::Gone ? Status::kGone : Status::kFailed};
  }
  event->FinishWriteLocked(status);
  return status == sim::WriteStatus::Written ? Result{} : Result{Status::kPending};
}

Result SimHidSystem::GetOverlappedResult(HANDLE handle, OVERLAPPED& overlapped, std::size_t& transferred,
                                         bool wait) {
  transferred = 0;
  const std::shared_ptr<Event> event = FindEvent(overlapped.hEvent);
  if (!event) return {Status::kInvalidArgument};
  std::unique_lock<std::mutex> lock(event->mutex);
  if (event->kind == Event::Kind::kNone) return {Status::kInvalidArgument};
  if (handle != kInvalidHandleValue && ToId(handle) != event->handle) return {Status::kInvalidHandle};
  if (!wait && event->state == Event::State::kRunning && event->finishAt &&
      m_bus.Now() >= *event->finishAt) {
    // A caller that only looks still sees the write end at its boundary.
    lock.unlock();
    m_bus.RunDue();
    lock.lock();
  }
  while (event->state != Event::State::kDone) {
    if (!wait) return {Status::kPending};
    if (event->kind == Event::Kind::kRead && event->state == Event::State::kQueued) {
      RunRead(*event, lock);
    } else {
      WaitForWrite(*event, lock);
    }
  }
  transferred = event->transferred;
  const Result result = event->result;
  event->kind = Event::Kind::kNone;
  return result;
}

Result SimHidSystem::CreateManualResetEvent(HEVENT& event) {
  auto created = std::make_shared<Event>();
  event = reinterpret_cast<HEVENT>(created.get());
  std::lock_guard<std::mutex> lock(m_mutex);
  m_events.emplace(event, std::move(created));
  return {};
}

void SimHidSystem::SetEvent(HEVENT event) {
  const std::shared_ptr<Event> found = FindEvent(event);
  if (!found) return;
  std::lock_guard<std::mutex> lock(found->mutex);
  found->SetLocked();
  if (found->kind == Event::Kind::kRead && found->state == Event::State::kRunning) m_bus.CancelRead(found->handle);
}

void SimHidSystem::ResetEvent(HEVENT event) {
  const std::shared_ptr<Event> found = FindEvent(event);
  if (!found) return;
  std::lock_guard<std::mutex> lock(found->mutex);
  found->set = false;
}

Result SimHidSystem::WaitForEvent(HEVENT event) {
  const std::shared_ptr<Event> found = FindEvent(event);
  if (!found) return {Status::kInvalidArgument};
  std::unique_lock<std::mutex> lock(found->mutex);
  while (!found->set) {
    // The bus has no asynchronous reads: the read in flight runs inside the wait.
    if (found->kind == Event::Kind::kRead && found->state == Event::State::kQueued) {
      RunRead(*found, lock);
    } else {
      WaitForWrite(*found, lock);
    }
  }
  ReleaseWrite(*found, lock);
  return {};
}

void SimHidSystem::WaitForWrite(Event& event, std::unique_lock<std::mutex>& lock) {
  const bool ours = event.kind == Event::Kind::kWrite && event.state == Event::State::kRunning && event.finishAt;
  if (!ours) {
    event.changed.wait(lock);
    return;
  }
  if (event.changed.wait_until(lock, *event.finishAt) == std::cv_status::no_timeout) return;
  if (event.set || event.state == Event::State::kDone) return;
  const sim::WriteTicket ticket = event.ticket;
  lock.unlock();
  m_bus.RunDue();  // finishes it, through the completion, which takes the lock
  lock.lock();
  if (event.state == Event::State::kRunning && event.ticket == ticket && event.finishAt) {
    // Not finished by its boundary after all: the bus's timer thread takes it.
    event.finishAt.reset();
    lock.unlock();
    m_bus.ReleaseCompletion(ticket);
    lock.lock();
  }
}

void SimHidSystem::ReleaseWrite(Event& event, std::unique_lock<std::mutex>& lock) {
  if (event.kind != Event::Kind::kWrite || event.state != Event::State::kRunning || !event.finishAt) return;
  event.finishAt.reset();
  const sim::WriteTicket ticket = event.ticket;
  lock.unlock();
  m_bus.ReleaseCompletion(ticket);
  lock.lock();
}

void SimHidSystem::CloseEvent(HEVENT event) {
  if (const std::shared_ptr<Event> found = FindEvent(event)) {
    std::unique_lock<std::mutex> lock(found->mutex);
    ReleaseWrite(*found, lock);
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  m_events.erase(event);
}

Result SimHidSystem::RegisterDeviceNotifications(DeviceChangeListener& listener, HDEVNOTIFY& registration) {
  const sim::ListenerId id = m_bus.AddListener([&listener](const sim::BusEvent& event) {
    listener.OnHidDeviceChange(
        event.kind == sim::BusEventKind::Removal ? DeviceChange::kRemoval : DeviceChange::kArrival, event.path);
  });
  std::lock_guard<std::mutex> lock(m_mutex);
  m_listeners.insert(id);
  registration = reinterpret_cast<HDEVNOTIFY>(static_cast<std::uintptr_t>(id));
  return {};
}

void SimHidSystem::UnregisterDeviceNotifications(HDEVNOTIFY registration) {
  const auto id = static_cast<sim::ListenerId>(reinterpret_cast<std::uintptr_t>(registration));
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_listeners.erase(id) == 0) return;
  }
  m_bus.RemoveListener(id);
}

std::string SimHidSystem::PortPath(const std::string& interfacePath) const {
  const std::optional<unsigned> port = m_bus.PortOf(interfacePath);
  return port ? "sim-" + std::to_string(*port) : std::string();
}

}  // namespace hid
