#include "ui/UpdateViaCustomHidDlg.h"

// Interim: the transfer is not built yet.
void CUpdateViaCustomHidDlg::OnStart() {}
void CUpdateViaCustomHidDlg::OnWriteDone(void*) {}
void CUpdateViaCustomHidDlg::UpdateProgressDisplay() {}
void CUpdateViaCustomHidDlg::WatchTimeout() {}
