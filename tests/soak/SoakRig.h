#pragma once
// One update core over one simulated lens, on a bus whose clock the rig
// drives: the device link's workers are real threads, and time (the bus's
// delays and comebacks, the update's timers) moves on only when nothing on the
// link is moving (see MotionWatch). The rig is the update's owner: it runs the
// tick handlers, hands over removals and calls Start.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/hid/sim/SimHidSystem.h"
#include "sim/SimBus.h"
#include "sim/SimLens.h"
#include "soak/MotionWatch.h"
#include "update/LensUpdate.h"

namespace soak {

// What the update shows that a run is judged on, from any thread.
class SoakView : public CLensUpdateView {
 public:
  void ShowDeviceLine(const std::string&) override {}
  void ShowFirmwareInfo(const std::string&) override {}
  void ShowFirmwarePath(const std::string&) override {}
  void ShowStatus(const std::string& text) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_statuses.push_back(text);
    if (m_statuses.size() > 12) m_statuses.pop_front();
  }
  void ShowProgress(int) override {}
  void ShowMessage(const std::string& text) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_messages.push_back(text);
  }
  void Pause(unsigned) override {}
  void OnIdentified(const LensIdentity&) override { ++m_identified; }
  void OnFileRefused(FirmwareCheck, const std::string& text, const std::string& why) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_messages.push_back(text.empty() ? why : text);
  }
  // Where the lens stood when a verdict came: the reports it had taken, and
  // the bus's time.
  struct Stamp {
    std::size_t reports = 0;
    sim::SimTime time{};
  };
  void OnVerdict(UpdateVerdict verdict, const std::string&) override {
    // Taken before the lock: the lens and the bus have locks of their own.
    const Stamp stamp = m_stamper ? m_stamper() : Stamp{};
    std::lock_guard<std::mutex> lock(m_mutex);
    m_verdicts.push_back(verdict);
    m_stamps.push_back(stamp);
  }
  // Stamps each verdict (set before Start).
  void StampVerdictsWith(std::function<Stamp()> stamper) { m_stamper = std::move(stamper); }
  // The lens's report count at each verdict, in order.
  std::vector<std::size_t> ReportsAtVerdicts() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::size_t> reports;
    for (const Stamp& stamp : m_stamps) reports.push_back(stamp.reports);
    return reports;
  }
  std::vector<Stamp> VerdictStamps() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stamps;
  }
  void OnLinkClosed() override { ++m_linkClosures; }

  std::vector<UpdateVerdict> Verdicts() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_verdicts;
  }
  std::size_t VerdictCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_verdicts.size();
  }
  // The last few status texts, oldest first, for a report on a wrong run.
  std::vector<std::string> RecentStatuses() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return {m_statuses.begin(), m_statuses.end()};
  }
  std::vector<std::string> Messages() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_messages;
  }
  unsigned Identified() const { return m_identified; }

 private:
  mutable std::mutex m_mutex;
  std::vector<UpdateVerdict> m_verdicts;
  std::vector<Stamp> m_stamps;
  std::function<Stamp()> m_stamper;
  std::deque<std::string> m_statuses;
  std::vector<std::string> m_messages;
  std::atomic<unsigned> m_identified{0};
  std::atomic<unsigned> m_linkClosures{0};
};

class SoakRig : private CLinkPassObserver {
 public:
  // `manualClock`: the rig drives the bus's clock (the transfer soak); without
  // it the bus keeps real time and paced links pace in real time.
  explicit SoakRig(std::shared_ptr<sim::SimLens> lens, bool manualClock = true);
  ~SoakRig();
  SoakRig(const SoakRig&) = delete;
  SoakRig& operator=(const SoakRig&) = delete;

  // Waits (real time) until nothing on the link can move without the clock,
  // handing removals to the update and doing the close a worker asked for
  // meanwhile. Gives up after `patience` without any change at all and says
  // so (false): the books missed something, and the clock moves anyway.
  bool Settle(std::chrono::milliseconds patience = std::chrono::seconds(2));
  // 10 ms of virtual time: the bus's events that fall due, then the update's
  // timers at their periods, settling after each.
  void Step();
  // Steps until `done` holds or `limitMs` of virtual time have passed.
  bool StepUntil(const std::function<bool()>& done, std::uint64_t limitMs);
  std::uint64_t NowMs() const { return m_nowMs; }

  // Plugs the lens in and steps until the update has opened it and heard who it is.
  bool Connect();
  // Writes an image of `payload` for the lens's model and loads it as Browse does.
  bool Load(const std::vector<std::uint8_t>& payload);

  // The next time the write-done worker finishes a pass with the packet index
  // at `packetIndex`, it stays inside its callback until the link's Close has
  // begun, and the owner closes the link meanwhile, as the removal watch or the
  // time-out recovery would.
  void CloseInsideWriteDoneAt(unsigned packetIndex);
  bool ClosedInsideCallback() const { return m_closeDone; }

  unsigned ForcedSettles() const { return m_forcedSettles; }

  // Hands the removals heard so far to the update, as its owner does; times
  // each hand-over (the link's Close, when the lens was open).
  void HandOverRemovals();
  // The longest of the closes this rig did itself (removals, the close a
  // worker asked for), in ms.
  double LongestCloseMs() const { return m_longestCloseMs; }

  sim::SimBus bus;
  hid::SimHidSystem hidSystem{bus};
  MotionWatch watch{hidSystem, bus};
  std::shared_ptr<sim::SimLens> lens;
  SoakView view;
  CLensUpdate update{watch, view, LensUpdateSettings{.linkObserver = this}};

 private:
  void OnWriteDoneHandled(bool endedWrite) override;
  bool Still();
  void OwnerChores();

  std::uint64_t m_nowMs = 0;
  CLensUpdate::Clock::time_point m_clock{};
  std::filesystem::path m_file;
  unsigned m_forcedSettles = 0;
  double m_longestCloseMs = 0;

  std::atomic<int> m_closeAt{-1};
  std::atomic<bool> m_closeAsked{false};
  bool m_closeDone = false;
};

}  // namespace soak
