#pragma once
// One run of the transfer soak: the image, and the fault the lens or the link
// commits and where. What the update may say of it is judged afterwards from
// the lens's records (soak/Oracle.h), not from the plan.
#include <cstdint>
#include <string>

#include "sim/SimLens.h"
#include "support/VerdictName.h"
#include "update/LensUpdateView.h"
#include "update/ReportFrame.h"

namespace soak {

enum class Fault : std::uint8_t {
  kNone,
  kInstant,           // every answer readable before its write completes
  kLate,              // one answer late, within the wait for it
  kTooLate,           // one answer later than the wait for it
  kDrop,              // one answer never comes
  kCorrupt,           // one answer with a flipped bit
  kDuplicate,         // one answer comes twice
  kOutOfTurn,         // a valid report the host did not ask for, in the middle of a block
  kUnplugReplug,      // the lens leaves after a report and comes back later
  kWriteFailure,      // one write refused at once
  kStall,             // one write never completes
  kRestartBeforeVerdict,  // the lens takes the finishing report and restarts instead of answering
  kFailVerdict,       // the lens refuses the image
  kCloseInCallback,   // the owner closes the link while the write-done worker is inside its callback
};
constexpr int kFaultCount = 14;
const char* FaultName(Fault fault);

struct Geometry {
  std::size_t payload = 0;
  unsigned blocks = 0;
  unsigned dataReports = 0;  // 19 a block
  // Reports of the transfer, counted from the start report (0): data report n
  // is n + 1, the finishing report dataReports + 1.
  unsigned FinishReport() const { return dataReports + 1; }
};
Geometry GeometryFor(std::size_t payload);

struct Plan {
  std::uint64_t seed = 0;
  Geometry image;
  Fault fault = Fault::kNone;
  // Answer faults: which answer. kBlock answers block `block`.
  sim::AnswerKind kind = sim::AnswerKind::Start;
  unsigned block = 0;
  // Report faults (out of turn, unplug, write failure, stall): the report of
  // the transfer it strikes at; close in callback: the packet index.
  unsigned report = 0;
  unsigned delayMs = 0;  // late answers, the gap before a copy, time away
  bool refuse = false;   // on top: the lens refuses the image
  std::uint8_t refusal = 0;
  ReportBody stray;

  std::string Describe() const;
};

// Draws the run for `seed`: one fault out of every kind the simulated lens and
// link have, at a random place, on an image of 0 to 200 KiB, or the largest
// one can send about once in `largeEvery` runs.
Plan DrawPlan(std::uint64_t seed, unsigned largeEvery);

using testsupport::VerdictName;

}  // namespace soak
