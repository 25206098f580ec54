// The update core on a simulated lens, where the lens or the link misbehaves
// around the turns of the transfer: no false verdict, no report changed by
// an answer out of turn, no data before the lens accepted the start report,
// no verdict wait without end.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>

#include "support/CoreRig.h"
#include "platform/hid/ForwardingHidSystem.h"

namespace {

using testsupport::CoreRig;
using namespace std::chrono_literals;

bool HasVerdict(const CoreRig& rig) { return !rig.view.Verdicts().empty(); }

// The packet index of every data report the lens took, in the order it took them.
std::vector<unsigned> DataReportIndices(const sim::SimLens& lens) {
  std::vector<unsigned> indices;
  for (const sim::ReceivedReport& report : lens.Received()) {
    if (report.body[0] == CMD_DATA) indices.push_back(report.body.U16(2));
  }
  return indices;
}

std::vector<std::uint8_t> Sealed(std::uint8_t command) {
  ReportBody body;
  body[0] = command;
  body[1] = 0xAB;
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
  ASSERT_TRUE(rig.WaitUntil([&] { return rig.update.Connected() && rig.lens->Received().size() > 0 &&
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

// A data report the system refuses at once never reaches the lens, and no
// completion follows: the transfer stands still. When the link is then closed
// and opened again (the lens itself never went away), the transfer resumes
// with that report, so the lens still gets every report once and in order.
TEST(TransferSafety, AReportRefusedAtOnceIsSentAgainWhenTheLinkIsReopened) {
  CoreRig rig;
  rig.ConnectAndIdentify();
  const auto payload = rig.LoadImage(3 * 1024);
  rig.lens->FailNextWrites(1, 1 + 5);  // the start report and data reports 0 to 4 pass
  rig.update.OnStart();
  // Data report 5 built is not yet data report 5 refused: a close in between
  // would leave the refusal armed for the next write, the reopened link's
  // identity query.
  ASSERT_TRUE(rig.WaitUntil([&] { return rig.update.Device().LastWriteStatus() == hid::Status::kFailed; }));
  ASSERT_EQ(rig.update.PacketIndex(), 6);
  rig.update.OnInterfaceRemoved(rig.lens->Path());  // as a removal heard for its path would

  ASSERT_TRUE(rig.WaitUntil([&] { return HasVerdict(rig); }, true));
  EXPECT_EQ(rig.view.Verdicts().front().first, UpdateVerdict::kSuccess) << rig.lens->Transfer().fault;
  EXPECT_EQ(rig.lens->Payload(), payload);
  const std::vector<unsigned> indices = DataReportIndices(*rig.lens);
  ASSERT_EQ(indices.size(), 3u * 19u);
  for (unsigned i = 0; i < indices.size(); ++i) ASSERT_EQ(indices[i], i);
}

// Notes every output report whose bytes changed while its write was in
// flight: the system may read them until the write has finished.
class InFlightBufferWatch : public hid::ForwardingHidSystem {
 public:
  using ForwardingHidSystem::ForwardingHidSystem;
  hid::Result WriteFile(hid::HANDLE handle, const std::uint8_t* data, std::size_t size,
                        hid::OVERLAPPED& record) override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_inFlight[record.hEvent] = {data, std::vector<std::uint8_t>(data, data + size)};
    }
    return m_inner.WriteFile(handle, data, size, record);
  }
  hid::Result WaitForEvent(hid::HEVENT event) override {
    const hid::Result result = m_inner.WaitForEvent(event);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (const auto it = m_inFlight.find(event); it != m_inFlight.end()) {
      const auto& [data, copy] = it->second;
      if (!std::equal(copy.begin(), copy.end(), data)) ++changed;
      m_inFlight.erase(it);
    }
    return result;
  }
  int Changed() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return changed;
  }

 private:
  mutable std::mutex m_mutex;
  std::map<hid::HEVENT, std::pair<const std::uint8_t*, std::vector<std::uint8_t>>> m_inFlight;
  int changed = 0;
};

// A step that the lens provokes out of turn while a write is in flight must
// not rewrite that write's bytes.
TEST(TransferSafety, NoStepRewritesTheReportOfAWriteInFlight) {
  auto lens = std::make_shared<sim::SimLens>();
  lens->PaceLikeFullSpeedUsb();
  InFlightBufferWatch* watch = nullptr;
  CoreRig rig(lens, [&watch](hid::HidSystem& inner) {
    auto made = std::make_unique<InFlightBufferWatch>(inner);
    watch = made.get();
    return made;
  });
  rig.ConnectAndIdentify();
  rig.LoadImage(4 * 1024);
  static std::atomic<CoreRig*> current{nullptr};
  current = &rig;
  rig.passHook.Set([] {
    // Right after the next report went out, while its write is in flight.
    // The finishing report's completion may come after the verdict, when the
    // test has let go of the rig.
    CoreRig* r = current;
    if (r == nullptr) return;
    const unsigned index = r->update.PacketIndex();
    if (index % 19 == 9) CLensUpdate::OnReportReceived(Sealed(0x33).data(), &r->update);
  });
  rig.update.OnStart();
  ASSERT_TRUE(rig.WaitUntil([&] { return HasVerdict(rig); }, true));
  current = nullptr;
  EXPECT_EQ(watch->Changed(), 0);
}

// A report the lens sends in the middle of a block (out of turn) changes no
// report the host builds: each data report carries its own payload bytes, and
// the bytes a report carries over (byte 1, and 20 to 59 of the last of a
// block) come from the host's own reports and the answers in turn, never
// from the stray report.
TEST(TransferSafety, AReportOutOfTurnChangesNoReportBeingBuilt) {
  auto lens = std::make_shared<sim::SimLens>();
  lens->PaceLikeFullSpeedUsb();
  CoreRig rig(lens);
  rig.ConnectAndIdentify();
  const std::vector<std::uint8_t> payload = rig.LoadImage(5 * 1024 + 300);

  // Out of turn in the middle of the second and the fourth block.
  static std::atomic<CoreRig*> current{nullptr};
  current = &rig;
  rig.passHook.Set([] {
    CoreRig* r = current;  // let go of after the verdict, which may come first
    if (r == nullptr) return;
    const unsigned index = r->update.PacketIndex();
    if (index == 19 + 5 || index == 3 * 19 + 7) r->bus.InjectInput(r->lens->Path(), Sealed(0x33));
  });
  rig.update.OnStart();
  ASSERT_TRUE(rig.WaitUntil([&] { return HasVerdict(rig); }, true));
  current = nullptr;

  std::vector<ReportBody> data;
  for (const sim::ReceivedReport& report : rig.lens->Received()) {
    if (report.body[0] == CMD_DATA) data.push_back(report.body);
  }
  for (const ReportBody& body : data) {
    const unsigned n = body.U16(2);
    ASSERT_NE(body[1], 0xAB) << "report " << n;
    const std::size_t start = (n / 19) * 1024 + (n % 19) * 56;
    const std::size_t count = n % 19 == 18 ? 16 : 56;
    for (std::size_t i = 0; i < count && start + i < payload.size(); ++i) {
      ASSERT_EQ(body[4 + i], payload[start + i]) << "report " << n << " byte " << 4 + i;
    }
    if (n % 19 == 18) {
      for (std::size_t i = 20; i < 60; ++i) ASSERT_NE(body[i], 0xEE) << "report " << n << " byte " << i;
    }
  }
  if (rig.view.Verdicts().front().first == UpdateVerdict::kSuccess) {
    EXPECT_EQ(rig.lens->Payload(), payload);
  }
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
    EXPECT_FALSE(rig.update.Connected());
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

namespace {

// The link closed while the write-done worker is inside its callback, then
// opened again by the connection poll: the transfer resumes with one chain of
// steps, so every data report goes out once, in order, and the lens holds
// the image.
TEST(TransferSafety, AResumeAfterACloseInsideACallbackRunsOneChain) {
  auto lens = std::make_shared<sim::SimLens>();
  lens->PaceLikeFullSpeedUsb();
  CoreRig rig(lens);
  rig.ConnectAndIdentify();
  const auto payload = rig.LoadImage(6 * 1024);

  static std::atomic<CoreRig*> current{nullptr};
  static std::atomic<bool> inside{false};
  current = &rig;
  inside = false;
  rig.passHook.Set([] {
    CoreRig* r = current;
    if (r && r->update.PacketIndex() == 30 && !inside.exchange(true)) {
      // The step is done; stay inside until Close has begun, as a worker that
      // a slow machine holds up would.
      testsupport::WaitFor([r] { return !r->update.Device().m_bRunning; });
    }
  });
  rig.update.OnStart();
  ASSERT_TRUE(rig.WaitUntil([&] { return inside.load(); }, true));
  // The removal watch closes the link while the worker is still inside; the
  // lens stays on the bus and the next poll opens it again.
  rig.update.OnInterfaceRemoved(rig.lens->Path());
  ASSERT_TRUE(rig.WaitUntil([&] { return HasVerdict(rig); }, true));
  current = nullptr;

  EXPECT_EQ(rig.view.Verdicts().front().first, UpdateVerdict::kSuccess) << rig.lens->Transfer().fault;
  EXPECT_EQ(rig.lens->Payload(), payload);
  const std::vector<unsigned> indices = DataReportIndices(*rig.lens);
  ASSERT_EQ(indices.size(), 6u * 19u);
  for (unsigned i = 0; i < indices.size(); ++i) ASSERT_EQ(indices[i], i);
}

}  // namespace
