// The update core with a recording view: what it shows, in order, for each
// way an update can end, and two updates at once in one process.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "support/CoreRig.h"

namespace {

using testsupport::CoreRig;

// The status texts, each run of "Updating....N%" as one "Updating....".
std::vector<std::string> StatusStory(const CoreRig& rig) {
  std::vector<std::string> story;
  for (const std::string& text : rig.view.Shown("status")) {
    const std::string shown = text.rfind("Updating....", 0) == 0 ? "Updating...." : text;
    if (story.empty() || story.back() != shown || shown != "Updating....") story.push_back(shown);
  }
  return story;
}

bool HasVerdict(const CoreRig& rig) { return !rig.view.Verdicts().empty(); }

TEST(LensUpdate, ShowsEachEndingInTheWindowsWordsAndOrder) {
  struct Case {
    const char* name;
    void (*arrange)(sim::SimLens&);
    UpdateVerdict verdict;
    std::vector<std::string> story;
  } const cases[] = {
      {"accepted", [](sim::SimLens&) {}, UpdateVerdict::kSuccess,
       {"", "Updating....", "RESET DEVICE", "Updated successfully."}},
      {"refused by the lens", [](sim::SimLens& lens) { lens.ForceVerdict(0); }, UpdateVerdict::kFailure,
       {"", "Updating....", "RESET DEVICE", "Updated FAIL."}},
      {"silent after a block",
       [](sim::SimLens& lens) {
         sim::AnswerFault silence;
         silence.kind = sim::AnswerKind::Block;
         silence.times = sim::kAlways;
         lens.AddAnswerFault(silence);
       },
       UpdateVerdict::kTimeOut, {"", "Updating....", "Time out."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoreRig rig;
    c.arrange(*rig.lens);
    rig.ConnectAndIdentify();
    rig.LoadImage(3000);
    rig.update.OnStart();
    ASSERT_TRUE(rig.WaitUntil([&] { return HasVerdict(rig); }, true));
    rig.Tick(100);
    EXPECT_EQ(rig.view.Verdicts().front().first, c.verdict);
    EXPECT_EQ(StatusStory(rig), c.story);
    EXPECT_EQ(rig.view.Shown("device"),
              (std::vector<std::string>{"KORVANE\tQD431C DFU", "KORVANE QD431C DFU 1.05"}));
    EXPECT_TRUE(rig.view.Shown("message").empty());
  }
}

// A refused file: the window's own words, the reason beside them (a second
// line in the box, or the status line where the window has no words), and
// which check it was for a program.
TEST(LensUpdate, RefusesFilesWithTheWindowsWordsAndSaysWhyAndWhichCheck) {
  CoreRig rig;
  rig.ConnectAndIdentify();
  const auto dir = std::filesystem::temp_directory_path();
  const auto write = [&](const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const auto path = dir / name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  };
  std::vector<std::uint8_t> good = PackFirmwareImage("0.3", "QD431C", "10.05", std::vector<std::uint8_t>(100, 7));
  std::vector<std::uint8_t> badSum = good;
  badSum.back() ^= 1;
  std::vector<std::uint8_t> odd = good;
  odd.push_back(0);
  const auto other = PackFirmwareImage("0.3", "QD270II", "1.00", std::vector<std::uint8_t>(100, 7));
  const std::string otherWhy = "The firmware is for model \"QD270II\", the connected lens is \"QD431C DFU\".";
  struct Case {
    std::filesystem::path path;
    FirmwareCheck check;
    std::string text;  // the window's own words, its message box's first line; empty: no box
    std::string why;   // how the reason begins
    std::string status;
  } const cases[] = {
      {write("vantrel-core-odd.dfu", odd), FirmwareCheck::kLength, "unsupport file-3.",
       "The file's length of " + std::to_string(odd.size()) + " bytes is not a whole number of 4-byte words.", ""},
      {write("vantrel-core-sum.dfu", badSum), FirmwareCheck::kChecksum, "unsupport file-4.",
       "The checksum does not match: the file says 0x", ""},
      {dir / "vantrel-core-missing.dfu", FirmwareCheck::kUnreadable, "", "Cannot read the firmware file", ""},
      // Last: nothing but Browse or a lens opening clears the status line.
      {write("vantrel-core-other.dfu", other), FirmwareCheck::kModel, "", otherWhy, otherWhy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    const std::size_t messagesBefore = rig.view.Shown("message").size();
    const std::size_t refusalsBefore = rig.view.Refusals().size();
    rig.update.SetFirmwarePath(c.path.string());
    EXPECT_FALSE(rig.update.FirmwareValid());
    ASSERT_EQ(rig.view.Refusals().size(), refusalsBefore + 1);
    const testsupport::RecordingView::Refusal refusal = rig.view.Refusals().back();
    EXPECT_EQ(refusal.check, c.check);
    EXPECT_EQ(refusal.text, c.text);
    EXPECT_TRUE(refusal.why.starts_with(c.why)) << refusal.why;
    const auto messages = rig.view.Shown("message");
    if (c.text.empty()) {
      EXPECT_EQ(messages.size(), messagesBefore);
    } else {
      ASSERT_EQ(messages.size(), messagesBefore + 1);
      EXPECT_EQ(messages.back(), c.text + "\n" + refusal.why);
    }
    EXPECT_EQ(rig.view.Last("status"), c.status);
    std::error_code ignored;
    std::filesystem::remove(c.path, ignored);
  }
}

// A cable that slips: the lens goes and comes back before the time-out, the
// device line says so, and the transfer goes on to the lens's verdict.
TEST(LensUpdate, AnUnplugAndReplugMidTransferResumesAndShowsIt) {
  auto lens = std::make_shared<sim::SimLens>();
  lens->PaceLikeFullSpeedUsb();
  CoreRig rig(lens);
  rig.ConnectAndIdentify();
  rig.LoadImage(4 * 1024);
  rig.update.OnStart();
  ASSERT_TRUE(rig.WaitUntil([&] { return rig.lens->Transfer().dataReports >= 30; }, true));
  ASSERT_TRUE(rig.bus.Replug(rig.lens->Path()));
  ASSERT_TRUE(rig.WaitUntil([&] { return HasVerdict(rig); }, true));
  rig.Tick(100);
  EXPECT_EQ(rig.view.Shown("device"),
            (std::vector<std::string>{"KORVANE\tQD431C DFU", "KORVANE QD431C DFU 1.05", "disconnect",
                                      "KORVANE\tQD431C DFU", "KORVANE QD431C DFU 1.05"}));
  EXPECT_GE(rig.view.LinkClosures(), 1);
  // The replug is a power cycle for the lens: it refuses what follows, or
  // the transfer times out; either way no success is claimed.
  EXPECT_NE(rig.view.Verdicts().front().first, UpdateVerdict::kSuccess);
}

// A lens the poll finds but cannot open is explained once per plug: which
// lens, why, what to do; the device line then says it is there but cannot be
// opened, until it is unplugged or opened.
TEST(LensUpdate, ALensThatCannotBeOpenedIsExplainedOncePerPlug) {
  CoreRig rig;
  rig.lens->SetHeldExclusively(true);
  rig.bus.Plug(rig.lens);
  rig.Tick(1000);
  ASSERT_EQ(rig.view.Explanations().size(), 1u);
  const std::string text = rig.view.Explanations()[0];
  EXPECT_NE(text.find("KORVANE QD431C DFU at " + rig.lens->Path()), std::string::npos) << text;
  EXPECT_NE(text.find("busy"), std::string::npos) << text;
  EXPECT_NE(text.find("close it"), std::string::npos) << text;
  EXPECT_EQ(rig.view.Last("device"), "lens found, cannot open it");

  rig.bus.Unplug(rig.lens->Path());
  rig.Tick(200);
  EXPECT_EQ(rig.view.Last("device"), "disconnect");
  rig.bus.Plug(rig.lens);
  rig.Tick(1000);
  EXPECT_EQ(rig.view.Explanations().size(), 2u) << "a new plug is explained again";
  EXPECT_EQ(rig.view.Last("device"), "lens found, cannot open it");

  rig.lens->SetHeldExclusively(false);
  rig.Tick(100);
  EXPECT_TRUE(rig.update.Connected());
  EXPECT_EQ(rig.view.Explanations().size(), 2u);
  EXPECT_TRUE(rig.WaitUntil([&] { return rig.view.Last("device") == "KORVANE QD431C DFU 1.05"; }))
      << rig.view.Last("device");
}

TEST(LensUpdate, TwoUpdatesInOneProcessSendEachLensItsOwnImage) {
  auto first = std::make_shared<sim::SimLens>();
  auto second = std::make_shared<sim::SimLens>();
  first->PaceLikeFullSpeedUsb();
  second->PaceLikeFullSpeedUsb();
  CoreRig a(first);
  CoreRig b(second);
  a.ConnectAndIdentify();
  b.ConnectAndIdentify();
  const auto payloadA = a.LoadImage(6 * 1024 + 12, 1);
  const auto payloadB = b.LoadImage(5 * 1024 + 100, 2);
  a.update.OnStart();
  b.update.OnStart();
  // One owner thread serves both, as one process serves several lenses.
  ASSERT_TRUE(testsupport::WaitFor([&] { return HasVerdict(a) && HasVerdict(b); }, std::chrono::seconds(30), [&] {
    a.Pump();
    b.Pump();
  }));
  EXPECT_EQ(a.view.Verdicts().front().first, UpdateVerdict::kSuccess);
  EXPECT_EQ(b.view.Verdicts().front().first, UpdateVerdict::kSuccess);
  EXPECT_EQ(first->Payload(), payloadA);
  EXPECT_EQ(second->Payload(), payloadB);
}

}  // namespace

// The owner's timers as the update runs them itself: the first call starts
// them, each first due one period later; a call that comes late runs a
// handler once, not once per period missed; the connection poll runs only
// while no lens is open; removals are handed over before the ticks.
TEST(LensUpdate, RunDueTicksKeepsTheThreeTimersAndHandsOverRemovalsFirst) {
  using std::chrono::milliseconds;
  sim::SimBus bus;
  hid::SimHidSystem hidSystem{bus};
  struct Heard : testsupport::RecordingView {
    void OnRemovalHeard() override { ++removals; }
    std::atomic<int> removals{0};
  } heard;
  CLensUpdate update(hidSystem, heard);
  update.ConfigureDeviceLink();
  const CLensUpdate::Clock::time_point t0{};

  EXPECT_EQ(update.RunDueTicks(t0), t0 + milliseconds(20));
  EXPECT_EQ(update.ConnectionPolls(), 0u);
  EXPECT_EQ(update.RunDueTicks(t0 + milliseconds(100)), t0 + milliseconds(120));
  EXPECT_EQ(update.ConnectionPolls(), 1u);
  // Nine periods late: one poll, and each timer goes on from now.
  EXPECT_EQ(update.RunDueTicks(t0 + milliseconds(1000)), t0 + milliseconds(1020));
  EXPECT_EQ(update.ConnectionPolls(), 2u);
  EXPECT_EQ(update.RunDueTicks(t0 + milliseconds(1099)), t0 + milliseconds(1100));
  EXPECT_EQ(update.ConnectionPolls(), 2u);
  update.PollAtOnce();
  update.RunDueTicks(t0 + milliseconds(1099));
  EXPECT_EQ(update.ConnectionPolls(), 3u);

  auto lens = std::make_shared<sim::SimLens>();
  bus.Plug(lens);
  update.RunDueTicks(t0 + milliseconds(1199));
  ASSERT_TRUE(update.Connected());
  EXPECT_EQ(update.ConnectionPolls(), 4u);
  update.RunDueTicks(t0 + milliseconds(1500));
  EXPECT_EQ(update.ConnectionPolls(), 4u) << "a poll with the lens open";
  ASSERT_TRUE(testsupport::WaitFor([&] { return heard.Last("device") == "KORVANE QD431C DFU 1.05"; },
                                   std::chrono::seconds(20)));

  // The removal waits in the update's queue until the owner's next call.
  bus.Unplug(*lens);
  ASSERT_TRUE(testsupport::WaitFor([&] { return heard.removals > 0; }, std::chrono::seconds(20)));
  EXPECT_TRUE(update.Connected());
  update.RunDueTicks(t0 + milliseconds(1500));
  EXPECT_FALSE(update.Connected());
  EXPECT_EQ(heard.Last("device"), "disconnect");
  EXPECT_EQ(update.ConnectionPolls(), 4u) << "nothing else was due";
}
