// The update core on a simulated lens, where the lens or the link misbehaves
// around the turns of the transfer: no false verdict, no report changed by
// an answer out of turn, no data before the lens accepted the start report,
// no verdict wait without end.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "support/CoreRig.h"

namespace {

using testsupport::CoreRig;
using namespace std::chrono_literals;

bool HasVerdict(const CoreRig& rig) { return !rig.view.Verdicts().empty(); }

std::vector<std::uint8_t> Sealed(std::uint8_t command) {
  ReportBody body;
  body[0] = command;
  body[1] = 1;
  for (std::size_t i = 20; i < 60; ++i) body[i] = 0xEE;
  SealReport(body);
  std::vector<std::uint8_t> report(kReportSize);
  ReportBodyToOutput(body, report.data(), report.size());
  return report;
}

// A lens that restarts after the finishing report without answering comes
// back and says who it is: that reply is no verdict, and the outcome is
// unknown, whatever byte 1 of the identity reply holds.
TEST(TransferSafety, ALensThatRestartsBeforeItsVerdictLeavesTheOutcomeUnknown) {
  CoreRig rig;
  rig.ConnectAndIdentify();
  rig.LoadImage(2048);
  rig.lens->DropNextAnswer(sim::AnswerKind::Finish);
  rig.update.OnStart();
  ASSERT_TRUE(rig.WaitUntil([&] { return rig.lens->Transfer().finished; }, true));
  ASSERT_TRUE(rig.bus.Replug(rig.lens->Path()));

  ASSERT_TRUE(rig.WaitUntil([&] { return HasVerdict(rig); }, true));
  EXPECT_EQ(rig.view.Verdicts(), (std::vector<std::pair<UpdateVerdict, std::string>>{
                                     {UpdateVerdict::kUnknown, "Outcome unknown: check the lens."}}));
  // It comes back and identifies; that changes nothing.
  ASSERT_TRUE(rig.WaitUntil([&] { return rig.update.m_device.m_bConnected && rig.lens->Received().size() > 0 &&
                                         rig.view.Last("device") == "KORVANE QD431C DFU 1.05"; },
                            true));
  rig.Tick(200);
  EXPECT_EQ(rig.view.Verdicts().size(), 1u);
  const auto statuses = rig.view.Shown("status");
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "Updated successfully."), 0);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "Updated FAIL."), 0);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "Outcome unknown: check the lens."), 1);
}

// "RESET DEVICE" does not stay for ever: a verdict that never comes, or
// comes spoilt, ends as unknown after the limit, not a tick before.
TEST(TransferSafety, AMissingOrSpoiltVerdictEndsAsUnknownAfterTheLimit) {
  for (const bool corrupt : {false, true}) {
    SCOPED_TRACE(corrupt ? "corrupted" : "dropped");
    CoreRig rig;
    rig.ConnectAndIdentify();
    rig.LoadImage(1024);
    if (corrupt) {
      rig.lens->CorruptNextAnswer(sim::AnswerKind::Finish);
    } else {
      rig.lens->DropNextAnswer(sim::AnswerKind::Finish);
    }
    rig.update.OnStart();
    ASSERT_TRUE(rig.WaitUntil([&] { return rig.view.Last("status") == (corrupt ? "Err-1" : "RESET DEVICE"); }));
    rig.Tick(kVerdictTimeLimitMs - 40);
    EXPECT_FALSE(HasVerdict(rig));
    rig.Tick(60);
    EXPECT_EQ(rig.view.Verdicts(), (std::vector<std::pair<UpdateVerdict, std::string>>{
                                       {UpdateVerdict::kUnknown, "Outcome unknown: check the lens."}}));
    EXPECT_EQ(rig.view.Last("status"), "Outcome unknown: check the lens.");
  }
}

// A write completion that comes late (the identity query's, on a link where
// writes finish at once) is no answer: the first data report waits for the
// lens's answer to the start report.
TEST(TransferSafety, NoDataReportGoesOutBeforeTheLensAnsweredTheStartReport) {
  CoreRig rig;
  rig.ConnectAndIdentify();
  rig.LoadImage(1024);
  rig.lens->DelayNextAnswer(std::chrono::milliseconds(300), sim::AnswerKind::Start);
  rig.update.OnStart();
  CLensUpdate::OnWriteDone(&rig.update);  // the query's pass, late

  ASSERT_TRUE(rig.WaitUntil([&] { return HasVerdict(rig); }, true));
  EXPECT_EQ(rig.view.Verdicts().front().first, UpdateVerdict::kSuccess);
  const auto answers = rig.lens->Answers();
  const auto start = std::find_if(answers.begin(), answers.end(),
                                  [](const sim::SentAnswer& a) { return a.kind == sim::AnswerKind::Start; });
  ASSERT_NE(start, answers.end());
  for (const sim::ReceivedReport& report : rig.lens->Received()) {
    if (report.body[0] == CMD_DATA) {
      EXPECT_GE(report.time, start->time + start->delay) << "data report " << report.index << " before the answer";
    }
  }
}

// A report the lens sends in the middle of a block (out of turn) neither
// changes the reports being built nor moves the transfer.
TEST(TransferSafety, AReportOutOfTurnChangesNoReportAndMovesNothing) {
  auto lens = std::make_shared<sim::SimLens>();
  lens->PaceLikeFullSpeedUsb();
  CoreRig rig(lens);
  rig.ConnectAndIdentify();
  const std::vector<std::uint8_t> payload = rig.LoadImage(5 * 1024 + 300);

  // Out of turn in the middle of the second and the fourth block.
  static std::atomic<CoreRig*> current{nullptr};
  current = &rig;
  rig.update.m_device.m_pWriteDoneCallback = [](void* context) {
    CLensUpdate::OnWriteDone(context);
    CoreRig* r = current;
    const unsigned index = r->update.m_wPacketIndex;
    if (index == 19 + 5 || index == 3 * 19 + 7) r->bus.InjectInput(r->lens->Path(), Sealed(0x33));
  };
  rig.update.OnStart();
  ASSERT_TRUE(rig.WaitUntil([&] { return HasVerdict(rig); }, true));
  current = nullptr;
  EXPECT_EQ(rig.view.Verdicts().front().first, UpdateVerdict::kSuccess) << rig.lens->Transfer().fault;
  EXPECT_EQ(rig.lens->Payload(), payload);
  EXPECT_EQ(rig.lens->Transfer().dataReports, 6u * 19u);
}

}  // namespace

namespace {

// The owner's stop: before the finishing report the lens lacks part of its
// image; after it, the verdict is no longer awaited. Either way the link is
// closed and nothing more is sent.
TEST(TransferSafety, CancelStopsSendingClosesTheLinkAndSaysWhatTheLensNeeds) {
  for (const bool afterTheData : {false, true}) {
    SCOPED_TRACE(afterTheData ? "awaiting the verdict" : "sending");
    auto lens = std::make_shared<sim::SimLens>();
    lens->PaceLikeFullSpeedUsb();
    CoreRig rig(lens);
    rig.ConnectAndIdentify();
    rig.LoadImage(afterTheData ? 1024 : 16 * 1024);
    if (afterTheData) rig.lens->DropNextAnswer(sim::AnswerKind::Finish);
    EXPECT_FALSE(rig.update.Cancel()) << "nothing under way yet";
    rig.update.OnStart();
    ASSERT_TRUE(rig.WaitUntil([&] {
      return afterTheData ? rig.lens->Transfer().finished : rig.lens->Transfer().dataReports >= 30;
    }, true));
    EXPECT_TRUE(rig.update.Cancel());
    EXPECT_FALSE(rig.update.m_device.m_bConnected);
    const std::size_t taken = rig.lens->ReportsReceived();
    rig.Tick(3000);
    // The poll opens the lens again and asks who it is; the transfer sends nothing.
    const auto received = rig.lens->Received();
    for (std::size_t i = taken; i < received.size(); ++i) EXPECT_EQ(received[i].body[0], CMD_GET_INFO) << i;
    const auto expected = afterTheData ? std::make_pair(UpdateVerdict::kUnknown, std::string(kOutcomeUnknownText))
                                       : std::make_pair(UpdateVerdict::kCancelled, std::string(kCancelledText));
    EXPECT_EQ(rig.view.Verdicts(), (std::vector<std::pair<UpdateVerdict, std::string>>{expected}));
  }
}

}  // namespace
