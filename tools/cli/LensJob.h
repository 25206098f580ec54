#pragma once
// One lens's update driven without a window: the update core the main window
// runs, with this thread as its owner. The job runs the core's ticks in real
// time and records what the core shows, so the command line says and checks
// what the window does: the same calls produce the same texts.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/hid/Hid.h"
#include "tools/cli/LinkTap.h"
#include "update/LensUpdate.h"
#include "update/LensUpdateView.h"

namespace cli {

// Counts events and wakes the thread that waits for the next one. Every view
// call and every queued removal notifies it; the job's loop waits on it.
class ChangeSignal {
 public:
  void Notify();
  std::uint64_t Count() const;
  // Returns once the count differs from `seen`, or at `deadline`.
  void WaitPast(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) const;

 private:
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  std::uint64_t m_count = 0;
};

// One thing the update showed, in the order the calls came.
struct ShownChange {
  enum class What { kDeviceLine, kFirmwareInfo, kFirmwarePath, kStatus, kProgress };
  What what = What::kStatus;
  std::string text;  // all but kProgress
  int position = 0;  // kProgress
};

struct FileRefusal {
  FirmwareCheck check = FirmwareCheck::kUnreadable;
  std::string text;  // the window's own words; empty where it says nothing
  std::string why;   // the reason beyond them
};

struct VerdictEvent {
  UpdateVerdict verdict = UpdateVerdict::kUnknown;
  std::string text;
};

// The lens back from its restart after a successful update.
struct VersionBackEvent {
  std::uint16_t before = 0;
  std::uint16_t now = 0;
  bool matchesFile = false;
};

// The job's view: records every call under its own lock and never waits for
// another thread, so the device link's workers may call it at any time.
class LensRecorder final : public CLensUpdateView {
 public:
  explicit LensRecorder(ChangeSignal& signal) : m_signal(signal) {}

  void ShowDeviceLine(const std::string& text) override;
  void ShowFirmwareInfo(const std::string& text) override;
  void ShowFirmwarePath(const std::string& text) override;
  void ShowStatus(const std::string& text) override;
  void ShowProgress(int position) override;
  void ShowMessage(const std::string& text) override;
  void Pause(unsigned milliseconds) override;
  void OnIdentified(const LensIdentity& lens) override;
  void OnFileRefused(FirmwareCheck check, const std::string& text, const std::string& why) override;
  void OnProgress(unsigned sent, unsigned total) override;
  void OnVerdict(UpdateVerdict verdict, const std::string& text) override;
  void OnVersionConfirmed(std::uint16_t before, std::uint16_t now, bool matchesFile) override;
  void OnLinkClosed() override;
  void OnRemovalHeard() override;

  // What the window's controls would hold now.
  std::string DeviceLine() const;
  std::string FirmwareInfo() const;
  std::string Status() const;
  int Position() const;

  // The changes since the last call, in order.
  std::vector<ShownChange> TakeChanges();
  // The messages a person would have acknowledged since the last call.
  std::vector<std::string> TakeMessages();
  // The last refusal since the last call.
  std::optional<FileRefusal> TakeRefusal();

  std::optional<LensIdentity> Identity() const;
  std::optional<VerdictEvent> Verdict() const;
  std::optional<VersionBackEvent> VersionBack() const;
  unsigned LinkClosings() const;

 private:
  void Show(ShownChange::What what, const std::string& text, int position = 0);

  ChangeSignal& m_signal;
  mutable std::mutex m_mutex;
  std::string m_deviceLine = "disconnect";  // the window's first text
  std::string m_firmwareInfo;
  std::string m_status;
  int m_position = 0;
  std::vector<ShownChange> m_changes;
  std::vector<std::string> m_messages;
  std::optional<FileRefusal> m_refusal;
  std::optional<LensIdentity> m_identity;
  std::optional<VerdictEvent> m_verdict;
  std::optional<VersionBackEvent> m_versionBack;
  unsigned m_linkClosings = 0;
};

class LensJob {
 public:
  // With `onlyLens` the update sees the lens of that id (see LinkTap) and no
  // other interface. `hidSystem` must outlive the job.
  explicit LensJob(hid::HidSystem& hidSystem, std::optional<std::string> onlyLens = std::nullopt);
  // The update's destructor closes the link; its workers end before the view does.
  ~LensJob() = default;
  LensJob(const LensJob&) = delete;
  LensJob& operator=(const LensJob&) = delete;

  // Owner-thread calls (the file load, Start) go straight to the update.
  CLensUpdate& Update() { return m_update; }
  const CLensUpdate& Update() const { return m_update; }
  LensRecorder& View() { return m_view; }
  const LensRecorder& View() const { return m_view; }

  // Runs the update on this thread until `done` holds or `timeout` has
  // passed; returns whether it held. `done` is checked after every round of
  // due ticks and after every event, and between them the thread sleeps
  // until the next event or the next tick.
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  // The first connection poll comes at the next round, not one period after
  // the job began: for a command that waits for nothing else. Jobs started
  // together keep the period, so that their lenses begin together.
  void PollAtOnce();

  bool Connected() const { return m_update.Connected(); }
  // Connection polls made while no lens was open.
  unsigned ConnectionPolls() const { return m_update.ConnectionPolls(); }
  // The identity answer came in and everything it shows has been shown.
  bool Identified() const { return m_identityShown; }
  // Every write has had its pass of the write-done worker: the pause a
  // person makes before pressing Start, so that no completion of an earlier
  // write can count for the start report's.
  bool LinkSettled() const { return m_update.LinkSettled(); }

 private:
  // Wakes the owner's loop when a worker has handled what it brought.
  class Passes final : public CLinkPassObserver {
   public:
    explicit Passes(LensJob& job) : m_job(job) {}
    void OnReportHandled() override;
    void OnWriteDoneHandled(bool endedWrite) override;

   private:
    LensJob& m_job;
  };

  LinkTap m_tap;
  ChangeSignal m_signal;
  LensRecorder m_view{m_signal};
  Passes m_passes{*this};
  std::atomic<bool> m_identityShown{false};
  // Last: destroyed first, while everything its workers call into is still there.
  CLensUpdate m_update;
};

}  // namespace cli
