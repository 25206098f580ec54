// Every ordering of the events the threads can produce, driven into the
// transfer machine with a model lens and link, up to two faults a path, for
// images of 0, 1 and 2 blocks. After every step:
//   - the lens gets the start report, then every data report in order with no
//     gap or repeat and the right bytes, then the finishing report;
//   - no data report reaches the lens before it has answered the start report;
//   - the machine never asks for a write while one is in flight;
//   - a transfer has at most one outcome; "Updated successfully." only when
//     the lens's own verdict said 1, "Updated FAIL." only when it said else;
//   - a busy transfer ends within 101 ticks (501 awaiting its verdict) of
//     anything but ticks and strays;
//   - a Start while one is busy changes nothing;
//   - the lens's version after an update is taken once, only after a success,
//     and only from the lens that left and was found again on its port (the
//     model lens keeps its version, so it is "1.05 -> 1.05, not 10.05").
// The search branches from copies of the whole world and skips states it has
// seen, so each state is expanded once.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "update/TransferMachine.h"

namespace {

constexpr std::uint16_t kLensVersion = 0x0105;
constexpr std::uint16_t kFileVersion = 0x1005;

enum class From : std::uint8_t {
  kAnswer,   // the lens answering the start report or a block
  kVerdict,  // the lens answering the finishing report
  kIdentity,  // the lens saying who it is, to our query
  kStray,    // an identity report another program asked for
};

struct InputReport {
  ReportBody body;
  From from;
  unsigned transfer = 0;  // the Start it belongs to
};

enum class Event : std::uint8_t {
  kStart,
  kDeliver,        // the write in flight reaches the lens
  kComplete,       // ... and its completion comes
  kLensSends,      // the lens sends its next answer, as late as it likes
  kHostReceives,   // the next report sent reaches the machine
  kWriteFails,     // the write in flight fails before it reaches the lens
  kDrop,           // the next report from the lens is lost
  kDuplicate,      // the next report from the lens comes twice
  kStrayYes,       // an identity report with byte 1 = 1 comes next
  kStrayOdd,       // one with byte 1 = 0x31
  kClose,          // the link closes (the lens unplugged)
  kReopen,         // the link opens again on the same lens, which is asked who it is
  kReopenOther,    // another lens on the port
  kCancel,
  kTicks100,       // 100 ticks of the watch
  kQuiet,          // only ticks from here, until the transfer ends
  kCount,
};

const char* Name(Event e) {
  static const char* const names[] = {"Start", "Deliver", "Complete", "LensSends", "HostReceives", "WriteFails", "Drop",
                                      "Duplicate", "StrayYes", "StrayOdd", "Close", "Reopen", "ReopenOther",
                                      "Cancel", "Ticks100", "Quiet"};
  return names[static_cast<int>(e)];
}

bool IsFault(Event e) {
  switch (e) {
    case Event::kWriteFails:
    case Event::kDrop:
    case Event::kDuplicate:
    case Event::kStrayYes:
    case Event::kStrayOdd:
    case Event::kClose:
    case Event::kReopenOther:
    case Event::kCancel:
      return true;
    default:
      return false;
  }
}

// The events that led to a state, newest first.
struct PathStep {
  std::shared_ptr<const PathStep> before;
  Event event;
  std::size_t depth;
};

struct Options {
  std::uint32_t payload = 0;
  std::uint8_t lensVerdict = 1;  // byte 1 of the lens's verdict
  int faults = 2;                // per path
  bool secondStart = true;       // a second press of Start is one more event of a path
};

class World {
 public:
  World(const Options& options, const std::vector<std::uint8_t>& payload) : m_options(options), m_payload(payload) {
    auto bytes = std::make_unique<std::uint8_t[]>(payload.size());
    std::copy(payload.begin(), payload.end(), bytes.get());
    m_machine.LoadImage(std::move(bytes), static_cast<std::uint32_t>(payload.size()), 'V', kFileVersion);
    m_faultsLeft = options.faults;
    m_startsLeft = options.secondStart ? 2 : 1;
    // The lens is open and has said who it is.
    Carry(m_machine.QueueCommand(CMD_GET_INFO));
  }

  bool Enabled(Event e) const {
    if (IsFault(e) && m_faultsLeft == 0) return false;
    const bool inFlight = m_inFlight.has_value();
    switch (e) {
      // No one presses Start in the microseconds between a report's arrival
      // and the reader's taking it.
      case Event::kStart: return m_startsLeft > 0 && m_open && m_toHost.empty();
      case Event::kDeliver: return inFlight && !m_delivered;
      case Event::kComplete: return inFlight && m_delivered;
      // An answer sent after the transfer it belongs to has ended breaks the
      // lens's timing: one of the path's faults.
      case Event::kLensSends:
        return m_open && !m_outbox.empty() && (m_outbox.front().transfer == m_starts || m_faultsLeft > 0);
      case Event::kHostReceives: return !m_toHost.empty();
      case Event::kWriteFails: return inFlight && !m_delivered;
      case Event::kDrop:
      case Event::kDuplicate: return !m_toHost.empty();
      case Event::kStrayYes:
      case Event::kStrayOdd: return m_open && m_starts > 0;
      case Event::kClose: return m_open && m_starts > 0;
      case Event::kReopen:
      case Event::kReopenOther: return !m_open;
      case Event::kCancel: return m_starts > 0 && m_machine.Busy();
      // The reader hands on what arrived at once: time passes with nothing
      // sent and not yet taken (a lens may still be slow to send).
      case Event::kTicks100: return m_starts > 0 && m_machine.Busy() && m_ticksUsed < 2 && m_toHost.empty();
      case Event::kQuiet: return m_starts > 0 && m_machine.Busy() && m_toHost.empty();
      case Event::kCount: return false;
    }
    return false;
  }

  void Apply(Event e) {
    m_path = std::make_shared<const PathStep>(PathStep{m_path, e, m_path ? m_path->depth + 1 : 1});
    if (IsFault(e)) --m_faultsLeft;
    // Another program's identity report is no step of the transfer, however
    // often it comes, unless it is the first after a reopening: the lens
    // saying who it is resumes the transfer, whoever asked.
    const bool stray = (e == Event::kHostReceives && m_toHost.front().from == From::kStray && !m_reopened) ||
                       e == Event::kStrayYes || e == Event::kStrayOdd;
    const bool progress = e != Event::kTicks100 && e != Event::kQuiet && !stray;
    if (progress) m_quietTicks = 0;
    switch (e) {
      case Event::kStart: {
        --m_startsLeft;
        const bool busy = m_machine.Busy();
        const std::uint64_t before = m_machine.Fingerprint();
        const TransferActions out = m_machine.BeginTransfer(kLensVersion);
        if (busy) {
          Check(out.empty() && m_machine.Fingerprint() == before, "a Start while busy changed the transfer");
          break;
        }
        ++m_starts;
        m_outcomes = 0;
        m_versionAwaited = false;
        m_ownVerdict.reset();
        m_lensStarts = 0;
        Carry(out);
        break;
      }
      case Event::kDeliver:
        m_delivered = true;
        LensReceives(*m_inFlight);
        break;
      case Event::kComplete:
        m_inFlight.reset();
        m_delivered = false;
        Carry(m_machine.WriteDone(true));
        break;
      case Event::kWriteFails:
        m_inFlight.reset();
        Carry(m_machine.WriteDone(false));
        break;
      case Event::kLensSends:
        if (m_outbox.front().transfer != m_starts) --m_faultsLeft;
        m_toHost.push_back(m_outbox.front());
        m_outbox.erase(m_outbox.begin());
        break;
      case Event::kHostReceives: {
        const InputReport report = m_toHost.front();
        m_toHost.erase(m_toHost.begin());
        if (report.from == From::kVerdict) m_ownVerdict = report.body[1];
        if (report.from == From::kIdentity || report.from == From::kStray) {
          m_identified = true;
          m_reopened = false;
        }
        Carry(m_machine.LensReport(report.body));
        break;
      }
      case Event::kDrop:
        m_toHost.erase(m_toHost.begin());
        break;
      case Event::kDuplicate:
        m_toHost.insert(m_toHost.begin() + 1, m_toHost.front());
        break;
      case Event::kStrayYes:
      case Event::kStrayOdd: {
        ReportBody body;
        body[0] = CMD_GET_INFO;
        body[1] = e == Event::kStrayYes ? 1 : 0x31;
        body.SetU16(2, kLensVersion);
        SealReport(body);
        m_toHost.insert(m_toHost.begin(), {body, From::kStray});
        break;
      }
      case Event::kClose:
        CloseLink();
        break;
      case Event::kReopen:
      case Event::kReopenOther:
        m_open = true;
        m_identified = false;
        m_reopened = true;
        m_backSinceSuccess = e == Event::kReopen && m_leftSinceSuccess;
        Carry(m_machine.LinkOpened(e == Event::kReopen));
        Carry(m_machine.QueueCommand(CMD_GET_INFO));
        break;
      case Event::kCancel: {
        bool stopped = false;
        Carry(m_machine.CancelTransfer(stopped));
        Check(stopped, "Cancel of a busy transfer stopped nothing");
        break;
      }
      case Event::kTicks100:
        ++m_ticksUsed;
        for (int i = 0; i < 100; ++i) Tick();
        break;
      case Event::kQuiet: {
        const bool finishing = m_machine.State() == CTransferMachine::TRANSFER_FINISHING;
        const int limit = (finishing ? CTransferMachine::kVerdictTicks : CTransferMachine::kTimeoutTicks) + 1;
        for (int i = 0; i < limit && m_machine.Busy(); ++i) Tick();
        Check(!m_machine.Busy(), "a quiet transfer never ended");
        break;
      }
      case Event::kCount:
        break;
    }
    // The owner closes the link once the event is over: after a time-out it
    // looks for the lens again at once and asks it nothing.
    if (m_closeAsked) {
      const bool reopen = *m_closeAsked;
      m_closeAsked.reset();
      if (m_open) CloseLink();
      if (reopen) {
        m_open = true;
        m_backSinceSuccess = m_leftSinceSuccess;
        Carry(m_machine.LinkOpened(true));
      }
    }
  }

  std::uint64_t Key() const {
    std::uint64_t hash = m_machine.Fingerprint();
    const auto mix = [&hash](std::uint64_t value) { hash = (hash ^ value) * 1099511628211ull + 0x9E37; };
    mix(m_inFlight ? (0x10000u | (*m_inFlight)[0] << 16 | m_inFlight->U16(2)) : 0u);
    mix(m_delivered);
    mix(m_inFlightTransfer == m_starts);
    mix(m_open);
    mix(m_identified);
    mix(m_reopened);
    for (const InputReport& r : m_toHost) mix(static_cast<std::uint64_t>(r.from) << 16 | r.body[0] << 8 | r.body[1]);
    mix(m_toHost.size());
    for (const InputReport& r : m_outbox) {
      mix(static_cast<std::uint64_t>(r.transfer == m_starts) << 24 | static_cast<std::uint64_t>(r.from) << 16 |
          r.body[0] << 8 | r.body[1]);
    }
    mix(m_outbox.size() + 1000);
    mix(static_cast<std::uint64_t>(m_faultsLeft) << 8 | m_startsLeft << 4 | m_ticksUsed);
    mix(m_starts);
    mix(m_outcomes);
    mix(m_ownVerdict ? 0x100u | *m_ownVerdict : 0u);
    mix(m_lensStarts);
    mix(m_lensNextData);
    mix(m_lensAnsweredStart);
    mix(m_lensGotStart);
    mix(m_lensFinished);
    mix(static_cast<std::uint64_t>(m_quietTicks));
    mix(m_versionAwaited << 2 | m_leftSinceSuccess << 1 | m_backSinceSuccess);
    return hash;
  }

  const std::string& Violation() const { return m_violation; }
  std::string Path() const {
    std::string text;
    for (const PathStep* step = m_path.get(); step; step = step->before.get()) {
      text = Name(step->event) + std::string(text.empty() ? "" : " ") + text;
    }
    return text;
  }
  std::size_t Depth() const { return m_path ? m_path->depth : 0; }
  bool Succeeded() const { return m_succeeded; }
  bool VersionTaken() const { return m_versionTaken; }
  bool Ended() const { return m_outcomes > 0; }

 private:
  void Check(bool ok, const char* rule) {
    if (!ok && m_violation.empty()) m_violation = rule;
  }

  void CloseLink() {
    // The write-done worker's last pass says how the write in flight ended,
    // and a write it sets off is refused by the closing link; what the lens
    // sent and the reader had not taken goes with the link.
    m_open = false;
    if (m_inFlight) {
      const bool delivered = m_delivered;
      m_inFlight.reset();
      m_delivered = false;
      Carry(m_machine.WriteDone(delivered));
    }
    m_toHost.clear();
    m_leftSinceSuccess = m_versionAwaited;
    m_backSinceSuccess = false;
    Carry(m_machine.LinkClosed());
  }

  void Tick() {
    ++m_quietTicks;
    Carry(m_machine.Tick());
    if (m_machine.Busy()) {
      const int limit = m_machine.State() == CTransferMachine::TRANSFER_FINISHING
                            ? CTransferMachine::kVerdictTicks + 1
                            : CTransferMachine::kTimeoutTicks + 1;
      Check(m_quietTicks <= limit, "no end: the transfer outlived its time-out with nothing moving");
    }
  }

  void Carry(const TransferActions& actions) {
    for (const TransferAction& action : actions) {
      switch (action.kind) {
        case TransferAction::Kind::kWrite:
          Check(!m_inFlight.has_value(), "a write was asked for while one was in flight");
          if (m_open) {
            m_inFlight = actions.Report();
            m_inFlightTransfer = m_starts;
            m_delivered = false;
          } else {
            // The link refuses at once.
            Carry(m_machine.WriteDone(false));
          }
          break;
        case TransferAction::Kind::kVerdict:
          ++m_outcomes;
          Check(m_outcomes == 1, "two outcomes for one transfer");
          if (action.verdict == UpdateVerdict::kSuccess) {
            Check(m_ownVerdict == 1, "success without the lens's own yes");
            Check(m_lensFinished, "success for a lens that never got the finishing report");
            m_succeeded = true;
            m_versionAwaited = true;
            m_leftSinceSuccess = m_backSinceSuccess = false;
          }
          if (action.verdict == UpdateVerdict::kFailure) {
            Check(m_ownVerdict.has_value() && *m_ownVerdict != 1, "FAIL without the lens's own no");
          }
          break;
        case TransferAction::Kind::kCloseLink:
          m_closeAsked = action.reopen;
          break;
        case TransferAction::Kind::kVersionBack:
          Check(m_versionAwaited, "a version after an update taken twice, or with no success");
          Check(m_backSinceSuccess, "a version after an update taken before the lens left and came back");
          Check(action.versions == VersionsAfterUpdate{kLensVersion, kLensVersion, kFileVersion},
                "a version after an update other than the lens said");
          m_versionAwaited = false;
          m_versionTaken = true;
          break;
        default:
          break;
      }
    }
  }

  void Answer(std::uint8_t command, std::uint8_t byte1, From from) {
    ReportBody body;
    body[0] = command;
    body[1] = byte1;
    if (command == CMD_GET_INFO) body.SetU16(2, kLensVersion);
    SealReport(body);
    m_outbox.push_back({body, from, m_inFlightTransfer});
  }

  void LensReceives(const ReportBody& report) {
    Check(ReportChecksumValid(report), "the lens got a report with a bad checksum");
    switch (report[0]) {
      case CMD_GET_INFO:
        Answer(CMD_GET_INFO, 0, From::kIdentity);
        break;
      case CMD_START:
        // The lens begins again at every start report; a report of the last
        // transfer still in flight at a Start reaches it first.
        Check(m_starts > 0 && ++m_lensStarts == 1, "the start report went out twice in one transfer");
        m_lensNextData = 0;
        m_lensFinished = false;
        m_lensGotStart = true;
        Check(report.U16(2) == m_machine.TotalPackets() && report.U32(4) == m_payload.size(),
              "the start report misstates the image");
        Answer(CMD_START, 1, From::kAnswer);
        m_lensAnsweredStart = true;
        break;
      case CMD_DATA: {
        Check(m_lensAnsweredStart, "a data report before the lens answered the start report");
        const unsigned index = report.U16(2);
        Check(index == m_lensNextData, "a data report out of order: a gap or a repeat");
        Check(!m_lensFinished, "a data report after the finishing report");
        CheckPayloadBytes(report, index);
        m_lensNextData = index + 1;
        if ((index + 1) % kPacketsPerBlock == 0) Answer(CMD_DATA, 1, From::kAnswer);
        break;
      }
      case CMD_FINISH:
        Check(m_lensGotStart && m_lensNextData == m_machine.TotalPackets(),
              "the finishing report before the whole image");
        Check(!m_lensFinished, "the finishing report went out twice");
        m_lensFinished = true;
        Answer(CMD_FINISH, m_options.lensVerdict, From::kVerdict);
        break;
      default:
        Check(false, "the lens got a report of no command");
    }
  }

  void CheckPayloadBytes(const ReportBody& report, unsigned index) {
    const unsigned inBlock = index % kPacketsPerBlock;
    const std::size_t first = static_cast<std::size_t>(index / kPacketsPerBlock) * kBlockSize + inBlock * 56u;
    const unsigned count = inBlock == kPacketsPerBlock - 1 ? kBlockSize - 56u * (kPacketsPerBlock - 1) : 56u;
    for (unsigned i = 0; i < count; ++i) {
      const std::size_t at = first + i;
      const std::uint8_t expected = at < m_payload.size() ? m_payload[at] : 0xFF;
      if (report[4 + i] != expected) {
        Check(false, "a data report carries the wrong bytes");
        return;
      }
    }
  }

  Options m_options;
  const std::vector<std::uint8_t>& m_payload;
  CTransferMachine m_machine;
  std::optional<ReportBody> m_inFlight;
  unsigned m_inFlightTransfer = 0;
  bool m_delivered = false;
  bool m_open = true;
  bool m_identified = false;
  // Short queues: vectors copy far cheaper than deques as the search branches.
  std::vector<InputReport> m_outbox;  // answers the lens has yet to send
  std::vector<InputReport> m_toHost;  // sent, not yet taken by the reader
  int m_faultsLeft = 0;
  int m_startsLeft = 0;
  int m_ticksUsed = 0;
  int m_quietTicks = 0;
  unsigned m_starts = 0;
  unsigned m_outcomes = 0;
  std::optional<std::uint8_t> m_ownVerdict;
  unsigned m_lensStarts = 0;
  unsigned m_lensNextData = 0;
  bool m_lensAnsweredStart = false;
  bool m_lensGotStart = false;
  bool m_lensFinished = false;
  bool m_succeeded = false;
  // After a success: the lens's new version not yet taken; the link closed
  // since (the lens left); opened on the same lens since then.
  bool m_versionAwaited = false;
  bool m_leftSinceSuccess = false;
  bool m_backSinceSuccess = false;
  bool m_versionTaken = false;
  std::optional<bool> m_closeAsked;
  bool m_reopened = false;
  // Shared with the states it branched from: a copy costs one pointer.
  std::shared_ptr<const PathStep> m_path;
  std::string m_violation;
};

struct Explored {
  std::size_t states = 0;
  std::size_t steps = 0;  // events applied, each one an ordering's next step
  std::size_t deepest = 0;
  bool anySuccess = false;
  bool anyVersionTaken = false;
  std::string violation;
};

Explored Explore(const Options& options) {
  std::vector<std::uint8_t> payload(options.payload);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + 3);
  Explored result;
  std::unordered_set<std::uint64_t> seen;
  std::vector<World> stack;
  stack.emplace_back(options, payload);
  seen.insert(stack.back().Key());
  while (!stack.empty() && result.violation.empty()) {
    World world = std::move(stack.back());
    stack.pop_back();
    ++result.states;
    result.deepest = std::max(result.deepest, world.Depth());
    for (int e = 0; e < static_cast<int>(Event::kCount); ++e) {
      if (!world.Enabled(static_cast<Event>(e))) continue;
      World next = world;
      next.Apply(static_cast<Event>(e));
      ++result.steps;
      if (!next.Violation().empty()) {
        result.violation = next.Violation() + " after: " + next.Path();
        break;
      }
      result.anySuccess = result.anySuccess || next.Succeeded();
      result.anyVersionTaken = result.anyVersionTaken || next.VersionTaken();
      if (seen.insert(next.Key()).second) stack.push_back(std::move(next));
    }
  }
  return result;
}

#if defined(__SANITIZE_THREAD__)
constexpr bool kUnderThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kUnderThreadSanitizer = true;
#else
constexpr bool kUnderThreadSanitizer = false;
#endif
#else
constexpr bool kUnderThreadSanitizer = false;
#endif

TEST(TransferOrderings, EveryOrderingWithTwoFaultsKeepsTheRules) {
  // One thread and no lock: ThreadSanitizer has nothing to find here and
  // would only make the search many times slower.
  if (kUnderThreadSanitizer) GTEST_SKIP() << "no threads to check";
  struct Case {
    std::uint32_t payload;
    std::uint8_t lensVerdict;
  };
  // 0, 1 and 2 blocks, the last partial; a lens that accepts and one that refuses.
  for (const Case c : {Case{0, 1}, Case{0, 0}, Case{1000, 1}, Case{1000, 0}, Case{1124, 1}, Case{1124, 0x31}}) {
    Options options;
    options.payload = c.payload;
    options.lensVerdict = c.lensVerdict;
    const Explored explored = Explore(options);
    std::printf("payload %u bytes, lens says %u: %zu states, %zu steps explored, paths up to %zu events\n",
                c.payload, c.lensVerdict, explored.states, explored.steps, explored.deepest);
    EXPECT_EQ(explored.violation, "") << c.payload << " bytes";
    EXPECT_EQ(explored.anySuccess, c.lensVerdict == 1) << c.payload << " bytes";
    EXPECT_EQ(explored.anyVersionTaken, c.lensVerdict == 1) << c.payload << " bytes";
  }
}

}  // namespace
