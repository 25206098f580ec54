// The report frame members: sealing and sending reports, and the first half
// of the report callback.
#include <cstring>

#include "update/LensUpdate.h"

void CLensUpdate::SendReport() {
  SealReport(m_report);
  WriteOrHold(m_report);
}

void CLensUpdate::WriteOrHold(const ReportBody& report) {
  // The output report is the buffer of the write in flight, which the system
  // may still be reading (hidraw writes it from the write-done worker), and
  // the link takes one write at a time. A report that comes meanwhile (Start
  // pressed while the identity query or the finishing report is in flight)
  // waits for that write's completion rather than being lost: the lens must
  // never miss the start report and then get the rest of a transfer.
  if (m_device.m_bWriteBusy) {
    m_heldReport = report;
    m_bReportHeld = true;
    return;
  }
  ReportBodyToOutput(report, m_txReport, sizeof(m_txReport));
  m_device.WriteReport(m_txReport, static_cast<std::uint8_t>(kReportSize));
  const hid::Status status = m_device.LastWriteStatus();
  // A transfer report the system refused never reached the lens and no
  // completion follows: the transfer stands still (the watch ends it) unless
  // the link is reopened, and then this report, not the next, resumes it.
  if (status != hid::Status::kOk && status != hid::Status::kPending && m_nState == TRANSFER_SENDING &&
      (report[0] == CMD_START || report[0] == CMD_DATA)) {
    m_lostReport = report;
    m_bLostReportAnswered = m_bAnswerAwaited;
    m_bReportLost = true;
  }
}

bool CLensUpdate::SendHeldReport() {
  if (!m_bReportHeld) return false;
  m_bReportHeld = false;
  WriteOrHold(m_heldReport);
  return true;
}

void CLensUpdate::SendCommand(std::uint8_t command) {
  // The transfer's steps build in the same work area.
  std::lock_guard<std::mutex> lock(m_transferLock);
  m_report.Clear();
  m_report[0] = command;
  SendReport();
}

void CLensUpdate::OnReportReceived(const std::uint8_t* report, void* context) {
  auto* self = static_cast<CLensUpdate*>(context);
  // The device link hands over complete 65-byte reports only; the report id
  // is dropped. It is taken into a copy of its own first: the work area may
  // hold a report that the write-done worker is building at this moment.
  ReportBody received;
  std::memcpy(received.data(), report + 1, kReportBodySize);

  std::lock_guard<std::mutex> lock(self->m_transferLock);
  // Inside a block the lens has nothing to say. A report out of turn (a
  // stray, or an answer that came twice) shows the lens is alive, but it must
  // neither change the report being built or the bytes the next one carries
  // over, nor move the transfer: a step taken while a write is in flight
  // loses a report, and the lens would get a stream with a hole in it.
  const bool sending = self->m_bTransferActive && self->m_nState == TRANSFER_SENDING;
  // Nor can a report answer one that has not gone out yet.
  const bool outOfTurn = (sending && self->m_nPhase == PHASE_DATA && !self->m_bAnswerAwaited) ||
                         (self->m_bTransferActive && self->m_bReportHeld);
  ReportBody& body = outOfTurn ? received : self->m_report;
  if (!outOfTurn) body = received;
  if (!ReportChecksumValid(body)) {
    self->m_view.ShowStatus("Err-1");
    return;
  }
  bool identityReply = false;
  const bool identityLike = body[0] == CMD_GET_INFO;
  if (identityLike) {
    identityReply = self->m_bIdentityAwaited.exchange(false);
    self->ShowLensIdentity(body);
    body[0] = 0;
  }
  // The lens saying who it is answers the identity query only: never the
  // start report or a block, unless the query was sent to resume the transfer.
  if (outOfTurn || (sending && identityLike && !identityReply)) {
    self->m_nTimeoutTicks = 0;
    return;
  }
  if (self->m_bTransferActive) self->OnTransferReport(identityReply);
}
