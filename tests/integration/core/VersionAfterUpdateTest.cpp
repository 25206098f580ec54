// After "Updated successfully." the lens restarts; the update core takes the
// version it says once it is back on its port, and nothing else for it.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "support/CoreRig.h"

namespace {

using testsupport::CoreRig;
using VersionBack = testsupport::RecordingView::VersionBack;

// A 3000-byte image of version 10.05 sent to the lens (1.05) to its verdict.
void UpdateToSuccess(CoreRig& rig) {
  rig.ConnectAndIdentify();
  rig.LoadImage(3000);
  rig.update.OnStart();
  ASSERT_TRUE(rig.WaitUntil([&] { return !rig.view.Verdicts().empty(); }, true));
  ASSERT_EQ(rig.view.Verdicts().front().first, UpdateVerdict::kSuccess);
}

TEST(VersionAfterUpdate, TheLensBackOnItsPortSaysWhichVersionItRuns) {
  const struct {
    const char* name;
    sim::AfterUpdate after;
    VersionBack back;
    const char* status;
    const char* device;
  } cases[] = {
      {"the file's version", sim::AfterUpdate::kRestart, {0x0105, 0x1005, true},
       "Updated successfully. 1.05 -> 10.05", "KORVANE QD431C DFU 10.05"},
      {"the version it had", sim::AfterUpdate::kRestartOld, {0x0105, 0x0105, false},
       "Updated successfully. 1.05 -> 1.05, not 10.05", "KORVANE QD431C DFU 1.05"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoreRig rig;
    rig.lens->SetAfterUpdate(c.after);
    UpdateToSuccess(rig);
    ASSERT_TRUE(rig.WaitUntil([&] { return !rig.view.VersionsBack().empty(); }, true));
    EXPECT_EQ(rig.view.VersionsBack(), std::vector<VersionBack>{c.back});
    const auto statuses = rig.view.Shown("status");
    ASSERT_GE(statuses.size(), 2u);
    EXPECT_EQ(statuses.back(), c.status);
    // Until it is back the status line keeps the verdict; the reopening clears it.
    EXPECT_EQ(statuses[statuses.size() - 2], "");
    const auto lines = rig.view.Shown("device");
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
              (std::vector<std::string>{"disconnect", "KORVANE\tQD431C DFU", c.device}));

    // Once per update: the lens restarting again is only a lens plugged in.
    ASSERT_TRUE(rig.bus.Replug(rig.lens->Path()));
    ASSERT_TRUE(rig.WaitUntil([&] { return rig.view.Shown("device").size() == lines.size() + 3; }, true));
    EXPECT_EQ(rig.view.Last("device"), c.device);
    EXPECT_EQ(rig.view.VersionsBack().size(), 1u);
  }
}

// A lens that never left runs what it ran: its answer to another program
// asking who it is (hidraw hands every reader every report) confirms nothing.
TEST(VersionAfterUpdate, ALensThatStaysIsNotTakenForOneThatRestarted) {
  CoreRig rig;
  rig.lens->SetAfterUpdate(sim::AfterUpdate::kStay);
  UpdateToSuccess(rig);
  ASSERT_TRUE(rig.WaitUntil([&] { return rig.update.LinkSettled(); }));
  const std::size_t lines = rig.view.Shown("device").size();
  const sim::OpenResult other = rig.bus.Open(rig.lens->Path(), sim::Access::Write);
  ASSERT_TRUE(other.ok());
  ReportBody query;
  query[0] = CMD_GET_INFO;
  SealReport(query);
  std::uint8_t report[kReportSize] = {};
  ReportBodyToOutput(query, report, sizeof report);
  rig.bus.Write(other.handle, report, sizeof report);
  ASSERT_TRUE(rig.WaitUntil([&] { return rig.view.Shown("device").size() > lines; }, true));
  rig.bus.Close(other.handle);
  EXPECT_EQ(rig.view.Last("device"), "KORVANE QD431C DFU 1.05");
  EXPECT_TRUE(rig.view.VersionsBack().empty());
  EXPECT_EQ(rig.view.Last("status"), "Updated successfully.");
}

// While the updated lens is away another one, alike in all but its port and
// already running the file's version, is found: it is not the updated lens.
// The updated lens back on its own port is.
TEST(VersionAfterUpdate, AnotherLensFoundMeanwhileIsNotTakenForTheUpdatedOne) {
  CoreRig rig;
  rig.lens->SetAfterUpdate(sim::AfterUpdate::kStayAway);
  UpdateToSuccess(rig);
  ASSERT_TRUE(rig.WaitUntil([&] { return rig.view.Last("device") == "disconnect"; }, true));

  auto other = std::make_shared<sim::SimLens>(sim::SimLens::DefaultIdentity(), 0x1005);
  rig.bus.Plug(other);
  ASSERT_TRUE(rig.WaitUntil([&] { return rig.view.Last("device") == "KORVANE QD431C DFU 10.05"; }, true));
  EXPECT_TRUE(rig.view.VersionsBack().empty());
  EXPECT_EQ(rig.view.Last("status"), "");

  rig.bus.Unplug(*other);
  rig.lens->SetFirmwareVersion(0x1005);
  rig.bus.Plug(rig.lens);
  ASSERT_TRUE(rig.WaitUntil([&] { return !rig.view.VersionsBack().empty(); }, true));
  EXPECT_EQ(rig.view.VersionsBack(), (std::vector<VersionBack>{{0x0105, 0x1005, true}}));
  EXPECT_EQ(rig.view.Last("status"), "Updated successfully. 1.05 -> 10.05");
}

}  // namespace
