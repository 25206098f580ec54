// The firmware transfer: Start announces the image, data reports follow
// block by block, the finishing report asks for the lens's verdict. Steps run
// on the user-interface thread (Start), the reader (answers from the lens)
// and the write-done worker (finished writes).
#include <cstdio>

#include "update/LensUpdate.h"

namespace {

// The erased-flash value, for the last block's positions past the payload.
constexpr std::uint8_t kPastPayloadFill = 0xFF;
constexpr int kTimeoutTicks = 100;

}  // namespace

void CLensUpdate::OnStart() {
  // A click that slips in before the buttons lock must not reload the payload under a transfer.
  if (m_bSending) return;
  m_bTransferActive = false;
  LoadFirmware();
  if (!m_bFirmwareValid || !m_device.m_bConnected) return;
  // Shown and armed before the start report goes out: a quick lens can take
  // a small image to its end (which disarms the watch) before this thread
  // gets past the write.
  m_view.ShowStatus("Updating....0%");
  m_nTimeoutTicks = 0;
  m_bTimeoutArmed = true;
  {
    std::lock_guard<std::mutex> lock(m_transferLock);
    m_nState = TRANSFER_SENDING;
    m_bTransferActive = true;
    m_bSending = true;
    m_bProgressDirty = false;
    m_nPhase = PHASE_START;
    m_wPacketIndex = 0;
    m_wBlockOffset = 0;
    m_bAnswerAwaited = false;
    m_bReportHeld = false;
    m_bReportLost = false;
    AdvanceTransferLocked(true);
  }
  m_bRefreshButtons = true;
}

void CLensUpdate::OnWriteDone(void* context) {
  auto* self = static_cast<CLensUpdate*>(context);
  // Close clears m_bRunning before it wakes the worker for the last time.
  if (self->m_device.m_bRunning) {
    self->AdvanceTransfer(false);
  } else {
    self->OnLinkClosing();
  }
}

void CLensUpdate::AdvanceTransfer(bool bReply) {
  std::lock_guard<std::mutex> lock(m_transferLock);
  // A completion while a report is held is the earlier write's, which the
  // held report waited for: it sends that report and moves nothing else.
  if (!bReply && SendHeldReport()) return;
  AdvanceTransferLocked(bReply);
}

void CLensUpdate::AdvanceTransferLocked(bool bReply) {
  if (m_nState == TRANSFER_DONE) {
    m_nState = TRANSFER_IDLE;
    return;
  }
  m_nTimeoutTicks = 0;
  if (m_nState == TRANSFER_SENDING && m_bAnswerAwaited) {
    // A lens may answer before its report's write completion is handled; the
    // next report written then would be refused as a write in flight. A late
    // completion of an earlier write is no answer.
    (bReply ? m_bGateAnswered : m_bGateWriteDone) = true;
    if (!m_bGateAnswered || !m_bGateWriteDone) return;
    m_bAnswerAwaited = false;
    if (m_bReportLost) {
      // The link was reopened after a report that never reached the lens.
      m_bReportLost = false;
      if (m_bLostReportAnswered) {
        m_bAnswerAwaited = true;
        m_bGateWriteDone = false;
        m_bGateAnswered = false;
      }
      WriteOrHold(m_lostReport);
      return;
    }
    if (m_nPhase == PHASE_START) m_nPhase = PHASE_DATA;
    bReply = true;
  }
  bool answered = false;  // the lens answers the report built here
  switch (m_nPhase) {
    case PHASE_START:
      if (!bReply) return;
      BuildStartReport();
      answered = true;
      break;
    case PHASE_DATA:
      if (!bReply && m_wPacketIndex % kPacketsPerBlock == 0) return;
      BuildDataReport();
      answered = m_nPhase == PHASE_DATA && m_wPacketIndex % kPacketsPerBlock == 0;
      break;
    default:
      return;
  }
  if (m_bSending) {
    if (answered) {
      m_bAnswerAwaited = true;
      m_bGateWriteDone = false;
      m_bGateAnswered = false;
    }
    SendReport();
  }
}

void CLensUpdate::OnLinkClosing() {
  std::lock_guard<std::mutex> lock(m_transferLock);
  m_bReportHeld = false;  // it was for the link that closed
  if (m_nState == TRANSFER_DONE) {
    m_nState = TRANSFER_IDLE;
    return;
  }
  m_nTimeoutTicks = 0;
  // Whatever was in flight died with the link. A reopened link first sends
  // the identity query; its completion and reply stand in for the lost
  // answer, so the transfer resumes with the report it would have sent next.
  if (m_nState == TRANSFER_SENDING) {
    m_bAnswerAwaited = true;
    m_bGateWriteDone = false;
    m_bGateAnswered = false;
  }
  // A lens that restarts before it answers the finishing report gives no
  // verdict: whatever comes after the reopening is not one.
  if (m_nState == TRANSFER_FINISHING) EndWithoutVerdictLocked();
}

void CLensUpdate::BuildStartReport() {
  m_report[0] = CMD_START;
  m_report[1] = m_nModelTag;
  m_report.SetU16(2, m_wTotalPackets);
  m_report.SetU32(4, m_nPayloadLength);
  m_report.SetU16(8, m_wBlockSize);
  m_report.SetU16(10, m_wPacketsPerBlock);
}

void CLensUpdate::BuildDataReport() {
  if (m_wPacketIndex == m_wTotalPackets) {
    m_bSending = false;
    m_bProgressDirty = true;
    m_bTimeoutArmed = false;
    m_nState = TRANSFER_FINISHING;
    m_nVerdictTicks = 0;
    m_view.ShowStatus("RESET DEVICE");
    m_nPhase = PHASE_FINISH;
    SendFinish();
    m_wPacketIndex = 0;
    m_bRefreshButtons = true;
    return;
  }
  m_report[0] = CMD_DATA;
  m_report.SetU16(2, m_wPacketIndex);
  m_wPacketIndex = static_cast<std::uint16_t>(m_wPacketIndex & 0x7FFF);
  const std::uint32_t blockStart =
      static_cast<std::uint32_t>(m_wPacketIndex / m_wPacketsPerBlock) * m_wBlockSize;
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
}

void CLensUpdate::SendFinish() {
  m_report.Clear();
  m_report[0] = CMD_FINISH;
  m_report.SetU16(2, m_wFirmwareVersion);
  m_report[4] = 6;
  SendReport();
}

void CLensUpdate::EndWithoutVerdictLocked() {
  m_bReportHeld = false;
  m_view.ShowStatus(kOutcomeUnknownText);
  m_nState = TRANSFER_DONE;
  m_view.OnVerdict(UpdateVerdict::kUnknown, kOutcomeUnknownText);
}

void CLensUpdate::OnTransferReport(bool identityReply) {
  switch (m_nState) {
    case TRANSFER_SENDING: {
      if (!m_bAnswerAwaited && m_nPhase == PHASE_START) m_nPhase = PHASE_DATA;
      AdvanceTransferLocked(true);
      break;
    }
    case TRANSFER_FINISHING: {
      // The lens saying who it is after a restart has not judged the image,
      // and a report that names the start or the data command answers one of
      // those (a copy that came late, or the real answer behind a stray one
      // that stood in for it): only the finishing report's answer is the verdict.
      if (identityReply || m_report[0] == CMD_START || m_report[0] == CMD_DATA) break;
      const bool accepted = m_report[1] == 1;
      const char* text = accepted ? "Updated successfully." : "Updated FAIL.";
      m_view.ShowStatus(text);
      m_nState = TRANSFER_DONE;
      m_view.OnVerdict(accepted ? UpdateVerdict::kSuccess : UpdateVerdict::kFailure, text);
      break;
    }
    default:
      break;
  }
}

void CLensUpdate::UpdateProgressDisplay() {
  m_bProgressDirty = false;
  const bool sending = m_bSending;
  const std::uint32_t index = m_wPacketIndex;
  const std::uint32_t total = m_wTotalPackets;
  const int position = (sending && total != 0)
                           ? static_cast<int>(index * static_cast<std::uint32_t>(m_nProgressRange) / total)
                           : m_nProgressRange;
  m_view.ShowProgress(position);
  if (sending && total != 0) {
    char text[48];
    std::snprintf(text, sizeof(text), "Updating....%.1f%%", index * 100.0 / total);
    m_view.ShowStatus(text);
  }
  m_view.OnProgress(sending ? index : total, total);
}

void CLensUpdate::WatchTimeout() {
  if (m_nState == TRANSFER_FINISHING) {
    // The verdict has a limit of its own: "RESET DEVICE" must not stay for ever.
    std::lock_guard<std::mutex> lock(m_transferLock);
    if (m_nState == TRANSFER_FINISHING && ++m_nVerdictTicks > static_cast<int>(kVerdictTimeLimitMs / kTimeoutPeriodMs)) {
      EndWithoutVerdictLocked();
    }
  }
  if (!m_bTimeoutArmed) return;
  if (++m_nTimeoutTicks <= kTimeoutTicks) return;
  {
    // "Time out." is the verdict: a late answer must not carry the transfer
    // on to a finishing report and a second verdict, nor a late write step
    // build reports that are never sent.
    std::lock_guard<std::mutex> lock(m_transferLock);
    m_bTimeoutArmed = false;
    m_bSending = false;
    m_bAnswerAwaited = false;
    m_bReportHeld = false;
    m_bReportLost = false;
    if (m_nState == TRANSFER_SENDING) m_nState = TRANSFER_DONE;
  }
  m_view.ShowStatus("Time out.");
  m_view.ShowProgress(0);
  m_view.OnVerdict(UpdateVerdict::kTimeOut, "Time out.");
  if (m_device.m_bConnected) {
    m_device.Close();
    m_device.m_bConnected = false;
    m_view.OnLinkClosed();
  }
  m_view.Pause(50);
  if (m_device.FindAndOpen()) {
    m_bRefreshButtons = true;
    m_device.StartWorkers(m_pDeviceListener);
  }
}

void CLensUpdate::OnProgressTick() {
  if (m_bProgressDirty) UpdateProgressDisplay();
}

bool CLensUpdate::Cancel() {
  bool stopped = false;
  {
    std::lock_guard<std::mutex> lock(m_transferLock);
    if (m_nState == TRANSFER_SENDING && m_bSending) {
      m_bSending = false;
      m_bTimeoutArmed = false;
      m_bReportHeld = false;
      m_bReportLost = false;
      m_nState = TRANSFER_DONE;
      m_view.ShowStatus(kCancelledText);
      m_view.OnVerdict(UpdateVerdict::kCancelled, kCancelledText);
      stopped = true;
    } else if (m_nState == TRANSFER_FINISHING) {
      EndWithoutVerdictLocked();
      stopped = true;
    }
  }
  if (!stopped) return false;
  m_bRefreshButtons = true;
  if (m_device.m_bConnected) {
    m_device.Close();
    m_view.OnLinkClosed();
  }
  return true;
}
