// The command line's owner loop over the simulated bus: the job runs the
// update's ticks on the test's thread and hands it the removals the bus
// reports from its own.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "platform/hid/sim/SimHidSystem.h"
#include "sim/SimBus.h"
#include "sim/SimLens.h"
#include "tools/cli/LensJob.h"

namespace {

using namespace std::chrono_literals;

TEST(LensJob, AnUnpluggedLensIsClosedAndFoundAgainWhenItComesBack) {
  sim::SimBus bus;
  hid::SimHidSystem hid(bus);
  auto lens = std::make_shared<sim::SimLens>();
  const std::string path = bus.Plug(lens);
  const std::string named = "KORVANE QD431C DFU 1.05";

  cli::LensJob job(hid);
  ASSERT_TRUE(job.RunUntil([&] { return job.Identified(); }, 5s));
  EXPECT_EQ(job.View().DeviceLine(), named);
  EXPECT_EQ(job.Update().Device().m_strDevicePath.str(), path);

  // The bus tells its listeners on this thread; the job acts on it in its loop.
  bus.Unplug(path);
  ASSERT_TRUE(job.RunUntil([&] { return !job.Connected(); }, 5s));
  EXPECT_EQ(job.View().DeviceLine(), "disconnect");
  EXPECT_EQ(job.View().LinkClosings(), 1u);

  // The connection poll opens it again and asks who it is.
  bus.Plug(lens);
  EXPECT_TRUE(job.RunUntil([&] { return job.Connected() && job.View().DeviceLine() == named; }, 5s))
      << job.View().DeviceLine();
}

}  // namespace
