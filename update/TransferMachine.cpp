// The firmware transfer: Start announces the image, data reports follow
// block by block, the finishing report asks for the lens's verdict.
#include "update/TransferMachine.h"

#include <algorithm>
#include <cassert>
#include <utility>

namespace {

// The erased-flash value, for the last block's positions past the payload.
constexpr std::uint8_t kPastPayloadFill = 0xFF;

using Kind = TransferAction::Kind;

// Whether the lens answers this report of a transfer: the start report and
// the last report of every block.
bool Answered(const ReportBody& report) {
  if (report[0] == CMD_START) return true;
  return report[0] == CMD_DATA && (report.U16(2) + 1u) % kPacketsPerBlock == 0;
}

}  // namespace

void TransferActions::Add(const TransferAction& action) {
  // Our fault, not the lens's: the events are built to need a handful.
  assert(m_count < kCapacity);
  if (m_count < kCapacity) m_items[m_count++] = action;
}

void TransferActions::Write(const ReportBody& report) {
  m_report = report;
  Add({Kind::kWrite});
}

CTransferMachine::CTransferMachine() = default;

void CTransferMachine::LoadImage(std::unique_ptr<std::uint8_t[]> payload, std::uint32_t length,
                                 std::uint8_t modelTag, std::uint16_t firmwareVersion) {
  m_pPayload = std::move(payload);
  m_nPayloadLength = length;
  m_wTotalPackets = TotalPacketsFor(length);
  m_nModelTag = modelTag;
  m_wFirmwareVersion = firmwareVersion;
}

CTransferMachine::CTransferMachine(const CTransferMachine& other)
    : m_nPayloadLength(other.m_nPayloadLength),
      m_wBlockSize(other.m_wBlockSize),
      m_wPacketsPerBlock(other.m_wPacketsPerBlock),
      m_wTotalPackets(other.m_wTotalPackets.load()),
      m_nModelTag(other.m_nModelTag),
      m_wFirmwareVersion(other.m_wFirmwareVersion.load()),
      m_bTransferActive(other.m_bTransferActive.load()),
      m_nState(other.m_nState.load()),
      m_nPhase(other.m_nPhase.load()),
      m_bSending(other.m_bSending.load()),
      m_bProgressDirty(other.m_bProgressDirty.load()),
      m_wPacketIndex(other.m_wPacketIndex.load()),
      m_wBlockOffset(other.m_wBlockOffset.load()),
      m_bTimeoutArmed(other.m_bTimeoutArmed.load()),
      m_nTimeoutTicks(other.m_nTimeoutTicks.load()),
      m_nVerdictTicks(other.m_nVerdictTicks),
      m_report(other.m_report),
      m_bWriteInFlight(other.m_bWriteInFlight),
      m_lastWritten(other.m_lastWritten),
      m_pendingCommand(other.m_pendingCommand),
      m_bAnswerAwaited(other.m_bAnswerAwaited),
      m_bResuming(other.m_bResuming),
      m_bResumeAnswered(other.m_bResumeAnswered),
      m_bReportLost(other.m_bReportLost),
      m_lostReport(other.m_lostReport),
      m_lensVersion(other.m_lensVersion),
      m_nOutcomes(other.m_nOutcomes),
      m_versionBefore(other.m_versionBefore),
      m_bLeftSinceSuccess(other.m_bLeftSinceSuccess),
      m_bBackSinceSuccess(other.m_bBackSinceSuccess) {
  if (other.m_pPayload) {
    m_pPayload = std::make_unique<std::uint8_t[]>(m_nPayloadLength);
    std::copy_n(other.m_pPayload.get(), m_nPayloadLength, m_pPayload.get());
  }
}

std::uint64_t CTransferMachine::Fingerprint() const {
  std::uint64_t hash = 1469598103934665603ull;
  const auto mix = [&hash](std::uint64_t value) {
    hash = (hash ^ value) * 0x9E3779B97F4A7C15ull;
    hash ^= hash >> 29;
  };
  mix(m_bTransferActive);
  mix(m_nState);
  mix(m_nPhase);
  mix(m_bSending);
  mix(m_bProgressDirty);
  mix(m_wPacketIndex);
  mix(m_wBlockOffset);
  mix(m_bTimeoutArmed);
  mix(static_cast<std::uint32_t>(m_nTimeoutTicks.load()));
  mix(static_cast<std::uint32_t>(m_nVerdictTicks));
  mix(m_bWriteInFlight);
  mix(m_lastWritten[0]);
  mix(m_lastWritten.U16(2));
  mix(m_pendingCommand ? 0x100u + *m_pendingCommand : 0u);
  mix(m_bAnswerAwaited);
  mix(m_bResuming);
  mix(m_bResumeAnswered);
  mix(m_bReportLost);
  mix(m_bReportLost ? (m_lostReport[0] << 16 | m_lostReport.U16(2)) : 0u);
  mix(m_lensVersion ? 0x10000u + *m_lensVersion : 0u);
  mix(m_nOutcomes);
  mix(m_versionBefore ? 0x10000u + *m_versionBefore : 0u);
  mix(m_bLeftSinceSuccess);
  mix(m_bBackSinceSuccess);
  return hash;
}

TransferActions CTransferMachine::BeginTransfer(std::optional<std::uint16_t> lensVersion) {
  TransferActions out;
  if (Busy()) return out;
  m_nState = TRANSFER_SENDING;
  m_bTransferActive = true;
  m_bSending = true;
  m_bProgressDirty = false;
  m_nPhase = PHASE_START;
  m_wPacketIndex = 0;
  m_wBlockOffset = 0;
  m_bAnswerAwaited = false;
  m_bResuming = false;
  m_bResumeAnswered = false;
  m_bReportLost = false;
  m_lensVersion = lensVersion;
  m_nOutcomes = 0;
  m_versionBefore.reset();  // a lens being sent to again is not coming back from the last update
  // Written now, or once the write in flight (the identity query) has finished.
  Pump(out);
  out.Add({Kind::kStatus, "Updating....0%"});
  m_bTimeoutArmed = true;
  m_nTimeoutTicks = 0;
  out.Add({Kind::kRefreshButtons});
  return out;
}

TransferActions CTransferMachine::QueueCommand(std::uint8_t command) {
  TransferActions out;
  m_pendingCommand = command;
  Pump(out);
  return out;
}

TransferActions CTransferMachine::WriteDone(bool delivered) {
  TransferActions out;
  if (!m_bWriteInFlight) return out;
  m_bWriteInFlight = false;
  if (m_nState == TRANSFER_DONE) m_nState = TRANSFER_IDLE;
  if (!delivered) {
    LoseLastWrite(out);
  } else if (m_nState == TRANSFER_SENDING) {
    StepTaken();
  }
  Pump(out);
  return out;
}

TransferActions CTransferMachine::LensReport(const ReportBody& report) {
  TransferActions out;
  const bool identity = report[0] == CMD_GET_INFO;
  switch (m_nState) {
    case TRANSFER_SENDING:
      if (m_bResuming) {
        // Only the lens saying who it is resumes a transfer, and only the
        // lens the transfer began on.
        if (!identity || m_bResumeAnswered) break;
        if (m_lensVersion && report.U16(2) != *m_lensVersion) {
          End(out, UpdateVerdict::kCancelled, kCancelledText);
          break;
        }
        TakeIntoWorkArea(report);
        m_bResumeAnswered = true;
        StepTaken();
        Pump(out);
        break;
      }
      // Inside a block the lens has nothing to say, and the lens saying who
      // it is (to us or to another program) answers neither the start report
      // nor a block; nor does a report naming the finishing command (a
      // verdict that came after its wait ended). A report out of turn shows
      // the lens is alive, but it is no step: it neither moves the transfer
      // nor puts off the time-out.
      if (identity || report[0] == CMD_FINISH || m_bReportLost || !m_bAnswerAwaited) break;
      TakeIntoWorkArea(report);
      m_bAnswerAwaited = false;
      if (m_nPhase == PHASE_START) m_nPhase = PHASE_DATA;
      StepTaken();
      Pump(out);
      break;
    case TRANSFER_FINISHING:
      TakeIntoWorkArea(report);
      // The lens saying who it is has not judged the image, and a report that
      // names the start or the data command answers one of those (a copy that
      // came late): only the finishing report's answer is the verdict.
      if (identity || report[0] == CMD_START || report[0] == CMD_DATA) break;
      if (report[1] == 1) {
        End(out, UpdateVerdict::kSuccess, "Updated successfully.");
        // The lens restarts into its new firmware; what it ran before is
        // known only if it said so before the transfer.
        m_versionBefore = m_lensVersion;
        m_bLeftSinceSuccess = false;
        m_bBackSinceSuccess = false;
      } else {
        End(out, UpdateVerdict::kFailure, "Updated FAIL.");
      }
      break;
    default:
      TakeIntoWorkArea(report);
      // Only a lens that left after its success and was found again on the
      // transfer's port has restarted: before that, an identity answer (to
      // another program, say) tells the version it ran all along.
      if (identity && m_versionBefore && m_bBackSinceSuccess) {
        TransferAction back{Kind::kVersionBack};
        back.versions = {*m_versionBefore, report.U16(2), m_wFirmwareVersion.load()};
        m_versionBefore.reset();
        out.Add(back);
      }
      break;
  }
  return out;
}

TransferActions CTransferMachine::DamagedReport(const ReportBody& report) {
  if (m_nState != TRANSFER_SENDING) m_report = report;
  return {};
}

TransferActions CTransferMachine::LinkClosed() {
  TransferActions out;
  // A write whose end nobody reported died with the link.
  if (m_bWriteInFlight) {
    m_bWriteInFlight = false;
    LoseLastWrite(out);
  }
  m_pendingCommand.reset();  // it was for the link that closed
  m_bLeftSinceSuccess = m_versionBefore.has_value();
  m_bBackSinceSuccess = false;
  m_bResuming = false;
  m_bResumeAnswered = false;
  // A lens that restarts before it answers the finishing report gives no
  // verdict: whatever comes after the reopening is not one.
  if (m_nState == TRANSFER_FINISHING) End(out, UpdateVerdict::kUnknown, kOutcomeUnknownText);
  return out;
}

TransferActions CTransferMachine::LinkOpened(bool sameLens) {
  TransferActions out;
  m_bWriteInFlight = false;
  // Another lens found meanwhile is not the one that was updated.
  m_bBackSinceSuccess = m_bLeftSinceSuccess && sameLens;
  if (m_nState != TRANSFER_SENDING) return out;
  if (!sameLens) {
    // Another lens on the port: the rest of this image is not for it.
    End(out, UpdateVerdict::kCancelled, kCancelledText);
    return out;
  }
  // The identity query the opening sends, and its reply, stand in for an
  // answer the closed link lost; the transfer goes on from what the lens has.
  m_bResuming = true;
  m_bResumeAnswered = false;
  return out;
}

TransferActions CTransferMachine::Tick() {
  TransferActions out;
  if (m_nState == TRANSFER_FINISHING) {
    // The verdict has a limit of its own: "RESET DEVICE" must not stay for ever.
    if (++m_nVerdictTicks > kVerdictTicks) End(out, UpdateVerdict::kUnknown, kOutcomeUnknownText);
    return out;
  }
  if (!m_bTimeoutArmed) return out;
  if (++m_nTimeoutTicks <= kTimeoutTicks) return out;
  // "Time out." is the outcome: nothing the lens says later carries the
  // transfer on to a finishing report and a second verdict.
  Conclude();
  out.Add({Kind::kStatus, "Time out."});
  out.Add({Kind::kProgress, nullptr, UpdateVerdict::kTimeOut, 0});
  out.Add({Kind::kVerdict, "Time out.", UpdateVerdict::kTimeOut});
  out.Add({Kind::kCloseLink, nullptr, UpdateVerdict::kTimeOut, 0, true});
  return out;
}

TransferActions CTransferMachine::CancelTransfer(bool& stopped) {
  TransferActions out;
  stopped = false;
  if (m_nState == TRANSFER_SENDING) {
    End(out, UpdateVerdict::kCancelled, kCancelledText);
  } else if (m_nState == TRANSFER_FINISHING) {
    // The verdict is no longer awaited.
    End(out, UpdateVerdict::kUnknown, kOutcomeUnknownText);
  } else {
    return out;
  }
  stopped = true;
  out.Add({Kind::kCloseLink});
  return out;
}

void CTransferMachine::Conclude() {
  m_bSending = false;
  m_bTimeoutArmed = false;
  m_bAnswerAwaited = false;
  m_bResuming = false;
  m_bReportLost = false;
  m_nState = TRANSFER_DONE;
  ++m_nOutcomes;
}

void CTransferMachine::End(TransferActions& out, UpdateVerdict verdict, const char* text) {
  Conclude();
  out.Add({Kind::kStatus, text});
  out.Add({Kind::kVerdict, text, verdict});
  out.Add({Kind::kRefreshButtons});
}

void CTransferMachine::LoseLastWrite(TransferActions& out) {
  const std::uint8_t command = m_lastWritten[0];
  if (m_nState == TRANSFER_SENDING && (command == CMD_START || command == CMD_DATA)) {
    // No answer can come to a report the lens never had; it goes again,
    // first, on a reopened link.
    m_bReportLost = true;
    m_lostReport = m_lastWritten;
    m_bAnswerAwaited = false;
    if (command == CMD_START) m_nPhase = PHASE_START;
  } else if (m_nState == TRANSFER_FINISHING && command == CMD_FINISH) {
    // The lens holds the whole image but was never asked to check it.
    End(out, UpdateVerdict::kUnknown, kOutcomeUnknownText);
  }
}

void CTransferMachine::TakeIntoWorkArea(const ReportBody& report) {
  m_report = report;
  if (m_report[0] == CMD_GET_INFO) m_report[0] = 0;
}

void CTransferMachine::Write(TransferActions& out, const ReportBody& report) {
  m_bWriteInFlight = true;
  m_lastWritten = report;
  out.Write(report);
}

void CTransferMachine::Pump(TransferActions& out) {
  if (m_bWriteInFlight) return;
  if (m_pendingCommand) {
    m_report.Clear();
    m_report[0] = *m_pendingCommand;
    m_pendingCommand.reset();
    SealReport(m_report);
    Write(out, m_report);
    return;
  }
  if (m_nState != TRANSFER_SENDING || !m_bSending) return;
  if (m_bResuming) {
    if (!m_bResumeAnswered) return;
    m_bResuming = false;
    if (m_bReportLost) {
      m_bReportLost = false;
      m_bAnswerAwaited = Answered(m_lostReport);
      Write(out, m_lostReport);
      return;
    }
    // The answer awaited when the link closed is not coming; the lens
    // saying who it is took its place.
    if (m_bAnswerAwaited) {
      m_bAnswerAwaited = false;
      if (m_nPhase == PHASE_START) m_nPhase = PHASE_DATA;
    }
  }
  if (m_bReportLost || m_bAnswerAwaited) return;
  if (m_nPhase == PHASE_START) {
    BuildStartReport();
    SealReport(m_report);
    m_bAnswerAwaited = true;
    Write(out, m_report);
  } else if (m_nPhase == PHASE_DATA) {
    BuildDataReport(out);
  }
}

void CTransferMachine::BuildStartReport() {
  m_report[0] = CMD_START;
  m_report[1] = m_nModelTag;
  m_report.SetU16(2, m_wTotalPackets.load());
  m_report.SetU32(4, m_nPayloadLength);
  m_report.SetU16(8, m_wBlockSize);
  m_report.SetU16(10, m_wPacketsPerBlock);
}

void CTransferMachine::BuildDataReport(TransferActions& out) {
  if (m_wPacketIndex == m_wTotalPackets) {
    m_bSending = false;
    m_bProgressDirty = true;
    m_bTimeoutArmed = false;
    m_nState = TRANSFER_FINISHING;
    m_nVerdictTicks = 0;
    out.Add({Kind::kStatus, "RESET DEVICE"});
    m_nPhase = PHASE_FINISH;
    SendFinish(out);
    m_wPacketIndex = 0;
    out.Add({Kind::kRefreshButtons});
    return;
  }
  m_report[0] = CMD_DATA;
  m_report.SetU16(2, m_wPacketIndex.load());
  m_wPacketIndex = static_cast<std::uint16_t>(m_wPacketIndex & 0x7FFF);
  const std::uint32_t blockStart = static_cast<std::uint32_t>(m_wPacketIndex / m_wPacketsPerBlock) * m_wBlockSize;
  std::uint16_t offset = m_wBlockOffset;
  for (int i = 0; i < 56; ++i) {
    const std::uint32_t position = blockStart + offset;
    m_report[4 + i] = (m_pPayload && position < m_nPayloadLength) ? m_pPayload[position] : kPastPayloadFill;
    if (++offset == kBlockSize) {
      offset = 0;
      break;
    }
  }
  m_wBlockOffset = offset;
  ++m_wPacketIndex;
  m_bProgressDirty = true;
  SealReport(m_report);
  m_bAnswerAwaited = m_wPacketIndex % kPacketsPerBlock == 0;
  Write(out, m_report);
}

void CTransferMachine::SendFinish(TransferActions& out) {
  m_report.Clear();
  m_report[0] = CMD_FINISH;
  m_report.SetU16(2, m_wFirmwareVersion.load());
  m_report[4] = 6;
  SealReport(m_report);
  Write(out, m_report);
}
