#pragma once
// The main window: a modal dialog that lives for the whole run. Everything
// that is not about the window itself (the device link, the firmware, the
// transfer, the connection watch) it inherits from the update core
// (update/LensUpdate.h), and it is the core's view: the core's texts land in
// its controls, its message boxes are the window's.
#include <atomic>
#include <memory>
#include <string>

#include "platform/window/Afx.h"
#include "update/LensUpdate.h"

class CUpdateViaCustomHidDlg : public afx::CDialog,
                               public CLensUpdate,
                               private CLensUpdateView,
                               private hid::DeviceChangeListener {
 public:
  CUpdateViaCustomHidDlg(afx::WindowSystem& windowSystem, hid::HidSystem& hidSystem, afx::CWnd* parent = nullptr);
  ~CUpdateViaCustomHidDlg() override;

  // Timer ids and periods.
  static constexpr afx::UINT_PTR kProgressTimer = 1;
  static constexpr afx::UINT_PTR kTimeoutTimer = 2;
  static constexpr afx::UINT_PTR kConnectionTimer = 3;
  static constexpr afx::UINT kProgressPeriodMs = CLensUpdate::kProgressPeriodMs;
  static constexpr afx::UINT kTimeoutPeriodMs = CLensUpdate::kTimeoutPeriodMs;
  static constexpr afx::UINT kConnectionPeriodMs = CLensUpdate::kConnectionPeriodMs;
  // The progress bar's range: the control's default, which nothing changes.
  static constexpr int kProgressBarRange = 100;

  // ---- Members of the window itself ----
  afx::HCURSOR m_hLinkCursor = nullptr;
  afx::HICON m_hIcon = nullptr;

  // ---- Application and main window ----
  afx::BOOL OnInitDialog() override;
  void InitControls();
  void LayoutControls();
  void RefreshButtons();

  // ---- Message handlers ----
  void OnSysCommand(afx::UINT nID, afx::LPARAM lParam);
  void OnPaint();
  afx::HCURSOR OnQueryDragIcon();
  afx::BOOL OnDeviceChange(afx::UINT nEventType, afx::DWORD_PTR dwData);
  void OnClose();
  // The session ends under the window (logout, shutdown; SIGTERM on Linux).
  afx::BOOL OnQueryEndSession();
  void OnEndSession(afx::BOOL bEnding);
  // Start, and the session's end held off while the lens is written.
  void OnStart();
  void OnBrowse();
  // Loads `path` as Browse does once the window shows (before DoModal).
  void OpenFileAtStart(std::string path) { m_strStartupFile = std::move(path); }
  void OnTimer(afx::UINT_PTR nIDEvent);
  void OnLinkClicked();
  void OnAbout();
  afx::HBRUSH OnCtlColor(afx::CDC* pDC, afx::CWnd* pWnd, afx::UINT nCtlColor);
  afx::BOOL OnSetCursor(afx::CWnd* pWnd, afx::UINT nHitTest, afx::UINT message);

  // What the desktop shows beside the hold on logout, shutdown and sleep.
  static constexpr const char* kSessionHoldReason = "Updating the lens firmware";

  // Esc closes the window through the close sequence (not while sending); Enter does nothing.
  void OnOK() override;
  void OnCancel() override;

 protected:
  void DoDataExchange(void* pDX) override;

 private:
  // Stops the timers and closes the link; the dialog then ends.
  void RunCloseSequence();
  // Holds off the session's end while an update is under way (until its
  // outcome), and lets it go after.
  void HoldSessionWhileUpdating();
  std::unique_ptr<afx::SessionEndHold> m_sessionHold;
  // Browse's part once a file is picked: a fresh bar and status, then the load.
  void LoadPickedFile(const std::string& path);
  std::string m_strStartupFile;
  bool m_bHoldingSession = false;

  // ---- The update core's view: its texts go to the controls ----
  void ShowDeviceLine(const std::string& text) override;
  void ShowFirmwareInfo(const std::string& text) override;
  void ShowFirmwarePath(const std::string& text) override;
  void ShowStatus(const std::string& text) override;
  void ShowProgress(int position) override;
  void ShowMessage(const std::string& text) override;
  void Pause(unsigned milliseconds) override;
  void OnLensInaccessible(const std::string& explanation) override;

  // Removals arrive on the HID system's thread and come back to this window
  // as WM_DEVICECHANGE, on its own thread, in order.
  void OnHidDeviceChange(hid::DeviceChange change, const std::string& interfacePath) override;
  std::atomic<afx::HWND> m_hNotifyWnd{nullptr};

  DECLARE_MESSAGE_MAP()
};
