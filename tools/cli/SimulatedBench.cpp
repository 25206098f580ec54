#include "tools/cli/SimulatedBench.h"

#include <chrono>
#include <cstdio>
#include <string>

namespace cli {

namespace {

// The first lens is the one the update opens; the others differ in model and
// firmware so that `list` shows each lens's own identity.
// A real lens restarts after its verdict; a second or so of its boot is no
// use to anyone trying the tool.
constexpr auto kRestartDowntime = std::chrono::milliseconds(300);

sim::AfterUpdate AfterUpdateOf(SimulatedRestart restart) {
  switch (restart) {
    case SimulatedRestart::kNewVersion: return sim::AfterUpdate::kRestart;
    case SimulatedRestart::kOldVersion: return sim::AfterUpdate::kRestartOld;
    case SimulatedRestart::kStaysAway: return sim::AfterUpdate::kStayAway;
    case SimulatedRestart::kNone: return sim::AfterUpdate::kStay;
  }
  return sim::AfterUpdate::kRestart;
}

constexpr const char16_t* kProducts[] = {u"QD431C DFU",  u"QD270II DFU",   u"QD431N DFU", u"QD352P DFU",
                                         u"QD714C3 DFU", u"QD714N-II DFU", u"QD438C DFU", u"QD431C DFU"};

}  // namespace

std::string SimulatedBench::LensId(std::size_t index) { return "sim-" + std::to_string(index + 1); }

std::string SimulatedBench::Serial(std::size_t index) {
  char serial[24];
  std::snprintf(serial, sizeof serial, "SIM-%04zu", index + 1);
  return serial;
}

SimulatedBench::SimulatedBench(const SimulateSetup& setup) {
  for (unsigned i = 0; i < setup.lenses; ++i) {
    sim::DeviceIdentity identity = sim::SimLens::DefaultIdentity();
    identity.product = kProducts[i % std::size(kProducts)];
    // A USB serial number, as real lenses have.
    const std::string serial = Serial(i);
    identity.serial.assign(serial.begin(), serial.end());
    auto lens = std::make_shared<sim::SimLens>(identity,
                                               static_cast<std::uint16_t>(sim::SimLens::kDefaultFirmwareVersion + i));
    lens->PaceLikeFullSpeedUsb();
    if (setup.fail) lens->ForceVerdict(0);
    if (setup.stall) {
      sim::AnswerFault silence;
      silence.type = sim::AnswerFaultType::Drop;
      silence.kind = sim::AnswerKind::Block;
      silence.times = sim::kAlways;
      lens->AddAnswerFault(silence);
    }
    lens->SetHeldExclusively(setup.held);
    lens->SetAfterUpdate(AfterUpdateOf(setup.restart), kRestartDowntime);
    m_bus.Plug(lens);
    m_lenses.push_back(std::move(lens));
  }
}

}  // namespace cli
