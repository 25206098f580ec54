/*
 * Plays one plan from plug-in to judgement. RunTransfer connects a rig, loads a payload made from
 * the plan's seed, notes the lens's report count, arms the fault relative to that count and
 * presses Start. Virtual time is stepped until a verdict comes and late events have drained; only
 * then are the verdicts held against what the lens recorded. A first Start that ended in a
 * time-out, and was judged right, is followed by a second one without the planned fault, which
 * must succeed. Each way out of RunTransfer goes through its finish lambda, which fills in the
 * result.
 */
#include "soak/TransferSoak.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>

#include "soak/Oracle.h"
#include "soak/SoakRig.h"
#include "update/FirmwareImage.h"

namespace soak {

namespace {

using namespace std::chrono_literals;
using V = UpdateVerdict;

// The same plan gives the same bytes, so a run can be replayed from its seed. The XOR keeps this
// generator's seed different from the one RunTransfer hands to the lens.
std::vector<std::uint8_t> PayloadFor(const Plan& plan) {
  std::vector<std::uint8_t> payload(plan.image.payload);
  std::mt19937_64 rng(plan.seed ^ 0x9E3779B97F4A7C15ull);
  for (auto& b : payload) b = static_cast<std::uint8_t>(rng());
  return payload;
}

// Record index of the report of the transfer the plan names; `base` is the
// start report's.
std::size_t AnswerTo(const Plan& plan, std::size_t base) {
  switch (plan.kind) {
    case sim::AnswerKind::Start: return base;
    case sim::AnswerKind::Finish: return base + plan.image.FinishReport();
    // Data reports follow the start report, and a block is answered at its last packet. Block 0
    // gives base + kPacketsPerBlock, block 1 gives base + 2 * kPacketsPerBlock.
    default: return base + 1 + std::size_t{plan.block} * kPacketsPerBlock + (kPacketsPerBlock - 1);
  }
}

// Call this after `base` is read and before Start: the start report itself, record `base`, may be
// the one the fault is meant for.
void Arm(const Plan& plan, SoakRig& rig, std::size_t base) {
  sim::SimLens& lens = *rig.lens;
  const auto delay = std::chrono::milliseconds(plan.delayMs);
  const auto answerFault = [&](sim::AnswerFaultType type) {
    lens.AddAnswerFault(sim::AnswerFault{type, plan.kind, AnswerTo(plan, base), delay, 1});
  };
  switch (plan.fault) {
    case Fault::kNone: break;
    case Fault::kInstant: lens.SetAnswerInstantly(true); break;
    case Fault::kLate:
    // Both kinds arm the same delay; what sets them apart is the plan's delayMs.
    case Fault::kTooLate: answerFault(sim::AnswerFaultType::Delay); break;
    case Fault::kDrop: answerFault(sim::AnswerFaultType::Drop); break;
    case Fault::kCorrupt: answerFault(sim::AnswerFaultType::Corrupt); break;
    case Fault::kDuplicate: answerFault(sim::AnswerFaultType::Duplicate); break;
    // The lens's record also holds the reports from before Start, so the plan's number is shifted:
    // with base 3, report 5 is record 8.
    case Fault::kOutOfTurn: lens.SendOutOfTurn(base + plan.report, plan.stray); break;
    case Fault::kUnplugReplug: lens.RestartAfterReport(base + plan.report, delay); break;
    // Writes are counted from here: the start report's is the first.
    case Fault::kWriteFailure: lens.FailNextWrites(1, plan.report); break;
    case Fault::kStall: lens.StallNextWrites(1, plan.report); break;
    case Fault::kRestartBeforeVerdict: lens.RestartBeforeVerdict(delay); break;
    case Fault::kFailVerdict: lens.ForceVerdict(plan.refusal); break;
    // Here plan.report is compared with the update's packet index at the end of a write-done pass,
    // so it is not shifted by `base`.
    case Fault::kCloseInCallback: rig.CloseInsideWriteDoneAt(plan.report); break;
  }
  // Outside the switch because a refusal can come on top of another fault.
  if (plan.refuse) lens.ForceVerdict(plan.refusal);
}

std::string VerdictList(const std::vector<UpdateVerdict>& verdicts) {
  std::string text = "[";
  for (std::size_t i = 0; i < verdicts.size(); ++i) text += (i ? ", " : "") + std::string(VerdictName(verdicts[i]));
  return text + "]";
}

// The lens accepted this very payload: it finished the transfer the last start
// report opened, said 1, and holds exactly these bytes.
bool LensHolds(const sim::SimLens& lens, const std::vector<std::uint8_t>& payload) {
  // The bytes alone are not enough: a lens can hold the payload intact and still have refused it.
  const sim::TransferState transfer = lens.Transfer();
  return transfer.finished && transfer.verdict == 1 && transfer.payloadLength == payload.size() &&
         lens.Payload() == payload;
}

// The last reports the lens took, each with what it sent in reply, and the
// update's verdicts by the lens's report count, for a wrong run's report.
std::string LastExchanges(const sim::SimLens& lens) {
  const std::vector<sim::ReceivedReport> received = lens.Received();
  const std::vector<sim::SentAnswer> answers = lens.Answers();
  std::string text;
  // The test keeps the unsigned subtraction from wrapping when there are fewer than five reports;
  // with 12, the list starts at 7.
  const std::size_t from = received.size() > 5 ? received.size() - 5 : 0;
  for (std::size_t i = from; i < received.size(); ++i) {
    const ReportBody& body = received[i].body;
    char line[96];
    std::snprintf(line, sizeof line, "%s[#%zu 0x%02X", i == from ? "" : " ", received[i].index,
                  static_cast<unsigned>(body[0]));
    text += line;
    if (body[0] == CMD_DATA) text += " packet " + std::to_string(body.U16(2));
    for (const sim::SentAnswer& answer : answers) {
      // A report may have no answer, one or several, so the whole list is searched for each
      // report.
      if (answer.toReport != received[i].index) continue;
      std::snprintf(line, sizeof line, " -> 0x%02X/%u", static_cast<unsigned>(answer.body[0]),
                    static_cast<unsigned>(answer.body[1]));
      text += line;
      if (answer.dropped) text += " dropped";
      if (answer.corrupted) text += " corrupted";
      if (answer.instant) text += " instant";
      if (answer.duplicated) text += " twice";
      if (answer.delay.count() > 0) {
        text += " +" + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(answer.delay).count()) +
                " ms";
      }
      if (!answer.dropped && !answer.delivered) text += " undelivered";
      if (answer.kind == sim::AnswerKind::Unsolicited) text += " unasked";
    }
    text += "]";
  }
  return text;
}

// Once a verdict is out the transfer is over: until the next Start the update
// may ask the lens who it is, and send nothing else.
std::string CheckQuietAfterVerdict(const sim::SimLens& lens, std::size_t from, std::size_t to) {
  // `from` is the report count at the verdict, which makes it the index of the first report after
  // it; `to` is exclusive. An empty string means the link stayed quiet.
  const std::vector<sim::ReceivedReport> received = lens.Received();
  for (std::size_t i = from; i < to && i < received.size(); ++i) {
    const ReportBody& body = received[i].body;
    if (body[0] != CMD_GET_INFO) {
      char what[96];
      std::snprintf(what, sizeof what, "report %zu after the verdict: command 0x%02X, packet %u", i - from,
                    static_cast<unsigned>(body[0]), static_cast<unsigned>(body.U16(2)));
      return what;
    }
  }
  return {};
}

}  // namespace

RunResult RunTransfer(const Plan& plan) {
  RunResult result;
  auto lens = std::make_shared<sim::SimLens>();
  lens->SetSeed(plan.seed);
  SoakRig rig(lens);
  // An empty problem does not make a run right by itself: set falseSuccess or hang before calling
  // this, as either one rules it out.
  const auto finish = [&](std::string problem) {
    if (!problem.empty()) {
      problem += "; last statuses:";
      for (const std::string& status : rig.view.RecentStatuses()) problem += " \"" + status + "\"";
      problem += "; the lens's last exchanges: " + LastExchanges(*lens);
    }
    result.problem = std::move(problem);
    result.right = result.problem.empty() && !result.falseSuccess && !result.hang;
    result.forcedSettles = rig.ForcedSettles();
    return result;
  };

  if (!rig.Connect()) return finish("the update never opened the lens and heard who it is");
  const std::vector<std::uint8_t> payload = PayloadFor(plan);
  if (!rig.Load(payload)) return finish("the update refused the image");

  // Read after Connect, because hearing who the lens is has already added reports to its record.
  const std::size_t base = lens->ReportsReceived();
  const sim::SimTime startedAt = rig.bus.Now();
  Arm(plan, rig, base);
  rig.update.OnStart();
  // This bound is in virtual time; a run that blocks in real time never gets to it.
  if (!rig.StepUntil([&] { return rig.view.VerdictCount() > 0; }, kOutcomeLimitMs)) {
    result.hang = true;
    return finish("no verdict " + std::to_string(kOutcomeLimitMs / 1000) + " s after Start; status " +
                  (rig.view.RecentStatuses().empty() ? std::string("none") : rig.view.RecentStatuses().back()));
  }
  // Whatever is still on its way (late answers, a lens coming back) arrives
  // before the run is judged: a second verdict would be a false one.
  const auto waitForStragglers = [&rig] {
    // Both conditions must hold: the margin has passed since this call, and the bus has no timed
    // event left. After 60 s of virtual time the wait ends anyway, and the judging goes on.
    const std::uint64_t verdictAt = rig.NowMs();
    rig.StepUntil(
        [&] { return rig.NowMs() >= verdictAt + kVerdictTimeLimitMs + 2500 && rig.bus.Activity().timedEvents == 0; },
        60000);
  };
  waitForStragglers();
  result.verdicts = rig.view.Verdicts();

  // A success anywhere in the list counts, measured against the lens as it stands after the
  // stragglers.
  for (const V v : result.verdicts) {
    if (v == V::kSuccess && !LensHolds(*lens, payload)) result.falseSuccess = true;
  }
  std::string problem;
  if (result.falseSuccess) {
    const sim::TransferState transfer = lens->Transfer();
    problem = "success while the lens said " + std::to_string(transfer.verdict) +
              (lens->Payload() == payload ? " (payload intact)" : " and holds another payload") +
              (transfer.fault.empty() ? "" : " (" + transfer.fault + ")");
  } else {
    const std::vector<SoakView::Stamp> stamps = rig.view.VerdictStamps();
    std::vector<Outcome> outcomes;
    // The view stores a verdict and its stamp under one lock, so equal indices belong together.
    for (std::size_t i = 0; i < result.verdicts.size() && i < stamps.size(); ++i) {
      outcomes.push_back(Outcome{result.verdicts[i], stamps[i].reports, stamps[i].time});
    }
    problem = JudgeTransfer(LensRecord::Of(*lens), TransferFacts{base, startedAt, plan.image.dataReports,
                                                                 LensHolds(*lens, payload)},
                            outcomes);
  }
  if (problem.empty()) {
    // front() exists because the wait above ended only once a verdict was in. Reports sent while
    // waiting for stragglers are checked too.
    problem = CheckQuietAfterVerdict(*lens, rig.view.ReportsAtVerdicts().front(), lens->ReportsReceived());
  }
  // Without this, a run in which the planned close never happened would count as right.
  if (problem.empty() && plan.fault == Fault::kCloseInCallback && !rig.ClosedInsideCallback()) {
    problem = "the write-done worker never ended a pass at that packet index, so the link was not closed";
  }
  if (!problem.empty()) {
    return finish("got " + VerdictList(result.verdicts) + ": " + problem +
                  (lens->Transfer().fault.empty() ? "" : "; the lens: " + lens->Transfer().fault));
  }

  if (result.verdicts.front() == V::kTimeOut) {
    // A person presses Start again: the whole image goes out from packet 0, and
    // with the fault gone the lens takes it.
    result.retried = true;
    lens->ClearAnswerFaults();
    lens->ClearLinkFaults();
    // Takes back a refusal that Arm may have forced, since the second Start has to end in success.
    lens->ForceVerdict(std::nullopt);
    rig.bus.Plug(lens);
    // A comeback still scheduled on the bus could break into the second transfer, so being
    // connected is not enough.
    if (!rig.StepUntil([&] { return rig.update.Connected() && rig.bus.Activity().timedEvents == 0; },
                       10000)) {
      return finish("after the time-out the update never opened the lens again");
    }
    // The lens's record runs on across both Starts, so the second needs its own base and start
    // time.
    const std::size_t again = lens->ReportsReceived();
    const sim::SimTime againAt = rig.bus.Now();
    rig.update.OnStart();
    // The view keeps the first verdict, so the second Start has ended when the count passes 1.
    if (!rig.StepUntil([&] { return rig.view.VerdictCount() > 1; }, kOutcomeLimitMs)) {
      result.hang = true;
      return finish("no verdict after the second Start");
    }
    waitForStragglers();
    const std::vector<V> verdicts = rig.view.Verdicts();
    // Exactly two: a further verdict arriving among the stragglers makes the run wrong.
    if (verdicts.size() != 2 || verdicts[1] != V::kSuccess) {
      return finish("the second Start ended " + VerdictList(verdicts));
    }
    if (!LensHolds(*lens, payload)) {
      result.falseSuccess = true;
      return finish("the second Start said success, but the lens does not hold the image");
    }
    const SoakView::Stamp retry = rig.view.VerdictStamps()[1];
    // Only the second outcome is judged here, and `true` stands because LensHolds was checked just
    // above.
    if (std::string judged = JudgeTransfer(LensRecord::Of(*lens),
                                           TransferFacts{again, againAt, plan.image.dataReports, true},
                                           {Outcome{verdicts[1], retry.reports, retry.time}});
        !judged.empty()) {
      return finish("the second Start: " + judged);
    }
    const std::size_t retryVerdictAt = retry.reports;
    if (std::string sent = CheckWholeImageSent(lens->Received(), again, plan.image.dataReports, retryVerdictAt);
        !sent.empty()) {
      return finish("the second Start: " + sent);
    }
    if (std::string after = CheckQuietAfterVerdict(*lens, retryVerdictAt, lens->ReportsReceived()); !after.empty()) {
      return finish("the second Start: " + after);
    }
  }
  // A refusal the oracle agrees with also ends here, so `right` does not mean that the lens took
  // the image.
  return finish({});
}

}  // namespace soak
