// The firmware transfer: Start announces the image, data reports follow
// block by block, the finishing report asks for the lens's verdict. Steps run
// on the user-interface thread (Start), the reader (answers from the lens)
// and the write-done worker (finished writes).
#include <cstdio>

#include "res/resource.h"
#include "ui/UpdateViaCustomHidDlg.h"

using namespace afx;

namespace {

// The erased-flash value, for the last block's positions past the payload.
constexpr std::uint8_t kPastPayloadFill = 0xFF;
constexpr int kTimeoutTicks = 100;

}  // namespace

void CUpdateViaCustomHidDlg::OnStart() {
  // A click that slips in before the buttons lock must not reload the payload under a transfer.
  if (m_bSending) return;
  m_bTransferActive = false;
  LoadFirmware();
  if (!m_bFirmwareValid || !m_device.m_bConnected) return;
  {
    std::lock_guard<std::mutex> lock(m_transferLock);
    m_nState = TRANSFER_SENDING;
    m_bTransferActive = true;
    m_bSending = true;
    m_bProgressDirty = false;
    m_nPhase = PHASE_START;
    m_wPacketIndex = 0;
    m_wBlockOffset = 0;
    AdvanceTransferLocked(true);
  }
  SetDlgItemText(IDC_STATUS, "Updating....0%");
  m_nTimeoutTicks = 0;
  m_bTimeoutArmed = true;
  m_bRefreshButtons = true;
}

void CUpdateViaCustomHidDlg::OnWriteDone(void* context) {
  static_cast<CUpdateViaCustomHidDlg*>(context)->AdvanceTransfer(false);
}

void CUpdateViaCustomHidDlg::AdvanceTransfer(bool bReply) {
  std::lock_guard<std::mutex> lock(m_transferLock);
  AdvanceTransferLocked(bReply);
}

void CUpdateViaCustomHidDlg::AdvanceTransferLocked(bool bReply) {
  if (m_nState == TRANSFER_DONE) {
    m_nState = TRANSFER_IDLE;
    return;
  }
  m_nTimeoutTicks = 0;
  bool answered = false;  // the report written next is one the lens answers
  switch (m_nPhase) {
    case PHASE_START:
      if (!bReply) {
        // The start report's write finished. Normally its answer follows; if
        // the lens was quicker than the completion, the answer waits here.
        if (AnswerGatePassedLocked()) TakeLensAnswerLocked();
        return;
      }
      BuildStartReport();
      answered = true;
      break;
    case PHASE_DATA:
      if (!bReply && m_wPacketIndex % m_wPacketsPerBlock == 0) {
        if (AnswerGatePassedLocked()) TakeLensAnswerLocked();
        return;
      }
      BuildDataReport();
      answered = m_nPhase == PHASE_DATA && m_wPacketIndex % m_wPacketsPerBlock == 0;
      break;
    default:
      return;
  }
  if (m_bSending) {
    // Reset before the write can finish, so its completion is counted.
    if (answered) m_nAnswerGate = 0;
    SendReport();
  }
}

void CUpdateViaCustomHidDlg::BuildStartReport() {
  m_report[0] = CMD_START;
  m_report[1] = m_nModelTag;
  m_report.SetU16(2, m_wTotalPackets);
  m_report.SetU32(4, m_nPayloadLength);
  m_report.SetU16(8, m_wBlockSize);
  m_report.SetU16(10, m_wPacketsPerBlock);
}

void CUpdateViaCustomHidDlg::BuildDataReport() {
  if (m_wPacketIndex == m_wTotalPackets) {
    m_bSending = false;
    m_bProgressDirty = true;
    m_bTimeoutArmed = false;
    m_nState = TRANSFER_FINISHING;
    SetDlgItemText(IDC_STATUS, "RESET DEVICE");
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

void CUpdateViaCustomHidDlg::SendFinish() {
  m_report.Clear();
  m_report[0] = CMD_FINISH;
  m_report.SetU16(2, m_wFirmwareVersion);
  m_report[4] = 6;
  SendReport();
}

void CUpdateViaCustomHidDlg::OnTransferReport() {
  switch (m_nState) {
    case TRANSFER_SENDING: {
      std::lock_guard<std::mutex> lock(m_transferLock);
      if (m_nState != TRANSFER_SENDING) return;
      // The write this answers may not have finished yet: then its completion moves on.
      const bool awaitingAnswer = m_nPhase == PHASE_START ||
                                  (m_nPhase == PHASE_DATA && m_wPacketIndex % m_wPacketsPerBlock == 0);
      if (awaitingAnswer && !AnswerGatePassedLocked()) return;
      TakeLensAnswerLocked();
      break;
    }
    case TRANSFER_FINISHING:
      SetDlgItemText(IDC_STATUS, m_report[1] == 1 ? "Updated successfully." : "Updated FAIL.");
      m_nState = TRANSFER_DONE;
      break;
    default:
      break;
  }
}

void CUpdateViaCustomHidDlg::TakeLensAnswerLocked() {
  if (m_nState != TRANSFER_SENDING) return;
  if (m_nPhase == PHASE_START) m_nPhase = PHASE_DATA;
  AdvanceTransferLocked(true);
}

void CUpdateViaCustomHidDlg::UpdateProgressDisplay() {
  m_bProgressDirty = false;
  const bool sending = m_bSending;
  const std::uint32_t index = m_wPacketIndex;
  const std::uint32_t total = m_wTotalPackets;
  const int position = (sending && total != 0)
                           ? static_cast<int>(index * static_cast<std::uint32_t>(m_nProgressRange) / total)
                           : m_nProgressRange;
  GetDlgItem(IDC_PROGRESS)->SendMessage(PBM_SETPOS, static_cast<WPARAM>(position), 0);
  if (sending && total != 0) {
    char text[48];
    std::snprintf(text, sizeof(text), "Updating....%.1f%%", index * 100.0 / total);
    SetDlgItemText(IDC_STATUS, text);
  }
}

void CUpdateViaCustomHidDlg::WatchTimeout() {
  if (!m_bTimeoutArmed) return;
  if (++m_nTimeoutTicks <= kTimeoutTicks) return;
  m_bTimeoutArmed = false;
  m_bSending = false;
  SetDlgItemText(IDC_STATUS, "Time out.");
  GetDlgItem(IDC_PROGRESS)->SendMessage(PBM_SETPOS, 0, 0);
  if (m_device.m_bConnected) {
    m_device.Close();
    m_device.m_bConnected = false;
  }
  afx::Sleep(50);
  if (m_device.FindAndOpen()) {
    m_bRefreshButtons = true;
    m_device.StartWorkers(GetSafeHwnd());
  }
}
