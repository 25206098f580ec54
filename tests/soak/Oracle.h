#pragma once
// Judges what an update said of a transfer by what the simulated lens and its
// link recorded: what the lens took, what it answered and whether that
// answer reached the host, when it left the bus, which writes it never saw.
// When the update's steps happened does not matter, only whether the records
// allow what it said.
#include <cstddef>
#include <string>
#include <vector>

#include "sim/SimLens.h"
#include "update/LensUpdateView.h"

namespace soak {

// The update waits this long for an answer before it gives up on a transfer;
// for the verdict, kVerdictTimeLimitMs.
constexpr unsigned kStepTimeoutMs = 2000;

struct LensRecord {
  std::vector<sim::ReceivedReport> received;
  std::vector<sim::SentAnswer> answers;
  std::vector<sim::LinkEvent> link;

  static LensRecord Of(const sim::SimLens& lens) { return {lens.Received(), lens.Answers(), lens.LinkEvents()}; }
};

// One verdict of the update, with the reports the lens had taken by then and
// the bus's time.
struct Outcome {
  UpdateVerdict verdict = UpdateVerdict::kUnknown;
  std::size_t reports = 0;
  sim::SimTime time{};
};

// The transfer the update began (Start) when the lens had taken `base`
// reports, at `startedAt`.
struct TransferFacts {
  std::size_t base = 0;
  sim::SimTime startedAt{};
  unsigned dataReports = 0;        // of the image the update loaded
  bool lensHoldsPayload = false;   // the lens finished with 1 and holds exactly that image
};

// Empty when `outcomes` are what a correct update may say of the transfer;
// else what is wrong. Rules:
//  - one outcome;
//  - success only on a finish answer with byte 1 = 1 to this transfer's
//    finishing report, delivered by then, and a lens holding the payload;
//    FAIL only on a delivered finish answer with byte 1 != 1;
//  - a delivered finish answer must be the outcome unless the update had
//    ended before it arrived;
//  - time out, unknown or cancelled (before the finishing report only) need
//    a reason in the records: the lens left the bus, a write after the last
//    report it took was refused or stalled, or that report awaits an answer
//    that did not come for the whole wait (2 s; 10 s for the verdict);
//  - the lens takes the start report, data reports from packet 0 in order
//    and, for a transfer it accepts, all of them and the finishing report;
//    only identity queries may come in between.
std::string JudgeTransfer(const LensRecord& lens, const TransferFacts& facts, const std::vector<Outcome>& outcomes);

// The reports the lens took from `base` to `end`: the start report, every
// data report once from packet 0 in order, the finishing report, with
// identity queries anywhere in between. Empty when so.
std::string CheckWholeImageSent(const std::vector<sim::ReceivedReport>& received, std::size_t base,
                                unsigned dataReports, std::size_t end);

}  // namespace soak
