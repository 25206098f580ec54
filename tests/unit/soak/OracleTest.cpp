// The transfer soak's judge on small records written by hand: a one-block
// image, times in ms after Start.
#include "soak/Oracle.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "support/VerdictName.h"
#include "update/ReportFrame.h"

namespace {

using namespace std::chrono_literals;
using Kind = sim::LinkEvent::Kind;
using V = UpdateVerdict;

const sim::SimTime kStart = sim::SimTime{} + 1h;
sim::SimTime At(unsigned ms) { return kStart + std::chrono::milliseconds(ms); }

// Builds a lens record step by step: the calls append to its lists and return the book, so a chain
// reads in the order things happened. That order carries meaning, because Answer() refers to the
// report taken last and Link() stores how many reports came before it.
struct Book {
  soak::LensRecord lens;

  Book& Take(std::uint8_t command, unsigned ms, std::uint16_t packet = 0) {
    sim::ReceivedReport report;
    report.index = lens.received.size();
    report.time = At(ms);
    report.body[0] = command;
    report.body.SetU16(2, packet);
    report.checksumValid = true;
    lens.received.push_back(report);
    return *this;
  }
  // The lens answers the report it took last; no time: the answer was dropped.
  Book& Answer(std::optional<unsigned> deliveredMs, std::uint8_t byte1 = 1, bool corrupted = false) {
    // Needs a Take() before it, since back() on an empty list is undefined.
    const sim::ReceivedReport& to = lens.received.back();
    sim::SentAnswer answer;
    const std::uint8_t command = to.body[0];
    answer.kind = command == CMD_START    ? sim::AnswerKind::Start
                  : command == CMD_FINISH ? sim::AnswerKind::Finish
                  : command == CMD_DATA   ? sim::AnswerKind::Block
                                          : sim::AnswerKind::Info;
    answer.toReport = to.index;
    // The lens answers at the moment it took the report; just the delivery can lag.
    // UpToFinish(2).Answer(900) gives an answer made at 2 ms that arrives at 900 ms.
    answer.time = to.time;
    answer.body[0] = command;
    answer.body[1] = byte1;
    answer.dropped = !deliveredMs;
    answer.corrupted = corrupted;
    if (deliveredMs) answer.delivered = At(*deliveredMs);
    lens.answers.push_back(answer);
    return *this;
  }
  // Data packets [from, to) at `ms`, the block's end answered at once.
  Book& Data(unsigned from, unsigned to, unsigned ms) {
    for (unsigned n = from; n < to; ++n) {
      Take(CMD_DATA, ms, static_cast<std::uint16_t>(n));
      // A block is 19 packets numbered from 0, so packet 18 ends the first one. Data(0, 18, 1)
      // therefore leaves the block unanswered and lets a case write the fate of packet 18 itself.
      if (n % 19 == 18) Answer(ms);
    }
    return *this;
  }
  Book& Link(Kind kind, unsigned ms) {
    // The size places the event among reports that carry the same time: after Start and packets 0
    // to 4 it is 6, so the event falls before the seventh report.
    lens.link.push_back(sim::LinkEvent{kind, At(ms), lens.received.size()});
    return *this;
  }
  // Start and the whole block taken and answered; the finishing report at `ms`.
  Book& UpToFinish(unsigned ms) { return Take(CMD_START, 0).Answer(0).Data(0, 19, 1).Take(CMD_FINISH, ms); }
};

// verdict and atMs are the claimed outcome and its time; lensHolds tells the judge whether the
// lens ended up with the image; right says whether the judge should accept the claim.
struct Case {
  const char* what;
  std::function<void(Book&)> write;
  V verdict;
  unsigned atMs;
  bool lensHolds;
  bool right;
};

// The times probe the judge's waits. With the finishing report at 2 ms and its verdict dropped,
// kUnknown is right at 10010 ms but not at 3000 ms. With the block's end taken at 1 ms and its
// answer dropped, kTimeOut is right at 2010 ms, while 1000 ms after an unanswered Start is too
// soon.
TEST(SoakOracle, JudgesTheOutcomeByTheLensRecords) {
  const Case cases[] = {
      {"success on the lens's 1", [](Book& b) { b.UpToFinish(2).Answer(2); }, V::kSuccess, 2, true, true},
      {"FAIL on the lens's 0", [](Book& b) { b.UpToFinish(2).Answer(2, 0); }, V::kFailure, 2, false, true},
      {"success, the verdict dropped", [](Book& b) { b.UpToFinish(2).Answer(std::nullopt); }, V::kSuccess, 2, true,
       false},
      {"success, the verdict corrupted", [](Book& b) { b.UpToFinish(2).Answer(2, 1, true); }, V::kSuccess, 2, true,
       false},
      {"success before the verdict came", [](Book& b) { b.UpToFinish(2).Answer(900); }, V::kSuccess, 500, true, false},
      {"success, the lens said 0", [](Book& b) { b.UpToFinish(2).Answer(2, 0); }, V::kSuccess, 2, true, false},
      {"success, the lens holds another image", [](Book& b) { b.UpToFinish(2).Answer(2); }, V::kSuccess, 2, false,
       false},
      {"FAIL, the lens said 1", [](Book& b) { b.UpToFinish(2).Answer(2); }, V::kFailure, 2, true, false},
      {"unknown, the verdict dropped, after the wait",
       [](Book& b) { b.UpToFinish(2).Answer(std::nullopt); }, V::kUnknown, 10010, false, true},
      {"unknown before the wait was over", [](Book& b) { b.UpToFinish(2).Answer(std::nullopt); }, V::kUnknown, 3000,
       false, false},
      {"unknown though the verdict came", [](Book& b) { b.UpToFinish(2).Answer(4000, 0); }, V::kUnknown, 10010, false,
       false},
      {"unknown, the lens restarted before its verdict",
       [](Book& b) { b.UpToFinish(2).Link(Kind::Unplugged, 2).Link(Kind::Plugged, 700); }, V::kUnknown, 2, false,
       true},
      {"time out, a block answer dropped",
       [](Book& b) { b.Take(CMD_START, 0).Answer(0).Data(0, 18, 1).Take(CMD_DATA, 1, 18).Answer(std::nullopt); },
       V::kTimeOut, 2010, false, true},
      {"time out, a block answer too late",
       [](Book& b) { b.Take(CMD_START, 0).Answer(0).Data(0, 18, 1).Take(CMD_DATA, 1, 18).Answer(2500); },
       V::kTimeOut, 2010, false, true},
      {"time out too soon", [](Book& b) { b.Take(CMD_START, 0).Answer(std::nullopt); }, V::kTimeOut, 1000, false,
       false},
      {"time out though the answer came", [](Book& b) { b.Take(CMD_START, 0).Answer(500); }, V::kTimeOut, 2510, false,
       false},
      {"time out inside a block, nothing lost", [](Book& b) { b.Take(CMD_START, 0).Answer(0).Data(0, 5, 1); },
       V::kTimeOut, 2010, false, false},
      {"time out inside a block, the next write stalled",
       [](Book& b) { b.Take(CMD_START, 0).Answer(0).Data(0, 5, 1).Link(Kind::WriteStalled, 1); }, V::kTimeOut, 2010,
       false, true},
      {"time out, the lens restarted inside a block",
       [](Book& b) {
         b.Take(CMD_START, 0).Answer(0).Data(0, 5, 1).Link(Kind::Unplugged, 1).Link(Kind::Plugged, 100);
         b.Take(CMD_GET_INFO, 200).Answer(200).Data(5, 19, 200);
       },
       V::kTimeOut, 2210, false, true},
      {"a data packet skipped",
       [](Book& b) {
         // Packet 5 is missing with no link event to account for it, so the time out must be
         // judged wrong even though the answer to packet 18 was dropped.
         b.Take(CMD_START, 0).Answer(0).Data(0, 5, 1).Data(6, 18, 1).Take(CMD_DATA, 1, 18).Answer(std::nullopt);
       },
       V::kTimeOut, 2010, false, false},
      {"success on a transfer with a packet skipped after a lost write",
       [](Book& b) {
         // The refused write accounts for the gap at packet 5, but the claim is still wrong:
         // success needs the whole block, even when the lens answers 1 and lensHolds is true.
         b.Take(CMD_START, 0).Answer(0).Data(0, 5, 1).Link(Kind::WriteRefused, 1).Data(6, 19, 1);
         b.Take(CMD_FINISH, 2).Answer(2);
       },
       V::kSuccess, 2, true, false},
      {"cancelled after the finishing report", [](Book& b) { b.UpToFinish(2).Answer(std::nullopt); }, V::kCancelled,
       10010, false, false},
  };
  for (const Case& c : cases) {
    Book book;
    c.write(book);
    const soak::TransferFacts facts{0, kStart, 19, c.lensHolds};
    // JudgeTransfer returns an empty string when it accepts the outcome. The outcome's report
    // count is the full list, which puts it after everything the lens took.
    const std::string problem =
        soak::JudgeTransfer(book.lens, facts, {soak::Outcome{c.verdict, book.lens.received.size(), At(c.atMs)}});
    EXPECT_EQ(problem.empty(), c.right) << c.what << ": " << testsupport::VerdictName(c.verdict) << ": " << problem;
  }
}

}  // namespace
