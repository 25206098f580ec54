#pragma once
// One update of one lens, without a window: the device link, the report work
// area, the loaded firmware, the transfer state and the connection watch. It
// shows what happens through a view (update/LensUpdateView.h) and is driven
// by its owner: the owner's thread calls the tick handlers at their periods,
// Start, the file load and the removal watch; the device link's two workers
// call the report and write-done callbacks. The main window derives from it,
// so these members are the window's members too; the command line runs one
// per lens. Members are defined by subsystem: update/ConnectionWatch.cpp,
// update/ReportExchange.cpp, update/FirmwareLoad.cpp, update/FirmwareTransfer.cpp.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "device/UsbHidDevice.h"
#include "platform/CString.h"
#include "update/FirmwareImage.h"
#include "update/LensUpdateView.h"
#include "update/ReportFrame.h"
#include "update/TransferMachine.h"

class CLensUpdate : public CTransferMachine {
 public:
  // `deviceListener` hears HID interfaces come and go once the link has
  // started its workers; the owner hands removals back to OnInterfaceRemoved
  // on its own thread. Without one, removals go unheard and a lens that goes
  // away is noticed by the transfer's time-out only.
  CLensUpdate(hid::HidSystem& hidSystem, CLensUpdateView& view, hid::DeviceChangeListener* deviceListener);
  virtual ~CLensUpdate();
  CLensUpdate(const CLensUpdate&) = delete;
  CLensUpdate& operator=(const CLensUpdate&) = delete;

  // The periods at which the owner calls the tick handlers.
  static constexpr unsigned kProgressPeriodMs = 50;    // OnProgressTick
  static constexpr unsigned kTimeoutPeriodMs = 20;     // WatchTimeout
  static constexpr unsigned kConnectionPeriodMs = 100;  // ConnectionPoll, while no lens is open

  // ---- Members, in the order the main window declares them; the loaded
  // image, the work area and the transfer's own are the transfer machine's ----
  std::int32_t m_nProgressRange = 0;
  FirmwareHeader m_header{};
  std::uint8_t m_nHeaderSize = 0;
  bool m_bFirmwareValid = false;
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
  // whether an update was under way; when it returns false, any outcome the
  // update reached has been shown.
  bool Cancel();

  // The close sequence's part for the link: no callback starts after this,
  // and the workers have ended when it returns.
  void ShutDownLink();

 protected:
  // ---- Connection watch ----
  void ShowLensIdentity(const ReportBody& reply);  // reader thread, on a verified identity reply
  void ExplainUnopenedLens();                      // after a poll that found nothing it could open

  // ---- Firmware transfer ----
  void UpdateProgressDisplay();

  CLensUpdateView& m_view;
  hid::DeviceChangeListener* const m_pDeviceListener;

  // Every event of the transfer machine is delivered under this lock, from
  // whichever thread it comes, and its actions are carried out before the
  // lock is let go; held only for a step's few microseconds and never across
  // a wait for the owner's thread.
  std::mutex m_transferLock;

 private:
  // With the transfer lock held: carries out what an event asked for. A link
  // close is left to the caller, who runs it once the lock is let go.
  enum class LinkClose : std::uint8_t { kNone, kClose, kCloseAndReopen };
  void CarryOut(const TransferActions& actions, LinkClose* close = nullptr);
  void WriteToLink(const ReportBody& report);
  // Closes the device link and tells the transfer machine and the view so.
  void CloseLink();
  // Opens the lens if it is there and starts the link's workers.
  bool OpenLink();
  void RefuseFile(FirmwareCheck check, const std::string& text, bool tellPerson);

  std::uint32_t m_dwComputedChecksum = 0;
  // The interface the connection poll last found but could not open, so that
  // it is explained once per plug rather than on every poll.
  std::string m_strExplainedPath;
  // What the lens last said it runs (reader thread), and the port the
  // transfer began on: a transfer resumes only on the lens it began with.
  std::optional<std::uint16_t> m_lastLensVersion;
  std::string m_strTransferPort;
};
