#include "soak/Oracle.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "support/VerdictName.h"
#include "update/FirmwareImage.h"
#include "update/ReportFrame.h"

namespace soak {

namespace {

using V = UpdateVerdict;
using testsupport::VerdictName;

// The update counts its waits in ticks of its watch; an end this much before
// a wait is over is still that wait's end, not an early one.
constexpr long long kTickSlackMs = 50;

long long Ms(sim::SimDuration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

std::string ReportName(const sim::ReceivedReport& report) {
  const ReportBody& body = report.body;
  char text[64];
  switch (body[0]) {
    case CMD_START: return "the start report";
    case CMD_FINISH: return "the finishing report";
    case CMD_GET_INFO: return "an identity query";
    case CMD_DATA:
      std::snprintf(text, sizeof text, "data packet %u", static_cast<unsigned>(body.U16(2)));
      return text;
    default:
      std::snprintf(text, sizeof text, "command 0x%02X", static_cast<unsigned>(body[0]));
      return text;
  }
}

// The reports the lens took in [from, to) as a prefix of the right stream:
// the start report, data packets from 0 in order, and once all of them are
// there the finishing report, with identity queries anywhere. `whole`: the
// finishing report must be there too.
std::string StreamProblem(const std::vector<sim::ReceivedReport>& received, std::size_t from, std::size_t to,
                          unsigned dataReports, bool whole) {
  to = std::min(to, received.size());
  bool started = false;
  bool finished = false;
  unsigned next = 0;
  for (std::size_t i = from; i < to; ++i) {
    const sim::ReceivedReport& report = received[i];
    const std::string where = "report " + std::to_string(i - from) + " (" + ReportName(report) + ")";
    if (!report.checksumValid) return where + " with a bad checksum";
    const std::uint8_t command = report.body[0];
    if (command == CMD_GET_INFO) continue;
    if (finished) return where + " after the finishing report";
    if (!started) {
      if (command != CMD_START) return where + " before the start report";
      started = true;
    } else if (command == CMD_DATA) {
      if (report.body.U16(2) != next) return where + " where data packet " + std::to_string(next) + " was due";
      if (++next > dataReports) return where + " past the image's " + std::to_string(dataReports) + " data reports";
    } else if (command == CMD_FINISH) {
      if (next != dataReports) {
        return where + " after " + std::to_string(next) + " of " + std::to_string(dataReports) + " data reports";
      }
      finished = true;
    } else {
      return where + " inside the transfer";
    }
  }
  if (whole && !finished) {
    return std::string(started ? "no finishing report" : "no start report") + " after " +
           std::to_string(next) + " of " + std::to_string(dataReports) + " data reports";
  }
  return {};
}

bool Intact(const sim::SentAnswer& answer) { return !answer.dropped && !answer.corrupted && answer.delivered; }

// Whether the records give a time out, unknown or cancelled at `outcome` a
// reason; empty when they do.
std::string EarlyEndProblem(const LensRecord& lens, const TransferFacts& facts, const Outcome& outcome,
                            std::size_t end) {
  const std::string said = std::string(VerdictName(outcome.verdict)) + " at +" +
                           std::to_string(Ms(outcome.time - facts.startedAt)) + " ms";
  for (const sim::LinkEvent& event : lens.link) {
    if (event.time < facts.startedAt || event.time > outcome.time) continue;
    // A lens that left has lost the transfer, whatever it says when it is back.
    if (event.kind == sim::LinkEvent::Kind::Unplugged) return {};
    // A write after the last report the lens took never reached it.
    const bool lostWrite =
        event.kind == sim::LinkEvent::Kind::WriteRefused || event.kind == sim::LinkEvent::Kind::WriteStalled;
    if (lostWrite && event.reportsBefore >= end) return {};
  }
  if (end == 0) return said + " before the lens took any report, with no write lost";
  const sim::ReceivedReport& last = lens.received[end - 1];
  const std::uint8_t command = last.body[0];
  const bool awaitsAnswer = command == CMD_START || command == CMD_FINISH || command == CMD_GET_INFO ||
                            (command == CMD_DATA && last.body.U16(2) % kPacketsPerBlock == kPacketsPerBlock - 1);
  const std::string lastName = ReportName(last) + " (taken at +" + std::to_string(Ms(last.time - facts.startedAt)) +
                               " ms)";
  if (!awaitsAnswer) return said + ", though the last report the lens took, " + lastName + ", needs no answer and no write was lost";
  for (const sim::SentAnswer& answer : lens.answers) {
    if (answer.toReport != last.index || answer.kind == sim::AnswerKind::Unsolicited || !Intact(answer)) continue;
    if (*answer.delivered < outcome.time) {
      return said + ", though the lens's answer to " + lastName + " reached the update at +" +
             std::to_string(Ms(*answer.delivered - facts.startedAt)) + " ms and nothing followed it";
    }
  }
  const long long waitMs = command == CMD_FINISH ? kVerdictTimeLimitMs : kStepTimeoutMs;
  const long long silentMs = Ms(outcome.time - last.time);
  if (silentMs + kTickSlackMs < waitMs) {
    return said + ", only " + std::to_string(silentMs) + " ms after the lens took " + lastName + ", which it had " +
           "not answered yet (the wait is " + std::to_string(waitMs) + " ms)";
  }
  return {};
}

}  // namespace

std::string CheckWholeImageSent(const std::vector<sim::ReceivedReport>& received, std::size_t base,
                                unsigned dataReports, std::size_t end) {
  std::string problem = StreamProblem(received, base, end, dataReports, true);
  return problem.empty() ? problem : "the lens took " + problem;
}

std::string JudgeTransfer(const LensRecord& lens, const TransferFacts& facts, const std::vector<Outcome>& outcomes) {
  if (outcomes.size() != 1) return std::to_string(outcomes.size()) + " outcomes for one transfer";
  const Outcome& outcome = outcomes.front();
  const std::size_t end = std::min(outcome.reports, lens.received.size());
  const auto at = [&](sim::SimTime t) { return "+" + std::to_string(Ms(t - facts.startedAt)) + " ms"; };

  // Until the link fails the lens, what it takes is the right stream so far.
  std::size_t clean = end;
  for (const sim::LinkEvent& event : lens.link) {
    if (event.kind != sim::LinkEvent::Kind::Plugged && event.time >= facts.startedAt) {
      clean = std::min(clean, event.reportsBefore);
    }
  }
  if (std::string problem = StreamProblem(lens.received, facts.base, clean, facts.dataReports, false);
      !problem.empty()) {
    return "the lens took " + problem;
  }

  // The finish answers to this transfer's reports; the first that reached the
  // update intact is the verdict the update could take.
  const sim::SentAnswer* verdict = nullptr;
  bool tookFinish = false;
  for (std::size_t i = facts.base; i < end; ++i) tookFinish = tookFinish || lens.received[i].body[0] == CMD_FINISH;
  for (const sim::SentAnswer& answer : lens.answers) {
    if (answer.kind != sim::AnswerKind::Finish || answer.toReport < facts.base || answer.toReport >= end) continue;
    if (answer.body[1] == 1) {
      // Accepted: whatever the link did before, the lens must have had all of it.
      std::size_t start = answer.toReport;
      while (start > facts.base && lens.received[start].body[0] != CMD_START) --start;
      if (std::string problem = StreamProblem(lens.received, start, answer.toReport + 1, facts.dataReports, true);
          !problem.empty()) {
        return "the lens accepted a transfer in which it took " + problem;
      }
    }
    if (Intact(answer) && (verdict == nullptr || *answer.delivered < *verdict->delivered)) verdict = &answer;
  }

  const std::string said = std::string(VerdictName(outcome.verdict)) + " at " + at(outcome.time);
  const auto lensSaid = [&] {
    return "the lens's verdict (byte 1 = " + std::to_string(verdict->body[1]) + ") reached the update at " +
           at(*verdict->delivered);
  };
  if (outcome.verdict == V::kSuccess || outcome.verdict == V::kFailure) {
    if (verdict == nullptr || *verdict->delivered > outcome.time) {
      return said + ", though no verdict of the lens had reached the update" +
             (verdict == nullptr ? std::string() : " (" + lensSaid() + ")");
    }
    if ((verdict->body[1] == 1) != (outcome.verdict == V::kSuccess)) return said + ", though " + lensSaid();
    if (outcome.verdict == V::kSuccess && !facts.lensHoldsPayload) {
      return said + ", though the lens does not hold exactly the image";
    }
    return {};
  }
  if (verdict != nullptr && *verdict->delivered < outcome.time) return said + ", though " + lensSaid();
  if (outcome.verdict == V::kCancelled && tookFinish) return said + ", though the lens had taken the finishing report";
  return EarlyEndProblem(lens, facts, outcome, end);
}

}  // namespace soak
