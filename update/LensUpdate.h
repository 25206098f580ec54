#pragma once
// One update of one lens, without a window: the device link, the report work
// area, the loaded firmware, the transfer state and the connection watch. It
// shows what happens through a view (update/LensUpdateView.h) and is driven
// by its owner: the owner's thread runs the tick handlers (RunDueTicks, or a
// window's own timers), Start, the file load and the removal watch; the
// device link's two workers call the report and write-done callbacks. Its
// state is its own: an owner chooses what it may at construction and reads
// the rest through accessors. The main window derives from it, so these
// members are the window's members too; the command line runs one per lens.
// Members are defined by subsystem: device/ConnectionWatch.cpp,
// update/ReportExchange.cpp, update/FirmwareLoad.cpp,
// update/FirmwareTransfer.cpp, update/TickSchedule.cpp.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "device/UsbHidDevice.h"
#include "platform/CString.h"
#include "update/FirmwareImage.h"
#include "update/LensUpdateView.h"
#include "update/ReportFrame.h"
#include "update/TransferMachine.h"

// Told on a worker thread of the device link once the update has handled
// what the worker brought, outside the update's lock: an owner that waits for
// the link to settle, or a test that acts at a given point of a transfer.
class CLinkPassObserver {
 public:
  // A report from the lens: everything it made the update show is shown.
  virtual void OnReportHandled() {}
  // A pass of the write-done worker; `endedWrite`: it ended a write the
  // update had started (a close's last wake-up may end none).
  virtual void OnWriteDoneHandled(bool /*endedWrite*/) {}

 protected:
  ~CLinkPassObserver() = default;
};

// What the owner of an update chooses, once.
struct LensUpdateSettings {
  // The tag a start report carries while no loaded file's model has named one.
  std::uint8_t modelTag = 'V';
  // The progress bar's upper bound minus its lower bound.
  std::int32_t progressRange = 100;
  // Hears HID interfaces come and go once the link has started its workers;
  // the owner hands removals back to OnInterfaceRemoved on its own thread.
  // Without one the update queues removals itself and RunDueTicks hands them
  // over.
  hid::DeviceChangeListener* deviceListener = nullptr;
  CLinkPassObserver* linkObserver = nullptr;
};

class CLensUpdate : protected CTransferMachine {
 public:
  using Clock = std::chrono::steady_clock;

  CLensUpdate(hid::HidSystem& hidSystem, CLensUpdateView& view, const LensUpdateSettings& settings = {});
  virtual ~CLensUpdate();
  CLensUpdate(const CLensUpdate&) = delete;
  CLensUpdate& operator=(const CLensUpdate&) = delete;

  // The periods at which the owner runs the tick handlers.
  static constexpr unsigned kProgressPeriodMs = 50;    // OnProgressTick
  static constexpr unsigned kTimeoutPeriodMs = 20;     // WatchTimeout
  static constexpr unsigned kConnectionPeriodMs = 100;  // ConnectionPoll, while no lens is open

  using CTransferMachine::PHASE_DATA;
  using CTransferMachine::PHASE_FINISH;
  using CTransferMachine::PHASE_START;
  using CTransferMachine::TRANSFER_DONE;
  using CTransferMachine::TRANSFER_FINISHING;
  using CTransferMachine::TRANSFER_IDLE;
  using CTransferMachine::TRANSFER_SENDING;

  // Points the device link at this update: the lens's ids and the two callbacks.
  void ConfigureDeviceLink();

  // ---- Firmware image file (owner's thread) ----
  void SetFirmwarePath(afx::CString path);
  void LoadFirmware();
  // The checksum the last load computed over the file's words (valid once a
  // header was read), beside the one the file states in Header().dwCrc.
  std::uint32_t ComputedFileChecksum() const { return m_dwComputedChecksum; }

  // ---- Device callbacks (worker threads) ----
  static void OnReportReceived(const std::uint8_t* report, void* context);
  static void OnWriteDone(void* context);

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
  // ShutDownLink, and the removal registration given up: nothing of the HID
  // system calls into the update or its owner's listener after this. For an
  // owner that goes before the update does; the destructor does it too.
  void ShutDown();

  // ---- The owner's timers, for an owner without a window's ----
  // Hands over the removals heard, then runs each tick handler that is due at
  // `now` (the connection poll only while no lens is open); returns when the
  // next one is due. The first call starts the schedule, each handler then
  // first due one period later. A handler that comes late runs once, not in
  // a burst, as a busy system coalesces timer messages.
  Clock::time_point RunDueTicks(Clock::time_point now);
  // The next RunDueTicks polls for the lens, whatever the schedule says.
  void PollAtOnce();
  // Connection polls RunDueTicks has made.
  unsigned ConnectionPolls() const { return m_nConnectionPolls; }

  // ---- What an owner reads ----
  const CUsbHidDevice& Device() const { return m_device; }
  bool Connected() const { return m_device.m_bConnected; }
  bool FirmwareValid() const { return m_bFirmwareValid; }
  const FirmwareHeader& Header() const { return m_header; }
  std::uint8_t HeaderSize() const { return m_nHeaderSize; }
  const afx::CString& FirmwarePath() const { return m_strFirmwarePath; }
  const afx::CString& FirmwareModel() const { return m_strFirmwareModel; }
  std::int32_t ProgressRange() const { return m_nProgressRange; }
  // Whether the buttons' enable state is due again; the window takes it.
  bool RefreshButtonsDue() const { return m_bRefreshButtons; }
  bool TakeRefreshButtons() { return m_bRefreshButtons.exchange(false); }
  // Every write this update started on the link has had its write-done pass.
  bool LinkSettled() const { return m_nWritesEnded >= m_nWritesStarted; }
  using CTransferMachine::BlockSize;
  using CTransferMachine::Busy;
  using CTransferMachine::FirmwareVersion;
  using CTransferMachine::ModelTag;
  using CTransferMachine::Outcomes;
  using CTransferMachine::PacketIndex;
  using CTransferMachine::PacketsPerBlock;
  using CTransferMachine::Payload;
  using CTransferMachine::PayloadLength;
  using CTransferMachine::Phase;
  using CTransferMachine::ProgressDirty;
  using CTransferMachine::Sending;
  using CTransferMachine::State;
  using CTransferMachine::TotalPackets;
  using CTransferMachine::TransferActive;
  using CTransferMachine::WorkArea;
  using CTransferMachine::WriteInFlight;

 protected:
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

  // ---- Firmware image file ----
  void ParseFirmwareHeader(const std::uint8_t* file, std::uint32_t length);
  void DescribeFirmwareModel();
  bool FirmwareMatchesDevice();

  // ---- Report frame ----
  void SendCommand(std::uint8_t command);

  // ---- Connection watch ----
  void ShowLensIdentity(const ReportBody& reply);  // reader thread, on a verified identity reply
  void ExplainUnopenedLens();                      // after a poll that found a lens it could not open
  void ExplainFailedListing();                     // after a poll that could not list the HID devices

  // ---- Firmware transfer ----
  void UpdateProgressDisplay();

  CLensUpdateView& m_view;

  // Every event of the transfer machine is delivered under this lock, from
  // whichever thread it comes, and its actions are carried out before the
  // lock is let go; held only for a step's few microseconds and never across
  // a wait for the owner's thread.
  std::mutex m_transferLock;

 private:
  // Removals heard on the HID system's thread, kept for RunDueTicks.
  class RemovalQueue final : public hid::DeviceChangeListener {
   public:
    explicit RemovalQueue(CLensUpdateView& view) : m_view(view) {}
    void OnHidDeviceChange(hid::DeviceChange change, const std::string& interfacePath) override;
    std::vector<std::string> Take();

   private:
    CLensUpdateView& m_view;
    std::mutex m_mutex;
    std::vector<std::string> m_paths;
  };
  struct TickSchedule {
    Clock::duration period;
    Clock::time_point due;
  };
  enum TickId { kProgressTick, kTimeoutTick, kConnectionTick, kTickCount };

  // With the transfer lock held: carries out what an event asked for. A link
  // close is left to the caller, who runs it once the lock is let go.
  enum class LinkClose : std::uint8_t { kNone, kClose, kCloseAndReopen };
  void CarryOut(const TransferActions& actions, LinkClose* close = nullptr);
  void WriteToLink(const ReportBody& report);
  // Closes the device link and tells the transfer machine and the view so.
  void CloseLink();
  // Opens the lens if it is there and starts the link's workers.
  bool OpenLink();
  // Tells the person (a message box, where the window has words for the
  // check) and the program.
  void RefuseFile(FirmwareCheck check, const std::string& text, const std::string& why);
  void RunTick(TickId id);

  RemovalQueue m_removals;
  hid::DeviceChangeListener* const m_pDeviceListener;
  CLinkPassObserver* const m_pLinkObserver;
  TickSchedule m_ticks[kTickCount]{};
  bool m_bTicksStarted = false;
  bool m_bPollAtOnce = false;
  unsigned m_nConnectionPolls = 0;
  // Writes handed to the link, and those whose end has come (at once, for
  // one the link refused, or at the write-done worker's pass).
  std::atomic<std::size_t> m_nWritesStarted{0};
  std::atomic<std::size_t> m_nWritesEnded{0};

  std::uint32_t m_dwComputedChecksum = 0;
  // The interface the connection poll last found but could not open, so that
  // it is explained once per plug rather than on every poll.
  std::string m_strExplainedPath;
  // A listing that failed was explained; said again only after one that worked.
  bool m_bListingExplained = false;
  // What the lens last said it runs (reader thread), and the port the
  // transfer began on: a transfer resumes only on the lens it began with.
  std::optional<std::uint16_t> m_lastLensVersion;
  std::string m_strTransferPort;
};
