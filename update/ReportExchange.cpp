// The report frame members: sealing and sending reports, and the first half
// of the report callback.
#include <cstring>

#include "update/LensUpdate.h"

void CLensUpdate::SendReport() {
  SealReport(m_report);
  ReportBodyToOutput(m_report, m_txReport, sizeof(m_txReport));
  m_device.WriteReport(m_txReport, static_cast<std::uint8_t>(kReportSize));
}

void CLensUpdate::SendCommand(std::uint8_t command) {
  m_report.Clear();
  m_report[0] = command;
  SendReport();
}

void CLensUpdate::OnReportReceived(const std::uint8_t* report, void* context) {
  auto* self = static_cast<CLensUpdate*>(context);
  // Checked in a copy of its own: the work area may hold a report that the
  // write-done worker is building at this moment.
  // The device link hands over complete 65-byte reports only; the report id is dropped.
  ReportBody received;
  std::memcpy(received.data(), report + 1, kReportBodySize);
  if (!ReportChecksumValid(received)) {
    self->m_view.ShowStatus("Err-1");
    return;
  }
  bool identityReply = false;
  if (received[0] == CMD_GET_INFO) {
    identityReply = self->m_bIdentityAwaited.exchange(false);
    self->ShowLensIdentity(received);
    received[0] = 0;
  }

  std::lock_guard<std::mutex> lock(self->m_transferLock);
  // Inside a block the lens has nothing to say; a report out of turn must
  // not change the report being built, nor the bytes that the next one
  // carries over, nor move the transfer while a write is in flight.
  if (self->m_bTransferActive && self->m_nState == TRANSFER_SENDING && self->m_nPhase == PHASE_DATA &&
      !self->m_bAnswerAwaited) {
    return;
  }
  self->m_report = received;
  if (self->m_bTransferActive) self->OnTransferReport(identityReply);
}
