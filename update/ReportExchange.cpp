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
  // The device link hands over complete 65-byte reports only; the report id is dropped.
  std::memcpy(self->m_report.data(), report + 1, kReportBodySize);
  if (!ReportChecksumValid(self->m_report)) {
    self->m_view.ShowStatus("Err-1");
    return;
  }
  if (self->m_report[0] == CMD_GET_INFO) {
    self->ShowLensIdentity();
    self->m_report[0] = 0;
  }
  if (self->m_bTransferActive) self->OnTransferReport();
}
