/*
 * Turns each report the bus hands over into a record, a change of the running transfer and zero or
 * more queued inputs for the host. Control enters at OnReportLocked, goes through
 * HandleReportLocked to the data or finish step, and solicited answers leave through AnswerLocked,
 * where the fault rules are applied. An answer's position in answers_ is its tag, which the later
 * delivered and taken callbacks use to find it, so entries are appended and not removed. The
 * public methods lock mutex_, while those ending in Locked take no lock themselves and must not
 * call the public ones, because the mutex is not recursive.
 */
#include "sim/SimLens.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

namespace sim {

namespace {

// All arguments are widened to unsigned long long, so each placeholder in the format has to be
// %llu; surplus arguments are ignored. Text beyond 159 characters is cut off, still terminated.
std::string Format(const char* format, unsigned long long a, unsigned long long b = 0,
                   unsigned long long c = 0) {
  char text[160];
  std::snprintf(text, sizeof text, format, a, b, c);
  return text;
}

// An unset kind or toReport matches anything. A rule with times at 0 is spent and matches nothing
// until AnswerLocked sweeps it out.
bool Matches(const AnswerFault& fault, AnswerKind kind, std::size_t toReport) {
  return fault.times > 0 && (!fault.kind || *fault.kind == kind) &&
         (!fault.toReport || *fault.toReport == toReport);
}

}  // namespace

DeviceIdentity SimLens::DefaultIdentity() {
  return DeviceIdentity{kVendorId, kProductId, u"KORVANE", u"QD431C DFU", 0x0100};
}

SimLens::SimLens() : SimLens(DefaultIdentity()) {}

SimLens::SimLens(DeviceIdentity identity, uint16_t firmwareVersion)
    : SimDevice(std::move(identity)), firmwareVersion_(firmwareVersion) {}

uint16_t SimLens::FirmwareVersion() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return firmwareVersion_;
}

void SimLens::SetFirmwareVersion(uint16_t version) {
  std::lock_guard<std::mutex> lock(mutex_);
  firmwareVersion_ = version;
}

// Reseeding restarts the sequence of flipped bits. Without a call the generator starts from seed
// 1, so such runs repeat as well.
void SimLens::SetSeed(uint64_t seed) {
  std::lock_guard<std::mutex> lock(mutex_);
  rng_.seed(seed);
}

void SimLens::SetFailureVerdict(uint8_t verdict) {
  std::lock_guard<std::mutex> lock(mutex_);
  failureVerdict_ = verdict;
}

// An empty optional goes back to the verdict computed from the transfer. A forced 1 counts as
// success in FinishLocked, so it also sets off the restart chosen by SetAfterUpdate, even for a
// refused image.
void SimLens::ForceVerdict(std::optional<uint8_t> verdict) {
  std::lock_guard<std::mutex> lock(mutex_);
  forcedVerdict_ = verdict;
}

void SimLens::AddAnswerFault(const AnswerFault& fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.push_back(fault);
}

// AddAnswerFault takes the mutex, so this and the three helpers below must not hold it. With no
// kind given, the rule hits the next answer of whatever kind; reports out of turn bypass the
// rules.
void SimLens::DropNextAnswer(std::optional<AnswerKind> kind) {
  AddAnswerFault(AnswerFault{AnswerFaultType::Drop, kind, std::nullopt, {}, 1});
}

void SimLens::DelayNextAnswer(SimDuration delay, std::optional<AnswerKind> kind) {
  AddAnswerFault(AnswerFault{AnswerFaultType::Delay, kind, std::nullopt, delay, 1});
}

void SimLens::CorruptNextAnswer(std::optional<AnswerKind> kind) {
  AddAnswerFault(AnswerFault{AnswerFaultType::Corrupt, kind, std::nullopt, {}, 1});
}

void SimLens::DuplicateNextAnswer(std::optional<AnswerKind> kind, SimDuration gap) {
  AddAnswerFault(AnswerFault{AnswerFaultType::Duplicate, kind, std::nullopt, gap, 1});
}

// The body is sealed when it goes out, not here. An entry whose report index has already passed
// stays queued until ClearAnswerFaults; several entries for one index go out in the order they
// were added.
void SimLens::SendOutOfTurn(std::size_t afterReport, ReportBody body) {
  std::lock_guard<std::mutex> lock(mutex_);
  outOfTurn_.emplace_back(afterReport, body);
}

void SimLens::RestartBeforeVerdict(SimDuration downtime) {
  std::lock_guard<std::mutex> lock(mutex_);
  restartBeforeVerdict_ = downtime;
}

void SimLens::SetAfterUpdate(AfterUpdate after, SimDuration downtime) {
  std::lock_guard<std::mutex> lock(mutex_);
  afterUpdate_ = after;
  restartDowntime_ = downtime;
}

void SimLens::SetAnswerInstantly(bool instant) {
  std::lock_guard<std::mutex> lock(mutex_);
  instantAlways_ = instant;
}

// The failure verdict, the forced verdict and the SetAfterUpdate choice keep their values.
void SimLens::ClearAnswerFaults() {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.clear();
  instantAlways_ = false;
  outOfTurn_.clear();
  restartBeforeVerdict_.reset();
}

std::vector<ReceivedReport> SimLens::Received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

std::vector<ReceivedReport> SimLens::ReceivedFrom(std::size_t from) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Stepping the iterator beyond the end would be undefined, so a start past the last record gives
  // an empty list.
  if (from >= received_.size()) return {};
  return std::vector<ReceivedReport>(received_.begin() + static_cast<std::ptrdiff_t>(from), received_.end());
}

std::vector<SentAnswer> SimLens::Answers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return answers_;
}

TransferState SimLens::Transfer() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return transfer_;
}

std::vector<uint8_t> SimLens::Payload() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The announced length may exceed what the announced reports can hold: 5000 bytes announced with
  // 19 reports leaves a 1024-byte image, and 1024 bytes come back. Parts that did not arrive
  // intact read as zero.
  const std::size_t length = std::min<std::size_t>(transfer_.payloadLength, image_.size());
  return std::vector<uint8_t>(image_.begin(), image_.begin() + static_cast<std::ptrdiff_t>(length));
}

// Only the active flag falls; the rest of the transfer stays readable through Transfer() and
// Payload(). Records and answers are kept too, so indexes and tags go on counting across a replug.
void SimLens::OnPluggedLocked() {
  transfer_.active = false;
  restartAfterVerdict_.reset();
}

void SimLens::OnInputDeliveredLocked(std::size_t tag, SimTime when) {
  // A duplicated answer arrives twice under one tag; the check keeps the time of the first copy.
  if (tag < answers_.size() && !answers_[tag].delivered) {
    answers_[tag].delivered = when;
  }
}

void SimLens::OnInputTakenLocked(std::size_t tag, SimTime /*when*/) {
  // Inputs other than the awaited verdict change nothing. The reset below also makes the second
  // copy of a duplicated verdict harmless to the restart.
  if (!restartAfterVerdict_ || restartAfterVerdict_->verdictTag != tag) return;
  firmwareVersion_ = restartAfterVerdict_->versionAfter;
  restartAfterVerdict_.reset();
  // An empty downtime means the lens does not return. The mode and downtime are read now, whereas
  // the version was fixed when the verdict was sent.
  LeaveAfterThisInputLocked(afterUpdate_ == AfterUpdate::kStayAway ? std::nullopt
                                                                    : std::optional<SimDuration>(restartDowntime_));
}

// The first reason wins, since later ones are often its consequences. Refusing does not end the
// transfer: data is still taken and blocks answered, so the host reaches the verdict.
void SimLens::RefuseLocked(std::string reason) {
  if (transfer_.fault.empty()) {
    transfer_.fault = std::move(reason);
  }
}

void SimLens::OnReportLocked(std::size_t index, const uint8_t* report, std::size_t length,
                             SimTime when, std::vector<SimInput>& answers) {
  // The regular answer is queued first, so a report out of turn for the same index follows it.
  HandleReportLocked(index, report, length, when, answers);
  for (auto it = outOfTurn_.begin(); it != outOfTurn_.end();) {
    if (it->first != index) {
      ++it;
      continue;
    }
    ReportBody body = it->second;
    SealReport(body);
    SentAnswer sent;
    sent.kind = AnswerKind::Unsolicited;
    sent.toReport = index;
    sent.time = when;
    sent.body = body;
    SimInput input;
    // The tag must be read before the push, while the size still equals the new entry's position.
    input.tag = answers_.size();
    answers_.push_back(sent);
    input.bytes.assign(kReportSize, 0);
    ReportBodyToOutput(body, input.bytes.data(), input.bytes.size());
    answers.push_back(std::move(input));
    it = outOfTurn_.erase(it);
  }
}

void SimLens::HandleReportLocked(std::size_t index, const uint8_t* report, std::size_t length,
                                 SimTime when, std::vector<SimInput>& answers) {
  ReceivedReport record;
  record.index = index;
  record.time = when;
  record.bytes.assign(report, report + length);
  // A report too short to fill the body fails here before its checksum is looked at. It is
  // recorded all the same, so record indexes stay in step.
  record.checksumValid = ReportBodyFromInput(report, length, record.body) &&
                         ReportChecksumValid(record.body);
  received_.push_back(record);
  const ReportBody& body = record.body;

  if (!record.checksumValid) {
    // The command byte itself cannot be trusted; inside a transfer the
    // report takes the place of the next data report, so that the block is
    // still answered and the host gets a verdict instead of a stall.
    if (transfer_.active) {
      RefuseLocked(Format("report %llu (data report %llu) has a bad checksum", index,
                          transfer_.dataReports));
      // Once all announced data is in, a damaged report is no longer counted as data, which would
      // push the count past the total.
      if (transfer_.dataReports < transfer_.totalReports) {
        TakeDataLocked(body, false, index, when, answers);
      }
    }
    return;
  }

  switch (body.Command()) {
    case CMD_GET_INFO: {
      ReportBody reply;
      reply[0] = CMD_GET_INFO;
      reply.SetU16(2, firmwareVersion_);
      AnswerLocked(AnswerKind::Info, index, when, reply, answers);
      break;
    }
    case CMD_START: {
      // A new start discards the previous transfer, finished or not, along with its fault.
      transfer_ = TransferState{};
      transfer_.announced = true;
      transfer_.active = true;
      transfer_.modelTag = body[1];
      transfer_.totalReports = body.U16(2);
      transfer_.payloadLength = body.U32(4);
      transfer_.blockSize = body.U16(8);
      transfer_.reportsPerBlock = body.U16(10);
      // Rounds up to whole blocks: 1025 bytes give 2 blocks and so 38 reports. The 64-bit sum
      // keeps lengths near the 32-bit limit from wrapping.
      const uint64_t blocks = (uint64_t{transfer_.payloadLength} + kBlockSize - 1) / kBlockSize;
      if (transfer_.blockSize != kBlockSize) {
        RefuseLocked(Format("block size %llu announced, expected %llu", transfer_.blockSize,
                            kBlockSize));
      } else if (transfer_.reportsPerBlock != kReportsPerBlock) {
        RefuseLocked(Format("%llu reports per block announced, expected %llu",
                            transfer_.reportsPerBlock, kReportsPerBlock));
      } else if (transfer_.totalReports != blocks * kReportsPerBlock) {
        RefuseLocked(Format("%llu data reports announced for %llu payload bytes, expected %llu",
                            transfer_.totalReports, transfer_.payloadLength,
                            blocks * kReportsPerBlock));
      }
      // Sized from the report count, not the payload length, so a false length cannot demand a
      // huge buffer. 20 reports round up to 2 blocks, which gives report 19 its room at offset
      // 1024.
      const std::size_t slots =
          (std::size_t{transfer_.totalReports} + kReportsPerBlock - 1) / kReportsPerBlock;
      image_.assign(slots * kBlockSize, 0);
      ReportBody reply;
      reply[0] = CMD_START;
      // A refused start is answered with 0, yet the transfer stays active.
      reply[1] = transfer_.fault.empty() ? 1 : 0;
      AnswerLocked(AnswerKind::Start, index, when, reply, answers);
      break;
    }
    case CMD_DATA:
      // Data outside a transfer is nobody's business: no answer, no verdict.
      if (transfer_.active) {
        TakeDataLocked(body, true, index, when, answers);
      }
      break;
    case CMD_FINISH:
      FinishLocked(body, index, when, answers);
      break;
    default:
      break;
  }
}

void SimLens::TakeDataLocked(const ReportBody& body, bool checksumValid, std::size_t index,
                             SimTime when, std::vector<SimInput>& answers) {
  // n is the zero-based place in the stream; the counter moves even for a damaged report, which
  // keeps later reports at their right offsets.
  const std::size_t n = transfer_.dataReports++;
  if (n >= transfer_.totalReports) {
    RefuseLocked(Format("data report %llu arrived, only %llu announced", n,
                        transfer_.totalReports));
  } else if (checksumValid) {
    // A wrong index refuses the image, but the bytes are still stored by place in the stream, not
    // by the index carried.
    if (body.U16(2) != n) {
      RefuseLocked(Format("data report %llu carried index %llu", n, body.U16(2)));
    }
    const std::size_t inBlock = n % kReportsPerBlock;
    // 18 reports of 56 bytes plus one of 16 make 1024. Report 18 fills 1008 to 1023 of block 0;
    // report 20 is second in block 1 and starts at 1024 + 56 = 1080.
    const std::size_t offset = (n / kReportsPerBlock) * kBlockSize + kPayloadPerReport * inBlock;
    const std::size_t count =
        inBlock + 1 == kReportsPerBlock ? kPayloadInLastReport : kPayloadPerReport;
    if (offset + count <= image_.size()) {
      std::memcpy(image_.data() + offset, body.data() + 4, count);
    }
  }
  // The last report of a block is answered by its place in the stream, even
  // when something was wrong with it: the verdict reports the damage.
  if (transfer_.dataReports % kReportsPerBlock == 0) {
    ReportBody reply;
    reply[0] = CMD_DATA;
    reply[1] = 1;
    // The answer carries the running total, 19 after the first block and 38 after the second.
    reply.SetU16(2, static_cast<uint16_t>(transfer_.dataReports));
    AnswerLocked(AnswerKind::Block, index, when, reply, answers);
  }
}

void SimLens::FinishLocked(const ReportBody& body, std::size_t index, SimTime when,
                           std::vector<SimInput>& answers) {
  if (!transfer_.active) {
    // A second finishing report also lands here, so it turns an earlier good transfer into a
    // refused one.
    RefuseLocked("finishing report without a start report");
  } else if (transfer_.dataReports != transfer_.totalReports) {
    RefuseLocked(Format("finished after %llu of %llu data reports", transfer_.dataReports,
                        transfer_.totalReports));
  }
  transfer_.active = false;
  transfer_.finished = true;
  transfer_.finishVersion = body.U16(2);
  const bool accepted = transfer_.announced && transfer_.fault.empty();
  transfer_.verdict = forcedVerdict_.value_or(accepted ? 1 : failureVerdict_);
  // The verdict is already stored in the transfer, but no answer is recorded or sent, and no
  // answer fault is used up.
  if (restartBeforeVerdict_) {
    RestartAfterThisReportLocked(*restartBeforeVerdict_);
    restartBeforeVerdict_.reset();
    return;
  }
  ReportBody reply;
  reply[0] = CMD_FINISH;
  reply[1] = transfer_.verdict;
  // Read before AnswerLocked appends, so that it names the verdict's own entry.
  const std::size_t tag = answers_.size();
  AnswerLocked(AnswerKind::Finish, index, when, reply, answers);
  restartAfterVerdict_.reset();
  if (transfer_.verdict != 1 || afterUpdate_ == AfterUpdate::kStay) return;
  // Only kRestart adopts the version from the finishing report; the other modes keep the current
  // one.
  const uint16_t versionAfter = afterUpdate_ == AfterUpdate::kRestart ? transfer_.finishVersion : firmwareVersion_;
  const std::optional<SimDuration> backAfter =
      afterUpdate_ == AfterUpdate::kStayAway ? std::nullopt : std::optional<SimDuration>(restartDowntime_);
  // No taken callback will come for this tag, so waiting for one would leave the lens on the bus
  // for good.
  if (answers_[tag].dropped) {
    // A verdict nobody will take does not hold the restart back.
    firmwareVersion_ = versionAfter;
    LeaveAfterThisReportLocked(backAfter);
    return;
  }
  restartAfterVerdict_ = PendingRestart{tag, versionAfter};
}

void SimLens::AnswerLocked(AnswerKind kind, std::size_t toReport, SimTime when, ReportBody body,
                           std::vector<SimInput>& answers) {
  SealReport(body);
  SentAnswer sent;
  sent.kind = kind;
  sent.toReport = toReport;
  sent.time = when;
  // Copied after sealing and before the fault loop, so the record shows the intact answer while
  // the host may get a damaged one.
  sent.body = body;
  sent.instant = instantAlways_;
  SimDuration duplicateGap{0};
  // Matching rules add up and each loses one use, even on an answer that is dropped. Two delays of
  // 10 and 20 ms give 30 ms; of several duplicate rules the last sets the gap.
  for (auto& fault : faults_) {
    if (!Matches(fault, kind, toReport)) {
      continue;
    }
    if (fault.times != kAlways) {
      --fault.times;
    }
    switch (fault.type) {
      case AnswerFaultType::Drop:
        sent.dropped = true;
        break;
      case AnswerFaultType::Delay:
        sent.delay += fault.delay;
        break;
      case AnswerFaultType::Corrupt:
        // One flip at most, because a second could hit the same bit and restore the answer. Bit
        // 13, for instance, is bit 5 of byte 1, flipped with mask 0x20.
        if (!sent.corrupted) {
          sent.corrupted = true;
          const auto bit = static_cast<std::size_t>(rng_() % (kReportBodySize * 8));
          body[bit / 8] = static_cast<uint8_t>(body[bit / 8] ^ (1u << (bit % 8)));
        }
        break;
      case AnswerFaultType::Instant:
        sent.instant = true;
        break;
      case AnswerFaultType::Duplicate:
        sent.duplicated = true;
        duplicateGap = fault.delay;
        break;
    }
  }
  // Swept after the loop, since erasing inside it would invalidate the iteration.
  faults_.erase(std::remove_if(faults_.begin(), faults_.end(),
                               [](const AnswerFault& f) { return f.times == 0; }),
                faults_.end());
  const std::size_t tag = answers_.size();
  answers_.push_back(sent);
  // A dropped answer keeps its entry and tag but queues no input.
  if (sent.dropped) {
    return;
  }
  SimInput input;
  input.tag = tag;
  input.bytes.assign(kReportSize, 0);
  ReportBodyToOutput(body, input.bytes.data(), input.bytes.size());
  input.extraDelay = sent.delay;
  input.instant = sent.instant;
  if (sent.duplicated) {
    // The copy shares the tag and adds the gap to the answer's own delay: 5 ms delay and 20 ms gap
    // bring it at 25 ms extra. It is not instant even when the first one is.
    SimInput copy = input;
    copy.extraDelay += duplicateGap;
    copy.instant = false;
    answers.push_back(std::move(input));
    answers.push_back(std::move(copy));
    return;
  }
  answers.push_back(std::move(input));
}

}  // namespace sim
