// The connection watch of the main window: the poll that opens the lens, the
// removal watch, and the identity shown on the device line.
#include <cstring>

#include "res/resource.h"
#include "ui/UpdateViaCustomHidDlg.h"

using namespace afx;

namespace {

constexpr const char* kMakerManufacturer = "KORVANE";

bool IsMakersLens(const CString& manufacturer) { return manufacturer == kMakerManufacturer; }

// Interface paths compare without regard to case, as the system's do.
bool SamePath(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(*a) != lower(*b)) return false;
  }
  return *a == *b;
}

}  // namespace

void CUpdateViaCustomHidDlg::ConnectionPoll() {
  if (m_device.m_bConnected) return;
  if (!m_device.FindAndOpen()) {
    SetDlgItemText(IDC_DEVICE_INFO, "disconnect");
    return;
  }
  m_bRefreshButtons = true;
  m_device.StartWorkers(GetSafeHwnd());
  if (IsMakersLens(m_device.m_strManufacturer)) {
    CString text = m_device.m_strManufacturer;
    text += "\t";
    text += m_device.m_strProduct.str();
    SetDlgItemText(IDC_DEVICE_INFO, text);
  } else {
    SetDlgItemText(IDC_DEVICE_INFO, "connect");
  }
  GetDlgItem(IDC_PROGRESS)->SendMessage(PBM_SETPOS, 0, 0);
  SetDlgItemText(IDC_STATUS, "");
  SendCommand(CMD_GET_INFO);
}

void CUpdateViaCustomHidDlg::ShowLensIdentity() {
  if (!IsMakersLens(m_device.m_strManufacturer)) {
    SetDlgItemText(IDC_DEVICE_INFO, "connect");
    return;
  }
  CString text;
  text.Format("%s %s %X.%02X", m_device.m_strManufacturer.GetString(), m_device.m_strProduct.GetString(),
              static_cast<unsigned>(m_report[3]), static_cast<unsigned>(m_report[2]));
  SetDlgItemText(IDC_DEVICE_INFO, text);
}

BOOL CUpdateViaCustomHidDlg::OnDeviceChange(UINT nEventType, DWORD_PTR dwData) {
  if (nEventType != DBT_DEVICEREMOVECOMPLETE || dwData == 0) return TRUE;
  const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(dwData);
  if (header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE) return TRUE;
  const auto* info = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_A*>(dwData);
  if (SamePath(info->dbcc_name, m_device.m_strDevicePath) && m_device.m_bConnected) {
    SetDlgItemText(IDC_DEVICE_INFO, "disconnect");
    m_device.Close();
    m_bRefreshButtons = true;
  }
  return TRUE;
}
