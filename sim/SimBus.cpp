#include "sim/SimBus.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

namespace sim {

// ---------------------------------------------------------------------------
// WriteCompletion

WriteCompletion::WriteCompletion(std::function<void(WriteStatus)> onDone)
    : onDone_(std::move(onDone)) {}

WriteStatus WriteCompletion::Status() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_;
}

bool WriteCompletion::IsDone() const { return Status() != WriteStatus::Pending; }

WriteStatus WriteCompletion::Wait() const {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [this] { return status_ != WriteStatus::Pending; });
  return status_;
}

bool WriteCompletion::WaitFor(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, timeout, [this] { return status_ != WriteStatus::Pending; });
}

std::optional<SimTime> WriteCompletion::DueAt() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dueAt_;
}

bool WriteCompletion::Finish(WriteStatus status) {
  std::function<void(WriteStatus)> onDone;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (status_ != WriteStatus::Pending) {
      return false;
    }
    status_ = status;
    onDone = std::move(onDone_);
    onDone_ = nullptr;
  }
  cv_.notify_all();
  if (onDone) {
    onDone(status);
  }
  return true;
}

// ---------------------------------------------------------------------------
// SimDevice

SimDevice::SimDevice(DeviceIdentity identity) : identity_(std::move(identity)) {}

SimDevice::~SimDevice() = default;

DeviceIdentity SimDevice::Identity() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return identity_;
}

void SimDevice::SetIds(uint16_t vendorId, uint16_t productId) {
  std::lock_guard<std::mutex> lock(mutex_);
  identity_.vendorId = vendorId;
  identity_.productId = productId;
}

void SimDevice::SetStrings(std::u16string manufacturer, std::u16string product) {
  std::lock_guard<std::mutex> lock(mutex_);
  identity_.manufacturer = std::move(manufacturer);
  identity_.product = std::move(product);
}

std::string SimDevice::Path() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return path_;
}

void SimDevice::SetHeldExclusively(bool held) {
  std::lock_guard<std::mutex> lock(mutex_);
  heldExclusively_ = held;
}

void SimDevice::SetOpenFails(bool fails) {
  std::lock_guard<std::mutex> lock(mutex_);
  openFails_ = fails;
}

void SimDevice::SetQueryFails(StringQuery query, bool fails) {
  std::lock_guard<std::mutex> lock(mutex_);
  queryFails_[static_cast<std::size_t>(query)] = fails;
}

void SimDevice::FailNextWrites(unsigned count, unsigned skip) {
  std::lock_guard<std::mutex> lock(mutex_);
  failCount_ = count;
  failSkip_ = skip;
}

void SimDevice::StallNextWrites(unsigned count, unsigned skip) {
  std::lock_guard<std::mutex> lock(mutex_);
  stallCount_ = count;
  stallSkip_ = skip;
}

void SimDevice::FailNextReads(unsigned count) {
  std::lock_guard<std::mutex> lock(mutex_);
  readFailures_ = count;
}

void SimDevice::UnplugAfterReport(std::size_t index) {
  std::lock_guard<std::mutex> lock(mutex_);
  unplugAfter_ = index;
}

void SimDevice::RestartAfterReport(std::size_t index, SimDuration downtime) {
  std::lock_guard<std::mutex> lock(mutex_);
  unplugAfter_ = index;
  backAfter_ = downtime;
}

void SimDevice::ClearUnplugAfterReport() {
  std::lock_guard<std::mutex> lock(mutex_);
  unplugAfter_.reset();
  backAfter_.reset();
}

void SimDevice::RestartAfterThisReportLocked(SimDuration downtime) { leaveNow_ = {true, downtime}; }

void SimDevice::LeaveAfterThisReportLocked(std::optional<SimDuration> backAfter) { leaveNow_ = {true, backAfter}; }

void SimDevice::LeaveAfterThisInputLocked(std::optional<SimDuration> backAfter) { leaveNow_ = {true, backAfter}; }

void SimDevice::SetLinkTiming(LinkTiming timing) {
  std::lock_guard<std::mutex> lock(mutex_);
  timing_ = timing;
}

LinkTiming SimDevice::Timing() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return timing_;
}

void SimDevice::ClearLinkFaults() {
  std::lock_guard<std::mutex> lock(mutex_);
  heldExclusively_ = false;
  openFails_ = false;
  std::fill(std::begin(queryFails_), std::end(queryFails_), false);
  failSkip_ = failCount_ = 0;
  stallSkip_ = stallCount_ = 0;
  readFailures_ = 0;
  unplugAfter_.reset();
  backAfter_.reset();
  timing_ = LinkTiming{};
}

std::size_t SimDevice::ReportsReceived() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

std::vector<LinkEvent> SimDevice::LinkEvents() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return linkEvents_;
}

bool SimDevice::WaitForReports(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return received_ >= count; });
}

void SimDevice::OnReportLocked(std::size_t, const uint8_t*, std::size_t, SimTime,
                               std::vector<SimInput>&) {}

namespace {

// Counts a write against a "next `count` after `skip`" fault; true when the
// fault hits this write.
bool TakeCounted(unsigned& skip, unsigned& count) {
  if (count == 0) {
    return false;
  }
  if (skip > 0) {
    --skip;
    return false;
  }
  if (count != kAlways) {
    --count;
  }
  return true;
}

}  // namespace

SimDevice::WriteFate SimDevice::TakeWriteFate(SimTime when) {
  std::lock_guard<std::mutex> lock(mutex_);
  const bool fail = TakeCounted(failSkip_, failCount_);
  const bool stall = TakeCounted(stallSkip_, stallCount_);
  if (fail || stall) {
    linkEvents_.push_back(
        LinkEvent{fail ? LinkEvent::Kind::WriteRefused : LinkEvent::Kind::WriteStalled, when, received_});
  }
  if (fail) {
    return WriteFate::Fail;
  }
  return stall ? WriteFate::Stall : WriteFate::Deliver;
}

bool SimDevice::TakeReadFailure() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (readFailures_ == 0) {
    return false;
  }
  if (readFailures_ != kAlways) {
    --readFailures_;
  }
  return true;
}

SimDevice::Departure SimDevice::Deliver(const uint8_t* report, std::size_t length, SimTime when,
                                       std::vector<SimInput>& answers) {
  Departure departure;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::size_t index = received_++;
    leaveNow_ = {};
    OnReportLocked(index, report, length, when, answers);
    if (unplugAfter_ && *unplugAfter_ == index) {
      unplugAfter_.reset();
      departure.leave = true;
      departure.backAfter = backAfter_;
      backAfter_.reset();
    } else {
      departure = leaveNow_;
    }
    leaveNow_ = {};
  }
  changed_.notify_all();
  return departure;
}

void SimDevice::NotePlugged(const std::string& path, SimTime when) {
  std::lock_guard<std::mutex> lock(mutex_);
  path_ = path;
  linkEvents_.push_back(LinkEvent{LinkEvent::Kind::Plugged, when, received_});
  OnPluggedLocked();
}

void SimDevice::NoteUnplugged(SimTime when) {
  std::lock_guard<std::mutex> lock(mutex_);
  linkEvents_.push_back(LinkEvent{LinkEvent::Kind::Unplugged, when, received_});
}

void SimDevice::NoteDelivered(std::size_t tag, SimTime when) {
  std::lock_guard<std::mutex> lock(mutex_);
  OnInputDeliveredLocked(tag, when);
}

SimDevice::Departure SimDevice::NoteTaken(std::size_t tag, SimTime when) {
  std::lock_guard<std::mutex> lock(mutex_);
  leaveNow_ = {};
  OnInputTakenLocked(tag, when);
  return std::exchange(leaveNow_, {});
}

bool SimDevice::HeldExclusively() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return heldExclusively_;
}

bool SimDevice::OpenFails() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return openFails_;
}

bool SimDevice::QueryFails(StringQuery query) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queryFails_[static_cast<std::size_t>(query)];
}

// ---------------------------------------------------------------------------
// SimBus internals

// A write whose answer went out instantly: it finishes once a reader has
// taken that answer and comes back for more.
struct SimBus::Held {
  WriteTicket ticket;
  HandleId handle = kInvalidHandle;
  bool answerTaken = false;
};

struct SimBus::Slot {
  std::shared_ptr<SimDevice> device;
  std::string path;
  unsigned port = 0;
  bool plugged = false;
  uint64_t epoch = 0;  // bumped at every plug; handles of older epochs are dead
  std::vector<std::shared_ptr<Held>> held;
  SimTime frameBusyUntil{};  // when its latest frame-aligned write finishes
};

struct SimBus::Handle {
  HandleId id = kInvalidHandle;
  std::shared_ptr<Slot> slot;
  uint64_t epoch = 0;
  Access access = Access::None;
  bool closed = false;
  bool cancel = false;
  struct Input {
    std::vector<uint8_t> bytes;
    std::shared_ptr<Held> held;
    std::optional<std::size_t> tag;  // the device's own number for it
  };
  std::deque<Input> queue;
  std::vector<WriteTicket> pendingWrites;
  std::condition_variable cv;

  bool CanRead() const { return (static_cast<uint8_t>(access) & 1) != 0; }
  bool CanWrite() const { return (static_cast<uint8_t>(access) & 2) != 0; }
};

// What to do once the bus lock is released: finish writes (their callbacks
// may call back into the bus) and tell listeners of arrivals and removals.
struct SimBus::Pending {
  std::vector<std::pair<WriteTicket, WriteStatus>> finishes;
  bool events = false;
};

SimBus::SimBus() : SimBus(Options{}) {}

SimBus::SimBus(Options options)
    : manualClock_(options.manualClock),
      lowestFreeNodes_(options.lowestFreeNodes),
      epoch_(std::chrono::steady_clock::now()),
      manualNow_(epoch_) {}

SimBus::~SimBus() {
  std::vector<WriteTicket> tickets;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    for (auto& [id, handle] : handles_) {
      handle->closed = true;
      handle->cv.notify_all();
      tickets.insert(tickets.end(), handle->pendingWrites.begin(), handle->pendingWrites.end());
    }
  }
  schedulerCv_.notify_all();
  if (scheduler_.joinable()) {
    scheduler_.join();
  }
  for (auto& ticket : tickets) {
    ticket->Finish(WriteStatus::Cancelled);
  }
}

SimTime SimBus::Now() const {
  if (!manualClock_) {
    return std::chrono::steady_clock::now();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  return manualNow_;
}

std::string SimBus::NodePath(unsigned number) {
  char name[32];
  std::snprintf(name, sizeof name, "/sim/hid/%04u", number);
  return name;
}

std::optional<unsigned> SimBus::PortOf(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto slot = FindPluggedLocked(path);
  return slot ? std::optional<unsigned>(slot->port) : std::nullopt;
}

SimTime SimBus::NowLocked() const {
  return manualClock_ ? manualNow_ : std::chrono::steady_clock::now();
}

std::shared_ptr<SimBus::Slot> SimBus::FindPluggedLocked(const std::string& path) const {
  for (const auto& slot : order_) {
    if (slot->path == path) {
      return slot;
    }
  }
  return nullptr;
}

std::shared_ptr<SimBus::Handle> SimBus::FindHandleLocked(HandleId id) const {
  const auto it = handles_.find(id);
  return it == handles_.end() ? nullptr : it->second;
}

bool SimBus::HandleGoneLocked(const Handle& handle) const {
  return !handle.slot->plugged || handle.slot->epoch != handle.epoch;
}

void SimBus::Flush(Pending& pending) {
  if (!pending.finishes.empty()) {
    CompletionRunner runner;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      runner = completionRunner_;
    }
    for (auto& [ticket, status] : pending.finishes) {
      if (runner) {
        runner([&ticket = ticket, status = status] { ticket->Finish(status); });
      } else {
        ticket->Finish(status);
      }
    }
    pending.finishes.clear();
  }
  if (!pending.events) {
    return;
  }
  pending.events = false;
  // One dispatcher at a time keeps the events in order across threads; the
  // recursive mutex lets a listener plug or unplug in turn.
  std::lock_guard<std::recursive_mutex> dispatch(dispatchMutex_);
  for (;;) {
    BusEvent event;
    std::vector<std::shared_ptr<std::function<void(const BusEvent&)>>> listeners;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (events_.empty()) {
        return;
      }
      event = std::move(events_.front());
      events_.pop_front();
      for (const auto& [id, listener] : listeners_) {
        listeners.push_back(listener);
      }
    }
    for (const auto& listener : listeners) {
      (*listener)(event);
    }
  }
}

// ---------------------------------------------------------------------------
// The world around the host

std::string SimBus::Plug(std::shared_ptr<SimDevice> device) {
  if (!device) {
    return {};
  }
  Pending pending;
  std::string path;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    path = PlugLocked(device, pending);
  }
  Flush(pending);
  return path;
}

std::string SimBus::PlugLocked(const std::shared_ptr<SimDevice>& device, Pending& pending) {
  std::shared_ptr<Slot> slot;
  for (const auto& s : slots_) {
    if (s->device == device) {
      slot = s;
      break;
    }
  }
  if (!slot) {
    slot = std::make_shared<Slot>();
    slot->device = device;
    slot->port = nextPort_++;
    slots_.push_back(slot);
  }
  if (slot->plugged) {
    return slot->path;
  }
  if (lowestFreeNodes_) {
    unsigned node = 1;
    while (FindPluggedLocked(NodePath(node))) {
      ++node;
    }
    slot->path = NodePath(node);
  } else if (slot->path.empty()) {
    slot->path = NodePath(slot->port);
  }
  slot->plugged = true;
  ++slot->epoch;
  ++changes_;
  slot->frameBusyUntil = SimTime{};
  order_.push_back(slot);
  device->NotePlugged(slot->path, NowLocked());
  const DeviceIdentity id = device->Identity();
  events_.push_back(BusEvent{BusEventKind::Arrival, slot->path, id.vendorId, id.productId});
  pending.events = true;
  return slot->path;
}

void SimBus::UnplugLocked(Slot& slot, Pending& pending) {
  slot.plugged = false;
  ++changes_;
  order_.erase(std::remove_if(order_.begin(), order_.end(),
                              [&](const std::shared_ptr<Slot>& s) { return s.get() == &slot; }),
               order_.end());
  for (auto& [id, handle] : handles_) {
    if (handle->slot.get() != &slot) {
      continue;
    }
    handle->queue.clear();
    for (auto& ticket : handle->pendingWrites) {
      DropClaimLocked(*ticket);
      pending.finishes.emplace_back(ticket, ticket->delivered_ ? WriteStatus::Written : WriteStatus::Gone);
    }
    handle->pendingWrites.clear();
    handle->cv.notify_all();
  }
  slot.held.clear();
  slot.device->NoteUnplugged(NowLocked());
  const DeviceIdentity id = slot.device->Identity();
  events_.push_back(BusEvent{BusEventKind::Removal, slot.path, id.vendorId, id.productId});
  pending.events = true;
}

void SimBus::LeaveLocked(const std::shared_ptr<Slot>& slot, std::optional<SimDuration> backAfter) {
  // On the bus's timer, not on the reader's thread: the reader goes back to
  // its host with what it took, and the host hears of the removal as it would
  // of any other.
  const std::weak_ptr<Slot> weak = slot;
  const uint64_t epoch = slot->epoch;
  ScheduleLocked(NowLocked(), [this, weak, epoch, backAfter](Pending& pending) {
    const auto s = weak.lock();
    if (!s || !s->plugged || s->epoch != epoch) return;
    UnplugLocked(*s, pending);
    if (backAfter) {
      ScheduleLocked(NowLocked() + *backAfter, [this, device = s->device](Pending& p) { PlugLocked(device, p); });
    }
  });
}

bool SimBus::Unplug(const std::string& path) {
  Pending pending;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto slot = FindPluggedLocked(path);
    if (!slot) {
      return false;
    }
    UnplugLocked(*slot, pending);
  }
  Flush(pending);
  return true;
}

bool SimBus::Unplug(const SimDevice& device) {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& slot : order_) {
      if (slot->device.get() == &device) {
        path = slot->path;
      }
    }
  }
  return !path.empty() && Unplug(path);
}

bool SimBus::Replug(const std::string& path) {
  std::shared_ptr<SimDevice> device;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto slot = FindPluggedLocked(path)) {
      device = slot->device;
    }
  }
  if (!device || !Unplug(path)) {
    return false;
  }
  Plug(device);
  return true;
}

void SimBus::SetEnumerationOrder(const std::vector<std::string>& paths) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::shared_ptr<Slot>> front;
  for (const auto& path : paths) {
    auto slot = FindPluggedLocked(path);
    if (slot && std::find(front.begin(), front.end(), slot) == front.end()) {
      front.push_back(slot);
    }
  }
  for (const auto& slot : order_) {
    if (std::find(front.begin(), front.end(), slot) == front.end()) {
      front.push_back(slot);
    }
  }
  order_ = std::move(front);
}

void SimBus::EnqueueInputLocked(Slot& slot, std::vector<uint8_t> bytes,
                                const std::shared_ptr<Held>& held, Pending& pending,
                                std::optional<std::size_t> tag) {
  bool taken = false;
  for (auto& [id, handle] : handles_) {
    if (handle->slot.get() != &slot || handle->epoch != slot.epoch || !handle->CanRead()) {
      continue;
    }
    handle->queue.push_back(Handle::Input{bytes, held, tag});
    handle->cv.notify_all();
    ++changes_;
    taken = true;
  }
  if (taken && tag) {
    slot.device->NoteDelivered(*tag, NowLocked());
  }
  if (held && !taken) {
    // Nobody can read the answer, so nobody will come back for the next one.
    pending.finishes.emplace_back(held->ticket, WriteStatus::Written);
  }
}

bool SimBus::InjectInput(const std::string& path, std::vector<uint8_t> bytes) {
  Pending pending;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto slot = FindPluggedLocked(path);
    if (!slot) {
      return false;
    }
    EnqueueInputLocked(*slot, std::move(bytes), nullptr, pending);
  }
  Flush(pending);
  return true;
}

ListenerId SimBus::AddListener(std::function<void(const BusEvent&)> listener) {
  std::lock_guard<std::mutex> lock(mutex_);
  const ListenerId id = nextListener_++;
  listeners_[id] = std::make_shared<std::function<void(const BusEvent&)>>(std::move(listener));
  return id;
}

void SimBus::RemoveListener(ListenerId id) {
  std::lock_guard<std::recursive_mutex> dispatch(dispatchMutex_);
  std::lock_guard<std::mutex> lock(mutex_);
  listeners_.erase(id);
}

// ---------------------------------------------------------------------------
// Timed events

uint64_t SimBus::ScheduleLocked(SimTime when, std::function<void(Pending&)> action, bool claimed) {
  const uint64_t seq = nextTimedSeq_++;
  timed_.emplace(std::make_pair(when, seq), std::move(action));
  ++changes_;
  if (manualClock_) {
    return seq;
  }
  if (claimed) {
    claimed_.insert(seq);
    return seq;
  }
  if (!scheduler_.joinable() && !stopping_) {
    scheduler_ = std::thread([this] { SchedulerLoop(); });
  }
  schedulerCv_.notify_all();
  return seq;
}

std::optional<SimTime> SimBus::EarliestUnclaimedLocked() const {
  for (const auto& [key, action] : timed_) {
    if (claimed_.count(key.second) == 0) {
      return key.first;
    }
  }
  return std::nullopt;
}

void SimBus::DropClaimLocked(WriteCompletion& ticket) {
  std::optional<SimTime> due;
  uint64_t seq = 0;
  {
    std::lock_guard<std::mutex> lock(ticket.mutex_);
    due = ticket.dueAt_;
    seq = ticket.timedSeq_;
  }
  if (due && claimed_.erase(seq) != 0) {
    timed_.erase(std::make_pair(*due, seq));
    ++changes_;
  }
}

void SimBus::RunDue() {
  if (manualClock_) {
    return;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  RunDueLocked(lock, std::chrono::steady_clock::now());
}

void SimBus::ReleaseCompletion(const WriteTicket& ticket) {
  if (!ticket) {
    return;
  }
  std::optional<SimTime> due;
  uint64_t seq = 0;
  {
    std::lock_guard<std::mutex> lock(ticket->mutex_);
    due = ticket->dueAt_;
    seq = ticket->timedSeq_;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (!due || claimed_.erase(seq) == 0) {
    return;
  }
  if (!scheduler_.joinable() && !stopping_) {
    scheduler_ = std::thread([this] { SchedulerLoop(); });
  }
  schedulerCv_.notify_all();
}

SimTime SimBus::FrameBoundary(SimTime t, SimDuration frame, bool strictly) const {
  const auto since = std::max(t - epoch_, SimDuration::zero());
  auto frames = since / frame;
  if (strictly || since % frame != SimDuration::zero()) {
    ++frames;
  }
  return epoch_ + frames * frame;
}

void SimBus::RunDueLocked(std::unique_lock<std::mutex>& lock, SimTime now) {
  while (!timed_.empty() && timed_.begin()->first.first <= now) {
    auto action = std::move(timed_.begin()->second);
    claimed_.erase(timed_.begin()->first.second);
    timed_.erase(timed_.begin());
    ++changes_;
    Pending pending;
    action(pending);
    lock.unlock();
    Flush(pending);
    lock.lock();
  }
}

void SimBus::SchedulerLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    // Events a waiter has claimed are that waiter's to run at their time.
    const std::optional<SimTime> due = EarliestUnclaimedLocked();
    if (!due) {
      schedulerCv_.wait(lock);
      continue;
    }
    if (std::chrono::steady_clock::now() < *due) {
      schedulerCv_.wait_until(lock, *due);
      continue;
    }
    RunDueLocked(lock, std::chrono::steady_clock::now());
  }
}

void SimBus::AdvanceTime(SimDuration by) {
  if (!manualClock_) {
    return;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  manualNow_ += by;
  RunDueLocked(lock, manualNow_);
}

// ---------------------------------------------------------------------------
// What the host's HID layer sees

std::vector<DeviceInfo> SimBus::Enumerate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<DeviceInfo> out;
  out.reserve(order_.size());
  for (const auto& slot : order_) {
    const DeviceIdentity id = slot->device->Identity();
    out.push_back(DeviceInfo{slot->path, id.vendorId, id.productId});
  }
  return out;
}

OpenResult SimBus::Open(const std::string& path, Access access) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto slot = FindPluggedLocked(path);
  if (!slot) {
    return {OpenStatus::NotFound, kInvalidHandle};
  }
  if (slot->device->OpenFails()) {
    return {OpenStatus::Failed, kInvalidHandle};
  }
  if (access != Access::None && slot->device->HeldExclusively()) {
    return {OpenStatus::Busy, kInvalidHandle};
  }
  auto handle = std::make_shared<Handle>();
  handle->id = nextHandle_++;
  handle->slot = slot;
  handle->epoch = slot->epoch;
  handle->access = access;
  handles_[handle->id] = handle;
  return {OpenStatus::Ok, handle->id};
}

void SimBus::Close(HandleId id) {
  Pending pending;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto handle = FindHandleLocked(id);
    if (!handle) {
      return;
    }
    handles_.erase(id);
    handle->closed = true;
    handle->queue.clear();
    ++changes_;
    for (auto& ticket : handle->pendingWrites) {
      DropClaimLocked(*ticket);
      pending.finishes.emplace_back(ticket, ticket->delivered_ ? WriteStatus::Written : WriteStatus::Cancelled);
    }
    handle->pendingWrites.clear();
    handle->cv.notify_all();
    if (handle->CanRead()) {
      // A reader went away: writes waiting for it to come back are let go.
      auto& held = handle->slot->held;
      for (auto& h : held) {
        pending.finishes.emplace_back(h->ticket, WriteStatus::Written);
      }
      held.clear();
    }
  }
  Flush(pending);
}

std::optional<std::u16string> SimBus::StringQueryImpl(HandleId id, StringQuery query) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto handle = FindHandleLocked(id);
  if (!handle || HandleGoneLocked(*handle) || handle->slot->device->QueryFails(query)) {
    return std::nullopt;
  }
  const DeviceIdentity identity = handle->slot->device->Identity();
  switch (query) {
    case StringQuery::Manufacturer: return identity.manufacturer;
    case StringQuery::Serial: return identity.serial;
    case StringQuery::Product:
    case StringQuery::Attributes: break;
  }
  return identity.product;
}

std::optional<HidAttributes> SimBus::GetAttributes(HandleId id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto handle = FindHandleLocked(id);
  if (!handle || HandleGoneLocked(*handle) ||
      handle->slot->device->QueryFails(StringQuery::Attributes)) {
    return std::nullopt;
  }
  const DeviceIdentity identity = handle->slot->device->Identity();
  return HidAttributes{identity.vendorId, identity.productId, identity.versionNumber};
}

std::optional<std::u16string> SimBus::GetManufacturerString(HandleId handle) const {
  return StringQueryImpl(handle, StringQuery::Manufacturer);
}

std::optional<std::u16string> SimBus::GetProductString(HandleId handle) const {
  return StringQueryImpl(handle, StringQuery::Product);
}

std::optional<std::u16string> SimBus::GetSerialNumberString(HandleId handle) const {
  return StringQueryImpl(handle, StringQuery::Serial);
}

WriteTicket SimBus::Write(HandleId id, const uint8_t* report, std::size_t length,
                          std::function<void(WriteStatus)> onDone, bool waiterFinishes) {
  auto ticket = std::make_shared<WriteCompletion>(std::move(onDone));
  Pending pending;
  // Answers due the moment the write finishes go out only after its
  // completion has run: a real link never answers before the write is done.
  std::vector<SimInput> afterFinish;
  std::shared_ptr<Slot> slot;
  uint64_t epoch = 0;
  bool replugNow = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto handle = FindHandleLocked(id);
    WriteStatus refusal = WriteStatus::Pending;
    if (!handle || !handle->CanWrite()) {
      refusal = WriteStatus::Failed;
    } else if (HandleGoneLocked(*handle)) {
      refusal = WriteStatus::Gone;
    } else if (report == nullptr || length != kSimReportSize || report[0] != 0) {
      refusal = WriteStatus::Failed;
    }
    if (refusal == WriteStatus::Pending) {
      slot = handle->slot;
      epoch = slot->epoch;
      switch (slot->device->TakeWriteFate(NowLocked())) {
        case SimDevice::WriteFate::Fail:
          refusal = WriteStatus::Failed;
          break;
        case SimDevice::WriteFate::Stall:
          handle->pendingWrites.push_back(ticket);
          return ticket;
        case SimDevice::WriteFate::Deliver:
          break;
      }
    }
    if (refusal != WriteStatus::Pending) {
      pending.finishes.emplace_back(ticket, refusal);
    } else {
      // Drop finished tickets so a long transfer does not pile them up.
      auto& writes = handle->pendingWrites;
      writes.erase(std::remove_if(writes.begin(), writes.end(),
                                  [](const WriteTicket& t) { return t->IsDone(); }),
                   writes.end());

      const SimTime now = manualClock_ ? manualNow_ : std::chrono::steady_clock::now();
      std::vector<SimInput> answers;
      const SimDevice::Departure departure = slot->device->Deliver(report, length, now, answers);
      ticket->delivered_ = true;
      const LinkTiming timing = slot->device->Timing();
      ++changes_;
      if (departure.leave) {
        pending.finishes.emplace_back(ticket, WriteStatus::Written);
        UnplugLocked(*slot, pending);
        if (departure.backAfter && *departure.backAfter <= SimDuration::zero()) {
          replugNow = true;
        } else if (departure.backAfter) {
          ScheduleLocked(now + *departure.backAfter,
                         [this, device = slot->device](Pending& p) { PlugLocked(device, p); });
        }
      } else {
        std::shared_ptr<Held> held;
        for (const auto& answer : answers) {
          if (answer.instant && !held) {
            held = std::make_shared<Held>(Held{ticket, id, false});
            slot->held.push_back(held);
            writes.push_back(ticket);
          }
        }
        const bool framed = timing.frameAligned && timing.writeLatency.count() > 0;
        SimTime doneAt = now + timing.writeLatency;
        if (framed && !held) {
          doneAt = FrameBoundary(std::max(now, slot->frameBusyUntil), timing.writeLatency, true);
          slot->frameBusyUntil = doneAt;
        }
        const bool finishesNow = !held && timing.writeLatency.count() == 0;
        if (finishesNow) {
          pending.finishes.emplace_back(ticket, WriteStatus::Written);
        } else if (!held) {
          writes.push_back(ticket);
          const bool claimed = waiterFinishes && !manualClock_;
          const uint64_t seq = ScheduleLocked(
              doneAt, [ticket](Pending& p) { p.finishes.emplace_back(ticket, WriteStatus::Written); }, claimed);
          if (claimed) {
            std::lock_guard<std::mutex> ticketLock(ticket->mutex_);
            ticket->dueAt_ = doneAt;
            ticket->timedSeq_ = seq;
          }
        }
        for (auto& answer : answers) {
          SimTime at = answer.instant ? now + answer.extraDelay
                                      : doneAt + timing.answerLatency + answer.extraDelay;
          if (framed && !answer.instant) {
            at = FrameBoundary(at, timing.writeLatency, false);
          }
          const auto heldForThis = answer.instant ? held : nullptr;
          if (at <= now && answer.instant) {
            EnqueueInputLocked(*slot, std::move(answer.bytes), heldForThis, pending, answer.tag);
          } else if (at <= now && finishesNow) {
            afterFinish.push_back(std::move(answer));
          } else {
            std::weak_ptr<Slot> weak = slot;
            ScheduleLocked(at, [this, weak, epoch, bytes = std::move(answer.bytes), heldForThis,
                                tag = answer.tag](Pending& p) mutable {
              auto s = weak.lock();
              if (s && s->plugged && s->epoch == epoch) {
                EnqueueInputLocked(*s, std::move(bytes), heldForThis, p, tag);
              }
            });
          }
        }
      }
    }
  }
  Flush(pending);
  if (!afterFinish.empty()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (slot->plugged && slot->epoch == epoch) {
        for (auto& answer : afterFinish) {
          EnqueueInputLocked(*slot, std::move(answer.bytes), nullptr, pending, answer.tag);
        }
      }
    }
    Flush(pending);
  }
  if (replugNow) {
    // Its removal has been heard; now it comes back, as a restart does.
    Plug(slot->device);
  }
  return ticket;
}

ReadResult SimBus::Read(HandleId id, uint8_t* buffer, std::size_t capacity,
                        std::optional<std::chrono::milliseconds> timeout) {
  Pending pending;
  ReadResult result;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    auto handle = FindHandleLocked(id);
    if (!handle || !handle->CanRead()) {
      return {ReadStatus::Failed, 0};
    }
    // The reader is back for more: writes whose instant answer it took are done.
    auto& held = handle->slot->held;
    for (auto it = held.begin(); it != held.end();) {
      if ((*it)->answerTaken) {
        pending.finishes.emplace_back((*it)->ticket, WriteStatus::Written);
        it = held.erase(it);
      } else {
        ++it;
      }
    }
    if (!pending.finishes.empty()) {
      // Now, not when this read returns: a reader that blocks for the next
      // input would otherwise hold back the very write that provokes it.
      lock.unlock();
      Flush(pending);
      lock.lock();
    }
    const auto deadline =
        std::chrono::steady_clock::now() + timeout.value_or(std::chrono::milliseconds(0));
    if (!HandleGoneLocked(*handle) && handle->slot->device->TakeReadFailure()) {
      result.status = ReadStatus::Failed;
    } else {
      for (;;) {
        if (handle->closed || handle->cancel) {
          handle->cancel = false;
          result.status = ReadStatus::Cancelled;
          break;
        }
        if (HandleGoneLocked(*handle)) {
          result.status = ReadStatus::Gone;
          break;
        }
        if (!handle->queue.empty()) {
          Handle::Input input = std::move(handle->queue.front());
          handle->queue.pop_front();
          ++changes_;
          result.length = std::min(capacity, input.bytes.size());
          if (result.length > 0) {
            std::memcpy(buffer, input.bytes.data(), result.length);
          }
          if (input.held) {
            input.held->answerTaken = true;
          }
          if (input.tag) {
            const SimDevice::Departure departure = handle->slot->device->NoteTaken(*input.tag, NowLocked());
            if (departure.leave) LeaveLocked(handle->slot, departure.backAfter);
          }
          result.status = ReadStatus::Ok;
          break;
        }
        ++blockedReads_;
        ++changes_;
        const bool expired = timeout ? handle->cv.wait_until(lock, deadline) ==
                                           std::cv_status::timeout
                                     : (handle->cv.wait(lock), false);
        --blockedReads_;
        ++changes_;
        if (expired && handle->queue.empty() && !handle->closed && !handle->cancel &&
            !HandleGoneLocked(*handle)) {
          result.status = ReadStatus::TimedOut;
          break;
        }
      }
    }
  }
  Flush(pending);
  return result;
}

void SimBus::CancelRead(HandleId id) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (auto handle = FindHandleLocked(id)) {
    handle->cancel = true;
    handle->cv.notify_all();
  }
}

std::size_t SimBus::OpenHandleCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return handles_.size();
}

std::size_t SimBus::BlockedReadCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return blockedReads_;
}

BusActivity SimBus::Activity() const {
  std::lock_guard<std::mutex> lock(mutex_);
  BusActivity activity;
  activity.changes = changes_;
  activity.blockedReads = blockedReads_;
  for (const auto& [id, handle] : handles_) {
    activity.queuedInputs += handle->queue.size();
  }
  activity.timedEvents = timed_.size();
  return activity;
}

void SimBus::SetCompletionRunner(CompletionRunner runner) {
  std::lock_guard<std::mutex> lock(mutex_);
  completionRunner_ = std::move(runner);
}

}  // namespace sim
