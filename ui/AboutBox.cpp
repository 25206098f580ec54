#include "ui/UpdateViaCustomHidDlg.h"

// Interim: the About box is not built yet.
void CUpdateViaCustomHidDlg::OnAbout() {}
