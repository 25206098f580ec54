#include "tools/cli/LensJob.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace cli {

using Clock = std::chrono::steady_clock;

// ---- ChangeSignal ------------------------------------------------------------------

void ChangeSignal::Notify() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_count;
  }
  m_changed.notify_all();
}

std::uint64_t ChangeSignal::Count() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_count;
}

void ChangeSignal::WaitPast(std::uint64_t seen, Clock::time_point deadline) const {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_changed.wait_until(lock, deadline, [&] { return m_count != seen; });
}

// ---- LensRecorder ------------------------------------------------------------------

void LensRecorder::Show(ShownChange::What what, const std::string& text, int position) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    switch (what) {
      case ShownChange::What::kDeviceLine: m_deviceLine = text; break;
      case ShownChange::What::kFirmwareInfo: m_firmwareInfo = text; break;
      case ShownChange::What::kStatus: m_status = text; break;
      case ShownChange::What::kProgress: m_position = position; break;
      case ShownChange::What::kFirmwarePath: break;
    }
    m_changes.push_back({what, text, position});
  }
  m_signal.Notify();
}

void LensRecorder::ShowDeviceLine(const std::string& text) { Show(ShownChange::What::kDeviceLine, text); }
void LensRecorder::ShowFirmwareInfo(const std::string& text) { Show(ShownChange::What::kFirmwareInfo, text); }
void LensRecorder::ShowFirmwarePath(const std::string& text) { Show(ShownChange::What::kFirmwarePath, text); }
void LensRecorder::ShowStatus(const std::string& text) { Show(ShownChange::What::kStatus, text); }
void LensRecorder::ShowProgress(int position) { Show(ShownChange::What::kProgress, {}, position); }

void LensRecorder::ShowMessage(const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_messages.push_back(text);
  }
  m_signal.Notify();
}

// The window sleeps here too; only the owner's thread asks for it.
void LensRecorder::Pause(unsigned milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void LensRecorder::OnIdentified(const LensIdentity& lens) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_identity = lens;
  }
  m_signal.Notify();
}

void LensRecorder::OnFileRefused(FirmwareCheck check, const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_refusal = FileRefusal{check, text};
  }
  m_signal.Notify();
}

// The bar's position (ShowProgress) carries the same news in the window's terms.
void LensRecorder::OnProgress(unsigned /*sent*/, unsigned /*total*/) {}

void LensRecorder::OnVerdict(UpdateVerdict verdict, const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_verdict) m_verdict = VerdictEvent{verdict, text};
  }
  m_signal.Notify();
}

void LensRecorder::OnLinkClosed() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_linkClosings;
  }
  m_signal.Notify();
}

std::string LensRecorder::DeviceLine() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_deviceLine;
}

std::string LensRecorder::FirmwareInfo() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_firmwareInfo;
}

std::string LensRecorder::Status() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_status;
}

int LensRecorder::Position() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_position;
}

std::vector<ShownChange> LensRecorder::TakeChanges() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return std::exchange(m_changes, {});
}

std::vector<std::string> LensRecorder::TakeMessages() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return std::exchange(m_messages, {});
}

std::optional<FileRefusal> LensRecorder::TakeRefusal() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return std::exchange(m_refusal, std::nullopt);
}

std::optional<LensIdentity> LensRecorder::Identity() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_identity;
}

std::optional<VerdictEvent> LensRecorder::Verdict() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_verdict;
}

unsigned LensRecorder::LinkClosings() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_linkClosings;
}

// ---- LensJob -----------------------------------------------------------------------

void LensJob::RemovalQueue::OnHidDeviceChange(hid::DeviceChange change, const std::string& interfacePath) {
  // The window acts on removals alone: a lens that arrives is found by the poll.
  if (change != hid::DeviceChange::kRemoval) return;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_paths.push_back(interfacePath);
  }
  m_signal.Notify();
}

std::vector<std::string> LensJob::RemovalQueue::Take() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return std::exchange(m_paths, {});
}

LensJob::LensJob(hid::HidSystem& hidSystem, std::optional<std::string> onlyLens)
    : m_tap(hidSystem, std::move(onlyLens)), m_update(m_tap, m_view, &m_removals) {
  // What the window's InitControls sets up: the link, the progress bar's
  // default range 0..100, and the model tag a start report carries for a
  // model the table does not know.
  m_update.ConfigureDeviceLink();
  m_update.m_nProgressRange = 100;
  m_update.m_nModelTag = 'V';
  // The job passes the link's callbacks on to the update, counting on the way.
  m_update.m_device.m_pReportCallback = &LensJob::ForwardReport;
  m_update.m_device.m_pWriteDoneCallback = &LensJob::ForwardWriteDone;
  m_update.m_device.m_pCallbackContext = this;

  // The window's timers start with it, the first tick one period later.
  const Clock::time_point now = Clock::now();
  const auto period = [](unsigned ms) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(ms));
  };
  m_ticks[kProgressTick] = {period(CLensUpdate::kProgressPeriodMs), now + period(CLensUpdate::kProgressPeriodMs)};
  m_ticks[kTimeoutTick] = {period(CLensUpdate::kTimeoutPeriodMs), now + period(CLensUpdate::kTimeoutPeriodMs)};
  m_ticks[kConnectionTick] = {period(CLensUpdate::kConnectionPeriodMs),
                              now + period(CLensUpdate::kConnectionPeriodMs)};
}

void LensJob::PollAtOnce() { m_ticks[kConnectionTick].due = Clock::now(); }

void LensJob::ForwardReport(const std::uint8_t* report, void* context) {
  auto* job = static_cast<LensJob*>(context);
  CLensUpdate::OnReportReceived(report, &job->m_update);
  // The core names the lens before it writes the device line; only once the
  // callback is over is all of it shown.
  if (!job->m_identityShown && job->m_view.Identity()) {
    job->m_identityShown = true;
    job->m_signal.Notify();
  }
}

void LensJob::ForwardWriteDone(void* context) {
  auto* job = static_cast<LensJob*>(context);
  // Close's last wake-up is no write's completion, but it ends whatever write
  // was still in flight on the closing link.
  const bool completion = job->m_update.m_device.m_bRunning;
  CLensUpdate::OnWriteDone(&job->m_update);
  if (completion) {
    ++job->m_writeDonePasses;
  } else {
    job->m_writeDonePasses = job->m_tap.WritesStarted();
  }
  // Only the wait before Start watches the passes; during a transfer a wake-up
  // per report would keep the owner's thread busy for nothing.
  if (!job->m_update.m_bTransferActive) job->m_signal.Notify();
}

void LensJob::RunTick(TickId id) {
  switch (id) {
    case kProgressTick:
      m_update.OnProgressTick();
      break;
    case kTimeoutTick:
      m_update.WatchTimeout();
      break;
    case kConnectionTick:
      if (!m_update.m_device.m_bConnected) {
        m_update.ConnectionPoll();
        ++m_connectionPolls;
      }
      break;
    case kTickCount:
      break;
  }
}

void LensJob::RunDueTicks() {
  for (int i = 0; i < kTickCount; ++i) {
    Tick& tick = m_ticks[i];
    const Clock::time_point now = Clock::now();
    if (now < tick.due) continue;
    RunTick(static_cast<TickId>(i));
    // A tick that comes late runs once rather than in a burst, as a busy
    // system coalesces timer messages.
    tick.due += tick.period;
    if (tick.due <= now) tick.due = now + tick.period;
  }
}

Clock::time_point LensJob::NextDue() const {
  Clock::time_point next = m_ticks[0].due;
  for (const Tick& tick : m_ticks) next = std::min(next, tick.due);
  return next;
}

bool LensJob::RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    // Read first: an event from here on ends the wait below at once.
    const std::uint64_t seen = m_signal.Count();
    for (const std::string& path : m_removals.Take()) m_update.OnInterfaceRemoved(path);
    RunDueTicks();
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    m_signal.WaitPast(seen, std::min(NextDue(), deadline));
  }
}

}  // namespace cli
