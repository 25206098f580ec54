// The owner's three timers for an owner without a window (the command line,
// the test rigs), and the removal queue they hand over first.
#include <algorithm>
#include <utility>

#include "update/LensUpdate.h"

void CLensUpdate::RemovalQueue::OnHidDeviceChange(hid::DeviceChange change, const std::string& interfacePath) {
  // The update acts on removals alone: a lens that arrives is found by the poll.
  if (change != hid::DeviceChange::kRemoval) return;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_paths.push_back(interfacePath);
  }
  m_view.OnRemovalHeard();
}

std::vector<std::string> CLensUpdate::RemovalQueue::Take() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return std::exchange(m_paths, {});
}

void CLensUpdate::PollAtOnce() { m_bPollAtOnce = true; }

void CLensUpdate::RunTick(TickId id) {
  switch (id) {
    case kProgressTick:
      OnProgressTick();
      break;
    case kTimeoutTick:
      WatchTimeout();
      break;
    case kConnectionTick:
      if (!m_device.m_bConnected) {
        ConnectionPoll();
        ++m_nConnectionPolls;
      }
      break;
    case kTickCount:
      break;
  }
}

CLensUpdate::Clock::time_point CLensUpdate::RunDueTicks(Clock::time_point now) {
  if (!m_bTicksStarted) {
    m_bTicksStarted = true;
    const unsigned periods[kTickCount] = {kProgressPeriodMs, kTimeoutPeriodMs, kConnectionPeriodMs};
    for (int i = 0; i < kTickCount; ++i) {
      const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(periods[i]));
      m_ticks[i] = {period, now + period};
    }
  }
  if (std::exchange(m_bPollAtOnce, false)) m_ticks[kConnectionTick].due = now;
  for (const std::string& path : m_removals.Take()) OnInterfaceRemoved(path);
  for (int i = 0; i < kTickCount; ++i) {
    TickSchedule& tick = m_ticks[i];
    if (now < tick.due) continue;
    RunTick(static_cast<TickId>(i));
    tick.due += tick.period;
    if (tick.due <= now) tick.due = now + tick.period;
  }
  Clock::time_point next = m_ticks[0].due;
  for (const TickSchedule& tick : m_ticks) next = std::min(next, tick.due);
  return next;
}
