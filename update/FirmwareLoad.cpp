#include "ui/UpdateViaCustomHidDlg.h"

// Interim: loading firmware files is not built yet.
void CUpdateViaCustomHidDlg::OnBrowse() {}
