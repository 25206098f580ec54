#pragma once
// The firmware transfer as a pure state machine: events go in, what to do
// comes out. It knows no thread, lock, device, view or clock; the update core
// delivers every event under its one lock and carries out the actions, so a
// test can drive any ordering of the events the threads produce without
// threads.
//
// The link takes one write at a time, and every write on it (the identity
// query included) goes through here: a report is built only once the write
// before it has finished, so nothing is ever held or lost behind a write in
// flight. A report the link failed to deliver is kept and sent again when a
// reopened link resumes the transfer.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "update/FirmwareImage.h"
#include "update/FirmwareVersion.h"
#include "update/ReportFrame.h"
#include "update/Verdict.h"

struct TransferAction {
  enum class Kind : std::uint8_t {
    kWrite,           // write the actions' report
    kStatus,          // set the status line to `text`
    kProgress,        // set the progress bar to `position`
    kVerdict,         // the transfer's one outcome
    kRefreshButtons,  // the buttons' enable state is due again
    kCloseLink,       // close the device link; `reopen`: then look for the lens again
    kVersionBack,     // the updated lens came back and said which version it runs: `versions`
  };
  Kind kind = Kind::kStatus;
  const char* text = nullptr;
  UpdateVerdict verdict = UpdateVerdict::kUnknown;
  int position = 0;
  bool reopen = false;
  VersionsAfterUpdate versions{};
};

// What one event asks for, in order. At most one write: the link takes one
// at a time, and the next report is built only once the write has finished.
class TransferActions {
 public:
  static constexpr std::size_t kCapacity = 8;

  const TransferAction* begin() const { return m_items.data(); }
  const TransferAction* end() const { return m_items.data() + m_count; }
  std::size_t size() const { return m_count; }
  bool empty() const { return m_count == 0; }
  const ReportBody& Report() const { return *m_report; }

  void Add(const TransferAction& action);
  void Write(const ReportBody& report);

 private:
  std::array<TransferAction, kCapacity> m_items;
  std::size_t m_count = 0;
  std::optional<ReportBody> m_report;  // only once written: a tick costs no clearing
};

class CTransferMachine {
 public:
  // Transfer states and phases.
  enum : std::uint8_t { TRANSFER_IDLE = 0, TRANSFER_SENDING = 1, TRANSFER_FINISHING = 5, TRANSFER_DONE = 6 };
  enum : std::uint8_t { PHASE_START = 0, PHASE_DATA = 1, PHASE_FINISH = 2 };

  // Ticks of the 20 ms timer without a step before "Time out.", and the
  // verdict's own limit.
  static constexpr int kTimeoutTicks = 100;
  static constexpr int kVerdictTicks = static_cast<int>(kVerdictTimeLimitMs / 20);

  CTransferMachine();
  // A copy takes the payload along: a test that explores orderings branches
  // from any state.
  CTransferMachine(const CTransferMachine& other);
  CTransferMachine& operator=(const CTransferMachine&) = delete;

  // ---- Events ----
  // Start with the loaded image; `lensVersion` is the version the lens said
  // it runs, when it said so. Refused (nothing happens) while a transfer is
  // sending or awaits its verdict: a second Start must not take the first
  // one's verdict for its start answer.
  TransferActions BeginTransfer(std::optional<std::uint16_t> lensVersion);
  // A bare command report (the identity query); sent once the link is free.
  TransferActions QueueCommand(std::uint8_t command);
  // The write in flight ended: `delivered` when the system sent it, false
  // when it failed (at once or later, a cancelled write at a close included).
  TransferActions WriteDone(bool delivered);
  // A report from the lens whose checksum holds. After "Updated
  // successfully." the lens restarts: the first identity answer it gives once
  // it has left and the link has opened on its port again tells the version
  // it now runs (kVersionBack, once).
  TransferActions LensReport(const ReportBody& report);
  // One whose checksum does not: it moves nothing, and lands in the work area
  // only while no transfer is sending.
  TransferActions DamagedReport(const ReportBody& report);
  // The link closed; whatever was in flight and not reported done is lost.
  TransferActions LinkClosed();
  // The link opened again; `sameLens`: on the port the transfer started on.
  TransferActions LinkOpened(bool sameLens);
  // Timer 2.
  TransferActions Tick();
  // The owner stops the update; `stopped` says whether one was under way.
  TransferActions CancelTransfer(bool& stopped);

  // Whether Start would be refused now.
  bool Busy() const { return m_nState == TRANSFER_SENDING || m_nState == TRANSFER_FINISHING; }
  bool WriteInFlight() const { return m_bWriteInFlight; }
  // The transfer's outcomes since its Start: never more than one.
  unsigned Outcomes() const { return m_nOutcomes; }
  // Everything that decides what the machine does next, the work area's
  // bytes aside, in one number: tells states apart for an exploring test.
  std::uint64_t Fingerprint() const;

  // An image to send, for a machine driven alone (the update core's file
  // load fills these members itself, check by check).
  void LoadImage(std::unique_ptr<std::uint8_t[]> payload, std::uint32_t length, std::uint8_t modelTag,
                 std::uint16_t firmwareVersion);

  // ---- What an owner reads ----
  std::uint8_t State() const { return m_nState; }
  std::uint8_t Phase() const { return m_nPhase; }
  bool TransferActive() const { return m_bTransferActive; }
  bool Sending() const { return m_bSending; }
  bool ProgressDirty() const { return m_bProgressDirty; }
  std::uint16_t PacketIndex() const { return m_wPacketIndex; }
  std::uint16_t TotalPackets() const { return m_wTotalPackets; }
  std::uint32_t PayloadLength() const { return m_nPayloadLength; }
  std::uint16_t BlockSize() const { return m_wBlockSize; }
  std::uint16_t PacketsPerBlock() const { return m_wPacketsPerBlock; }
  const std::uint8_t* Payload() const { return m_pPayload.get(); }
  std::uint8_t ModelTag() const { return m_nModelTag; }
  std::uint16_t FirmwareVersion() const { return m_wFirmwareVersion; }
  const ReportBody& WorkArea() const { return m_report; }

 protected:
  // ---- The loaded image (filled by the file load) ----
  std::unique_ptr<std::uint8_t[]> m_pPayload;
  std::uint32_t m_nPayloadLength = 0;
  std::uint16_t m_wBlockSize = kBlockSize;
  std::uint16_t m_wPacketsPerBlock = kPacketsPerBlock;
  std::atomic<std::uint16_t> m_wTotalPackets{0};
  std::uint8_t m_nModelTag = 0;
  std::atomic<std::uint16_t> m_wFirmwareVersion{0};

  // ---- The transfer ----
  // Atomic because the owner's thread reads some of them between events (the
  // buttons, the close, the command line's loop, a test's wait); they change
  // only inside events.
  std::atomic<bool> m_bTransferActive{false};
  std::atomic<std::uint8_t> m_nState{TRANSFER_IDLE};
  std::atomic<std::uint8_t> m_nPhase{PHASE_START};
  std::atomic<bool> m_bSending{false};
  std::atomic<bool> m_bProgressDirty{false};
  std::atomic<std::uint16_t> m_wPacketIndex{0};
  std::atomic<std::uint16_t> m_wBlockOffset{0};
  std::atomic<bool> m_bTimeoutArmed{false};
  std::atomic<std::int32_t> m_nTimeoutTicks{0};
  std::int32_t m_nVerdictTicks = 0;
  // The work area: every report is built here, and an answer in turn lands
  // here, so the bytes a report does not write carry what came before.
  ReportBody m_report{};

 private:
  void Pump(TransferActions& out);
  void Write(TransferActions& out, const ReportBody& report);
  void BuildStartReport();
  void BuildDataReport(TransferActions& out);
  void SendFinish(TransferActions& out);
  void TakeIntoWorkArea(const ReportBody& report);
  void StepTaken() { m_nTimeoutTicks = 0; }
  // The transfer's one outcome: nothing of it is sent or awaited any more.
  void Conclude();
  void End(TransferActions& out, UpdateVerdict verdict, const char* text);
  void LoseLastWrite(TransferActions& out);

  // A write handed to the link whose end has not come.
  bool m_bWriteInFlight = false;
  ReportBody m_lastWritten{};
  // A bare command waits for the link.
  std::optional<std::uint8_t> m_pendingCommand;
  // The report last written is one the lens answers (the start report, the
  // last of a block) and its answer has not come.
  bool m_bAnswerAwaited = false;
  // The link reopened under the transfer: the lens saying who it is stands
  // in for what the closed link lost, and only then does the transfer go on.
  bool m_bResuming = false;
  bool m_bResumeAnswered = false;
  // A transfer report that never reached the lens, sent again on resuming.
  bool m_bReportLost = false;
  ReportBody m_lostReport{};
  std::optional<std::uint16_t> m_lensVersion;
  unsigned m_nOutcomes = 0;
  // After a success: the version the lens ran before it (set while its new
  // version is awaited), whether the link has closed since (the lens left),
  // and whether it has opened again on the transfer's port since then.
  std::optional<std::uint16_t> m_versionBefore;
  bool m_bLeftSinceSuccess = false;
  bool m_bBackSinceSuccess = false;
};
