// The report frame members of the main window: sealing and sending reports,
// and the first half of the report callback.
#include <cstring>

#include "res/resource.h"
#include "ui/UpdateViaCustomHidDlg.h"

void CUpdateViaCustomHidDlg::SendReport() {
  SealReport(m_report);
  ReportBodyToOutput(m_report, m_txReport, sizeof(m_txReport));
  m_device.WriteReport(m_txReport, static_cast<std::uint8_t>(kReportSize));
}

void CUpdateViaCustomHidDlg::SendCommand(std::uint8_t command) {
  m_report.Clear();
  m_report[0] = command;
  SendReport();
}

void CUpdateViaCustomHidDlg::OnReportReceived(const std::uint8_t* report, void* context) {
  auto* self = static_cast<CUpdateViaCustomHidDlg*>(context);
  // The device link hands over complete 65-byte reports only; the report id is dropped.
  std::memcpy(self->m_report.data(), report + 1, kReportBodySize);
  if (!ReportChecksumValid(self->m_report)) {
    self->SetDlgItemText(IDC_STATUS, "Err-1");
    return;
  }
  if (self->m_report[0] == CMD_GET_INFO) {
    self->ShowLensIdentity();
    self->m_report[0] = 0;
  }
  if (self->m_bTransferActive) self->OnTransferReport();
}
