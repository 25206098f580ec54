#include "soak/FaultPlan.h"

#include <cstdio>
#include <random>

#include "update/FirmwareImage.h"

namespace soak {

namespace {

// What the update waits for an answer before it gives up (2 s of its
// time-out watch), and for the verdict once the finishing report is out. A
// late answer is drawn well inside or well past these: both sides get runs.
constexpr unsigned kAnswerWaitMs = 2000;
constexpr unsigned kVerdictWaitMs = kVerdictTimeLimitMs;

const char* KindName(sim::AnswerKind kind) {
  switch (kind) {
    case sim::AnswerKind::Info: return "identity";
    case sim::AnswerKind::Start: return "start";
    case sim::AnswerKind::Block: return "block";
    case sim::AnswerKind::Finish: return "finish";
    case sim::AnswerKind::Unsolicited: return "unsolicited";
  }
  return "?";
}

// The faults after which the lens still gets the whole image and judges it.
bool LensJudgesImage(Fault fault) {
  switch (fault) {
    case Fault::kNone:
    case Fault::kInstant:
    case Fault::kLate:
    case Fault::kDuplicate:
    case Fault::kOutOfTurn:
    case Fault::kCloseInCallback:
      return true;
    default:
      return false;
  }
}

std::string ReportName(const Plan& plan, unsigned report) {
  if (report == 0) return "the start report";
  if (report == plan.image.FinishReport()) return "the finishing report";
  const unsigned n = report - 1;
  return "data report " + std::to_string(n) + " (block " + std::to_string(n / kPacketsPerBlock) + ", " +
         std::to_string(n % kPacketsPerBlock) + " of 19)";
}

}  // namespace

const char* FaultName(Fault fault) {
  switch (fault) {
    case Fault::kNone: return "none";
    case Fault::kInstant: return "instant answers";
    case Fault::kLate: return "late answer";
    case Fault::kTooLate: return "answer too late";
    case Fault::kDrop: return "dropped answer";
    case Fault::kCorrupt: return "corrupted answer";
    case Fault::kDuplicate: return "duplicated answer";
    case Fault::kOutOfTurn: return "report out of turn";
    case Fault::kUnplugReplug: return "unplug and replug";
    case Fault::kWriteFailure: return "write failure";
    case Fault::kStall: return "stalled write";
    case Fault::kRestartBeforeVerdict: return "restart before the verdict";
    case Fault::kFailVerdict: return "FAIL verdict";
    case Fault::kCloseInCallback: return "close inside the write-done callback";
  }
  return "?";
}


Geometry GeometryFor(std::size_t payload) {
  Geometry g;
  g.payload = payload;
  g.blocks = BlockCountFor(static_cast<std::uint32_t>(payload));
  g.dataReports = g.blocks * kPacketsPerBlock;
  return g;
}

Plan DrawPlan(std::uint64_t seed, unsigned largeEvery) {
  std::mt19937_64 rng(seed);
  const auto below = [&](std::uint64_t n) { return n == 0 ? 0 : static_cast<unsigned>(rng() % n); };
  const auto between = [&](unsigned lo, unsigned hi) { return lo + below(std::uint64_t{hi} - lo + 1); };

  Plan plan;
  plan.seed = seed;
  plan.fault = static_cast<Fault>(below(kFaultCount));

  // The image: now and then the largest one transfer can address, else 0 to
  // 200 KiB with empty, whole-block and tiny ones more often than chance.
  std::size_t payload = 0;
  if (largeEvery != 0 && below(largeEvery) == 0) {
    payload = kMaxBlocks * std::size_t{kBlockSize} - 4 * below(64);
  } else {
    switch (below(8)) {
      case 0: payload = 0; break;
      case 1: payload = std::size_t{kBlockSize} * between(1, 200); break;
      case 2: payload = 4 * between(1, 16); break;
      default: payload = 4 * std::size_t{between(0, 200 * 1024 / 4)}; break;
    }
  }
  // A report inside a block needs a block.
  const bool needsData = plan.fault == Fault::kOutOfTurn || plan.fault == Fault::kCloseInCallback;
  if (needsData && payload == 0) payload = 4 * std::size_t{between(1, 256)};
  plan.image = GeometryFor(payload);
  const Geometry& g = plan.image;

  // Which answer an answer fault strikes: the start report's, a block's (the
  // last one more often: the finishing report follows it at once), or the verdict.
  const auto drawAnswer = [&] {
    const unsigned choice = below(g.blocks == 0 ? 2 : 3);
    plan.kind = choice == 0 ? sim::AnswerKind::Start : choice == 1 ? sim::AnswerKind::Finish : sim::AnswerKind::Block;
    if (plan.kind == sim::AnswerKind::Block) plan.block = below(3) == 0 ? g.blocks - 1 : below(g.blocks);
  };
  switch (plan.fault) {
    case Fault::kNone:
    case Fault::kInstant:
      break;
    case Fault::kLate:
      drawAnswer();
      plan.delayMs = between(1, (plan.kind == sim::AnswerKind::Finish ? kVerdictWaitMs : kAnswerWaitMs) - 100);
      break;
    case Fault::kTooLate:
      drawAnswer();
      plan.delayMs = plan.kind == sim::AnswerKind::Finish ? between(kVerdictWaitMs + 200, kVerdictWaitMs + 2000)
                                                          : between(kAnswerWaitMs + 100, kAnswerWaitMs + 3000);
      break;
    case Fault::kDrop:
    case Fault::kCorrupt:
      drawAnswer();
      break;
    case Fault::kDuplicate:
      drawAnswer();
      plan.delayMs = below(2) == 0 ? 0 : between(1, 500);
      break;
    case Fault::kOutOfTurn: {
      unsigned n = below(g.dataReports);
      if (n % kPacketsPerBlock == kPacketsPerBlock - 1) --n;  // inside the block, not at its end
      plan.report = n + 1;
      plan.stray.bytes.fill(0);
      static constexpr std::uint8_t kCommands[] = {0x33, CMD_DATA, CMD_START, CMD_GET_INFO, CMD_FINISH, 0x00};
      plan.stray[0] = below(7) == 6 ? static_cast<std::uint8_t>(rng()) : kCommands[below(6)];
      plan.stray[1] = below(2) == 0 ? 1 : static_cast<std::uint8_t>(rng());
      for (std::size_t i = 2; i < kReportChecksumOffset; ++i) plan.stray[i] = static_cast<std::uint8_t>(rng());
      break;
    }
    case Fault::kUnplugReplug:
      // Back, the lens has no transfer under way; a third of the time at once.
      plan.report = below(g.FinishReport() + 1);
      plan.delayMs = below(3) == 0 ? 0 : between(1, 3000);
      break;
    case Fault::kWriteFailure:
    case Fault::kStall:
      plan.report = below(g.FinishReport() + 1);
      break;
    case Fault::kRestartBeforeVerdict:
      plan.delayMs = below(3) == 0 ? 0 : between(1, 3000);
      break;
    case Fault::kFailVerdict:
      plan.refusal = below(2) == 0 ? 0 : static_cast<std::uint8_t>(between(2, 255));
      break;
    case Fault::kCloseInCallback:
      // The first report of a block is built by the step the block answer
      // makes on the reader, so a pass of the write-done worker never ends
      // with the packet index just past it.
      plan.report = between(2, g.dataReports - 1);
      if (plan.report % kPacketsPerBlock == 1) ++plan.report;
      break;
  }

  // On top of a fault the update gets through, the lens may refuse the image.
  if (LensJudgesImage(plan.fault) && below(4) == 0) {
    plan.refuse = true;
    plan.refusal = below(2) == 0 ? 0 : static_cast<std::uint8_t>(between(2, 255));
  }
  return plan;
}

std::string Plan::Describe() const {
  char size[64];
  std::snprintf(size, sizeof size, "%zu-byte image (%u blocks)", image.payload, image.blocks);
  std::string text = std::string(FaultName(fault));
  switch (fault) {
    case Fault::kLate:
    case Fault::kTooLate:
    case Fault::kDrop:
    case Fault::kCorrupt:
    case Fault::kDuplicate:
      text += std::string(" (") + KindName(kind) + " answer";
      if (kind == sim::AnswerKind::Block) text += " of block " + std::to_string(block);
      if (fault == Fault::kLate || fault == Fault::kTooLate) text += ", " + std::to_string(delayMs) + " ms late";
      if (fault == Fault::kDuplicate) text += ", copy " + std::to_string(delayMs) + " ms after";
      text += ")";
      break;
    case Fault::kOutOfTurn: {
      char what[64];
      std::snprintf(what, sizeof what, " (command 0x%02X, byte 1 0x%02X, after ", static_cast<unsigned>(stray[0]),
                    static_cast<unsigned>(stray[1]));
      text += what + ReportName(*this, report) + ")";
      break;
    }
    case Fault::kUnplugReplug:
      text += " (after " + ReportName(*this, report) + ", back " + std::to_string(delayMs) + " ms later)";
      break;
    case Fault::kWriteFailure:
    case Fault::kStall:
      text += " (" + ReportName(*this, report) + ")";
      break;
    case Fault::kRestartBeforeVerdict:
      text += " (back " + std::to_string(delayMs) + " ms later)";
      break;
    case Fault::kFailVerdict:
      text += " (byte 1 = " + std::to_string(refusal) + ")";
      break;
    case Fault::kCloseInCallback:
      text += " (packet index " + std::to_string(report) + ")";
      break;
    default:
      break;
  }
  if (refuse) text += ", and the lens refuses the image (byte 1 = " + std::to_string(refusal) + ")";
  return text + ", " + size;
}

}  // namespace soak
