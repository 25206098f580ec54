// Sending firmware to the lens end to end: the real main window on the
// headless layer, the real device link with its worker threads, and a
// simulated lens on a virtual bus. Timers fire only when a test fires them;
// the workers run in real time, so tests wait on conditions with a deadline.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/LensRig.h"
#include "update/FirmwarePacker.h"

using namespace afx;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using Dlg = CUpdateViaCustomHidDlg;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kPerReport = 56;
constexpr int kQuietTicksAllowed = 100;

Bytes PayloadOf(std::size_t size, std::uint32_t seed = 1) {
  std::mt19937 random(seed);
  Bytes bytes(size);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  return bytes;
}

Bytes InputReport(const ReportBody& body) {
  Bytes report(kReportSize);
  ReportBodyToOutput(body, report.data(), report.size());
  return report;
}

// What a lens sends at the end of a block; only its arrival counts.
Bytes BlockAnswer() {
  ReportBody body;
  body[0] = CMD_DATA;
  body[1] = 1;
  SealReport(body);
  return InputReport(body);
}

// What the lens says when any program asks who it is.
Bytes IdentityReply() {
  ReportBody body;
  body[0] = CMD_GET_INFO;
  body.SetU16(2, 0x0105);
  SealReport(body);
  return InputReport(body);
}

// A lens that keeps its transfer over a short unplug: a cable that slipped,
// not a lens that lost power.
class SteadyLens : public sim::SimLens {
 protected:
  void OnPluggedLocked() override {}
};

class TransferTest : public testsupport::LensRig {
 protected:
  void SetUp() override {
    std::random_device random;
    dir = fs::temp_directory_path() /
          ("vantrel-xfer-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
           std::to_string(random()));
    fs::create_directories(dir);
    OpenWindow();
  }
  void TearDown() override {
    CloseWindow();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  std::string WriteImage(const Bytes& payload, const std::string& model = "QD431C") {
    const Bytes image = PackFirmwareImage("0.3", model, "10.05", payload);
    WriteFile(image);
    return path();
  }
  void WriteFile(const Bytes& bytes) {
    std::ofstream out(path(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  std::string path() const { return (dir / "firmware.dfu").string(); }

  // Connects the lens and waits for its identity reply, which then fills the work area.
  void ConnectAndIdentify() {
    ConnectLens();
    ASSERT_TRUE(WaitUntil([&] { return Text(IDC_DEVICE_INFO) == "KORVANE QD431C DFU 1.05"; }));
  }
  // Picks the image with Browse; the button refresh then enables Start.
  void Load(const Bytes& payload) {
    ws.QueueFileDialogAnswer(WriteImage(payload));
    ws.Click(hwnd, IDC_BROWSE);
    ASSERT_TRUE(dlg->FirmwareValid());
    RefreshButtons();
  }
  void RefreshButtons() { ws.FireTimer(hwnd, Dlg::kConnectionTimer); }
  void ProgressTick() { ws.FireTimer(hwnd, Dlg::kProgressTimer); }
  void TimeoutTick() { ws.FireTimer(hwnd, Dlg::kTimeoutTimer); }
  // Waits until the first block is out and the lens has not answered it.
  void WaitForTheFirstBlock() {
    ASSERT_TRUE(WaitUntil([&] { return lens->Transfer().dataReports == 19 && dlg->PacketIndex() == 19; }));
  }
  void PressStart() {
    SettleLink();
    ASSERT_TRUE(Enabled(IDC_START));
    ws.Click(hwnd, IDC_START);
  }
  bool WaitForStatus(const std::string& text, std::chrono::milliseconds timeout = 30s) {
    return WaitUntil([&] { return Text(IDC_STATUS) == text; }, timeout);
  }
  int BarPosition() const { return ws.GetProgressPos(ws.GetDlgItem(hwnd, IDC_PROGRESS)); }
  // Fires the time-out timer until "Time out." shows; returns the ticks it took (0: it never did).
  int TicksUntilTimeOut(int limit = 400) {
    for (int tick = 1; tick <= limit; ++tick) {
      TimeoutTick();
      if (Text(IDC_STATUS) == "Time out.") return tick;
    }
    return 0;
  }

  // The reports the lens took from record `from` on.
  std::vector<sim::ReceivedReport> ReceivedFrom(std::size_t from) const {
    std::vector<sim::ReceivedReport> all = lens->Received();
    all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())));
    return all;
  }
  static std::vector<sim::ReceivedReport> Only(const std::vector<sim::ReceivedReport>& reports,
                                               std::uint8_t command) {
    std::vector<sim::ReceivedReport> picked;
    for (const auto& r : reports)
      if (r.body[0] == command) picked.push_back(r);
    return picked;
  }

  // Every data report against the rules of the stream: its index, the
  // payload bytes of its place in its block (0xFF past the payload's end),
  // the tail the 19th report of a block keeps from the 18th, and byte 1 as
  // the lens's latest answer left it in the work area.
  void ExpectDataReports(const std::vector<sim::ReceivedReport>& data, const Bytes& payload) const {
    const auto at = [&](std::size_t position) -> std::uint8_t {
      return position < payload.size() ? payload[position] : 0xFF;
    };
    const std::vector<sim::SentAnswer> answers = lens->Answers();  // in the order the lens sent them
    std::size_t nextAnswer = 0;
    std::uint8_t byte1 = 0;
    for (std::size_t n = 0; n < data.size(); ++n) {
      SCOPED_TRACE("data report " + std::to_string(n));
      for (; nextAnswer < answers.size() && answers[nextAnswer].toReport < data[n].index; ++nextAnswer)
        if (!answers[nextAnswer].dropped) byte1 = answers[nextAnswer].body[1];
      const ReportBody& body = data[n].body;
      ASSERT_TRUE(data[n].checksumValid);
      ASSERT_EQ(data[n].bytes[0], 0);
      ASSERT_EQ(body[0], CMD_DATA);
      ASSERT_EQ(body.U16(2), n);
      ASSERT_EQ(body[1], byte1);
      const std::size_t inBlock = n % kPacketsPerBlock;
      const std::size_t first = n / kPacketsPerBlock * kBlockSize + kPerReport * inBlock;
      const std::size_t carried = inBlock + 1 == kPacketsPerBlock ? 16 : kPerReport;
      for (std::size_t i = 0; i < kPerReport; ++i) {
        const std::uint8_t expected = i < carried ? at(first + i) : data[n - 1].body[4 + i];
        if (body[4 + i] != expected) FAIL() << "byte " << 4 + i << ": " << +body[4 + i] << ", expected " << +expected;
      }
    }
  }

  fs::path dir;
};

// ---- Whole images -----------------------------------------------------------

class WholeImageTest : public TransferTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(WholeImageTest, ArrivesIntactInExactReportsAndEndsInSuccess) {
  const Bytes payload = PayloadOf(GetParam());
  ConnectAndIdentify();
  Load(payload);
  const std::size_t startRecord = lens->ReportsReceived();
  const std::uint16_t total = TotalPacketsFor(static_cast<std::uint32_t>(payload.size()));

  PressStart();
  ASSERT_TRUE(WaitForStatus("Updated successfully.", 60s)) << Text(IDC_STATUS);
  EXPECT_EQ(lens->Payload(), payload);
  EXPECT_EQ(lens->Transfer().fault, "");

  // START, every data report once and in order, FINISH, and nothing else.
  const auto reports = ReceivedFrom(startRecord);
  ASSERT_EQ(reports.size(), total + 2u);
  EXPECT_EQ(reports.front().body[0], CMD_START);
  EXPECT_EQ(reports.back().body[0], CMD_FINISH);
  const auto data = Only(reports, CMD_DATA);
  ASSERT_EQ(data.size(), total);
  ExpectDataReports(data, payload);

  // The start report keeps bytes 12 to 59 of the work area, here the
  // identity reply's; the finishing report is built on a cleared one.
  ReportBody start;
  for (const auto& a : lens->Answers())
    if (a.kind == sim::AnswerKind::Info) start = a.body;
  start[0] = CMD_START;
  start[1] = 'V';
  start.SetU16(2, total);
  start.SetU32(4, static_cast<std::uint32_t>(payload.size()));
  start.SetU16(8, 1024);
  start.SetU16(10, 19);
  SealReport(start);
  EXPECT_EQ(reports.front().bytes, InputReport(start));
  ReportBody finish;
  finish[0] = CMD_FINISH;
  finish.SetU16(2, 0x1005);
  finish[4] = 6;
  SealReport(finish);
  EXPECT_EQ(reports.back().bytes, InputReport(finish));

  ProgressTick();
  EXPECT_EQ(BarPosition(), 100);
  // A finished update stays finished: the watch was disarmed for good.
  ws.AdvanceTime(3000);
  EXPECT_EQ(Text(IDC_STATUS), "Updated successfully.");
  EXPECT_TRUE(dlg->Connected());
  EXPECT_TRUE(ws.Sleeps().empty());
}

INSTANTIATE_TEST_SUITE_P(Payloads, WholeImageTest, ::testing::Values(0u, 1024u, 2148u, 1024u * 1024u),
                         [](const auto& info) { return std::to_string(info.param) + "Bytes"; });

// Two full blocks and 100 bytes: the places the rules of the stream show.
TEST_F(TransferTest, TwoBlocksAndAHundredBytesWaitForEachBlockAnswer) {
  const Bytes payload = PayloadOf(2148);
  ConnectAndIdentify();
  Load(payload);
  // A damaged report is still copied into the work area before its check:
  // its bytes 12 to 59 go out in the start report.
  ReportBody damaged;
  for (std::size_t i = 0; i < 60; ++i) damaged[i] = static_cast<std::uint8_t>(3 * i + 1);
  bus.InjectInput(lens->Path(), InputReport(damaged));
  ASSERT_TRUE(WaitForStatus("Err-1"));
  constexpr auto kAnswerDelay = 30ms;
  lens->AddAnswerFault(
      {sim::AnswerFaultType::Delay, sim::AnswerKind::Block, std::nullopt, kAnswerDelay, sim::kAlways});
  const std::size_t startRecord = lens->ReportsReceived();

  PressStart();
  ASSERT_TRUE(WaitForStatus("Updated successfully."));
  const auto reports = ReceivedFrom(startRecord);
  ASSERT_EQ(reports.size(), 59u);
  EXPECT_TRUE(std::equal(damaged.data() + 12, damaged.data() + 60, reports[0].body.data() + 12));
  const auto data = Only(reports, CMD_DATA);
  ASSERT_EQ(data.size(), 57u);
  ExpectDataReports(data, payload);

  const auto body = [&](std::size_t n, std::size_t from, std::size_t to) {
    return Bytes(data[n].body.data() + from, data[n].body.data() + to);
  };
  const auto slice = [&](std::size_t from, std::size_t to) {
    return Bytes(payload.data() + from, payload.data() + to);
  };
  // The 19th report of a block: the block's last 16 bytes, then the 18th report's tail.
  EXPECT_EQ(body(18, 4, 20), slice(1008, 1024));
  EXPECT_EQ(body(18, 20, 60), slice(968, 1008));
  EXPECT_EQ(body(38, 4, 60), slice(2048, 2104));
  EXPECT_EQ(body(39, 4, 48), slice(2104, 2148));
  EXPECT_EQ(body(39, 48, 60), Bytes(12, 0xFF));
  for (std::size_t n = 40; n < 57; ++n) EXPECT_EQ(body(n, 4, 60), Bytes(56, 0xFF)) << n;
  // Nothing follows the last report of a block until the lens has answered it.
  for (std::size_t last : {18u, 37u}) EXPECT_GE(data[last + 1].time - data[last].time, kAnswerDelay) << last;
  EXPECT_GE(reports.back().time - data[56].time, kAnswerDelay);
}

TEST_F(TransferTest, InstantAnswersNeverStallTheStream) {
  const Bytes payload = PayloadOf(300 * 1024, 7);
  ConnectAndIdentify();
  Load(payload);
  lens->SetAnswerInstantly(true);
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    PressStart();
    ASSERT_TRUE(WaitForStatus("Updated successfully.", 60s))
        << Text(IDC_STATUS) << " after " << lens->Transfer().dataReports << " data reports";
    ASSERT_EQ(lens->Transfer().dataReports, 300u * 19u);
    ASSERT_EQ(lens->Payload(), payload);
    ws.AdvanceTime(2100);  // more than the watch allows; refreshes the buttons too
    ASSERT_EQ(Text(IDC_STATUS), "Updated successfully.");
  }
}

// ---- Progress and buttons -----------------------------------------------------

TEST_F(TransferTest, ProgressAndButtonsFollowTheTransfer) {
  const Bytes payload = PayloadOf(2048);
  ConnectAndIdentify();
  Load(payload);
  int aboutBoxes = 0;
  ws.OnModal(IDD_ABOUT, [&](HWND about) {
    ++aboutBoxes;
    ws.EndDialog(about, IDOK);
  });
  lens->DropNextAnswer(sim::AnswerKind::Block);  // holds the transfer after the first block

  PressStart();
  EXPECT_EQ(Text(IDC_STATUS), "Updating....0%");
  // Until the next button refresh Browse still looks enabled, but a load
  // now would replace the payload under the transfer.
  const std::size_t fileDialogs = ws.FileDialogs().size();
  ASSERT_TRUE(Enabled(IDC_BROWSE));
  ws.Click(hwnd, IDC_BROWSE);
  EXPECT_EQ(ws.FileDialogs().size(), fileDialogs);
  RefreshButtons();
  for (int id : {IDC_BROWSE, IDC_START, IDC_ABOUT}) EXPECT_FALSE(Enabled(id)) << id;
  for (int id : {IDC_BROWSE, IDC_START, IDC_ABOUT}) ws.Click(hwnd, id);
  EXPECT_EQ(ws.FileDialogs().size(), fileDialogs);
  EXPECT_EQ(aboutBoxes, 0);

  WaitForTheFirstBlock();
  ProgressTick();
  EXPECT_EQ(Text(IDC_STATUS), "Updating....50.0%");
  EXPECT_EQ(BarPosition(), 50);

  ws.ClearChanges();
  bus.InjectInput(lens->Path(), BlockAnswer());
  ASSERT_TRUE(WaitForStatus("Updated successfully."));
  std::vector<std::string> statuses;
  for (const auto& c : ws.Changes())
    if (c.controlId == IDC_STATUS && c.what == "text") statuses.push_back(c.value);
  EXPECT_EQ(statuses, (std::vector<std::string>{"RESET DEVICE", "Updated successfully."}));
  EXPECT_EQ(lens->Payload(), payload);
  ProgressTick();
  EXPECT_EQ(BarPosition(), 100);
  EXPECT_EQ(Text(IDC_STATUS), "Updated successfully.");
  RefreshButtons();
  for (int id : {IDC_BROWSE, IDC_START, IDC_ABOUT}) EXPECT_TRUE(Enabled(id)) << id;
}

// ---- Verdicts and a second Start ----------------------------------------------

TEST_F(TransferTest, ByteOneOfTheFinishReplyDecidesAndEachStartBeginsAgain) {
  const Bytes payload = PayloadOf(1024);
  ConnectAndIdentify();
  Load(payload);
  const struct {
    std::uint8_t verdict;
    const char* shown;
  } cases[] = {{0, "Updated FAIL."}, {1, "Updated successfully."}, {2, "Updated FAIL."}, {0xFF, "Updated FAIL."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(+c.verdict);
    lens->ForceVerdict(c.verdict);
    const std::size_t startRecord = lens->ReportsReceived();
    PressStart();
    ASSERT_TRUE(WaitForStatus(c.shown));
    const auto reports = ReceivedFrom(startRecord);
    ASSERT_EQ(reports.size(), 21u);
    ExpectDataReports(Only(reports, CMD_DATA), payload);
    EXPECT_EQ(lens->Payload(), payload);
    ws.AdvanceTime(2100);
    EXPECT_EQ(Text(IDC_STATUS), c.shown);
  }
}

// ---- The time-out watch ----------------------------------------------------------

// The watch counts ticks since the transfer last moved: a write stalled in
// the middle of a block stops it for good. Only a step restarts the count (an
// answer in turn, a finished write); a report out of turn shows the lens is
// alive but moves nothing, and another program polling the lens must not keep
// a stalled transfer going for ever.
TEST_F(TransferTest, WatchFiresOnThe101stTickWithoutAStep) {
  enum class Step { kNone, kAnswerInTurn, kReportOutOfTurn };
  for (Step step : {Step::kNone, Step::kAnswerInTurn, Step::kReportOutOfTurn}) {
    SCOPED_TRACE(static_cast<int>(step));
    if (!dlg) OpenWindow();
    ConnectAndIdentify();
    Load(PayloadOf(2048));
    if (step == Step::kAnswerInTurn) {
      // The first block's answer is lost; the test gives it on tick 100, and
      // the sixth report of the second block stalls.
      lens->DropNextAnswer(sim::AnswerKind::Block);
      lens->StallNextWrites(1, 1 + 19 + 5);
    } else {
      lens->StallNextWrites(1, 1 + 5);  // the start report and data reports 0 to 4 pass
    }
    PressStart();
    if (step == Step::kAnswerInTurn) {
      WaitForTheFirstBlock();
    } else {
      ASSERT_TRUE(WaitUntil([&] { return dlg->PacketIndex() == 6; }));
    }

    for (int tick = 1; tick <= kQuietTicksAllowed; ++tick) TimeoutTick();
    EXPECT_NE(Text(IDC_STATUS), "Time out.");
    if (step == Step::kAnswerInTurn) {
      bus.InjectInput(lens->Path(), BlockAnswer());
      ASSERT_TRUE(WaitUntil([&] { return dlg->PacketIndex() == 19 + 6; }));
      for (int tick = 1; tick <= kQuietTicksAllowed; ++tick) TimeoutTick();
      EXPECT_NE(Text(IDC_STATUS), "Time out.");
    } else if (step == Step::kReportOutOfTurn) {
      ws.SetWindowText(ws.GetDlgItem(hwnd, IDC_DEVICE_INFO), "");
      bus.InjectInput(lens->Path(), BlockAnswer());
      bus.InjectInput(lens->Path(), IdentityReply());
      ASSERT_TRUE(WaitUntil([&] { return Text(IDC_DEVICE_INFO) == "KORVANE QD431C DFU 1.05"; }));
      EXPECT_EQ(dlg->PacketIndex(), 6);
    }
    TimeoutTick();
    EXPECT_EQ(Text(IDC_STATUS), "Time out.");

    CloseWindow();
    bus.Unplug(*lens);
    lens->ClearLinkFaults();
  }
}

TEST_F(TransferTest, TimeOutDropsTheBarReopensTheLinkAndUnlocksTheButtons) {
  for (bool lensAnswersOpen : {true, false}) {
    SCOPED_TRACE(lensAnswersOpen ? "reopened" : "cannot be reopened");
    if (!dlg) OpenWindow();
    ConnectAndIdentify();
    Load(PayloadOf(2048));
    lens->DropNextAnswer(sim::AnswerKind::Block);
    PressStart();
    RefreshButtons();
    WaitForTheFirstBlock();
    ProgressTick();
    ASSERT_EQ(BarPosition(), 50);
    lens->SetOpenFails(!lensAnswersOpen);
    const std::size_t reportsBefore = lens->ReportsReceived();
    const std::size_t sleepsBefore = ws.Sleeps().size();

    EXPECT_GE(TicksUntilTimeOut(), kQuietTicksAllowed + 1);
    EXPECT_EQ(BarPosition(), 0);
    EXPECT_EQ(std::vector<unsigned>(ws.Sleeps().begin() + static_cast<std::ptrdiff_t>(sleepsBefore), ws.Sleeps().end()),
              std::vector<unsigned>{50});
    EXPECT_EQ(dlg->Connected(), lensAnswersOpen);
    EXPECT_EQ(bus.OpenHandleCount(), lensAnswersOpen ? 2u : 0u);
    // Nothing was retried and nothing moved afterwards.
    for (int tick = 0; tick < 5; ++tick) ProgressTick();
    EXPECT_EQ(BarPosition(), 0);
    EXPECT_EQ(Text(IDC_STATUS), "Time out.");
    EXPECT_EQ(lens->ReportsReceived(), reportsBefore);

    RefreshButtons();
    for (int id : {IDC_BROWSE, IDC_START, IDC_ABOUT}) EXPECT_EQ(Enabled(id), lensAnswersOpen) << id;
    if (!lensAnswersOpen) {
      lens->SetOpenFails(false);
      RefreshButtons();  // the connection poll finds the lens again
      EXPECT_TRUE(dlg->Connected());
      for (int id : {IDC_BROWSE, IDC_START, IDC_ABOUT}) EXPECT_TRUE(Enabled(id)) << id;
    }
    CloseWindow();
    bus.Unplug(*lens);
  }
}

TEST_F(TransferTest, BadChecksumAnswerShowsErr1AndTheWatchEndsTheTransfer) {
  ConnectAndIdentify();
  Load(PayloadOf(2048));
  lens->CorruptNextAnswer(sim::AnswerKind::Block);
  PressStart();
  ASSERT_TRUE(WaitForStatus("Err-1"));
  EXPECT_EQ(lens->Transfer().dataReports, 19u);
  EXPECT_GE(TicksUntilTimeOut(), kQuietTicksAllowed + 1);
  EXPECT_EQ(lens->Transfer().dataReports, 19u);
  EXPECT_FALSE(lens->Transfer().finished);
}

// "Time out." is the transfer's verdict: a late block answer after it sends
// no finishing report and gives no second verdict.
TEST_F(TransferTest, ALateAnswerAfterTheTimeOutChangesNothing) {
  ConnectAndIdentify();
  Load(PayloadOf(1024));
  lens->DropNextAnswer(sim::AnswerKind::Block);
  PressStart();
  WaitForTheFirstBlock();
  EXPECT_GE(TicksUntilTimeOut(), kQuietTicksAllowed + 1);
  ASSERT_TRUE(WaitUntil([&] { return dlg->Connected() && !dlg->Device().m_bWriteBusy; }));
  const std::size_t taken = lens->ReportsReceived();
  bus.InjectInput(lens->Path(), BlockAnswer());
  // A damaged report behind it: once "Err-1" shows, the answer was handled.
  ReportBody damaged;
  damaged[0] = 0x77;
  bus.InjectInput(lens->Path(), InputReport(damaged));
  ASSERT_TRUE(WaitForStatus("Err-1"));
  ws.AdvanceTime(500);
  EXPECT_EQ(lens->ReportsReceived(), taken) << "no finishing report";
  EXPECT_FALSE(lens->Transfer().finished);
}

TEST_F(TransferTest, SecondStartAfterATimeOutBeginsAtTheFirstReport) {
  const Bytes payload = PayloadOf(2148, 3);
  ConnectAndIdentify();
  Load(payload);
  lens->DropNextAnswer(sim::AnswerKind::Block);
  PressStart();
  WaitForTheFirstBlock();
  ASSERT_GE(TicksUntilTimeOut(), kQuietTicksAllowed + 1);
  RefreshButtons();

  const std::size_t startRecord = lens->ReportsReceived();
  PressStart();
  ASSERT_TRUE(WaitForStatus("Updated successfully."));
  const auto reports = ReceivedFrom(startRecord);
  ASSERT_EQ(reports.size(), 59u);
  EXPECT_EQ(reports.front().body[0], CMD_START);
  ExpectDataReports(Only(reports, CMD_DATA), payload);
  EXPECT_EQ(lens->Payload(), payload);
}

// ---- Losing the lens -------------------------------------------------------------

TEST_F(TransferTest, UnplugAndReplugBeforeTheTimeOutResumesWithTheNextReport) {
  lens = std::make_shared<SteadyLens>();
  const Bytes payload = PayloadOf(3072, 5);
  ConnectAndIdentify();
  Load(payload);
  const std::size_t startRecord = lens->ReportsReceived();
  lens->UnplugAfterReport(startRecord + 1 + 18);  // gone right after the first block, its answer lost

  PressStart();
  ASSERT_TRUE(WaitUntil([&] { return Text(IDC_DEVICE_INFO) == "disconnect"; }));
  EXPECT_FALSE(dlg->Connected());
  for (int tick = 0; tick < 50; ++tick) TimeoutTick();
  EXPECT_TRUE(dlg->Sending());

  bus.Plug(lens);
  RefreshButtons();  // the connection poll opens the lens and asks for its identity
  ASSERT_TRUE(dlg->Connected());
  ASSERT_TRUE(WaitForStatus("Updated successfully.")) << Text(IDC_STATUS);
  EXPECT_EQ(lens->Payload(), payload);
  const auto reports = ReceivedFrom(startRecord);
  const auto data = Only(reports, CMD_DATA);
  ASSERT_EQ(data.size(), 57u);
  ExpectDataReports(data, payload);
  // The identity query went out between the first block and the second.
  EXPECT_EQ(reports[20].body[0], CMD_GET_INFO);
  EXPECT_EQ(data[19].index, reports[21].index);
}

TEST_F(TransferTest, StartSendsNothingWithoutALensOrAGoodFile) {
  enum class Trouble { kNoLens, kFileGone, kFileDamaged, kOtherModel };
  for (Trouble trouble : {Trouble::kNoLens, Trouble::kFileGone, Trouble::kFileDamaged, Trouble::kOtherModel}) {
    SCOPED_TRACE(static_cast<int>(trouble));
    if (!dlg) OpenWindow();
    ConnectAndIdentify();
    Load(PayloadOf(1024));
    ASSERT_TRUE(Enabled(IDC_START));
    switch (trouble) {
      case Trouble::kNoLens:
        bus.Unplug(*lens);
        ASSERT_TRUE(WaitUntil([&] { return !dlg->Connected(); }));
        break;
      case Trouble::kFileGone:
        fs::remove(path());
        break;
      case Trouble::kFileDamaged: {
        Bytes image = PackFirmwareImage("0.3", "QD431C", "10.05", PayloadOf(1024));
        image[100] ^= 1;
        WriteFile(image);
        break;
      }
      case Trouble::kOtherModel:
        WriteImage(PayloadOf(1024), "QD431N");
        break;
    }
    const std::size_t reportsBefore = lens->ReportsReceived();
    ws.SetWindowText(ws.GetDlgItem(hwnd, IDC_STATUS), "as before");
    ws.Click(hwnd, IDC_START);
    EXPECT_EQ(lens->ReportsReceived(), reportsBefore);
    EXPECT_FALSE(dlg->Sending());
    EXPECT_EQ(dlg->State(), Dlg::TRANSFER_IDLE);
    // Only a file for another model says why there: the others have their box, or nothing.
    EXPECT_EQ(Text(IDC_STATUS), trouble == Trouble::kOtherModel
                                    ? "The firmware is for model \"QD431N\", the connected lens is \"QD431C DFU\"."
                                    : "as before");
    CloseWindow();
    bus.Unplug(*lens);
  }
}

// ---- A step meeting a reload -----------------------------------------------------

// After a time-out the transfer still stands at a data report, so a late
// write-done pass may come while a new Start reloads the file and replaces the
// payload. Here a second thread stands in for the write-done worker and runs
// such passes without pause, while Start reloads files of two lengths that
// both fail their checksum (so no transfer begins): no pass may step the
// transfer on or read the payload. Run under the sanitizers.
TEST_F(TransferTest, StepAfterATimeOutNeverReadsAPayloadBeingReplaced) {
  constexpr std::uint32_t kBlocks = 8;
  ConnectAndIdentify();
  Load(PayloadOf(kBlocks * 1024));
  lens->StallNextWrites(1, 1 + 5);
  PressStart();
  ASSERT_TRUE(WaitUntil([&] { return dlg->PacketIndex() == 6; }));
  ASSERT_GE(TicksUntilTimeOut(), kQuietTicksAllowed + 1);
  ASSERT_TRUE(dlg->Connected());
  const std::size_t reportsBefore = lens->ReportsReceived();

  std::atomic<bool> stop{false};
  std::atomic<long> steps{0};
  std::thread writeDone([&] {
    while (!stop) {
      Dlg::OnWriteDone(static_cast<CLensUpdate*>(dlg.get()));
      ++steps;
    }
  });
  constexpr int kReloads = 150;
  for (int reload = 0; reload < kReloads; ++reload) {
    Bytes image = PackFirmwareImage("0.3", "QD431C", "10.05", PayloadOf(kBlocks * 1024 - (reload % 2) * 100));
    image[60] ^= 1;
    WriteFile(image);
    ws.Click(hwnd, IDC_START);
  }
  stop = true;
  writeDone.join();

  EXPECT_GT(steps.load(), 0);
  EXPECT_EQ(ws.MessageBoxes().size(), static_cast<std::size_t>(kReloads));
  EXPECT_EQ(lens->ReportsReceived(), reportsBefore);
  EXPECT_EQ(dlg->PacketIndex(), 6);
}

}  // namespace
