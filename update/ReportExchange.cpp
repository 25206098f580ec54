#include "ui/UpdateViaCustomHidDlg.h"

// Interim: the report frame members are not built yet.
void CUpdateViaCustomHidDlg::OnReportReceived(const std::uint8_t*, void*) {}
