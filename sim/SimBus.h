#pragma once
// A virtual HID bus for tests and demos: any number of simulated devices,
// plugged and unplugged at any time, opened through per-open handles and
// exchanging 65-byte reports (report id first). Pure C++; no OS or toolkit.
//
// Threading: every member of SimBus and SimDevice may be called from any
// thread. Callbacks (write completions, bus listeners) never run with a bus
// lock held, so they may call back into the bus.
//
// Strings: USB string descriptors are UTF-16, so the device strings are
// std::u16string; converting them is the caller's business.
//
// Time: the bus has its own clock. By default it is the steady clock and a
// worker thread delivers timed events (paced writes, delayed answers). Built
// with Options::manualClock, time stands still until AdvanceTime, which runs
// the events that fall due on the calling thread: timing becomes exact and
// independent of the machine's load.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace sim {

using SimDuration = std::chrono::nanoseconds;
using SimTime = std::chrono::steady_clock::time_point;

// Bytes of one HID report on this bus: the report id, then a 64-byte body.
constexpr std::size_t kSimReportSize = 65;

using HandleId = uint64_t;
constexpr HandleId kInvalidHandle = 0;

// A mask. None opens for attribute and string queries only (a probe).
enum class Access : uint8_t { None = 0, Read = 1, Write = 2, ReadWrite = 3 };

enum class OpenStatus : uint8_t {
  Ok,
  NotFound,  // no device with that path is plugged in
  Busy,      // held exclusively elsewhere (reading or writing refused)
  Failed,    // the device refuses every open
};

struct OpenResult {
  OpenStatus status = OpenStatus::NotFound;
  HandleId handle = kInvalidHandle;
  bool ok() const { return status == OpenStatus::Ok; }
};

enum class ReadStatus : uint8_t {
  Ok,
  Cancelled,  // CancelRead or Close on this handle
  Gone,       // the device was unplugged
  TimedOut,   // only with a timeout
  Failed,     // unknown handle, no read access, or an injected read failure
};

struct ReadResult {
  ReadStatus status = ReadStatus::Failed;
  std::size_t length = 0;  // bytes copied into the caller's buffer
};

enum class WriteStatus : uint8_t {
  Pending,    // not finished yet
  Written,    // the device took the report
  Failed,     // refused: bad handle or access, wrong size or report id, injected failure
  Cancelled,  // the handle was closed while the write was pending
  Gone,       // the device was unplugged
};

// The completion of one write. Finishes exactly once; a write that is
// refused or finishes at once is already done when Write returns.
class WriteCompletion {
 public:
  WriteStatus Status() const;
  bool IsDone() const;
  // Blocks until the write has finished.
  WriteStatus Wait() const;
  // Returns false if the write is still pending after `timeout` (real time).
  bool WaitFor(std::chrono::milliseconds timeout) const;

  // When a write made with `waiterFinishes` finishes, if the bus finishes it
  // at a set time (a paced link on the real clock); none otherwise.
  std::optional<SimTime> DueAt() const;

  // Internal: used by the bus.
  explicit WriteCompletion(std::function<void(WriteStatus)> onDone);
  // Returns false if it had already finished.
  bool Finish(WriteStatus status);

 private:
  friend class SimBus;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  WriteStatus status_ = WriteStatus::Pending;
  std::function<void(WriteStatus)> onDone_;
  std::optional<SimTime> dueAt_;
  uint64_t timedSeq_ = 0;  // its entry among the bus's timed events, with dueAt_
  // The device took the report (under the bus's lock): a close or an unplug
  // that comes before the paced completion cannot take it back, so the
  // write still finishes as written, as a report the device acknowledged does.
  bool delivered_ = false;
};
using WriteTicket = std::shared_ptr<WriteCompletion>;

struct HidAttributes {
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  uint16_t versionNumber = 0;
};

struct DeviceInfo {
  std::string path;
  uint16_t vendorId = 0;
  uint16_t productId = 0;
};

struct DeviceIdentity {
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  std::u16string manufacturer;
  std::u16string product;
  uint16_t versionNumber = 0x0100;
  std::u16string serial{};  // the USB serial number string; empty: the device has none
};

enum class StringQuery : uint8_t { Attributes, Manufacturer, Product, Serial };

// How fast the link moves reports. A write finishes `writeLatency` after it
// starts; an answer it provokes becomes readable `answerLatency` after that.
//
// A frame-aligned link instead runs on a fixed schedule of frames
// `writeLatency` long, counted from the bus's epoch, the way a USB host
// controller serves an interrupt endpoint: a write finishes at the first
// frame boundary after it starts and after the device's previous write
// finished (one report per frame), and an answer becomes readable at the
// first boundary at least `answerLatency` (plus any extra delay) after its
// write finished. A host that writes its next report within the frame then
// loses nothing to thread wake-ups, the simulator's own included.
struct LinkTiming {
  SimDuration writeLatency{0};
  SimDuration answerLatency{0};
  bool frameAligned = false;
};
// Full-speed USB interrupt endpoints: 1 ms frames, one report out per frame
// and the answer in the frame after.
constexpr LinkTiming kFullSpeedUsb{std::chrono::milliseconds(1), std::chrono::milliseconds(1),
                                   true};

// One input report a device puts on the bus in reply to an output report.
struct SimInput {
  std::vector<uint8_t> bytes;  // report id first
  SimDuration extraDelay{0};   // on top of the link's answer latency
  // Readable at once, before the provoking write completes; that write then
  // finishes only when a reader has taken the answer and asks for the next
  // report (or the handle closes, or the device goes).
  bool instant = false;
  // The device's own number for it, handed back when it reaches a reader
  // (SimDevice::OnInputDeliveredLocked).
  std::optional<std::size_t> tag;
};

// What happened to a device on its side of the link, in order: when it came
// and went, and the writes it never saw. A test judges the host by it.
struct LinkEvent {
  enum class Kind : uint8_t { Plugged, Unplugged, WriteRefused, WriteStalled };
  Kind kind = Kind::Plugged;
  SimTime time{};
  std::size_t reportsBefore = 0;  // reports the device had taken by then
};

constexpr unsigned kAlways = ~0u;

// Any HID device on the bus. On its own it takes every report and never
// answers (a mouse, a keyboard); SimLens adds the lens's side of the protocol.
// Faults that belong to the link rather than to the protocol live here.
class SimDevice {
 public:
  explicit SimDevice(DeviceIdentity identity);
  virtual ~SimDevice();
  SimDevice(const SimDevice&) = delete;
  SimDevice& operator=(const SimDevice&) = delete;

  DeviceIdentity Identity() const;
  void SetIds(uint16_t vendorId, uint16_t productId);
  void SetStrings(std::u16string manufacturer, std::u16string product);
  // The bus path it has, or had when last plugged in; empty before the first
  // plug. Kept across replugs unless the bus numbers its nodes like hidraw.
  std::string Path() const;

  // Reading and writing opens fail with Busy; probe opens still succeed, as
  // they do on a device that another program holds.
  void SetHeldExclusively(bool held);
  // Every open fails, probes included.
  void SetOpenFails(bool fails);
  void SetQueryFails(StringQuery query, bool fails);
  // After `skip` more writes pass, the next `count` writes (kAlways: all) are
  // refused at once; the device never sees them.
  void FailNextWrites(unsigned count = 1, unsigned skip = 0);
  // As above, but the writes stay pending until their handle closes or the
  // device goes; the device never sees them.
  void StallNextWrites(unsigned count = 1, unsigned skip = 0);
  void FailNextReads(unsigned count = 1);
  // The device leaves the bus right after it has taken the report with
  // record index `index` (see ReportsReceived); its answer is lost.
  void UnplugAfterReport(std::size_t index);
  // As UnplugAfterReport, then it comes back (on its port) `downtime` later in
  // bus time, at once when zero: a device that restarts, or a cable that slips.
  void RestartAfterReport(std::size_t index, SimDuration downtime = SimDuration::zero());
  void ClearUnplugAfterReport();
  void SetLinkTiming(LinkTiming timing);
  void PaceLikeFullSpeedUsb() { SetLinkTiming(kFullSpeedUsb); }
  LinkTiming Timing() const;
  // Clears every link fault above (timing included).
  void ClearLinkFaults();

  // Output reports taken so far; also the record index of the next one.
  std::size_t ReportsReceived() const;
  std::vector<LinkEvent> LinkEvents() const;
  // Waits (real time) until at least `count` reports were taken.
  bool WaitForReports(std::size_t count, std::chrono::milliseconds timeout) const;

 protected:
  // Called with mutex_ held for every output report the device takes, in
  // order; `index` is its record index. Append answers to `answers`.
  virtual void OnReportLocked(std::size_t index, const uint8_t* report, std::size_t length,
                              SimTime when, std::vector<SimInput>& answers);
  // Called with mutex_ held when the device is plugged in (again).
  virtual void OnPluggedLocked() {}
  // Called with mutex_ held when an input it gave with a tag reaches at least
  // one reader on the host, once for each copy.
  virtual void OnInputDeliveredLocked(std::size_t /*tag*/, SimTime /*when*/) {}
  // Called with mutex_ held when a reader on the host takes an input it gave
  // with a tag out of its queue, once for each reader and copy.
  virtual void OnInputTakenLocked(std::size_t /*tag*/, SimTime /*when*/) {}
  // From OnReportLocked: the device leaves the bus once it has taken this
  // report and comes back `downtime` later; the answers it gave are lost.
  void RestartAfterThisReportLocked(SimDuration downtime);
  // As above, and it comes back `backAfter` later, or never without one.
  void LeaveAfterThisReportLocked(std::optional<SimDuration> backAfter);
  // From OnInputTakenLocked: the device leaves the bus (at once, on the bus's
  // timer) now that the host has the input, and comes back `backAfter`
  // later, or never without one.
  void LeaveAfterThisInputLocked(std::optional<SimDuration> backAfter);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;  // notified on every report taken

 private:
  friend class SimBus;
  enum class WriteFate : uint8_t { Deliver, Fail, Stall };
  // Whether the device leaves the bus after a report, and whether it comes back.
  struct Departure {
    bool leave = false;
    std::optional<SimDuration> backAfter;
  };
  // Bus side, each takes mutex_ itself.
  WriteFate TakeWriteFate(SimTime when);
  bool TakeReadFailure();
  Departure Deliver(const uint8_t* report, std::size_t length, SimTime when,
                    std::vector<SimInput>& answers);
  Departure NoteTaken(std::size_t tag, SimTime when);
  void NotePlugged(const std::string& path, SimTime when);
  void NoteUnplugged(SimTime when);
  void NoteDelivered(std::size_t tag, SimTime when);
  bool HeldExclusively() const;
  bool OpenFails() const;
  bool QueryFails(StringQuery query) const;

  DeviceIdentity identity_;
  std::string path_;
  bool heldExclusively_ = false;
  bool openFails_ = false;
  bool queryFails_[4] = {false, false, false, false};
  unsigned failSkip_ = 0, failCount_ = 0;
  unsigned stallSkip_ = 0, stallCount_ = 0;
  unsigned readFailures_ = 0;
  std::optional<std::size_t> unplugAfter_;
  std::optional<SimDuration> backAfter_;  // with unplugAfter_: a restart
  Departure leaveNow_;  // set from OnReportLocked or OnInputTakenLocked
  LinkTiming timing_;
  std::size_t received_ = 0;
  std::vector<LinkEvent> linkEvents_;
};

enum class BusEventKind : uint8_t { Arrival, Removal };

// What is in motion on the bus, taken under one lock. A host that drives
// the clock itself (Options::manualClock) moves time on only when nothing
// is; `changes` tells two snapshots with nothing in between apart.
struct BusActivity {
  uint64_t changes = 0;          // bumped whenever a figure below or a device's record moves
  std::size_t blockedReads = 0;  // reads waiting for input
  std::size_t queuedInputs = 0;  // input reports no reader has taken yet
  std::size_t timedEvents = 0;   // paced writes, late answers, comebacks not yet due
};

struct BusEvent {
  BusEventKind kind = BusEventKind::Arrival;
  std::string path;
  uint16_t vendorId = 0;
  uint16_t productId = 0;
};

using ListenerId = uint64_t;

class SimBus {
 public:
  struct Options {
    bool manualClock = false;
    // A device plugged in takes the lowest node number no plugged device
    // holds, as the kernel numbers hidraw nodes: two devices that go and come
    // back in the other order swap paths. Without it a device keeps the path
    // of its first plug for life. Either way it keeps its port (PortOf).
    bool lowestFreeNodes = false;
  };

  SimBus();
  explicit SimBus(Options options);
  // Pending writes finish as Cancelled. No call may be in progress.
  ~SimBus();
  SimBus(const SimBus&) = delete;
  SimBus& operator=(const SimBus&) = delete;

  // --- The world around the host ---

  // Plugs a device in at the end of the enumeration order and reports its
  // arrival. Returns its path ("/sim/hid/0001": numbered per bus in order of
  // first plug, or see Options::lowestFreeNodes). A device plugged in for
  // the first time takes the next port; back on the bus, it is on its port
  // again. Plugging a device that is already in returns its path and changes
  // nothing. A device belongs to one bus.
  std::string Plug(std::shared_ptr<SimDevice> device);
  // The port (1 for the first device ever plugged, and so on) of the device
  // plugged in at `path`; none when nothing is.
  std::optional<unsigned> PortOf(const std::string& path) const;
  // Takes the device off the bus: blocked reads return Gone, pending writes
  // finish as Gone, its handles stay dead even after a replug, and listeners
  // hear of the removal. Returns false if it was not plugged in.
  bool Unplug(const std::string& path);
  bool Unplug(const SimDevice& device);
  // Unplug, then plug again (now last in the enumeration order).
  bool Replug(const std::string& path);
  // Moves these paths to the front of the enumeration order, in this order.
  void SetEnumerationOrder(const std::vector<std::string>& paths);
  // Puts an unsolicited input report (any length) in front of every reader.
  bool InjectInput(const std::string& path, std::vector<uint8_t> bytes);

  // Listeners hear arrivals and removals in the order they happened, one at a
  // time, on the thread that caused them (the writer's for UnplugAfterReport).
  // The bus call that caused an event returns only once it was heard. A
  // listener may call the bus, but must not wait for another thread that does. After RemoveListener returns, that listener is not
  // running and never called again (unless it removes itself from inside).
  ListenerId AddListener(std::function<void(const BusEvent&)> listener);
  void RemoveListener(ListenerId id);

  SimTime Now() const;
  // Where frame-aligned links count their frames from: the bus's creation.
  SimTime Epoch() const { return epoch_; }
  // Manual clock only: moves time forward and runs what falls due, in order.
  void AdvanceTime(SimDuration by);

  // --- What the host's HID layer sees ---

  // Plugged devices in enumeration order.
  std::vector<DeviceInfo> Enumerate() const;
  OpenResult Open(const std::string& path, Access access);
  // Wakes blocked reads on the handle (Cancelled) and cancels its pending
  // writes. Unknown or already closed handles are ignored.
  void Close(HandleId handle);

  std::optional<HidAttributes> GetAttributes(HandleId handle) const;
  std::optional<std::u16string> GetManufacturerString(HandleId handle) const;
  std::optional<std::u16string> GetProductString(HandleId handle) const;
  // Empty when the device has no serial number string.
  std::optional<std::u16string> GetSerialNumberString(HandleId handle) const;

  // Writes one output report (kSimReportSize bytes, report id 0 first).
  // `onDone` runs exactly once when the write finishes, whatever the outcome;
  // for a write that finishes at once, before Write returns, on this thread.
  //
  // With `waiterFinishes`, a write that finishes at a set time (the ticket's
  // DueAt) is left to a thread of the caller's that waits for it: the bus's
  // own timer thread does not wake for it, so the waiter wakes once at the
  // frame boundary instead of after the timer thread. The waiter calls
  // RunDue once DueAt has come, or ReleaseCompletion if it stops waiting.
  WriteTicket Write(HandleId handle, const uint8_t* report, std::size_t length,
                    std::function<void(WriteStatus)> onDone = {}, bool waiterFinishes = false);
  // Runs, on this thread, whatever has fallen due on the real clock.
  void RunDue();
  // Gives the completion of a write made with `waiterFinishes` back to the
  // bus's timer thread.
  void ReleaseCompletion(const WriteTicket& ticket);

  // Blocks until an input report is there (each handle with read access has
  // its own queue of the reports that arrived while it was open), the handle
  // is closed or cancelled, the device goes, or the timeout (real time)
  // passes. Copies at most `capacity` bytes.
  ReadResult Read(HandleId handle, uint8_t* buffer, std::size_t capacity,
                  std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // Makes the next or current Read on the handle return Cancelled.
  void CancelRead(HandleId handle);

  // Handles currently open (all devices).
  std::size_t OpenHandleCount() const;
  // Reads blocked waiting for input right now (all handles).
  std::size_t BlockedReadCount() const;
  BusActivity Activity() const;

  // Every write completion (the moment its WriteCompletion finishes and its
  // callback runs) goes through `runner`, which must call `finish` once. A
  // host that keeps its own books on completions serialises them with it.
  using CompletionRunner = std::function<void(const std::function<void()>& finish)>;
  void SetCompletionRunner(CompletionRunner runner);

 private:
  struct Slot;
  struct Handle;
  struct Held;
  struct Pending;  // work to run once the bus lock is released

  static std::string NodePath(unsigned number);
  std::shared_ptr<Slot> FindPluggedLocked(const std::string& path) const;
  std::shared_ptr<Handle> FindHandleLocked(HandleId id) const;
  bool HandleGoneLocked(const Handle& handle) const;
  std::string PlugLocked(const std::shared_ptr<SimDevice>& device, Pending& pending);
  void UnplugLocked(Slot& slot, Pending& pending);
  // The device takes itself off the bus at the next run of due events, and
  // comes back `backAfter` later, or never without one.
  void LeaveLocked(const std::shared_ptr<Slot>& slot, std::optional<SimDuration> backAfter);
  void EnqueueInputLocked(Slot& slot, std::vector<uint8_t> bytes,
                          const std::shared_ptr<Held>& held, Pending& pending,
                          std::optional<std::size_t> tag = std::nullopt);
  SimTime NowLocked() const;
  // Returns the event's sequence number. A claimed event is one a waiter
  // runs: the timer thread does not wake for it.
  uint64_t ScheduleLocked(SimTime when, std::function<void(Pending&)> action, bool claimed = false);
  std::optional<SimTime> EarliestUnclaimedLocked() const;
  // A write finished another way (closed, gone): its claimed completion goes.
  void DropClaimLocked(WriteCompletion& ticket);
  // The first frame boundary after `t` (at or after, unless `strictly`).
  SimTime FrameBoundary(SimTime t, SimDuration frame, bool strictly) const;
  void RunDueLocked(std::unique_lock<std::mutex>& lock, SimTime now);
  void Flush(Pending& pending);
  void SchedulerLoop();
  std::optional<std::u16string> StringQueryImpl(HandleId handle, StringQuery query) const;

  const bool manualClock_;
  const bool lowestFreeNodes_;
  const SimTime epoch_;
  mutable std::mutex mutex_;
  std::condition_variable schedulerCv_;
  std::recursive_mutex dispatchMutex_;

  SimTime manualNow_;
  std::vector<std::shared_ptr<Slot>> slots_;    // every device ever plugged
  std::vector<std::shared_ptr<Slot>> order_;    // plugged, in enumeration order
  std::map<HandleId, std::shared_ptr<Handle>> handles_;
  HandleId nextHandle_ = 1;
  std::size_t blockedReads_ = 0;
  uint64_t changes_ = 0;
  unsigned nextPort_ = 1;
  CompletionRunner completionRunner_;

  std::multimap<std::pair<SimTime, uint64_t>, std::function<void(Pending&)>> timed_;
  std::set<uint64_t> claimed_;  // sequence numbers of timed events a waiter runs
  uint64_t nextTimedSeq_ = 0;
  bool stopping_ = false;
  std::thread scheduler_;

  std::deque<BusEvent> events_;
  std::map<ListenerId, std::shared_ptr<std::function<void(const BusEvent&)>>> listeners_;
  ListenerId nextListener_ = 1;
};

}  // namespace sim
