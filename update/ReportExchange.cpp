// The report frame members: the bare command report and the first half of
// the report callback.
#include <cstring>

#include "update/LensUpdate.h"

void CLensUpdate::SendCommand(std::uint8_t command) {
  // The link takes one write at a time, and the transfer's reports share it.
  std::lock_guard<std::mutex> lock(m_transferLock);
  CarryOut(QueueCommand(command));
}

void CLensUpdate::OnReportReceived(const std::uint8_t* report, void* context) {
  auto* self = static_cast<CLensUpdate*>(context);
  // The device link hands over complete 65-byte reports only; the report id
  // is dropped. The work area takes it only if the transfer says it is in turn.
  ReportBody received;
  std::memcpy(received.data(), report + 1, kReportBodySize);

  {
    std::lock_guard<std::mutex> lock(self->m_transferLock);
    if (!ReportChecksumValid(received)) {
      self->m_view.ShowStatus("Err-1");
      self->CarryOut(self->DamagedReport(received));
    } else {
      if (received[0] == CMD_GET_INFO) {
        self->m_lastLensVersion = received.U16(2);
        self->ShowLensIdentity(received);
      }
      self->CarryOut(self->LensReport(received));
    }
  }
  if (self->m_pLinkObserver) self->m_pLinkObserver->OnReportHandled();
}
