#pragma once
// One update of one lens, without a window: the device link, the report work
// area, the loaded firmware, the transfer state and the connection watch. It
// shows what happens through a view (update/LensUpdateView.h) and is driven
// by its owner: the owner's thread calls the tick handlers at their periods,
// Start, the file load and the removal watch; the device link's two workers
// call the report and write-done callbacks. The main window derives from it,
// so these members are the window's members too; the command line runs one
// per lens. Members are defined by subsystem: device/ConnectionWatch.cpp,
// update/ReportExchange.cpp, update/FirmwareLoad.cpp, update/FirmwareTransfer.cpp.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "device/UsbHidDevice.h"
#include "platform/CString.h"
#include "update/FirmwareImage.h"
#include "update/LensUpdateView.h"
#include "update/ReportFrame.h"

class CLensUpdate {
 public:
  // `deviceListener` hears HID interfaces come and go once the link has
  // started its workers; the owner hands removals back to OnInterfaceRemoved
  // on its own thread. Without one, removals go unheard and a lens that goes
  // away is noticed by the transfer's time-out only.
  CLensUpdate(hid::HidSystem& hidSystem, CLensUpdateView& view, hid::DeviceChangeListener* deviceListener);
  virtual ~CLensUpdate();
  CLensUpdate(const CLensUpdate&) = delete;
  CLensUpdate& operator=(const CLensUpdate&) = delete;

  // Transfer states and phases.
  enum : std::uint8_t { TRANSFER_IDLE = 0, TRANSFER_SENDING = 1, TRANSFER_FINISHING = 5, TRANSFER_DONE = 6 };
  enum : std::uint8_t { PHASE_START = 0, PHASE_DATA = 1, PHASE_FINISH = 2 };

  // The periods at which the owner calls the tick handlers.
  static constexpr unsigned kProgressPeriodMs = 50;    // OnProgressTick
  static constexpr unsigned kTimeoutPeriodMs = 20;     // WatchTimeout
  static constexpr unsigned kConnectionPeriodMs = 100;  // ConnectionPoll, while no lens is open

  // ---- Members, in the order the main window declares them ----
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
  afx::CString m_strFirmwarePath;

  // Points the device link at this update: the lens's ids and the two callbacks.
  void ConfigureDeviceLink();

  // ---- Firmware image file (owner's thread) ----
  void SetFirmwarePath(afx::CString path);
  void LoadFirmware();
  void ParseFirmwareHeader(const std::uint8_t* file, std::uint32_t length);
  void DescribeFirmwareModel();
  bool FirmwareMatchesDevice();
  // The checksum the last load computed over the file's words (valid once a
  // header was read), beside the one the file states in m_header.dwCrc.
  std::uint32_t ComputedFileChecksum() const { return m_dwComputedChecksum; }

  // ---- Device callbacks (worker threads) ----
  static void OnReportReceived(const std::uint8_t* report, void* context);
  static void OnWriteDone(void* context);

  // ---- Report frame ----
  void SendReport();
  void SendCommand(std::uint8_t command);

  // ---- Connection watch (owner's thread) ----
  void ConnectionPoll();
  // The removal watch: a HID interface with this path went away.
  void OnInterfaceRemoved(const std::string& interfacePath);

  // ---- Firmware transfer (owner's thread) ----
  void OnStart();
  // Timer 1: brings the progress display up to date when it is dirty.
  void OnProgressTick();
  // Timer 2: the time-out watch.
  void WatchTimeout();

  // Stops an update under way: no further report is sent and the link is
  // closed. Before the finishing report the lens lacks part of its image
  // (kCancelled); after it, its verdict is not awaited (kUnknown). Returns
  // whether an update was under way.
  bool Cancel();

  // The close sequence's part for the link: no callback starts after this,
  // and the workers have ended when it returns.
  void ShutDownLink();

 protected:
  // ---- Connection watch ----
  void ShowLensIdentity(const ReportBody& reply);  // reader thread, on a verified identity reply
  void ExplainUnopenedLens();                      // after a poll that found nothing it could open

  // ---- Firmware transfer ----
  // Reader thread, for every verified report while the transfer listens,
  // with the transfer lock held.
  void OnTransferReport(bool identityReply);
  void AdvanceTransfer(bool bReply);
  void BuildStartReport();
  void BuildDataReport();
  void SendFinish();
  void UpdateProgressDisplay();

  CLensUpdateView& m_view;
  hid::DeviceChangeListener* const m_pDeviceListener;

  // Serialises transfer steps, which run on all three threads, and the
  // replacement of the payload by a load; held only for a step's few
  // microseconds and never across a wait for the owner's thread.
  std::mutex m_transferLock;
  // Set while the transfer waits for an exchange the lens answers: the start
  // report, the last report of a block, or the identity query of a link
  // reopened under the transfer. Its write completion and the answer come on
  // two threads in either order; the transfer moves on once it has both. Two
  // write completions are never an answer.
  bool m_bAnswerAwaited = false;
  bool m_bGateWriteDone = false;
  bool m_bGateAnswered = false;
  // The connection poll's identity query has had no answer yet: its reply is
  // the lens saying who it is, never a verdict.
  std::atomic<bool> m_bIdentityAwaited{false};
  // A report that waits for the write in flight (under the transfer lock);
  // dropped when the transfer ends or its link closes.
  ReportBody m_heldReport{};
  bool m_bReportHeld = false;
  // A transfer report the system refused, sent again when a reopened link
  // resumes the transfer (under the transfer lock); dropped when it ends.
  ReportBody m_lostReport{};
  bool m_bReportLost = false;
  bool m_bLostReportAnswered = false;
  // Ticks of timer 2 since the finishing report went out.
  int m_nVerdictTicks = 0;

 private:
  void AdvanceTransferLocked(bool bReply);
  // With the transfer lock held: writes the report, or holds it while a
  // write is in flight; the write-done worker then sends it first.
  void WriteOrHold(const ReportBody& report);
  bool SendHeldReport();
  // Close's last wake-up of the write-done worker: no write finished.
  void OnLinkClosing();
  // The lens went away or stayed silent after the finishing report.
  void EndWithoutVerdictLocked();
  void RefuseFile(FirmwareCheck check, const std::string& text, bool tellPerson);

  std::uint32_t m_dwComputedChecksum = 0;
  // The interface the connection poll last found but could not open, so that
  // it is explained once per plug rather than on every poll.
  std::string m_strExplainedPath;
};
