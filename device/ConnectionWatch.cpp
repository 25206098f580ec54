#include "ui/UpdateViaCustomHidDlg.h"

using namespace afx;

// Interim: the connection watch is not built yet.
void CUpdateViaCustomHidDlg::ConnectionPoll() {}

BOOL CUpdateViaCustomHidDlg::OnDeviceChange(UINT, DWORD_PTR) { return TRUE; }
