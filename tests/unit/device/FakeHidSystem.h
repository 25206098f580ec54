#pragma once
// A HID system made of a table of devices and switches, for the device link's
// own tests: it records what was probed, opened and written, counts handles,
// events, registrations and the threads that use it, and lets a test park a
// write, fail a read or unplug a device. Everything is under one lock.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/hid/Hid.h"
#include "platform/window/Backend.h"

namespace testing_hid {

class FakeHidSystem : public hid::HidSystem {
 public:
  struct Device {
    std::string path;
    std::uint16_t vendorId = 0x0250;
    std::uint16_t productId = 0x0251;
    std::u16string manufacturer = u"KORVANE";
    std::u16string product = u"QD431C DFU";
    hid::Result openFailure;  // for read and write opens; probes still succeed
    bool manufacturerFails = false;
    bool productFails = false;
    bool attributesFail = false;  // the probe opens but its ids cannot be read
  };
  enum class WriteMode {
    kFinishes,     // pending, finished by the time the write-done worker wakes
    kFinishesAtOnce,  // WriteFile reports it finished
    kFailsAtOnce,
    kStalls,       // pending until ReleaseStalledWrite or its handle closes
  };

  FakeHidSystem() : m_testThread(std::this_thread::get_id()) {}

  // ---- The world ----
  void AddDevice(Device device) {
    std::lock_guard<std::mutex> lock(m_mutex);
    DeviceState state;
    state.config = std::move(device);
    m_devices.push_back(std::move(state));
  }
  // What InterfaceChanges answers (none: the system cannot tell).
  void SetInterfaceChanges(std::optional<std::uint64_t> changes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_interfaceChanges = changes;
  }
  int Enumerations() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_enumerations;
  }
  void SetWriteMode(WriteMode mode) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_writeMode = mode;
  }
  // An input report for the device's next read (any length).
  void PushInput(const std::string& path, std::vector<std::uint8_t> report) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Find(path)->input.push_back(std::move(report));
    m_changed.notify_all();
  }
  void FailNextRead(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Find(path)->failNextRead = true;
    m_changed.notify_all();
  }
  // Ends the stalled write, as sent or with the system's failure.
  void ReleaseStalledWrite(hid::Result result = {}) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& [id, event] : m_events) {
      if (event.op.kind == Op::kWrite && !event.op.done) Finish(event, result, result.ok() ? event.op.size : 0);
    }
    m_changed.notify_all();
  }
  // Reads in flight end as gone, the device leaves the list and every
  // registered window hears of it.
  void Unplug(const std::string& path) {
    std::vector<hid::DeviceChangeListener*> listeners;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      Find(path)->gone = true;
      for (const auto& entry : m_registrations) listeners.push_back(entry.second);
      m_changed.notify_all();
    }
    for (hid::DeviceChangeListener* listener : listeners) listener->OnHidDeviceChange(hid::DeviceChange::kRemoval, path);
  }

  // ---- Records ----
  std::vector<std::string> Probed() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_probed;
  }
  std::vector<std::vector<std::uint8_t>> Written() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_written;
  }
  int WriteCalls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_writeCalls;
  }
  int OpenHandles() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(std::count_if(m_handles.begin(), m_handles.end(),
                                          [](const auto& entry) { return entry.second.open; }));
  }
  int LiveEvents() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_events.size());
  }
  std::vector<hid::DeviceChangeListener*> RegisteredListeners() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<hid::DeviceChangeListener*> windows;
    for (const auto& entry : m_registrations) windows.push_back(entry.second);
    return windows;
  }
  // Threads other than the test's that have called in and not yet ended.
  int LiveThreads() const { return m_liveThreads.load(); }
  // Threads waiting on `event` with nothing in flight on it: parked, not spinning.
  int ParkedOn(hid::HEVENT event) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_parked.find(event);
    return it == m_parked.end() ? 0 : it->second;
  }
  int ReadCalls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_readCalls;
  }

  // ---- hid::HidSystem ----
  hid::Result EnumerateInterfaces(std::vector<std::string>& paths) override {
    NoteThread();
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_enumerations;
    paths.clear();
    for (const DeviceState& d : m_devices) {
      if (!d.gone) paths.push_back(d.config.path);
    }
    return {};
  }
  hid::Result Open(const std::string& path, hid::Access access, hid::HANDLE& handle) override {
    NoteThread();
    std::lock_guard<std::mutex> lock(m_mutex);
    DeviceState* d = Find(path);
    if (!d || d->gone) return {hid::Status::kNotFound};
    if (access == hid::Access::kNone) {
      m_probed.push_back(path);
    } else if (!d->config.openFailure.ok()) {
      return d->config.openFailure;
    }
    const std::uintptr_t id = m_nextId++;
    m_handles[id] = {path, access, true};
    handle = reinterpret_cast<hid::HANDLE>(id);
    return {};
  }
  void CloseHandle(hid::HANDLE handle) override {
    NoteThread();
    std::lock_guard<std::mutex> lock(m_mutex);
    HandleState* h = FindHandle(handle);
    if (!h) return;
    h->open = false;
    // Closing ends what is in flight on the handle, as CloseHandle does.
    for (auto& [id, event] : m_events) {
      if (event.op.kind != Op::kNone && !event.op.done && event.op.handle == handle) {
        Finish(event, {hid::Status::kCancelled});
      }
    }
    m_changed.notify_all();
  }
  hid::Result GetAttributes(hid::HANDLE handle, hid::Attributes& attributes) override {
    NoteThread();
    std::lock_guard<std::mutex> lock(m_mutex);
    HandleState* h = FindHandle(handle);
    if (!h) return {hid::Status::kInvalidHandle};
    const Device& d = Find(h->path)->config;
    if (d.attributesFail) return {hid::Status::kFailed, 5};
    attributes = {d.vendorId, d.productId, 0x0100};
    return {};
  }
  std::optional<std::uint64_t> InterfaceChanges() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_interfaceChanges;
  }
  hid::Result GetManufacturerString(hid::HANDLE handle, char16_t* buffer, std::size_t bytes) override {
    return String(handle, buffer, bytes, true);
  }
  hid::Result GetProductString(hid::HANDLE handle, char16_t* buffer, std::size_t bytes) override {
    return String(handle, buffer, bytes, false);
  }
  hid::Result ReadFile(hid::HANDLE handle, std::uint8_t* buffer, std::size_t size,
                       hid::OVERLAPPED& overlapped) override {
    NoteThread();
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_readCalls;
    HandleState* h = FindHandle(handle);
    if (!h) return {hid::Status::kInvalidHandle};
    if (Find(h->path)->gone) return {hid::Status::kGone};
    EventState& event = m_events.at(overlapped.hEvent);
    event.op = Operation{};
    event.op.kind = Op::kRead;
    event.op.handle = handle;
    event.op.buffer = buffer;
    event.op.size = size;
    return {hid::Status::kPending};
  }
  hid::Result WriteFile(hid::HANDLE handle, const std::uint8_t* data, std::size_t size,
                        hid::OVERLAPPED& overlapped) override {
    NoteThread();
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_writeCalls;
    HandleState* h = FindHandle(handle);
    if (!h) return {hid::Status::kInvalidHandle};
    if (m_writeMode == WriteMode::kFailsAtOnce) return {hid::Status::kFailed};
    EventState& event = m_events.at(overlapped.hEvent);
    event.op = Operation{};
    event.op.kind = Op::kWrite;
    event.op.handle = handle;
    event.op.size = size;
    if (m_writeMode == WriteMode::kStalls) return {hid::Status::kPending};
    m_written.emplace_back(data, data + size);
    Finish(event, {}, size);
    m_changed.notify_all();
    return m_writeMode == WriteMode::kFinishesAtOnce ? hid::Result{} : hid::Result{hid::Status::kPending};
  }
  hid::Result GetOverlappedResult(hid::HANDLE, hid::OVERLAPPED& overlapped, std::size_t& transferred,
                                  bool wait) override {
    NoteThread();
    std::unique_lock<std::mutex> lock(m_mutex);
    EventState& event = m_events.at(overlapped.hEvent);
    if (event.op.kind == Op::kNone) return {hid::Status::kInvalidArgument};
    for (;;) {
      if (event.op.kind == Op::kRead) TryFinishRead(event);
      if (event.op.done) break;
      if (!wait) return {hid::Status::kPending};
      m_changed.wait(lock);
    }
    transferred = event.op.transferred;
    const hid::Result result = event.op.result;
    event.op = {};
    return result;
  }
  hid::Result CreateManualResetEvent(hid::HEVENT& event) override {
    NoteThread();
    std::lock_guard<std::mutex> lock(m_mutex);
    event = reinterpret_cast<hid::HEVENT>(m_nextId++);
    m_events[event];
    return {};
  }
  void SetEvent(hid::HEVENT event) override {
    NoteThread();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.at(event).set = true;
    m_changed.notify_all();
  }
  void ResetEvent(hid::HEVENT event) override {
    NoteThread();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.at(event).set = false;
  }
  hid::Result WaitForEvent(hid::HEVENT handle) override {
    NoteThread();
    std::unique_lock<std::mutex> lock(m_mutex);
    EventState& event = m_events.at(handle);
    for (;;) {
      if (event.op.kind == Op::kRead) TryFinishRead(event);
      if (event.set) return {};
      const bool parked = event.op.kind == Op::kNone || event.op.done;
      if (parked) ++m_parked[handle];
      m_changed.wait(lock);
      if (parked) --m_parked[handle];
    }
  }
  void CloseEvent(hid::HEVENT event) override {
    NoteThread();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.erase(event);
  }
  hid::Result RegisterDeviceNotifications(hid::DeviceChangeListener& listener, hid::HDEVNOTIFY& registration) override {
    NoteThread();
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::uintptr_t id = m_nextId++;
    m_registrations[id] = &listener;
    registration = reinterpret_cast<hid::HDEVNOTIFY>(id);
    return {};
  }
  void UnregisterDeviceNotifications(hid::HDEVNOTIFY registration) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_registrations.erase(reinterpret_cast<std::uintptr_t>(registration));
  }

 private:
  struct DeviceState {
    Device config;
    std::deque<std::vector<std::uint8_t>> input;
    bool failNextRead = false;
    bool gone = false;
  };
  struct HandleState {
    std::string path;
    hid::Access access = hid::Access::kNone;
    bool open = false;
  };
  enum class Op { kNone, kRead, kWrite };
  struct Operation {
    Op kind = Op::kNone;
    hid::HANDLE handle = hid::kInvalidHandleValue;
    std::uint8_t* buffer = nullptr;
    std::size_t size = 0;
    bool done = false;
    hid::Result result;
    std::size_t transferred = 0;
  };
  struct EventState {
    bool set = false;
    Operation op;
  };

  // Counts a thread from its first call until it ends. The mark holds no
  // data: with MinGW's emulated thread-local storage a thread_local's memory
  // is released before its destructor runs, so the destructor finds the
  // counter by thread id in a table outside thread-local storage.
  struct ThreadMark {
    ~ThreadMark() { ThreadEnded(std::this_thread::get_id()); }
  };
  static std::mutex& CounterMutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::map<std::thread::id, std::atomic<int>*>& Counters() {
    static std::map<std::thread::id, std::atomic<int>*> counters;
    return counters;
  }
  static void ThreadEnded(std::thread::id thread) {
    std::lock_guard<std::mutex> lock(CounterMutex());
    const auto it = Counters().find(thread);
    if (it == Counters().end()) return;
    --*it->second;
    Counters().erase(it);
  }
  void NoteThread() {
    if (std::this_thread::get_id() == m_testThread) return;
    thread_local ThreadMark mark;
    (void)mark;  // constructed here, so its destructor runs when the thread ends
    std::lock_guard<std::mutex> lock(CounterMutex());
    if (Counters().emplace(std::this_thread::get_id(), &m_liveThreads).second) ++m_liveThreads;
  }

  DeviceState* Find(const std::string& path) {
    for (DeviceState& d : m_devices) {
      if (d.config.path == path) return &d;
    }
    return nullptr;
  }
  HandleState* FindHandle(hid::HANDLE handle) {
    const auto it = m_handles.find(reinterpret_cast<std::uintptr_t>(handle));
    return it == m_handles.end() || !it->second.open ? nullptr : &it->second;
  }
  void Finish(EventState& event, hid::Result result, std::size_t transferred = 0) {
    event.op.done = true;
    event.op.result = result;
    event.op.transferred = transferred;
    event.set = true;
  }
  void TryFinishRead(EventState& event) {
    if (event.op.done) return;
    HandleState* h = FindHandle(event.op.handle);
    if (!h) return Finish(event, {hid::Status::kCancelled});
    DeviceState& d = *Find(h->path);
    if (d.gone) return Finish(event, {hid::Status::kGone});
    if (d.failNextRead) {
      d.failNextRead = false;
      return Finish(event, {hid::Status::kFailed, 5});
    }
    if (d.input.empty()) return;
    const std::vector<std::uint8_t> report = std::move(d.input.front());
    d.input.pop_front();
    const std::size_t n = std::min(report.size(), event.op.size);
    std::copy_n(report.begin(), n, event.op.buffer);
    Finish(event, {}, n);
  }
  hid::Result String(hid::HANDLE handle, char16_t* buffer, std::size_t bytes, bool manufacturer) {
    NoteThread();
    std::lock_guard<std::mutex> lock(m_mutex);
    HandleState* h = FindHandle(handle);
    if (!h) return {hid::Status::kInvalidHandle};
    const Device& d = Find(h->path)->config;
    // A failing query scribbles on the buffer: the caller must not trust it.
    if (manufacturer ? d.manufacturerFails : d.productFails) {
      std::fill_n(buffer, bytes / 2, u'#');
      return {hid::Status::kFailed, 31};
    }
    const std::u16string& text = manufacturer ? d.manufacturer : d.product;
    const std::size_t units = std::min(text.size(), bytes / 2 - 1);
    std::copy_n(text.begin(), units, buffer);
    buffer[units] = 0;
    return {};
  }

  const std::thread::id m_testThread;
  std::atomic<int> m_liveThreads{0};
  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<DeviceState> m_devices;
  std::map<std::uintptr_t, HandleState> m_handles;
  std::map<hid::HEVENT, EventState> m_events;
  std::map<std::uintptr_t, hid::DeviceChangeListener*> m_registrations;
  std::map<hid::HEVENT, int> m_parked;
  std::vector<std::string> m_probed;
  std::vector<std::vector<std::uint8_t>> m_written;
  std::uintptr_t m_nextId = 1;
  int m_writeCalls = 0;
  int m_readCalls = 0;
  int m_enumerations = 0;
  std::optional<std::uint64_t> m_interfaceChanges;
  WriteMode m_writeMode = WriteMode::kFinishes;
};

}  // namespace testing_hid
