#include "ui/UpdateViaCustomHidDlg.h"

#include "res/ProductInfo.h"
#include "res/resource.h"
#include "ui/MakerLink.h"

using namespace afx;

namespace {

constexpr const char* kInstructions =
    "1.\tTurn off the camera , detach the lens from camera.\r\n"
    "2.\tOpen the update software.\r\n"
    "3.\tConnect the lens to the computer with USB cable.\r\n"
    "4.\tClick [Browse] and select the latest firmware to be updated.\r\n"
    "5.\tClick [Start] to update the firmware.\r\n"
    "6.\tPlease waiting for upgrading finished.\r\n"
    "7.\tDisconnect the lens and USB cable, please enjoy it.\r\n";

}  // namespace

BEGIN_MESSAGE_MAP(CUpdateViaCustomHidDlg, CDialog)
  ON_WM_SYSCOMMAND()
  ON_WM_PAINT()
  ON_WM_QUERYDRAGICON()
  ON_WM_DEVICECHANGE()
  ON_WM_CLOSE()
  ON_WM_QUERYENDSESSION()
  ON_WM_ENDSESSION()
  ON_BN_CLICKED(IDC_BROWSE, &CUpdateViaCustomHidDlg::OnBrowse)
  ON_BN_CLICKED(IDC_START, &CUpdateViaCustomHidDlg::OnStart)
  ON_WM_TIMER()
  ON_STN_CLICKED(IDC_LINK, &CUpdateViaCustomHidDlg::OnLinkClicked)
  ON_BN_CLICKED(IDC_ABOUT, &CUpdateViaCustomHidDlg::OnAbout)
  ON_WM_CTLCOLOR()
  ON_WM_SETCURSOR()
END_MESSAGE_MAP()

CUpdateViaCustomHidDlg::CUpdateViaCustomHidDlg(WindowSystem& windowSystem, hid::HidSystem& hidSystem, CWnd* parent)
    : CDialog(windowSystem, IDD_UPDATEVIACUSTOMHID_DIALOG, parent),
      // The progress bar keeps its default range, 0 to 100; a file whose
      // model the table does not know is sent with the tag 'V'.
      CLensUpdate(hidSystem, static_cast<CLensUpdateView&>(*this),
                  LensUpdateSettings{.modelTag = 'V',
                                     .progressRange = kProgressBarRange,
                                     .deviceListener = static_cast<hid::DeviceChangeListener*>(this)}) {
  m_hIcon = AfxLoadIcon(IDR_MAINFRAME);
}

CUpdateViaCustomHidDlg::~CUpdateViaCustomHidDlg() {
  // The workers and the HID system's listener call into this window: both
  // end before any part of it goes.
  ShutDown();
}

void CUpdateViaCustomHidDlg::DoDataExchange(void* pDX) { CDialog::DoDataExchange(pDX); }

BOOL CUpdateViaCustomHidDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  SetIcon(m_hIcon, TRUE);
  SetIcon(m_hIcon, FALSE);
  m_hNotifyWnd = GetSafeHwnd();
  InitControls();
  // Once the window shows, so that a box about a refused file has it behind.
  if (!m_strStartupFile.empty()) {
    // The window goes with the dialog object: a task that finds it gone does nothing.
    WindowSystem& windows = GetWindowSystem();
    windows.Post([this, &windows, hwnd = GetSafeHwnd()] {
      if (windows.IsWindow(hwnd) && !IsEnded()) LoadPickedFile(m_strStartupFile);
    });
  }
  return TRUE;
}

void CUpdateViaCustomHidDlg::InitControls() {
  LayoutControls();

  SetDlgItemText(IDC_DEVICE_LABEL, "Device Infor:");
  SetDlgItemText(IDC_DEVICE_INFO, "disconnect");
  SetDlgItemText(IDC_FIRMWARE_LABEL, "Firmware Infor:");
  SetDlgItemText(IDC_FIRMWARE_INFO, "");
  SetDlgItemText(IDC_PATH_LABEL, "Firmware:");
  SetDlgItemText(IDC_BROWSE, "Browse");
  SetDlgItemText(IDC_START, "Start");
  SetDlgItemText(IDC_ABOUT, "About");
  SetDlgItemText(IDC_INSTRUCTIONS, kInstructions);
  SetDlgItemText(IDC_LINK_CAPTION, "Please get latest update at:");
  SetDlgItemText(IDC_LINK, VANTREL_WEB_ADDRESS);

  // Nothing is opened here: the first tick of the connection timer looks for the lens.
  ConfigureDeviceLink();

  GetDlgItem(IDC_START)->EnableWindow(FALSE);

  SetTimer(kProgressTimer, kProgressPeriodMs, nullptr);
  SetTimer(kTimeoutTimer, kTimeoutPeriodMs, nullptr);
  SetTimer(kConnectionTimer, kConnectionPeriodMs, nullptr);

  SetWindowText(VANTREL_PRODUCT_NAME);
  m_hLinkCursor = AfxLoadCursor(IDC_LINK_CURSOR);
}

void CUpdateViaCustomHidDlg::LayoutControls() {
  // The steps are pixels at 96 DPI; larger text makes them larger alike, so
  // they keep their proportion to the controls the dialog font placed.
  const int dpi = static_cast<int>(GetDpiForWindow(GetWindowSystem(), GetSafeHwnd()));
  const auto px = [dpi](int n) { return MulDiv(n, dpi, 96); };
  CRect rect;
  GetWindowRect(&rect);
  rect.bottom += px(30);
  MoveWindow(&rect, TRUE);

  // Each step reads the control's rectangle afresh in client coordinates.
  auto adjust = [this, &px](int id, int dLeft, int dTop, int dRight, int dBottom) {
    CWnd* control = GetDlgItem(id);
    CRect r;
    control->GetWindowRect(&r);
    ScreenToClient(&r);
    r.left += px(dLeft);
    r.top += px(dTop);
    r.right += px(dRight);
    r.bottom += px(dBottom);
    control->MoveWindow(&r, TRUE);
  };
  adjust(IDC_DEVICE_LABEL, 0, 0, 10, 0);
  adjust(IDC_FIRMWARE_LABEL, 0, 0, 20, 0);
  adjust(IDC_DEVICE_INFO, 10, 0, 10, 0);
  adjust(IDC_FIRMWARE_INFO, 10, 0, 10, 0);
  adjust(IDC_INSTRUCTIONS, 0, 0, 0, 30);
  adjust(IDC_LINK_CAPTION, 0, 30, 0, 30);
  adjust(IDC_LINK, 0, 30, 0, 30);
  adjust(IDC_LINK_CAPTION, 39, 0, 0, 0);
  adjust(IDC_LINK, -39, 0, 0, 0);
}

void CUpdateViaCustomHidDlg::OnTimer(UINT_PTR nIDEvent) {
  switch (nIDEvent) {
    case kProgressTimer:
      OnProgressTick();
      break;
    case kTimeoutTimer:
      WatchTimeout();
      break;
    case kConnectionTimer:
      // The poll comes first so a lens it opens shows in this tick's buttons.
      if (!Connected()) ConnectionPoll();
      RefreshButtons();
      HoldSessionWhileUpdating();
      break;
    default:
      break;
  }
  CDialog::OnTimer(nIDEvent);
}

void CUpdateViaCustomHidDlg::RefreshButtons() {
  if (!TakeRefreshButtons()) return;
  if (m_bSending) {
    GetDlgItem(IDC_START)->EnableWindow(FALSE);
    GetDlgItem(IDC_ABOUT)->EnableWindow(FALSE);
    GetDlgItem(IDC_BROWSE)->EnableWindow(FALSE);
    return;
  }
  // While "RESET DEVICE" awaits the lens's verdict a second Start would take
  // that verdict for its start answer: Start waits for the outcome.
  GetDlgItem(IDC_START)->EnableWindow(Connected() && m_bFirmwareValid && !Busy() ? TRUE : FALSE);
  GetDlgItem(IDC_ABOUT)->EnableWindow(TRUE);
  GetDlgItem(IDC_BROWSE)->EnableWindow(TRUE);
}

void CUpdateViaCustomHidDlg::OnPaint() {
  if (IsIconic()) {
    CPaintDC dc(this);
    SendMessage(WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc.GetSafeHdc()), 0);
    const int cxIcon = GetSystemMetrics(GetWindowSystem(), SM_CXICON);
    const int cyIcon = GetSystemMetrics(GetWindowSystem(), SM_CYICON);
    CRect rect;
    GetClientRect(&rect);
    const int x = (rect.Width() - cxIcon + 1) / 2;
    const int y = (rect.Height() - cyIcon + 1) / 2;
    dc.DrawIcon(x, y, m_hIcon);
  } else {
    CDialog::OnPaint();
  }
}

HCURSOR CUpdateViaCustomHidDlg::OnQueryDragIcon() { return static_cast<HCURSOR>(m_hIcon); }

HBRUSH CUpdateViaCustomHidDlg::OnCtlColor(CDC* pDC, CWnd* pWnd, UINT nCtlColor) {
  HBRUSH brush = CDialog::OnCtlColor(pDC, pWnd, nCtlColor);
  if (pWnd && pWnd->GetDlgCtrlID() == IDC_LINK) pDC->SetTextColor(RGB(255, 0, 0));
  return brush;
}

BOOL CUpdateViaCustomHidDlg::OnSetCursor(CWnd* pWnd, UINT nHitTest, UINT message) {
  // Over a static that does not notify the dialog itself is named, so the
  // hand shows over the link label alone.
  if (ShowLinkCursorOver(GetWindowSystem(), pWnd, m_hLinkCursor)) return TRUE;
  return CDialog::OnSetCursor(pWnd, nHitTest, message);
}

void CUpdateViaCustomHidDlg::OnLinkClicked() { OpenMakersAddress(GetWindowSystem()); }

void CUpdateViaCustomHidDlg::OnSysCommand(UINT nID, LPARAM lParam) { CDialog::OnSysCommand(nID, lParam); }

namespace {

constexpr const char* kCloseWhileSending =
    "The lens is being updated. Closing now stops the update and leaves the lens without working firmware "
    "until it is updated again.\n\nClose anyway?";

}  // namespace

void CUpdateViaCustomHidDlg::OnClose() {
  // Half an image leaves the lens without working firmware: closing while
  // sending is the user's deliberate choice, and keeping on is the default.
  if (m_bSending && afx::AfxMessageBox(GetWindowSystem(), kCloseWhileSending, MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) !=
                        IDYES) {
    return;
  }
  RunCloseSequence();
  CDialog::OnClose();
}

void CUpdateViaCustomHidDlg::RunCloseSequence() {
  KillTimer(kProgressTimer);
  KillTimer(kTimeoutTimer);
  KillTimer(kConnectionTimer);
  afx::Sleep(GetWindowSystem(), 50);
  ShutDownLink();
  afx::Sleep(GetWindowSystem(), 50);
  m_sessionHold.reset();
  m_bHoldingSession = false;
}

// Refused while the lens is written or its verdict awaited: a session ended
// then leaves the lens without working firmware.
BOOL CUpdateViaCustomHidDlg::OnQueryEndSession() { return Busy() ? FALSE : TRUE; }

// The session ends all the same (the person chose to, or SIGTERM came): no
// one is there to answer a box, and the process may end at any moment after.
// The lens is sent nothing more and its link closes cleanly; the status line
// says what the lens needs.
void CUpdateViaCustomHidDlg::OnEndSession(BOOL bEnding) {
  if (!bEnding || IsEnded()) return;
  Cancel();
  RunCloseSequence();
  EndDialog(IDCANCEL);
}

void CUpdateViaCustomHidDlg::OnStart() {
  CLensUpdate::OnStart();
  HoldSessionWhileUpdating();
}

void CUpdateViaCustomHidDlg::HoldSessionWhileUpdating() {
  // Asked once per update: a system without a way answers nothing each time.
  if (Busy() == m_bHoldingSession) return;
  m_bHoldingSession = Busy();
  if (m_bHoldingSession) {
    m_sessionHold = GetWindowSystem().HoldOffSessionEnd(GetSafeHwnd(), kSessionHoldReason);
  } else {
    m_sessionHold.reset();
  }
}

void CUpdateViaCustomHidDlg::OnOK() {}

// Esc closes the window through the close sequence, but never while sending:
// one key must not cut an update short.
void CUpdateViaCustomHidDlg::OnCancel() {
  if (m_bSending) return;
  SendMessage(WM_CLOSE);
}

// ---- Browse ------------------------------------------------------------------

namespace {

// The platform's filter form: each text ends with a zero byte, and the
// literal's own terminator ends the list.
constexpr char kFirmwareFilter[] = " Firmware Files\0*.dfu\0Binary Files\0*.bin\0All Files\0*.*\0";

}  // namespace

void CUpdateViaCustomHidDlg::OnBrowse() {
  // A load replaces the payload buffer that the transfer's workers read.
  if (m_bSending) return;

  CFileDialog dialog(GetWindowSystem(), this);
  dialog.m_ofn.lpstrTitle = "open";
  dialog.m_ofn.lpstrFilter = kFirmwareFilter;
  if (dialog.DoModal() != IDOK) return;
  LoadPickedFile(dialog.GetPathName().str());
}

void CUpdateViaCustomHidDlg::LoadPickedFile(const std::string& path) {
  GetDlgItem(IDC_PROGRESS)->SendMessage(PBM_SETPOS, 0, 0);
  SetDlgItemText(IDC_STATUS, "");
  SetFirmwarePath(path.c_str());
}

// ---- Device changes and the core's view ---------------------------------------------

BOOL CUpdateViaCustomHidDlg::OnDeviceChange(UINT nEventType, DWORD_PTR dwData) {
  if (nEventType != DBT_DEVICEREMOVECOMPLETE || dwData == 0) return TRUE;
  const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(dwData);
  if (header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE) return TRUE;
  const auto* info = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_A*>(dwData);
  OnInterfaceRemoved(info->dbcc_name);
  return TRUE;
}

void CUpdateViaCustomHidDlg::OnHidDeviceChange(hid::DeviceChange change, const std::string& interfacePath) {
  const HWND window = m_hNotifyWnd;
  if (!window) return;
  const UINT event = change == hid::DeviceChange::kRemoval ? DBT_DEVICEREMOVECOMPLETE : DBT_DEVICEARRIVAL;
  GetWindowSystem().PostDeviceChange(window, event, interfacePath);
}

void CUpdateViaCustomHidDlg::ShowDeviceLine(const std::string& text) { SetDlgItemText(IDC_DEVICE_INFO, text.c_str()); }
void CUpdateViaCustomHidDlg::ShowFirmwareInfo(const std::string& text) {
  SetDlgItemText(IDC_FIRMWARE_INFO, text.c_str());
}
void CUpdateViaCustomHidDlg::ShowFirmwarePath(const std::string& text) {
  SetDlgItemText(IDC_FIRMWARE_PATH, text.c_str());
  // The field is narrower than most paths, and the file's name at their end is
  // what tells one image from another: the caret there brings it into view.
  if (CWnd* field = GetDlgItem(IDC_FIRMWARE_PATH)) {
    const auto end = static_cast<WPARAM>(text.size());
    field->SendMessage(EM_SETSEL, end, static_cast<LPARAM>(end));
    field->SendMessage(EM_SCROLLCARET, 0, 0);
  }
}
void CUpdateViaCustomHidDlg::ShowStatus(const std::string& text) { SetDlgItemText(IDC_STATUS, text.c_str()); }
void CUpdateViaCustomHidDlg::ShowProgress(int position) {
  GetDlgItem(IDC_PROGRESS)->SendMessage(PBM_SETPOS, static_cast<WPARAM>(position), 0);
}
// Without this the window would say "disconnect" for ever beside a lens that
// is plugged in; the box says why, once per plug.
void CUpdateViaCustomHidDlg::OnLensInaccessible(const std::string& explanation) { ShowMessage(explanation); }

void CUpdateViaCustomHidDlg::ShowMessage(const std::string& text) {
  AfxMessageBox(GetWindowSystem(), text.c_str(), MB_OK);
}
void CUpdateViaCustomHidDlg::Pause(unsigned milliseconds) { afx::Sleep(GetWindowSystem(), milliseconds); }
