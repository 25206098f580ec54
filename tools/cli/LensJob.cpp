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

void LensRecorder::OnFileRefused(FirmwareCheck check, const std::string& text, const std::string& why) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_refusal = FileRefusal{check, text, why};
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

void LensRecorder::OnVersionConfirmed(std::uint16_t before, std::uint16_t now, bool matchesFile) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_versionBack = VersionBackEvent{before, now, matchesFile};
  }
  m_signal.Notify();
}

void LensRecorder::OnRemovalHeard() { m_signal.Notify(); }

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

std::optional<VersionBackEvent> LensRecorder::VersionBack() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_versionBack;
}

unsigned LensRecorder::LinkClosings() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_linkClosings;
}

// ---- LensJob -----------------------------------------------------------------------

LensJob::LensJob(hid::HidSystem& hidSystem, std::optional<std::string> onlyLens)
    : m_tap(hidSystem, std::move(onlyLens)), m_update(m_tap, m_view, LensUpdateSettings{.linkObserver = &m_passes}) {
  m_update.ConfigureDeviceLink();
  // The window's timers start with it, the first tick one period later.
  m_update.RunDueTicks(Clock::now());
}

void LensJob::PollAtOnce() { m_update.PollAtOnce(); }

void LensJob::Passes::OnReportHandled() {
  // The core names the lens before it writes the device line; only once the
  // report is handled is all of it shown.
  if (!m_job.m_identityShown && m_job.m_view.Identity()) {
    m_job.m_identityShown = true;
    m_job.m_signal.Notify();
  }
}

void LensJob::Passes::OnWriteDoneHandled(bool /*endedWrite*/) {
  // Only the wait before Start watches the passes; during a transfer a wake-up
  // per report would keep the owner's thread busy for nothing.
  if (!m_job.m_update.TransferActive()) m_job.m_signal.Notify();
}

bool LensJob::RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    // Read first: an event from here on ends the wait below at once.
    const std::uint64_t seen = m_signal.Count();
    const Clock::time_point next = m_update.RunDueTicks(Clock::now());
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    m_signal.WaitPast(seen, std::min(next, deadline));
  }
}

}  // namespace cli
