#pragma once
// The lens in its firmware-update mode, as a device on the simulated bus: it
// answers the identity query, the start report, the last report of every
// block and the finishing report, checks every checksum, keeps a record of
// what it received, reassembles the payload and decides the verdict.
//
// After a good verdict it stays on the bus by default, as the tests of the
// transfer expect; set to, it restarts as the real lens does and comes back
// running the new version (or the old one, or not at all).
//
// Answers can be dropped, delayed, corrupted, sent twice or sent instantly,
// per test; the lens can also speak out of turn and restart instead of giving
// its verdict. Random choices (which bit a corruption flips) come from a
// seeded generator, so a run repeats exactly.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "sim/SimBus.h"
#include "update/ReportFrame.h"

namespace sim {

// Unsolicited: a report the lens sent on its own, out of turn (see SendOutOfTurn).
enum class AnswerKind : uint8_t { Info, Start, Block, Finish, Unsolicited };

enum class AnswerFaultType : uint8_t {
  Drop,     // the answer never comes
  Delay,    // it comes `delay` later than the link would bring it
  Corrupt,  // one bit flipped after sealing, so its checksum fails
  Instant,  // readable before the host's write completes
  Duplicate,  // it comes, and a copy of it `delay` later
};

// A rule for the answers it matches; it acts on `times` of them (kAlways:
// every one) and is then forgotten. Matching rules all act on one answer.
struct AnswerFault {
  AnswerFaultType type = AnswerFaultType::Drop;
  std::optional<AnswerKind> kind;       // only answers of this kind
  std::optional<std::size_t> toReport;  // only the answer to the report with this record index
  SimDuration delay{0};                 // Delay; Duplicate: the gap before the copy
  unsigned times = 1;
};

// What the lens does once it has answered a finishing report with success.
enum class AfterUpdate : uint8_t {
  kStay,        // stays on the bus with the version it had
  kRestart,     // leaves and comes back running the finishing report's version
  kRestartOld,  // leaves and comes back with the version it had
  kStayAway,    // leaves and never comes back
};

struct ReceivedReport {
  std::size_t index = 0;  // record index, counted from 0 since the lens was made
  SimTime time{};
  std::vector<uint8_t> bytes;  // as written, report id first
  ReportBody body;             // bytes 1 to 64 (zero when the report was short)
  bool checksumValid = false;
};

struct SentAnswer {
  AnswerKind kind = AnswerKind::Info;
  std::size_t toReport = 0;
  SimTime time{};
  ReportBody body;  // as sealed, before any corruption
  bool dropped = false;
  bool corrupted = false;
  bool instant = false;
  bool duplicated = false;
  SimDuration delay{0};
  // When it (its first copy) reached a reader on the host. Never, when it was
  // dropped, the lens left before it went out, or no link was open for it.
  std::optional<SimTime> delivered;
};

// What the lens knows of the latest transfer (the one a start report opened).
struct TransferState {
  bool announced = false;  // a start report arrived
  bool active = false;     // announced and not yet finished
  uint8_t modelTag = 0;
  uint16_t totalReports = 0;
  uint32_t payloadLength = 0;
  uint16_t blockSize = 0;
  uint16_t reportsPerBlock = 0;
  std::size_t dataReports = 0;  // data reports taken since the start report
  bool finished = false;
  uint8_t verdict = 0;          // byte 1 of the finish answer, once finished
  uint16_t finishVersion = 0;   // bytes 2 to 3 of the finishing report
  std::string fault;            // the first reason to refuse the image; empty while good
};

class SimLens : public SimDevice {
 public:
  static constexpr uint16_t kVendorId = 0x0250;
  static constexpr uint16_t kProductId = 0x0251;
  static constexpr uint16_t kDefaultFirmwareVersion = 0x0105;
  static constexpr uint16_t kBlockSize = 1024;
  static constexpr uint16_t kReportsPerBlock = 19;
  static constexpr std::size_t kPayloadPerReport = 56;
  static constexpr std::size_t kPayloadInLastReport = 16;
  // How long a restart keeps the lens off the bus unless a test says.
  static constexpr SimDuration kRestartDowntime = std::chrono::milliseconds(50);

  // Ids 0x0250/0x0251, "KORVANE", "QD431C DFU".
  SimLens();
  explicit SimLens(DeviceIdentity identity, uint16_t firmwareVersion = kDefaultFirmwareVersion);

  static DeviceIdentity DefaultIdentity();

  uint16_t FirmwareVersion() const;
  void SetFirmwareVersion(uint16_t version);
  void SetSeed(uint64_t seed);

  // Byte 1 of the finish answer for an image the lens refuses (default 0).
  void SetFailureVerdict(uint8_t verdict);
  // Answer the finishing report with this byte 1 whatever arrived.
  void ForceVerdict(std::optional<uint8_t> verdict);

  void AddAnswerFault(const AnswerFault& fault);
  void DropNextAnswer(std::optional<AnswerKind> kind = std::nullopt);
  void DelayNextAnswer(SimDuration delay, std::optional<AnswerKind> kind = std::nullopt);
  void CorruptNextAnswer(std::optional<AnswerKind> kind = std::nullopt);
  void DuplicateNextAnswer(std::optional<AnswerKind> kind = std::nullopt,
                           SimDuration gap = SimDuration::zero());
  void SetAnswerInstantly(bool instant);
  // Right after it has taken the report with record index `afterReport` (and
  // answered it, if it answers that one), the lens sends `body`, sealed, on
  // its own: a valid report the host did not ask for.
  void SendOutOfTurn(std::size_t afterReport, ReportBody body);
  // At the next finishing report the lens takes it and decides its verdict,
  // but restarts before it answers: it leaves the bus and comes back
  // `downtime` later (bus time), with no transfer under way.
  void RestartBeforeVerdict(SimDuration downtime = SimDuration::zero());
  // Forgets every answer fault, the instant answers, the reports out of turn
  // and a restart still to come.
  void ClearAnswerFaults();

  // What it does after a good verdict: with a restart it leaves the bus as
  // soon as a reader on the host has taken that verdict (at once after the
  // finishing report, when the verdict was dropped) and is away `downtime`.
  void SetAfterUpdate(AfterUpdate after, SimDuration downtime = kRestartDowntime);

  std::vector<ReceivedReport> Received() const;
  // The reports taken from record index `from` on.
  std::vector<ReceivedReport> ReceivedFrom(std::size_t from) const;
  std::vector<SentAnswer> Answers() const;
  TransferState Transfer() const;
  // The reassembled payload of the latest transfer, cut to the announced length.
  std::vector<uint8_t> Payload() const;

 protected:
  void OnReportLocked(std::size_t index, const uint8_t* report, std::size_t length, SimTime when,
                      std::vector<SimInput>& answers) override;
  // A replug is a power cycle: a transfer under way is abandoned.
  void OnPluggedLocked() override;
  // The tag of an answer is its place in Answers().
  void OnInputDeliveredLocked(std::size_t tag, SimTime when) override;
  // The host has the verdict: a restart that waits for it begins.
  void OnInputTakenLocked(std::size_t tag, SimTime when) override;

 private:
  void HandleReportLocked(std::size_t index, const uint8_t* report, std::size_t length,
                          SimTime when, std::vector<SimInput>& answers);
  void AnswerLocked(AnswerKind kind, std::size_t toReport, SimTime when, ReportBody body,
                    std::vector<SimInput>& answers);
  void TakeDataLocked(const ReportBody& body, bool checksumValid, std::size_t index,
                      SimTime when, std::vector<SimInput>& answers);
  void FinishLocked(const ReportBody& body, std::size_t index, SimTime when,
                    std::vector<SimInput>& answers);
  void RefuseLocked(std::string reason);

  uint16_t firmwareVersion_;
  uint8_t failureVerdict_ = 0;
  std::optional<uint8_t> forcedVerdict_;
  bool instantAlways_ = false;
  std::vector<AnswerFault> faults_;
  std::vector<std::pair<std::size_t, ReportBody>> outOfTurn_;
  std::optional<SimDuration> restartBeforeVerdict_;
  AfterUpdate afterUpdate_ = AfterUpdate::kStay;
  SimDuration restartDowntime_ = kRestartDowntime;
  // A restart after a good verdict that waits for the host to take it: the
  // verdict's tag, and the version the lens runs once back.
  struct PendingRestart {
    std::size_t verdictTag = 0;
    uint16_t versionAfter = 0;
  };
  std::optional<PendingRestart> restartAfterVerdict_;
  std::mt19937_64 rng_{1};

  std::vector<ReceivedReport> received_;
  std::vector<SentAnswer> answers_;
  TransferState transfer_;
  std::vector<uint8_t> image_;  // whole blocks; Payload() cuts it
};

}  // namespace sim
