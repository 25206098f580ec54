#pragma once
// Stands between the device link and the simulated bus's HID system and keeps
// books on the link's two workers, so that the soak can tell when nothing on
// the link can move until time does. Only then does it move the clock (the
// bus's and the update's timers alike): a loaded machine slows a run down but
// never turns a slow step into a time-out, and a lens that stays silent costs
// no real time.
//
// The write-done worker is still when it waits on its event and that event is
// not set. The event is set by a write that finishes (at once inside WriteFile,
// or later when the bus finishes it: an instant answer taken, the handle
// closed, the lens gone) and by SetEvent, and cleared by ResetEvent. All of
// these run under one lock here, completions included (the bus hands every
// completion to this watch), so the books always match the event.
//
// The reader is still when the bus says a read is blocked with no input
// waiting, or when its last ReadFile failed at once (a lens gone: it then
// waits for Close, which is the owner's doing).
#include <map>
#include <mutex>

#include "sim/SimBus.h"
#include "platform/hid/ForwardingHidSystem.h"

namespace soak {

class MotionWatch : public hid::ForwardingHidSystem {
 public:
  MotionWatch(hid::HidSystem& inner, sim::SimBus& bus) : ForwardingHidSystem(inner), m_bus(bus) {
    m_bus.SetCompletionRunner([this](const std::function<void()>& finish) {
      std::lock_guard<std::recursive_mutex> lock(m_mutex);
      finish();
      if (t_writer == this) {
        t_finishedInCall = true;  // WriteFile's result says what became of the event
      } else if (m_lastWriteEvent != nullptr) {
        m_events[m_lastWriteEvent].set = true;
      }
    });
  }
  ~MotionWatch() override { m_bus.SetCompletionRunner({}); }

  hid::Result WriteFile(hid::HANDLE handle, const std::uint8_t* data, std::size_t size,
                        hid::OVERLAPPED& record) override {
    // Held across the call: a completion on another thread, or the worker's
    // reset, waits until the books say what this write did to the event.
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    t_writer = this;
    t_finishedInCall = false;
    m_lastWriteEvent = record.hEvent;
    const hid::Result result = m_inner.WriteFile(handle, data, size, record);
    // Finished at once, or cancelled before it returned: the event is set. A
    // write refused at once leaves it alone; a pending one sets it later.
    if (result.ok() || (result.status == hid::Status::kPending && t_finishedInCall)) {
      m_events[record.hEvent].set = true;
    }
    t_writer = nullptr;
    return result;
  }

  hid::Result ReadFile(hid::HANDLE handle, std::uint8_t* buffer, std::size_t size,
                       hid::OVERLAPPED& record) override {
    const hid::Result result = m_inner.ReadFile(handle, buffer, size, record);
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_events[record.hEvent].readFailed = !result.ok() && result.status != hid::Status::kPending;
    return result;
  }

  hid::Result WaitForEvent(hid::HEVENT event) override {
    {
      std::lock_guard<std::recursive_mutex> lock(m_mutex);
      ++m_events[event].waiting;
    }
    const hid::Result result = m_inner.WaitForEvent(event);
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    --m_events[event].waiting;
    return result;
  }

  void SetEvent(hid::HEVENT event) override {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_inner.SetEvent(event);
    m_events[event].set = true;
  }

  void ResetEvent(hid::HEVENT event) override {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_inner.ResetEvent(event);
    m_events[event].set = false;
  }

  void CloseEvent(hid::HEVENT event) override {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_events.erase(event);
    if (m_lastWriteEvent == event) m_lastWriteEvent = nullptr;
    m_inner.CloseEvent(event);
  }

  struct Books {
    int writeWaiting = 0;     // threads waiting on the write event
    bool writeSet = false;    // the write event is set: its worker is about to run
    bool readFailed = false;  // the reader's last ReadFile failed at once
  };
  Books Read(hid::HEVENT writeEvent, hid::HEVENT readEvent) const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    Books books;
    if (const auto it = m_events.find(writeEvent); it != m_events.end()) {
      books.writeWaiting = it->second.waiting;
      books.writeSet = it->second.set;
    }
    if (const auto it = m_events.find(readEvent); it != m_events.end()) books.readFailed = it->second.readFailed;
    return books;
  }

 private:
  struct EventBooks {
    int waiting = 0;
    bool set = false;
    bool readFailed = false;
  };

  sim::SimBus& m_bus;
  mutable std::recursive_mutex m_mutex;
  std::map<hid::HEVENT, EventBooks> m_events;
  hid::HEVENT m_lastWriteEvent = nullptr;  // the link writes through one record at a time
  static thread_local MotionWatch* t_writer;
  static thread_local bool t_finishedInCall;
};

inline thread_local MotionWatch* MotionWatch::t_writer = nullptr;
inline thread_local bool MotionWatch::t_finishedInCall = false;

}  // namespace soak
