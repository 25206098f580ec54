// Fuzzes the transfer machine (update/TransferMachine.h) by itself, with no
// thread and no link: the input is a script of the events the update core
// hands it, in any order the threads could produce, and a small model lens
// on a model link answers the machine's writes as the real lens does (its
// identity to the identity query, an answer to the start report and to the
// last data report of every block, its verdict to the finishing report).
// What the machine asks for is carried out as the update core does: a write
// the link refuses comes back at once as a failed write, a close ends the
// write in flight first (a write the lens took ends as written), and a
// reopened link asks the lens who it is.
//
// The first byte picks the image (0, 1, 2 or 6 blocks, whole or not). The
// link opens on lens A, which says who it is, and Start is pressed. Then each
// byte is an event (low four bits) with a parameter (high four), some with
// bytes of their own; see Run. After every event:
//   - the lens gets the start report, then every data report in order, with
//     no gap or repeat and the image's bytes, then the finishing report, all
//     sealed, on the lens the transfer began with;
//   - no data or finishing report is asked for before the lens got the start
//     report, nor before the start report or the block was answered by a
//     report that can answer it: any the lens sends but its identity, except
//     the identity reply after the link reopened under the transfer;
//   - the machine never asks for a write while one is in flight, asks for at
//     most one per event, and agrees with the link on whether one is;
//   - a transfer has at most one outcome, and after it the lens is asked
//     nothing but who it is until the next Start; Start while a transfer is
//     sending or awaits its verdict changes nothing;
//   - a success or a FAIL is given only by a report delivered while the
//     verdict was awaited, as its byte 1 says (1: success): the lens's own
//     verdict, or a stray that looks like one (neither an identity report
//     nor a start or data answer), which nothing could tell apart;
//   - a transfer that sends gets no more than 100 ticks without a step (a
//     finished write, a report that can answer what awaits an answer), and
//     one that awaits its verdict no more than 500 ticks in all.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "support/VerdictName.h"
#include "update/FirmwareImage.h"
#include "update/ReportFrame.h"
#include "update/TransferMachine.h"

namespace {

using Kind = TransferAction::Kind;
using V = UpdateVerdict;
using M = CTransferMachine;
using testsupport::VerdictName;

// 0 blocks, 1 (part and whole), 2 (part and whole) and 6 blocks.
constexpr std::array<std::uint32_t, 6> kPayloadSizes = {0, 700, 1024, 1500, 2048, 6 * 1024 - 300};
constexpr std::uint8_t kModelTag = 7;
constexpr std::uint16_t kImageVersion = 0x1006;
constexpr std::array<std::uint16_t, 2> kLensVersions = {0x1005, 0x2001};
constexpr std::uint16_t kNobodysVersion = 0x0BAD;
// What the lens says to the finishing report, picked by the event that hands it the report.
constexpr std::array<std::uint8_t, 4> kVerdictBytes = {1, 1, 0, 0x31};

// Where a report handed to the machine came from.
enum class From : std::uint8_t { kLensIdentity, kLensStart, kLensBlock, kLensVerdict, kStrayIdentity, kStray };

const char* FromName(From from) {
  switch (from) {
    case From::kLensIdentity: return "the lens's identity reply";
    case From::kLensStart: return "the lens's start answer";
    case From::kLensBlock: return "the lens's block answer";
    case From::kLensVerdict: return "the lens's verdict";
    case From::kStrayIdentity: return "a stray identity report";
    case From::kStray: return "a stray report";
  }
  return "?";
}

struct Answer {
  ReportBody body;
  From from;
};

struct Lens {
  std::uint16_t version = 0;
  std::deque<Answer> queue;  // on their way to the host, in order
  std::optional<Answer> lastDelivered;
};

// One transfer's reports as its lens took them.
struct Stream {
  bool start = false;
  unsigned data = 0;
  bool finish = false;
};

struct Write {
  ReportBody body;
  unsigned transfer = 0;  // the transfer under way when it was asked for
  bool atLens = false;
};

bool TransferReport(std::uint8_t command) {
  return command == CMD_START || command == CMD_DATA || command == CMD_FINISH;
}

class Model {
 public:
  explicit Model(std::uint32_t payloadLength) : m_payload(payloadLength) {
    std::mt19937 rng(payloadLength);
    for (auto& b : m_payload) b = static_cast<std::uint8_t>(rng());
    m_total = TotalPacketsFor(payloadLength);
    auto bytes = std::make_unique<std::uint8_t[]>(payloadLength);
    std::copy(m_payload.begin(), m_payload.end(), bytes.get());
    m_machine.LoadImage(std::move(bytes), payloadLength, kModelTag, kImageVersion);
    for (std::size_t i = 0; i < m_lenses.size(); ++i) m_lenses[i].version = kLensVersions[i];
  }

  // The link opens on lens A, which is asked who it is and says so; then Start.
  void Begin() {
    Event("link opened", [&] { Open(0, true); });
    Event("write completed", [&] { Complete(0); });
    Event("answer delivered", [&] { DeliverNext(); });
    FUZZ_CHECK(m_lastVersion == kLensVersions[0], "the lens's identity reply did not come through");
    Event("Start", [&] { Start(); });
  }

  void Run(fuzz::Script& script) {
    while (!script.Done()) {
      const std::uint8_t op = script.Byte();
      const unsigned param = op >> 4;
      m_op = op;
      switch (op & 15) {
        case 0: Event("write reaches the lens", [&] { ReachLens(param); }); break;
        case 1: Event("write completed", [&] { Complete(param); }); break;
        case 2: Event("write failed", [&] { Fail(); }); break;
        case 3: Event("answer delivered", [&] { DeliverNext(); }); break;
        case 4: Event("answer dropped", [&] { DropNext(); }); break;
        case 5: Event("answer duplicated", [&] { Duplicate((param & 1) != 0); }); break;
        case 6: Event("stray identity", [&] { StrayIdentity(param); }); break;
        case 7: {
          std::uint8_t bytes[4];
          script.Bytes(bytes, sizeof bytes);
          Event("stray report", [&] { Stray(param, bytes); });
          break;
        }
        case 8: {
          std::uint8_t bytes[2];
          script.Bytes(bytes, sizeof bytes);
          Event("damaged report", [&] { Damaged((param & 1) != 0, bytes); });
          break;
        }
        case 9: Event("link closed", [&] { Close((param & 1) != 0); }); break;
        case 10: Event("link reopened", [&] { Reopen((param & 1) != 0, (param & 2) == 0); }); break;
        case 11: Ticks(param); break;
        case 12: Event("cancel", [&] {
            bool stopped = false;
            CarryOut(m_machine.CancelTransfer(stopped));
          });
          break;
        case 13: Event("Start", [&] { Start(); }); break;
        case 14: Event("next write refused", [&] { m_refuseNext = true; }); break;
        case 15: Event("identity query", [&] { CarryOut(m_machine.QueueCommand(CMD_GET_INFO)); }); break;
      }
    }
  }

 private:
  // One event and everything the update core does about it, then the rules.
  template <typename Body>
  void Event(const char* name, Body body) {
    m_event = name;
    body();
    FollowUp();
    if (m_trace) Trace();
    Check();
  }

  Lens& OnPort() { return m_lenses[m_onPort]; }
  bool Busy() const { return m_machine.State() == M::TRANSFER_SENDING || m_machine.State() == M::TRANSFER_FINISHING; }

  // ---- What the update core does with the actions ----

  void CarryOut(const TransferActions& actions) {
    FUZZ_CHECK(actions.size() < TransferActions::kCapacity,
               "%s: %zu actions fill the list, so one may have been dropped", m_event, actions.size());
    unsigned writes = 0;
    for (const TransferAction& action : actions) {
      switch (action.kind) {
        case Kind::kWrite:
          FUZZ_CHECK(++writes == 1, "%s: two writes asked for by one event", m_event);
          Asked(actions.Report());
          break;
        case Kind::kVerdict: Outcome(action.verdict); break;
        case Kind::kCloseLink:
          m_closeAsked = true;
          m_reopenAsked = m_reopenAsked || action.reopen;
          break;
        default: break;
      }
    }
  }

  void Asked(const ReportBody& report) {
    const std::uint8_t command = report[0];
    FUZZ_CHECK(!m_inFlight, "%s: report 0x%02X asked for while report 0x%02X was in flight", m_event, command,
               m_inFlight ? m_inFlight->body[0] : 0);
    FUZZ_CHECK(ReportChecksumValid(report), "%s: report 0x%02X asked for unsealed", m_event, command);
    FUZZ_CHECK(command == CMD_GET_INFO || TransferReport(command), "%s: unknown report 0x%02X asked for", m_event,
               command);
    if (TransferReport(command)) {
      FUZZ_CHECK(m_transfer != 0, "%s: report 0x%02X asked for with no Start", m_event, command);
      FUZZ_CHECK(m_outcomes == 0, "%s: transfer %u: report 0x%02X (packet %u) asked for after its outcome (%s)",
                 m_event, m_transfer, command, report.U16(2), VerdictName(m_lastVerdict));
      if (command != CMD_START) {
        FUZZ_CHECK(m_streams[m_transfer].start,
                   "%s: transfer %u: report 0x%02X (packet %u) asked for before the lens got the start report",
                   m_event, m_transfer, command, report.U16(2));
        FUZZ_CHECK(!m_answerAwaited,
                   "%s: transfer %u: report 0x%02X (packet %u) asked for before report 0x%02X (packet %u) was "
                   "answered",
                   m_event, m_transfer, command, report.U16(2), m_awaitedFor[0], m_awaitedFor.U16(2));
      }
      if (command == CMD_START || (command == CMD_DATA && (report.U16(2) + 1u) % kPacketsPerBlock == 0)) {
        m_answerAwaited = true;
        m_awaitedFor = report;
      }
    }
    if (!m_linkOpen || m_refuseNext) {
      // Refused at once: no completion follows, and the update core says so.
      m_refuseNext = false;
      CarryOut(m_machine.WriteDone(false));
      return;
    }
    m_inFlight = Write{report, m_transfer, false};
  }

  void Outcome(V verdict) {
    FUZZ_CHECK(m_transfer != 0, "%s: an outcome (%s) with no Start", m_event, VerdictName(verdict));
    FUZZ_CHECK(m_outcomes == 0, "%s: transfer %u: a second outcome, %s after %s", m_event, m_transfer,
               VerdictName(verdict), VerdictName(m_lastVerdict));
    ++m_outcomes;
    m_lastVerdict = verdict;
    if (verdict != V::kSuccess && verdict != V::kFailure) return;
    FUZZ_CHECK(m_delivering, "%s: transfer %u: %s with no report handed over", m_event, m_transfer,
               VerdictName(verdict));
    const Answer& by = *m_delivering;
    FUZZ_CHECK(m_stateBefore == M::TRANSFER_FINISHING, "%s: transfer %u: %s given by %s (0x%02X) in state %u",
               m_event, m_transfer, VerdictName(verdict), FromName(by.from), by.body[0], m_stateBefore);
    const bool looksLikeVerdict =
        by.body[0] != CMD_GET_INFO && by.body[0] != CMD_START && by.body[0] != CMD_DATA;
    FUZZ_CHECK(by.from == From::kLensVerdict || (by.from == From::kStray && looksLikeVerdict),
               "%s: transfer %u: %s given by %s (report 0x%02X, byte 1 = 0x%02X), not by the lens's verdict",
               m_event, m_transfer, VerdictName(verdict), FromName(by.from), by.body[0], by.body[1]);
    FUZZ_CHECK((verdict == V::kSuccess) == (by.body[1] == 1),
               "%s: transfer %u: %s given by %s whose byte 1 is 0x%02X", m_event, m_transfer, VerdictName(verdict),
               FromName(by.from), by.body[1]);
  }

  // A close or a reopening the machine asked for, done once the event is over.
  void FollowUp() {
    while (m_closeAsked) {
      m_closeAsked = false;
      const bool reopen = m_reopenAsked;
      m_reopenAsked = false;
      Close(true);
      if (reopen) Open(m_onPort, false);  // after a time-out: the lens is not asked again
    }
  }

  // ---- The link ----

  // The write-done worker's last pass ends the write in flight (a write the
  // lens took stays written); `reportWrite` false lets one the lens never
  // got die with the link unreported.
  void Close(bool reportWrite) {
    if (!m_linkOpen) return;
    m_linkOpen = false;  // the write handle goes first: a write asked for from here is refused
    OnPort().queue.clear();
    m_resumeOpen = false;
    if (m_inFlight) {
      const Write write = *m_inFlight;
      m_inFlight.reset();
      if (write.atLens || reportWrite) Ended(write.atLens);
    }
    CarryOut(m_machine.LinkClosed());
  }

  void Open(std::size_t lens, bool query) {
    Close(true);
    m_onPort = lens;
    m_linkOpen = true;
    m_lastVersion.reset();
    const bool sameLens = lens == m_transferLens;
    m_resumeOpen = sameLens && m_machine.State() == M::TRANSFER_SENDING;
    CarryOut(m_machine.LinkOpened(sameLens));
    if (query) CarryOut(m_machine.QueueCommand(CMD_GET_INFO));
  }

  // On the lens the transfer began with, or on the other one.
  void Reopen(bool other, bool query) {
    const std::size_t lens = other ? 1 - m_transferLens : m_transferLens;
    Open(lens, query);
  }

  void Ended(bool delivered) {
    if (delivered) m_quiet = 0;
    CarryOut(m_machine.WriteDone(delivered));
  }

  void ReachLens(unsigned param) {
    if (!m_inFlight || m_inFlight->atLens) return;
    m_inFlight->atLens = true;
    LensTakes(*m_inFlight, kVerdictBytes[param & 3]);
  }

  void Complete(unsigned param) {
    if (!m_inFlight) return;
    ReachLens(param);
    m_inFlight.reset();
    Ended(true);
  }

  // A write the lens took cannot fail.
  void Fail() {
    if (!m_inFlight || m_inFlight->atLens) return;
    m_inFlight.reset();
    Ended(false);
  }

  // ---- The lens ----

  void Queue(std::uint8_t command, std::uint8_t byte1, std::uint16_t word, From from) {
    Answer answer{{}, from};
    answer.body[0] = command;
    answer.body[1] = byte1;
    answer.body.SetU16(2, word);
    SealReport(answer.body);
    OnPort().queue.push_back(answer);
  }

  void LensTakes(const Write& write, std::uint8_t verdictByte) {
    const ReportBody& report = write.body;
    const std::uint8_t command = report[0];
    if (command == CMD_GET_INFO) {
      Queue(CMD_GET_INFO, 0, OnPort().version, From::kLensIdentity);
      return;
    }
    FUZZ_CHECK(m_onPort == m_transferLens, "%s: transfer %u: report 0x%02X reached lens %zu, not the transfer's",
               m_event, write.transfer, command, m_onPort);
    Stream& stream = m_streams[write.transfer];
    const unsigned packet = report.U16(2);
    if (command == CMD_START) {
      FUZZ_CHECK(!stream.start, "%s: transfer %u: the lens got the start report twice", m_event, write.transfer);
      FUZZ_CHECK(report[1] == kModelTag && packet == m_total && report.U32(4) == m_payload.size() &&
                     report.U16(8) == kBlockSize && report.U16(10) == kPacketsPerBlock,
                 "%s: transfer %u: start report announces tag %u, %u packets, %u bytes, blocks of %u in %u", m_event,
                 write.transfer, report[1], packet, report.U32(4), report.U16(8), report.U16(10));
      stream.start = true;
      Queue(CMD_START, 1, 0, From::kLensStart);
    } else if (command == CMD_DATA) {
      FUZZ_CHECK(stream.start && !stream.finish, "%s: transfer %u: data report %u %s", m_event, write.transfer,
                 packet, stream.start ? "after the finishing report" : "before the start report");
      FUZZ_CHECK(packet == stream.data && stream.data < m_total,
                 "%s: transfer %u: data report %u where the lens expected %u of %u (a gap or a repeat)", m_event,
                 write.transfer, packet, stream.data, m_total);
      const unsigned inBlock = packet % kPacketsPerBlock;
      const std::size_t start = std::size_t{packet / kPacketsPerBlock} * kBlockSize + 56u * inBlock;
      const std::size_t count = inBlock + 1 == kPacketsPerBlock ? kBlockSize - 56u * (kPacketsPerBlock - 1) : 56u;
      for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t expected = start + i < m_payload.size() ? m_payload[start + i] : 0xFF;
        FUZZ_CHECK(report[4 + i] == expected, "%s: transfer %u: data report %u byte %zu is 0x%02X, not 0x%02X",
                   m_event, write.transfer, packet, i, report[4 + i], expected);
      }
      if (++stream.data % kPacketsPerBlock == 0) Queue(CMD_DATA, 1, static_cast<std::uint16_t>(stream.data), From::kLensBlock);
    } else {
      FUZZ_CHECK(stream.start && stream.data == m_total && !stream.finish,
                 "%s: transfer %u: finishing report after %s%u of %u data reports%s", m_event, write.transfer,
                 stream.start ? "" : "no start report and ", stream.data, m_total,
                 stream.finish ? ", a second time" : "");
      FUZZ_CHECK(packet == kImageVersion, "%s: finishing report names version 0x%04X", m_event, packet);
      stream.finish = true;
      Queue(CMD_FINISH, verdictByte, 0, From::kLensVerdict);
    }
  }

  // ---- Reports handed to the machine ----

  void Deliver(const Answer& answer) {
    m_stateBefore = m_machine.State();
    if (m_stateBefore == M::TRANSFER_SENDING) {
      // What may answer the report that awaits an answer, and so is a step:
      // never a report naming the finishing command (a verdict too late).
      const bool identity = answer.body[0] == CMD_GET_INFO;
      const bool finishing = answer.body[0] == CMD_FINISH;
      if ((!identity && !finishing) || m_resumeOpen) {
        if (m_answerAwaited || m_resumeOpen) m_quiet = 0;
        m_answerAwaited = false;
      }
      if (identity) m_resumeOpen = false;
    }
    if (answer.body[0] == CMD_GET_INFO) m_lastVersion = answer.body.U16(2);
    m_delivering = answer;
    CarryOut(m_machine.LensReport(answer.body));
    m_delivering.reset();
  }

  void DeliverNext() {
    Lens& lens = OnPort();
    if (!m_linkOpen || lens.queue.empty()) return;
    const Answer answer = lens.queue.front();
    lens.queue.pop_front();
    lens.lastDelivered = answer;
    Deliver(answer);
  }

  void DropNext() {
    if (!OnPort().queue.empty()) OnPort().queue.pop_front();
  }

  // The next answer comes twice, or the last one comes again after the rest.
  void Duplicate(bool next) {
    Lens& lens = OnPort();
    if (next && !lens.queue.empty()) {
      lens.queue.push_front(lens.queue.front());
    } else if (!next && lens.lastDelivered) {
      lens.queue.push_back(*lens.lastDelivered);
    }
  }

  void StrayIdentity(unsigned param) {
    if (!m_linkOpen) return;
    Answer stray{{}, From::kStrayIdentity};
    stray.body[0] = CMD_GET_INFO;
    stray.body[1] = (param & 1) ? 0x31 : 1;
    stray.body.SetU16(2, (param & 2) ? OnPort().version : kNobodysVersion);
    SealReport(stray.body);
    Deliver(stray);
  }

  void Stray(unsigned param, const std::uint8_t (&bytes)[4]) {
    if (!m_linkOpen) return;
    static constexpr std::uint8_t kCommands[] = {CMD_FINISH, CMD_START, CMD_DATA, CMD_GET_INFO};
    Answer stray{{}, From::kStray};
    std::copy(std::begin(bytes), std::end(bytes), stray.body.data());
    if (param < 4) stray.body[0] = kCommands[param];
    SealReport(stray.body);
    Deliver(stray);
  }

  // The lens's next answer damaged on its way, or a damaged stray.
  void Damaged(bool answer, const std::uint8_t (&bytes)[2]) {
    Lens& lens = OnPort();
    if (!m_linkOpen) return;
    ReportBody report;
    if (answer && !lens.queue.empty()) {
      report = lens.queue.front().body;
      lens.queue.pop_front();
    } else {
      report[0] = bytes[0];
      report[1] = bytes[1];
    }
    report[bytes[1] % kReportChecksumOffset] ^= 0x10;
    if (ReportChecksumValid(report)) report[kReportChecksumOffset] ^= 1;
    CarryOut(m_machine.DamagedReport(report));
  }

  // ---- Owner's events ----

  void Start() {
    const bool busy = Busy();
    const std::uint64_t before = m_machine.Fingerprint();
    const TransferActions actions = m_machine.BeginTransfer(m_lastVersion);
    if (busy) {
      FUZZ_CHECK(actions.empty() && m_machine.Fingerprint() == before,
                 "%s: transfer %u: Start while state %u was not refused", m_event, m_transfer,
                 static_cast<unsigned>(m_machine.State()));
      return;
    }
    ++m_transfer;
    m_transferLens = m_onPort;
    m_outcomes = 0;
    m_answerAwaited = false;
    m_resumeOpen = false;
    m_quiet = 0;
    CarryOut(actions);
  }

  void Ticks(unsigned param) {
    static constexpr unsigned kLong[] = {20, 50, 99, 100, 101, 200, 499, 501};
    const unsigned ticks = param < 8 ? param + 1 : kLong[param - 8];
    for (unsigned i = 0; i < ticks; ++i) {
      const unsigned before = m_machine.State();
      if (before != m_quietState) {
        m_quietState = before;
        m_quiet = 0;
      }
      ++m_quiet;
      Event("tick", [&] { CarryOut(m_machine.Tick()); });
      if (m_machine.State() != before) continue;
      if (before == M::TRANSFER_SENDING) {
        FUZZ_CHECK(m_quiet <= static_cast<unsigned>(M::kTimeoutTicks),
                   "transfer %u still sending after %u ticks with no step", m_transfer, m_quiet);
      } else if (before == M::TRANSFER_FINISHING) {
        FUZZ_CHECK(m_quiet <= static_cast<unsigned>(M::kVerdictTicks),
                   "transfer %u still awaiting its verdict after %u ticks", m_transfer, m_quiet);
      }
    }
  }

  // ---- After every event ----

  void Check() {
    const unsigned state = m_machine.State();
    if (state != m_quietState) {
      m_quietState = state;
      m_quiet = 0;
    }
    FUZZ_CHECK(m_machine.WriteInFlight() == m_inFlight.has_value(),
               "%s: the machine thinks a write is %sin flight, the link that one is %sin flight", m_event,
               m_machine.WriteInFlight() ? "" : "not ", m_inFlight ? "" : "not ");
    FUZZ_CHECK(m_machine.Outcomes() == m_outcomes, "%s: the machine counts %u outcomes, the view got %u", m_event,
               m_machine.Outcomes(), m_outcomes);
    FUZZ_CHECK(!m_machine.Sending() || state == M::TRANSFER_SENDING, "%s: sending in state %u", m_event, state);
    FUZZ_CHECK(m_machine.PacketIndex() <= m_total, "%s: packet index %u of %u", m_event,
               static_cast<unsigned>(m_machine.PacketIndex()), m_total);
  }

  // VANTREL_FUZZ_TRACE=1 in the environment: each event and where it left
  // the machine and the link, to read a finding by.
  void Trace() {
    std::fprintf(stderr,
                 "0x%02X %-22s transfer %u state %u phase %u packet %u/%u outcome %s | link %s lens %zu, in flight "
                 "%s, answers queued %zu\n",
                 m_op, m_event, m_transfer, static_cast<unsigned>(m_machine.State()),
                 static_cast<unsigned>(m_machine.Phase()), static_cast<unsigned>(m_machine.PacketIndex()),
                 m_total, m_outcomes ? VerdictName(m_lastVerdict) : "none", m_linkOpen ? "open" : "closed", m_onPort,
                 m_inFlight ? (m_inFlight->atLens ? "at the lens" : "yes") : "no", OnPort().queue.size());
  }

  std::vector<std::uint8_t> m_payload;
  unsigned m_total = 0;
  M m_machine;
  std::array<Lens, 2> m_lenses;
  std::size_t m_onPort = 0;
  bool m_linkOpen = false;
  std::optional<Write> m_inFlight;
  bool m_refuseNext = false;
  bool m_closeAsked = false;
  bool m_reopenAsked = false;
  std::optional<std::uint16_t> m_lastVersion;  // what the lens last said it runs, since the link opened

  // The transfer, as the rules see it.
  unsigned m_transfer = 0;  // 1 for the first Start
  std::size_t m_transferLens = 0;
  unsigned m_outcomes = 0;
  V m_lastVerdict = V::kUnknown;
  std::map<unsigned, Stream> m_streams;
  bool m_answerAwaited = false;  // a start report or a block's last report awaits an answer
  ReportBody m_awaitedFor{};
  bool m_resumeOpen = false;  // the link reopened under the transfer: the lens's identity may stand in
  unsigned m_quiet = 0;       // ticks with no step, in m_quietState
  unsigned m_quietState = M::TRANSFER_IDLE;

  // The event under way.
  const char* m_event = "";
  std::uint8_t m_op = 0;
  std::optional<Answer> m_delivering;
  unsigned m_stateBefore = M::TRANSFER_IDLE;
  const bool m_trace = std::getenv("VANTREL_FUZZ_TRACE") != nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Script script(data, size);
  Model model(kPayloadSizes[script.Byte() % kPayloadSizes.size()]);
  model.Begin();
  model.Run(script);
  return 0;
}
