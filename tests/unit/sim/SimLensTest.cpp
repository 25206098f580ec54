/*
 * Exercises a simulated lens from the host's side of a simulated bus: firmware-style transfers,
 * the answers they earn, and the faults a test can inject. Each test plugs a lens in, writes
 * reports through HostSide, reads back what the lens says, then compares that with the lens's own
 * records of reports, answers and link events. A transfer is a start report, data reports in
 * blocks of 19, and a finishing report whose answer carries the verdict. Fault rules are set
 * before the report they should affect. Tests that check exact times run the bus on a clock that
 * AdvanceTime moves.
 */
#include "sim/SimLens.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "unit/sim/LensDriver.h"

namespace {

using namespace simtest;
using sim::AnswerFault;
using sim::AnswerFaultType;
using sim::AnswerKind;

// Declaration order matters here, because members are initialised in that order: Plug needs the
// bus and the lens, and the host needs the path Plug returned. GoogleTest builds a new fixture for
// each test, so rules and records do not leak between tests, but they do carry over between the
// cases of a loop inside one test.
class SimLensTest : public ::testing::Test {
 protected:
  sim::SimBus bus;
  std::shared_ptr<sim::SimLens> lens = std::make_shared<sim::SimLens>();
  std::string path = bus.Plug(lens);
  HostSide host{bus, path};
};

TEST_F(SimLensTest, PresentsItsIdentityAndAnswersTheIdentityQuery) {
  // Opening without access rights is enough to read attributes and strings. The handle is closed
  // before the host starts its report exchange.
  const auto probe = bus.Open(path, sim::Access::None);
  ASSERT_TRUE(probe.ok());
  const auto attributes = bus.GetAttributes(probe.handle);
  ASSERT_TRUE(attributes);
  EXPECT_EQ(attributes->vendorId, 0x0250);
  EXPECT_EQ(attributes->productId, 0x0251);
  EXPECT_EQ(bus.GetManufacturerString(probe.handle), u"KORVANE");
  EXPECT_EQ(bus.GetProductString(probe.handle), u"QD431C DFU");
  bus.Close(probe.handle);

  // The version travels low byte first: 0x1A2B must come back as 0x2B in byte 2 and 0x1A in byte
  // 3.
  lens->SetFirmwareVersion(0x1A2B);
  ReportBody query;
  query[0] = CMD_GET_INFO;
  host.Send(query);
  const auto answer = host.Answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)[0], CMD_GET_INFO);
  EXPECT_EQ((*answer)[2], 0x2B);
  EXPECT_EQ((*answer)[3], 0x1A);
  EXPECT_TRUE(ReportChecksumValid(*answer));
  EXPECT_FALSE(host.Answer()) << "one answer per query";
}

TEST_F(SimLensTest, AcceptsWholeTransfersAndReassemblesThePayload) {
  // Empty, one exact block, and a last block that runs past the payload.
  for (const std::size_t length : {0u, 1024u, 2148u}) {
    SCOPED_TRACE(length);
    const auto payload = MakePayload(length);
    // All three transfers go to the same lens, so each start must clear what the last one left.
    // Otherwise the third pass would count 76 data reports instead of 57.
    const auto verdict = RunTransfer(host, BuildTransfer(payload, 0x0307));
    ASSERT_TRUE(verdict);
    EXPECT_EQ((*verdict)[0], CMD_FINISH);
    EXPECT_EQ((*verdict)[1], 1);
    // Three blocks carry 3072 bytes for a 2148-byte payload, so equality also proves that the 924
    // bytes of filling at the end are cut off.
    EXPECT_EQ(lens->Payload(), payload);
    const auto transfer = lens->Transfer();
    EXPECT_EQ(transfer.fault, "");
    // The division comes first and rounds up to whole blocks: 0 bytes give 0 reports, 1024 give 1
    // block and 19 reports, 2148 give 3171 / 1024 = 3 blocks and 57 reports.
    EXPECT_EQ(transfer.dataReports, (length + 1023) / 1024 * 19);
    EXPECT_EQ(transfer.finishVersion, 0x0307);
    EXPECT_EQ(transfer.modelTag, 0x56);
  }
}

TEST_F(SimLensTest, RecordsEveryReportWithItsTimeAndChecksum) {
  ReportBody query;
  query[0] = CMD_GET_INFO;
  auto damaged = ToReport(query);
  // The bit is flipped after sealing, so the stored checksum no longer matches. WriteRaw then
  // sends these bytes as they are, where Send would start from a body.
  damaged[30] ^= 0x10;
  const auto before = bus.Now();
  host.Send(query);
  host.WriteRaw(damaged);
  const auto received = lens->Received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_TRUE(received[0].checksumValid);
  EXPECT_FALSE(received[1].checksumValid);
  // The record keeps the damaged bytes exactly as they arrived, and a bad report still takes up an
  // index.
  EXPECT_EQ(received[1].bytes, damaged);
  EXPECT_EQ(received[1].index, 1u);
  EXPECT_GE(received[0].time, before);
  EXPECT_LE(received[0].time, received[1].time);
  // Two reports went in, but this single answer belongs to the intact first one.
  ASSERT_TRUE(host.Answer());
  EXPECT_FALSE(host.Answer()) << "a report with a bad checksum is not answered";
}

// Changes a sealed report's body and seals it again, so that only the
// content is wrong.
void Edit(std::vector<uint8_t>& report, const std::function<void(ReportBody&)>& change) {
  ReportBody body;
  // ASSERT_TRUE returns from Edit only, not from the calling test, and needs a function returning
  // void. On failure the report stays unchanged.
  ASSERT_TRUE(ReportBodyFromInput(report.data(), report.size(), body));
  change(body);
  report = ToReport(body);
}

// Each case spoils a correct 2148-byte stream (wire report 0 is the start,
// 1 + n is data report n) in one way; the lens must still answer where the
// host waits, and refuse the image at the end.
TEST_F(SimLensTest, RefusesDamagedTransfers) {
  using Wire = std::vector<std::vector<uint8_t>>;
  // Raw edits leave a broken checksum, while cases using Edit are sealed again and can be caught
  // only by their content. Swapped reports are each valid, so only their order gives them away.
  // Raw byte 1 is body byte 0, the command. The length 3073 is one byte more than three blocks of
  // 1024 can hold.
  const struct {
    const char* name;
    std::function<void(Wire&)> spoil;
  } cases[] = {
      {"flipped bit in data report 5", [](Wire& w) { w[1 + 5][31] ^= 1; }},
      {"flipped command bit in the last report of a block", [](Wire& w) { w[1 + 18][1] ^= 4; }},
      {"data reports 3 and 4 swapped", [](Wire& w) { std::swap(w[1 + 3], w[1 + 4]); }},
      {"data report 40 carrying index 41",
       [](Wire& w) { Edit(w[1 + 40], [](ReportBody& b) { b.SetU16(2, 41); }); }},
      {"block size 512 announced",
       [](Wire& w) { Edit(w[0], [](ReportBody& b) { b.SetU16(8, 512); }); }},
      {"18 reports per block announced",
       [](Wire& w) { Edit(w[0], [](ReportBody& b) { b.SetU16(10, 18); }); }},
      {"payload length beyond the blocks",
       [](Wire& w) { Edit(w[0], [](ReportBody& b) { b.SetU32(4, 3073); }); }},
  };
  const auto payload = MakePayload(2148);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Wire wire;
    for (const auto& body : BuildTransfer(payload)) {
      wire.push_back(ToReport(body));
    }
    c.spoil(wire);
    // The stream has 59 reports: the start, 57 data reports and the finish. Answers are due after
    // wire reports 0, 19, 38, 57 and 58, since wire report 19 is data report 18, the last of the
    // first block.
    for (std::size_t i = 0; i < wire.size(); ++i) {
      ASSERT_EQ(host.WriteRaw(wire[i])->Status(), sim::WriteStatus::Written);
      const auto answer = host.Answer();
      // The pattern must hold even when the report ending a block is the damaged one. Unlike a
      // damaged query, it still gets its answer, so the host is not left waiting and learns of the
      // failure from the verdict.
      EXPECT_EQ(answer.has_value(), i == 0 || i + 1 == wire.size() || i % 19 == 0)
          << "after report " << i;
      if (i + 1 == wire.size()) {
        ASSERT_TRUE(answer);
        EXPECT_EQ((*answer)[1], 0);
      }
    }
    EXPECT_NE(lens->Transfer().fault, "");
  }
}

TEST_F(SimLensTest, VerdictWithoutAWholeTransfer) {
  const struct {
    const char* name;
    // 1 + 19 is the start and one full block, 1 + 38 the start and two of the three blocks the
    // payload needs.
    std::size_t reportsBeforeFinish;  // of the start-and-data stream; 0 sends no start
    std::optional<uint8_t> failureVerdict;
    uint8_t expected;
  } cases[] = {
      {"finish without a start", 0, std::nullopt, 0},
      {"finish after one block of three", 1 + 19, std::nullopt, 0},
      {"settable failure value", 1 + 19, uint8_t{0xFF}, 0xFF},
      {"settable failure value 2", 1 + 38, uint8_t{2}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The failure value stays set on the shared lens for later cases. Cases that expect the
    // default 0 must therefore stand before those that set a value.
    if (c.failureVerdict) {
      lens->SetFailureVerdict(*c.failureVerdict);
    }
    const auto stream = BuildTransfer(MakePayload(2148));
    for (std::size_t i = 0; i < c.reportsBeforeFinish; ++i) {
      host.Send(stream[i]);
      // Reading here empties the queue as the stream goes. A start or block answer left unread
      // would later be taken for the verdict.
      host.Answer();
    }
    host.Send(stream.back());
    const auto answer = host.Answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)[1], c.expected);
  }
}

TEST_F(SimLensTest, ForcedVerdictOverridesAGoodTransfer) {
  // Only the verdict byte is replaced. The lens still checks the image itself, which is why the
  // recorded fault stays empty although the host is told 0x02.
  lens->ForceVerdict(uint8_t{0x02});
  const auto verdict = RunTransfer(host, BuildTransfer(MakePayload(100)));
  ASSERT_TRUE(verdict);
  EXPECT_EQ((*verdict)[1], 0x02);
  EXPECT_EQ(lens->Transfer().fault, "") << "the image itself was fine";
}

TEST_F(SimLensTest, ReplugAbandonsATransferUnderWay) {
  const auto stream = BuildTransfer(MakePayload(1024));
  host.Send(stream[0]);
  ASSERT_TRUE(host.Answer());
  ASSERT_TRUE(bus.Replug(path));
  // The lens has left and returned, so the host needs a new connection. The rest of the stream
  // follows without a new start, and the lens must not join it to the start it took before the
  // replug.
  HostSide again(bus, path);
  for (std::size_t i = 1; i < stream.size(); ++i) {
    again.Send(stream[i]);
  }
  std::optional<ReportBody> last;
  // Reading until nothing is left finds the verdict without relying on how many data reports the
  // lens answers when no transfer is active.
  while (auto answer = again.Answer()) {
    last = answer;
  }
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)[0], CMD_FINISH);
  EXPECT_EQ((*last)[1], 0);
}

// --- Answer faults -------------------------------------------------------

ReportBody Query() {
  ReportBody body;
  body[0] = CMD_GET_INFO;
  return body;
}

TEST_F(SimLensTest, DropTakesOnlyTheMatchingAnswer) {
  lens->DropNextAnswer(AnswerKind::Block);
  const auto stream = BuildTransfer(MakePayload(2148));
  host.Send(Query());
  EXPECT_TRUE(host.Answer()) << "an identity answer is not a block answer";
  host.Send(stream[0]);
  EXPECT_TRUE(host.Answer());
  for (std::size_t i = 1; i <= 19; ++i) {
    host.Send(stream[i]);
  }
  // Nothing is queued at this point, because the query and start answers were read above and the
  // other 18 data reports of the block earn none.
  EXPECT_FALSE(host.Answer()) << "first block answer dropped";
  for (std::size_t i = 20; i <= 38; ++i) {
    host.Send(stream[i]);
  }
  EXPECT_TRUE(host.Answer()) << "the rule was used up";
  // Dropped answers are recorded too, so the list reads info, start, dropped block, block. The
  // query was record 0 and the start record 1, which makes the block's last data report,
  // stream[19], record 20.
  const auto answers = lens->Answers();
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_TRUE(answers[2].dropped);
  EXPECT_EQ(answers[2].kind, AnswerKind::Block);
  EXPECT_EQ(answers[2].toReport, 20u);
}

TEST_F(SimLensTest, AnswerToAChosenReportCanBeDroppedEveryTime) {
  // An unset kind matches any answer, and the 1 picks the report with record index 1, the second
  // query. Record indexes keep growing, so even a rule that never expires leaves the third query,
  // index 2, alone.
  lens->AddAnswerFault(AnswerFault{AnswerFaultType::Drop, std::nullopt, 1, {}, sim::kAlways});
  host.Send(Query());
  EXPECT_TRUE(host.Answer());
  host.Send(Query());
  EXPECT_FALSE(host.Answer()) << "report 1";
  host.Send(Query());
  EXPECT_TRUE(host.Answer());
  // With a kind but no report index, the rule hits each identity answer until the rules are
  // cleared.
  lens->AddAnswerFault(AnswerFault{AnswerFaultType::Drop, AnswerKind::Info, std::nullopt, {},
                                   sim::kAlways});
  for (int i = 0; i < 3; ++i) {
    host.Send(Query());
    EXPECT_FALSE(host.Answer());
  }
  lens->ClearAnswerFaults();
  host.Send(Query());
  EXPECT_TRUE(host.Answer());
}

TEST_F(SimLensTest, CorruptionBreaksTheChecksumAndRepeatsWithTheSeed) {
  // Each call builds its own bus and lens, so the seed is the only thing that differs between
  // runs.
  auto corruptedAnswer = [](uint64_t seed) {
    sim::SimBus bus;
    auto lens = std::make_shared<sim::SimLens>();
    lens->SetSeed(seed);
    HostSide host(bus, bus.Plug(lens));
    lens->CorruptNextAnswer();
    host.Send(Query());
    auto answer = host.Answer();
    EXPECT_TRUE(answer);
    EXPECT_FALSE(ReportChecksumValid(*answer));
    host.Send(Query());
    EXPECT_TRUE(ReportChecksumValid(*host.Answer())) << "only the next answer";
    return *answer;
  };
  const auto first = corruptedAnswer(42);
  EXPECT_EQ(corruptedAnswer(42).bytes, first.bytes);
  bool differs = false;
  // Two seeds may happen to choose the same bit, so one difference among seeds 1 to 7 is enough.
  for (uint64_t seed = 1; seed < 8 && !differs; ++seed) {
    differs = corruptedAnswer(seed).bytes != first.bytes;
  }
  EXPECT_TRUE(differs) << "the seed chooses the bit";
}

TEST(SimLensTiming, DelayedAnswerArrivesOnlyWhenItsTimeHasCome) {
  sim::SimBus bus(sim::SimBus::Options{true});
  auto lens = std::make_shared<sim::SimLens>();
  HostSide host(bus, bus.Plug(lens));
  lens->DelayNextAnswer(std::chrono::seconds(3), AnswerKind::Info);
  host.Send(Query());
  // Checks both sides of the due time: nothing at 2999 ms, the answer at exactly 3000 ms.
  bus.AdvanceTime(std::chrono::milliseconds(2999));
  EXPECT_FALSE(host.Answer());
  bus.AdvanceTime(std::chrono::milliseconds(1));
  EXPECT_TRUE(host.Answer());
}

// What a judge of the host needs: whether and when each answer reached a
// reader, when the lens left and came back, and the writes it never saw.
TEST(SimLensRecords, KnowWhichAnswersReachedTheHostAndWhatTheLinkDid) {
  sim::SimBus bus(sim::SimBus::Options{true});
  auto lens = std::make_shared<sim::SimLens>();
  const std::string path = bus.Plug(lens);
  const sim::SimTime t0 = bus.Now();
  {
    HostSide host(bus, path);
    // Answer 0 goes out at once and counts as delivered because a reader is open, even though the
    // test never calls Answer for it.
    host.Send(Query());
    // Each rule is set just before its query, since it takes the next matching answer. That makes
    // answer 1 due at 3 s, answer 2 dropped and answer 3 due at 1 s.
    lens->DelayNextAnswer(3s, AnswerKind::Info);
    host.Send(Query());
    lens->DropNextAnswer(AnswerKind::Info);
    host.Send(Query());
    lens->DelayNextAnswer(1s, AnswerKind::Info);
    host.Send(Query());
    bus.AdvanceTime(500ms);
  }
  bus.AdvanceTime(2500ms);  // the 1 s answer falls due with no reader; the 3 s one too
  {
    // This reader opens at 3 s, after both delayed answers fell due. It must not make them count
    // as delivered.
    HostSide host(bus, path);
    lens->FailNextWrites(1);
    EXPECT_EQ(host.WriteRaw(ToReport(Query()))->Status(), sim::WriteStatus::Failed);
    lens->StallNextWrites(1);
    EXPECT_FALSE(host.WriteRaw(ToReport(Query()))->IsDone());
    // Refused and stalled writes do not count as received, so ReportsReceived is still 4 here and
    // names the index of the next query. The lens takes that query and leaves at 3 s, before its
    // answer goes out, then returns at 3.7 s.
    lens->RestartAfterReport(lens->ReportsReceived(), 700ms);
    host.Send(Query());
  }
  bus.AdvanceTime(700ms);

  const auto answers = lens->Answers();
  ASSERT_EQ(answers.size(), 5u);
  EXPECT_EQ(answers[0].delivered, t0);
  EXPECT_FALSE(answers[1].delivered) << "due after its reader closed";
  EXPECT_FALSE(answers[2].delivered) << "dropped";
  EXPECT_FALSE(answers[3].delivered) << "due after its reader closed";
  EXPECT_FALSE(answers[4].delivered) << "the lens left before it went out";

  using Kind = sim::LinkEvent::Kind;
  const auto link = lens->LinkEvents();
  ASSERT_EQ(link.size(), 5u);
  EXPECT_EQ(link[0].kind, Kind::Plugged);
  EXPECT_EQ(link[1].kind, Kind::WriteRefused);
  EXPECT_EQ(link[1].reportsBefore, 4u);
  EXPECT_EQ(link[2].kind, Kind::WriteStalled);
  EXPECT_EQ(link[3].kind, Kind::Unplugged);
  // One more than at the refused write: the query that set off the restart was received.
  EXPECT_EQ(link[3].reportsBefore, 5u);
  EXPECT_EQ(link[3].time, t0 + 3s);
  EXPECT_EQ(link[4].kind, Kind::Plugged);
  EXPECT_EQ(link[4].time, t0 + 3700ms);
}

TEST(SimLensRecords, ALateAnswerIsDeliveredWhenItsTimeComes) {
  sim::SimBus bus(sim::SimBus::Options{true});
  auto lens = std::make_shared<sim::SimLens>();
  HostSide host(bus, bus.Plug(lens));
  const sim::SimTime t0 = bus.Now();
  // Both rules apply to the same answer: the original is due at 300 ms and its copy 40 ms after
  // it.
  lens->DuplicateNextAnswer(AnswerKind::Info, 40ms);
  lens->DelayNextAnswer(300ms, AnswerKind::Info);
  host.Send(Query());
  bus.AdvanceTime(299ms);
  EXPECT_FALSE(lens->Answers().back().delivered);
  // The clock jumps from 299 to 310 ms in one step, so delivery is stamped 310 ms, not the due
  // time of 300 ms.
  bus.AdvanceTime(11ms);
  EXPECT_EQ(lens->Answers().back().delivered, t0 + 310ms) << "the first copy, at the step that brought it";
  bus.AdvanceTime(100ms);
  // By 410 ms the copy has arrived as well. It has no record of its own, so back() is still the
  // original answer.
  EXPECT_EQ(lens->Answers().back().delivered, t0 + 310ms) << "the copy changes nothing";
}

// --- Lenses that say too much, or restart instead of answering ------------

TEST(SimLensFaults, ADuplicatedAnswerComesAgainAfterItsGap) {
  sim::SimBus bus(sim::SimBus::Options{true});
  auto lens = std::make_shared<sim::SimLens>();
  HostSide host(bus, bus.Plug(lens));
  // A gap of zero puts the copy right behind the original, readable without moving the clock. With
  // 40 ms it must be absent at 39 ms and present at 40 ms.
  for (const auto gap : {0ms, 40ms}) {
    SCOPED_TRACE(gap.count());
    lens->DuplicateNextAnswer(AnswerKind::Info, gap);
    host.Send(Query());
    const auto first = host.Answer();
    ASSERT_TRUE(first);
    if (gap > 0ms) {
      bus.AdvanceTime(gap - 1ms);
      EXPECT_FALSE(host.Answer()) << "the copy is not there before its gap";
      bus.AdvanceTime(1ms);
    }
    const auto copy = host.Answer();
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->bytes, first->bytes);
    EXPECT_FALSE(host.Answer()) << "one copy only";
    EXPECT_TRUE(lens->Answers().back().duplicated);
  }
  host.Send(Query());
  EXPECT_TRUE(host.Answer());
  EXPECT_FALSE(host.Answer()) << "the rule was used up";
}

// A report out of turn comes right behind the one the lens took (and behind
// that report's answer when it has one), sealed, and is recorded as sent.
TEST_F(SimLensTest, SpeaksOutOfTurnAfterAChosenReport) {
  const auto stream = BuildTransfer(MakePayload(1024));
  ReportBody stray;
  stray[0] = 0x33;
  stray[1] = 0xAB;
  // Record index 0 is the start report (answered), 5 a data report inside the block.
  lens->SendOutOfTurn(0, stray);
  lens->SendOutOfTurn(5, stray);
  std::vector<ReportBody> heard;
  // Stops after five of the block's 19 data reports, so no block answer mixes in. The host hears
  // the start answer, the stray behind it, and the stray after record 5.
  for (std::size_t i = 0; i < 6; ++i) {
    host.Send(stream[i]);
    while (const auto answer = host.Answer()) heard.push_back(*answer);
  }
  ASSERT_EQ(heard.size(), 3u);
  EXPECT_EQ(heard[0][0], CMD_START) << "the answer first";
  for (const std::size_t i : {1u, 2u}) {
    EXPECT_EQ(heard[i][0], 0x33);
    EXPECT_EQ(heard[i][1], 0xAB);
    EXPECT_TRUE(ReportChecksumValid(heard[i]));
  }
  const auto answers = lens->Answers();
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[1].kind, AnswerKind::Unsolicited);
  EXPECT_EQ(answers[2].toReport, 5u);
  EXPECT_EQ(lens->Transfer().fault, "") << "speaking out of turn spoils nothing the lens took";
}

// The lens takes the finishing report and judges the image, but restarts
// before it answers: the host hears it leave and come back, and nothing else.
TEST(SimLensFaults, RestartsBeforeItsVerdict) {
  for (const auto downtime : {0ms, 700ms}) {
    SCOPED_TRACE(downtime.count());
    sim::SimBus bus(sim::SimBus::Options{true});
    auto lens = std::make_shared<sim::SimLens>();
    const std::string path = bus.Plug(lens);
    std::vector<sim::BusEventKind> heard;
    // Added after Plug, so the first arrival is not heard and the list holds only what the restart
    // causes.
    bus.AddListener([&](const sim::BusEvent& e) { heard.push_back(e.kind); });
    std::vector<uint8_t> payload = MakePayload(1024);
    {
      HostSide host(bus, path);
      lens->RestartBeforeVerdict(downtime);
      const auto stream = BuildTransfer(payload);
      for (std::size_t i = 0; i + 1 < stream.size(); ++i) {
        host.Send(stream[i]);
        host.Answer();
      }
      // The write must succeed: the lens accepts the finishing report first and leaves afterwards.
      ASSERT_EQ(host.WriteRaw(ToReport(stream.back()))->Status(), sim::WriteStatus::Written);
      EXPECT_FALSE(host.Answer());
    }
    // Without downtime the removal and the arrival both happen at once. With 700 ms only the
    // removal has been heard until the clock moves.
    EXPECT_EQ(heard.size(), downtime == 0ms ? 2u : 1u);
    bus.AdvanceTime(downtime);
    EXPECT_EQ(heard, (std::vector<sim::BusEventKind>{sim::BusEventKind::Removal, sim::BusEventKind::Arrival}));
    const auto transfer = lens->Transfer();
    EXPECT_TRUE(transfer.finished);
    EXPECT_EQ(transfer.verdict, 1) << "it judged the image before it restarted";
    EXPECT_FALSE(transfer.active);
    EXPECT_EQ(lens->Payload(), payload);
    EXPECT_EQ(lens->Answers().back().kind, AnswerKind::Block) << "no finish answer went out";

    // Back, it answers as before; the next finishing report gets a verdict again.
    HostSide again(bus, path);
    again.Send(Query());
    EXPECT_TRUE(again.Answer());
    const auto verdict = RunTransfer(again, BuildTransfer(payload));
    ASSERT_TRUE(verdict);
    EXPECT_EQ((*verdict)[1], 1);
  }
}

// After a good verdict the lens does what it was set to do, and a restart
// waits until the host has taken the verdict: a lens that left first would
// take the verdict with it.
TEST(SimLensAfterUpdate, RestartsOnceTheHostHasItsVerdict) {
  using sim::AfterUpdate;
  using Heard = std::vector<sim::BusEventKind>;
  // Expected event lists: no restart, gone and not back, gone and returned.
  const Heard none, left{sim::BusEventKind::Removal}, back{sim::BusEventKind::Removal, sim::BusEventKind::Arrival};
  const struct {
    const char* name;
    AfterUpdate after;
    uint8_t verdict;
    bool dropVerdict;
    Heard atOnce;  // once the verdict is taken (dropped: once the finishing report is)
    Heard later;   // after the downtime
    uint16_t version;  // what it then says it runs
  } cases[] = {
      {"stays", AfterUpdate::kStay, 1, false, none, none, 0x0105},
      {"restarts", AfterUpdate::kRestart, 1, false, left, back, 0x0307},
      {"restarts with the old version", AfterUpdate::kRestartOld, 1, false, left, back, 0x0105},
      {"stays away", AfterUpdate::kStayAway, 1, false, left, left, 0},
      {"refused the image: stays", AfterUpdate::kRestart, 0, false, none, none, 0x0105},
      {"restarts though its verdict was lost", AfterUpdate::kRestart, 1, true, left, back, 0x0307},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::SimBus bus(sim::SimBus::Options{true});
    auto lens = std::make_shared<sim::SimLens>();
    const std::string path = bus.Plug(lens);
    Heard heard;
    bus.AddListener([&](const sim::BusEvent& e) { heard.push_back(e.kind); });
    lens->SetAfterUpdate(c.after, 700ms);
    // The image is good in every case, so the forced verdict alone decides between accepted and
    // refused. A verdict of 0 must keep the lens from restarting.
    lens->ForceVerdict(c.verdict);
    if (c.dropVerdict) lens->DropNextAnswer(AnswerKind::Finish);
    {
      HostSide host(bus, path);
      const auto stream = BuildTransfer(MakePayload(1024), 0x0307);
      for (std::size_t i = 0; i + 1 < stream.size(); ++i) {
        host.Send(stream[i]);
        host.Answer();
      }
      host.Send(stream.back());
      // A dropped verdict leaves the host nothing to take, so the restart cannot wait for it and
      // must follow the finishing report directly.
      if (!c.dropVerdict) {
        // A zero step gives anything already due the chance to happen without moving time. The
        // lens must still be there, since its verdict is unread.
        bus.AdvanceTime(0ms);
        EXPECT_EQ(heard, none) << "it left before the host had its verdict";
        const auto verdict = host.Answer();
        ASSERT_TRUE(verdict);
        EXPECT_EQ((*verdict)[1], c.verdict);
      }
      bus.AdvanceTime(0ms);
      EXPECT_EQ(heard, c.atOnce);
    }
    bus.AdvanceTime(700ms);
    EXPECT_EQ(heard, c.later);
    // A lens that stays away cannot be opened or queried, so its version entry of 0 is never
    // compared.
    if (c.later == left) {
      EXPECT_TRUE(bus.Enumerate().empty());
      continue;
    }
    HostSide again(bus, path);
    again.Send(Query());
    const auto identity = again.Answer();
    ASSERT_TRUE(identity);
    // 0x0307 is the version BuildTransfer put in the stream, so seeing it shows that the restart
    // took up the new one. 0x0105 is what the lens reports while it has not.
    EXPECT_EQ(identity->U16(2), c.version);
  }
}

TEST_F(SimLensTest, ClearingAnswerFaultsForgetsTheLensFaultsToo) {
  ReportBody stray;
  stray[0] = 0x33;
  lens->SendOutOfTurn(0, stray);
  // Had this rule survived the clearing, the lens would leave before answering the finish and
  // RunTransfer would return no verdict.
  lens->RestartBeforeVerdict();
  lens->DuplicateNextAnswer();
  lens->ClearAnswerFaults();
  const auto verdict = RunTransfer(host, BuildTransfer(MakePayload(100)));
  ASSERT_TRUE(verdict);
  EXPECT_EQ((*verdict)[0], CMD_FINISH);
  EXPECT_EQ(bus.Enumerate().size(), 1u);
}

}  // namespace
