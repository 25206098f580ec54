#include "soak/SoakRig.h"

#include <algorithm>
#include <fstream>
#include <random>
#include <thread>

#include "update/FirmwarePacker.h"

namespace soak {

SoakRig::SoakRig(std::shared_ptr<sim::SimLens> lensOnBus, bool manualClock)
    : bus(sim::SimBus::Options{manualClock}), lens(std::move(lensOnBus)) {
  update.ConfigureDeviceLink();
  update.RunDueTicks(m_clock);  // the owner's timers start with the rig
  view.StampVerdictsWith([this, lensOnBus = lens.get()] {
    return SoakView::Stamp{lensOnBus->ReportsReceived(), bus.Now()};
  });
}

SoakRig::~SoakRig() {
  update.ShutDownLink();
  std::error_code ignored;
  if (!m_file.empty()) std::filesystem::remove(m_file, ignored);
}

namespace {

template <typename Action>
double TimedMs(Action&& action) {
  const auto start = std::chrono::steady_clock::now();
  action();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

void SoakRig::HandOverRemovals() {
  // Nothing else falls due at the same virtual time: only the removals' closes are timed.
  m_longestCloseMs = std::max(m_longestCloseMs, TimedMs([&] { update.RunDueTicks(m_clock); }));
}

void SoakRig::OwnerChores() {
  HandOverRemovals();
  if (m_closeAsked && !m_closeDone) {
    m_closeDone = true;
    // As the removal watch would: the lens stays on the bus, and the next poll opens it again.
    m_longestCloseMs = std::max(m_longestCloseMs, TimedMs([&] { update.OnInterfaceRemoved(lens->Path()); }));
  }
}

bool SoakRig::Still() {
  // The link's shape is the owner's to change, so these plain reads are safe here.
  const bool reader = update.Device().m_pReadThread != nullptr;
  const bool worker = update.Device().m_pWriteDoneThread != nullptr;
  const hid::HEVENT writeEvent = update.Device().m_writeOverlapped.hEvent;
  const hid::HEVENT readEvent = update.Device().m_readOverlapped.hEvent;

  const sim::BusActivity before = bus.Activity();
  const MotionWatch::Books books = watch.Read(writeEvent, readEvent);
  const sim::BusActivity after = bus.Activity();
  // The books and the bus agree only if the bus did not move while they were read.
  if (before.changes != after.changes) return false;
  if (before.queuedInputs != 0) return false;
  if (reader && before.blockedReads != 1 && !books.readFailed) return false;
  if (worker && (books.writeWaiting != 1 || books.writeSet)) return false;
  return true;
}

bool SoakRig::Settle(std::chrono::milliseconds patience) {
  using Clock = std::chrono::steady_clock;
  auto lastChange = Clock::now();
  std::uint64_t seen = bus.Activity().changes;
  for (;;) {
    OwnerChores();
    if (Still()) return true;
    const std::uint64_t changes = bus.Activity().changes;
    if (changes != seen) {
      seen = changes;
      lastChange = Clock::now();
    } else if (Clock::now() - lastChange > patience) {
      ++m_forcedSettles;
      return false;
    }
    // The workers are running: give them the processor.
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

void SoakRig::Step() {
  Settle();
  bus.AdvanceTime(std::chrono::milliseconds(10));
  Settle();
  OwnerChores();
  m_nowMs += 10;
  m_clock += std::chrono::milliseconds(10);
  update.RunDueTicks(m_clock);
  Settle();
}

bool SoakRig::StepUntil(const std::function<bool()>& done, std::uint64_t limitMs) {
  const std::uint64_t end = m_nowMs + limitMs;
  for (;;) {
    if (done()) return true;
    if (m_nowMs >= end) return false;
    Step();
  }
}

bool SoakRig::Connect() {
  bus.Plug(lens);
  const unsigned before = view.Identified();
  return StepUntil([&] { return update.Connected() && view.Identified() > before; }, 5000);
}

bool SoakRig::Load(const std::vector<std::uint8_t>& payload) {
  const std::vector<std::uint8_t> file = PackFirmwareImage("0.3", "QD431C", "10.05", payload);
  if (m_file.empty()) {
    m_file = std::filesystem::temp_directory_path() /
             ("vantrel-soak-" + std::to_string(std::random_device{}()) + "-" +
              std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".dfu");
  }
  std::ofstream(m_file, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  update.SetFirmwarePath(m_file.string());
  return update.FirmwareValid();
}

void SoakRig::CloseInsideWriteDoneAt(unsigned packetIndex) {
  m_closeAt = static_cast<int>(packetIndex);
}

void SoakRig::OnWriteDoneHandled(bool /*endedWrite*/) {
  SoakRig* rig = this;
  if (rig->m_closeAt < 0 || rig->update.PacketIndex() != rig->m_closeAt) return;
  if (rig->m_closeAsked.exchange(true)) return;
  // The step is done; stay inside until Close has begun, as a worker that a
  // slow machine holds up would. The owner closes when it sees the request.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (rig->update.Device().m_bRunning && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

}  // namespace soak
