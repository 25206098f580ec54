#pragma once
// The main window: a modal dialog that lives for the whole run and holds
// every piece of the tool's state. Its members are defined by subsystem:
// ui/ (layout, timers, buttons, closing), device/ConnectionWatch.cpp,
// update/ (report frame, firmware image, transfer).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "device/UsbHidDevice.h"
#include "platform/window/Afx.h"
#include "update/FirmwareImage.h"
#include "update/ReportFrame.h"

class CUpdateViaCustomHidDlg : public afx::CDialog {
 public:
  explicit CUpdateViaCustomHidDlg(afx::CWnd* parent = nullptr);
  ~CUpdateViaCustomHidDlg() override;

  // Transfer states and phases.
  enum : std::uint8_t { TRANSFER_IDLE = 0, TRANSFER_SENDING = 1, TRANSFER_FINISHING = 5, TRANSFER_DONE = 6 };
  enum : std::uint8_t { PHASE_START = 0, PHASE_DATA = 1, PHASE_FINISH = 2 };

  // Timer ids and periods.
  static constexpr afx::UINT_PTR kProgressTimer = 1;
  static constexpr afx::UINT_PTR kTimeoutTimer = 2;
  static constexpr afx::UINT_PTR kConnectionTimer = 3;
  static constexpr afx::UINT kProgressPeriodMs = 50;
  static constexpr afx::UINT kTimeoutPeriodMs = 20;
  static constexpr afx::UINT kConnectionPeriodMs = 100;

  // ---- Members, in the order the window declares them ----
  std::int32_t m_nProgressRange = 0;
  FirmwareHeader m_header{};
  std::atomic<std::uint16_t> m_wFirmwareVersion{0};
  std::uint8_t m_nHeaderSize = 0;
  std::atomic<bool> m_bSending{false};
  std::atomic<bool> m_bProgressDirty{false};
  bool m_bFirmwareValid = false;
  std::atomic<bool> m_bTransferActive{false};
  std::atomic<std::uint8_t> m_nState{TRANSFER_IDLE};
  std::uint8_t m_nModelTag = 0;
  std::atomic<std::uint8_t> m_nPhase{PHASE_START};
  std::unique_ptr<std::uint8_t[]> m_pPayload;
  std::atomic<std::uint16_t> m_wBlockOffset{0};
  std::uint32_t m_nPayloadLength = 0;
  std::uint16_t m_wBlockSize = 0;
  std::uint16_t m_wPacketsPerBlock = 0;
  std::atomic<std::uint16_t> m_wTotalPackets{0};
  std::atomic<std::uint16_t> m_wPacketIndex{0};
  ReportBody m_report{};
  std::atomic<bool> m_bTimeoutArmed{false};
  std::atomic<std::int32_t> m_nTimeoutTicks{0};
  std::atomic<bool> m_bRefreshButtons{false};
  std::uint8_t m_txReport[kReportSize] = {};
  CUsbHidDevice m_device;
  afx::CString m_strFirmwareModel;
  afx::HCURSOR m_hLinkCursor = nullptr;
  afx::HICON m_hIcon = nullptr;
  afx::CString m_strFirmwarePath;

  // ---- Application and main window ----
  afx::BOOL OnInitDialog() override;
  void InitControls();
  void LayoutControls();
  void RefreshButtons();

  // ---- Firmware image file (user-interface thread) ----
  void SetFirmwarePath(afx::CString path);
  void LoadFirmware();
  void ParseFirmwareHeader(const std::uint8_t* file, std::uint32_t length);
  void DescribeFirmwareModel();
  bool FirmwareMatchesDevice();

  // ---- Device callbacks (worker threads) ----
  static void OnReportReceived(const std::uint8_t* report, void* context);
  static void OnWriteDone(void* context);

  // ---- Report frame ----
  void SendReport();
  void SendCommand(std::uint8_t command);

  // ---- Message handlers ----
  void OnSysCommand(afx::UINT nID, afx::LPARAM lParam);
  void OnPaint();
  afx::HCURSOR OnQueryDragIcon();
  afx::BOOL OnDeviceChange(afx::UINT nEventType, afx::DWORD_PTR dwData);
  void OnClose();
  void OnBrowse();
  void OnStart();
  void OnTimer(afx::UINT_PTR nIDEvent);
  void OnLinkClicked();
  void OnAbout();
  afx::HBRUSH OnCtlColor(afx::CDC* pDC, afx::CWnd* pWnd, afx::UINT nCtlColor);
  afx::BOOL OnSetCursor(afx::CWnd* pWnd, afx::UINT nHitTest, afx::UINT message);

  // Esc closes the window through the close sequence; Enter does nothing.
  void OnOK() override;
  void OnCancel() override;

 protected:
  void DoDataExchange(void* pDX) override;

  // ---- Connection watch ----
  void ConnectionPoll();
  void ShowLensIdentity();  // reader thread, on a verified identity reply

  // ---- Firmware transfer ----
  void OnTransferReport();  // reader thread, for every verified report while the transfer listens
  void AdvanceTransfer(bool bReply);
  void BuildStartReport();
  void BuildDataReport();
  void SendFinish();

  // Serialises transfer steps, which run on all three threads, and the
  // replacement of the payload by a load; held only for a step's few
  // microseconds and never across a wait for the user-interface thread.
  std::mutex m_transferLock;
  // Set while the transfer waits for an exchange the lens answers: the start
  // report, the last report of a block, or the identity query of a link
  // reopened under the transfer. Its write completion and the answer come on
  // two threads in either order; m_nAnswerGate counts them and the second
  // moves the transfer on.
  bool m_bAnswerAwaited = false;
  int m_nAnswerGate = 0;

 private:
  void AdvanceTransferLocked(bool bReply);
  // Close's last wake-up of the write-done worker: no write finished.
  void OnLinkClosing();

  // ---- Firmware transfer: timer branches ----
  void UpdateProgressDisplay();
  void WatchTimeout();

  DECLARE_MESSAGE_MAP()
};
