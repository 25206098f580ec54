// The firmware transfer's glue: each event, from whichever thread it comes,
// goes to the transfer machine under the one lock, and what the machine asks
// for is carried out on that thread before the lock is let go. Only closing
// the link waits for the workers, so it runs on the owner's thread, outside
// the lock.
#include <cstdio>

#include "update/LensUpdate.h"

void CLensUpdate::CarryOut(const TransferActions& actions, LinkClose* close) {
  for (const TransferAction& action : actions) {
    switch (action.kind) {
      case TransferAction::Kind::kWrite:
        WriteToLink(actions.Report());
        break;
      case TransferAction::Kind::kStatus:
        m_view.ShowStatus(action.text);
        break;
      case TransferAction::Kind::kProgress:
        m_view.ShowProgress(action.position);
        break;
      case TransferAction::Kind::kVerdict:
        m_view.OnVerdict(action.verdict, action.text);
        break;
      case TransferAction::Kind::kRefreshButtons:
        m_bRefreshButtons = true;
        break;
      case TransferAction::Kind::kCloseLink:
        if (close) *close = action.reopen ? LinkClose::kCloseAndReopen : LinkClose::kClose;
        break;
      case TransferAction::Kind::kVersionBack:
        m_view.ShowStatus(VersionsAfterUpdateText(action.versions));
        m_view.OnVersionConfirmed(action.versions.before, action.versions.now, action.versions.Confirmed());
        break;
    }
  }
}

void CLensUpdate::WriteToLink(const ReportBody& report) {
  ReportBodyToOutput(report, m_txReport, sizeof(m_txReport));
  ++m_nWritesStarted;
  m_device.WriteReport(m_txReport, static_cast<std::uint8_t>(kReportSize));
  const hid::Status status = m_device.LastWriteStatus();
  // Refused at once (no lens, or the system said no): no completion follows,
  // and the report never reached the lens.
  if (status != hid::Status::kOk && status != hid::Status::kPending) {
    ++m_nWritesEnded;
    CarryOut(WriteDone(false));
  }
}

void CLensUpdate::OnStart() {
  // A click that slips in before the buttons lock must not reload the payload
  // under a transfer, nor start one while the last one's verdict is awaited.
  if (Busy()) return;
  m_bTransferActive = false;
  LoadFirmware();
  if (!m_bFirmwareValid || !m_device.m_bConnected) return;
  m_strTransferPort = m_device.HidSystem().PortPath(m_device.m_strDevicePath.str());
  std::lock_guard<std::mutex> lock(m_transferLock);
  CarryOut(BeginTransfer(m_lastLensVersion));
}

void CLensUpdate::OnWriteDone(void* context) {
  auto* self = static_cast<CLensUpdate*>(context);
  // A close's last wake-up with no write in flight ended none.
  const std::optional<hid::Status> ended = self->m_device.EndedWrite();
  if (ended) {
    std::lock_guard<std::mutex> lock(self->m_transferLock);
    self->CarryOut(self->WriteDone(*ended == hid::Status::kOk));
    ++self->m_nWritesEnded;
  }
  if (self->m_pLinkObserver) self->m_pLinkObserver->OnWriteDoneHandled(ended.has_value());
}

void CLensUpdate::CloseLink() {
  m_device.Close();
  // The workers are gone: nothing of the closed link can reach the machine after this.
  {
    std::lock_guard<std::mutex> lock(m_transferLock);
    CarryOut(LinkClosed());
  }
  m_view.OnLinkClosed();
}

bool CLensUpdate::OpenLink() {
  if (!m_device.FindAndOpen()) return false;
  m_bRefreshButtons = true;
  m_device.StartWorkers(m_pDeviceListener);
  const bool sameLens = m_device.HidSystem().PortPath(m_device.m_strDevicePath.str()) == m_strTransferPort;
  std::lock_guard<std::mutex> lock(m_transferLock);
  m_lastLensVersion.reset();
  CarryOut(LinkOpened(sameLens));
  return true;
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

void CLensUpdate::OnProgressTick() {
  if (!m_bProgressDirty) return;
  // Under the lock: a worker's "RESET DEVICE" is never followed by a stale percentage.
  std::lock_guard<std::mutex> lock(m_transferLock);
  if (m_bProgressDirty) UpdateProgressDisplay();
}

void CLensUpdate::WatchTimeout() {
  LinkClose close = LinkClose::kNone;
  {
    std::lock_guard<std::mutex> lock(m_transferLock);
    CarryOut(Tick(), &close);
  }
  if (close == LinkClose::kNone) return;
  if (m_device.m_bConnected) CloseLink();
  m_view.Pause(50);
  // The lens is not asked who it is again: the device line keeps its text.
  OpenLink();
}

bool CLensUpdate::Cancel() {
  bool stopped = false;
  {
    std::lock_guard<std::mutex> lock(m_transferLock);
    CarryOut(CancelTransfer(stopped));
  }
  if (!stopped) return false;
  if (m_device.m_bConnected) CloseLink();
  return true;
}
