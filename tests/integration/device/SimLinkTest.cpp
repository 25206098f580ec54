// The device link over the HID layer's simulated-bus backend, with simulated
// lenses and other devices, real worker threads and the headless window layer.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "support/LinkRecorder.h"
#include "device/UsbHidDevice.h"
#include "platform/hid/sim/SimHidSystem.h"
#include "sim/SimLens.h"
#include "support/Wait.h"
#include "unit/device/DeviceChangeRecorder.h"
#include "update/ReportFrame.h"

namespace {

using testing_hid::DeviceChangeRecorder;
using testsupport::WaitFor;

using Recorder = testsupport::LinkRecorder;

std::shared_ptr<sim::SimDevice> Mouse() {
  return std::make_shared<sim::SimDevice>(sim::DeviceIdentity{0x046D, 0xC077, u"Mouse maker", u"Mouse", 0x0100});
}

std::vector<std::uint8_t> Command(std::uint8_t command) {
  ReportBody body;
  body[0] = command;
  SealReport(body);
  std::vector<std::uint8_t> report(kReportSize);
  ReportBodyToOutput(body, report.data(), report.size());
  return report;
}

// One bus with a mouse first and a lens behind it, the HID layer over it, a
// listener to hear removals, and the link as the main window sets it up.
struct Rig {
  sim::SimBus bus;
  hid::SimHidSystem hs{bus};
  DeviceChangeRecorder window;
  std::shared_ptr<sim::SimLens> lens = std::make_shared<sim::SimLens>();
  Recorder recorder;
  CUsbHidDevice device{hs};

  Rig() {
    bus.Plug(Mouse());
    bus.Plug(lens);
    testsupport::AttachRecorder(device, recorder);
  }
  ~Rig() { device.Close(); }
  void Connect() {
    ASSERT_TRUE(device.FindAndOpen());
    device.StartWorkers(&window);
  }
};

TEST(SimLink, OpensTheLensAndExchangesReports) {
  Rig rig;
  rig.Connect();
  EXPECT_EQ(rig.device.m_strDevicePath.str(), rig.lens->Path());
  EXPECT_EQ(rig.device.m_strManufacturer.str(), "KORVANE");
  EXPECT_EQ(rig.device.m_strProduct.str(), "QD431C DFU");
  EXPECT_EQ(rig.bus.OpenHandleCount(), 2u) << "the probe stays open";

  const auto query = Command(CMD_GET_INFO);
  rig.device.WriteReport(query.data(), kReportSize);
  ASSERT_TRUE(WaitFor([&] { return rig.recorder.Count() == 1 && rig.recorder.writesDone == 1; }));
  ASSERT_EQ(rig.lens->Received().size(), 1u);
  EXPECT_EQ(rig.lens->Received()[0].bytes, query);

  ReportBody answer;
  ASSERT_TRUE(ReportBodyFromInput(rig.recorder.At(0).data(), kReportSize, answer));
  EXPECT_TRUE(ReportChecksumValid(answer));
  EXPECT_EQ(answer.Command(), CMD_GET_INFO);
  EXPECT_EQ(answer.U16(2), sim::SimLens::kDefaultFirmwareVersion);
}

TEST(SimLink, AHeldLensEndsTheSearchWithNothingOpen) {
  Rig rig;
  rig.lens->SetHeldExclusively(true);
  rig.bus.Plug(std::make_shared<sim::SimLens>());
  EXPECT_FALSE(rig.device.FindAndOpen());
  EXPECT_EQ(rig.device.LastOpenError().status, hid::Status::kBusy);
  EXPECT_EQ(rig.device.m_strDevicePath.str(), rig.lens->Path());
  EXPECT_EQ(rig.bus.OpenHandleCount(), 0u);
}

TEST(SimLink, AFailedStringQueryLeavesItEmpty) {
  Rig rig;
  rig.lens->SetQueryFails(sim::StringQuery::Manufacturer, true);
  rig.Connect();
  EXPECT_EQ(rig.device.m_strManufacturer.str(), "");
  EXPECT_EQ(rig.device.m_strProduct.str(), "QD431C DFU");
}

TEST(SimLink, UnplugNamesTheOpenPathAndDeliversNothing) {
  Rig rig;
  rig.Connect();
  const auto query = Command(CMD_GET_INFO);
  rig.lens->DropNextAnswer();
  rig.device.WriteReport(query.data(), kReportSize);
  ASSERT_TRUE(WaitFor([&] { return rig.recorder.writesDone == 1; }));

  rig.bus.Unplug(*rig.lens);
  const std::vector<DeviceChangeRecorder::Change> removed{
      {hid::DeviceChange::kRemoval, rig.device.m_strDevicePath.str()}};
  ASSERT_TRUE(WaitFor([&] { return rig.window.Changes() == removed; }));
  EXPECT_EQ(rig.recorder.Count(), 0u);

  rig.device.Close();
  EXPECT_EQ(rig.recorder.writesDone, 2) << "once more from Close";
  EXPECT_EQ(rig.bus.OpenHandleCount(), 0u);

  // Back again, it is found and works.
  rig.bus.Plug(rig.lens);
  rig.Connect();
  rig.device.WriteReport(query.data(), kReportSize);
  ASSERT_TRUE(WaitFor([&] { return rig.recorder.Count() == 1; }));
}

// As hidraw and the system's own: a write to a lens that is gone is refused
// at once and no completion follows, so nothing looks sent that was not.
TEST(SimLink, AWriteToAnUnpluggedLensIsRefusedWithoutACompletion) {
  Rig rig;
  rig.Connect();
  ASSERT_TRUE(rig.bus.Unplug(rig.lens->Path()));
  const auto query = Command(CMD_GET_INFO);
  hid::OVERLAPPED record;
  hid::HEVENT event = nullptr;
  ASSERT_TRUE(rig.hs.CreateManualResetEvent(event).ok());
  record.hEvent = event;
  hid::HANDLE handle = rig.device.m_hWrite;
  EXPECT_EQ(rig.hs.WriteFile(handle, query.data(), query.size(), record).status, hid::Status::kGone);
  std::size_t transferred = 0;
  EXPECT_EQ(rig.hs.GetOverlappedResult(handle, record, transferred, false).status, hid::Status::kInvalidArgument)
      << "nothing is in flight on the record";
  rig.hs.CloseEvent(event);

  // Through the link: dropped, with no write-done call of its own.
  rig.device.WriteReport(query.data(), kReportSize);
  EXPECT_FALSE(rig.device.m_bWriteBusy);
  EXPECT_TRUE(rig.lens->Received().empty());
  rig.device.Close();
  EXPECT_EQ(rig.recorder.writesDone, 1) << "only Close's last pass";
}

TEST(SimLink, CloseEndsAStalledWrite) {
  Rig rig;
  rig.Connect();
  rig.lens->StallNextWrites();
  const auto query = Command(CMD_GET_INFO);
  rig.device.WriteReport(query.data(), kReportSize);
  EXPECT_TRUE(rig.device.m_bWriteBusy);
  rig.device.WriteReport(query.data(), kReportSize);  // refused: one in flight
  rig.device.Close();
  EXPECT_EQ(rig.recorder.writesDone, 1);
  EXPECT_EQ(rig.lens->ReportsReceived(), 0u);
  EXPECT_EQ(rig.bus.OpenHandleCount(), 0u);
}

TEST(SimLink, ReconnectsKeepOneRegistration) {
  Rig rig;
  const auto query = Command(CMD_GET_INFO);
  for (int cycle = 0; cycle < 100; ++cycle) {
    SCOPED_TRACE(cycle);
    rig.Connect();
    ASSERT_EQ(rig.bus.OpenHandleCount(), 2u);
    rig.device.WriteReport(query.data(), kReportSize);
    ASSERT_TRUE(WaitFor([&] { return rig.recorder.Count() == static_cast<std::size_t>(cycle) + 1; }));
    rig.device.Close();
    ASSERT_EQ(rig.bus.OpenHandleCount(), 0u);
  }
  // Every registration would post its own copy of the removal.
  rig.bus.Unplug(*rig.lens);
  ASSERT_TRUE(WaitFor([&] { return !rig.window.Changes().empty(); }));
  rig.bus.Plug(Mouse());  // a later event, so the count below is complete
  ASSERT_TRUE(WaitFor([&] { return rig.window.Changes().back().event == hid::DeviceChange::kArrival; }));
  EXPECT_EQ(rig.window.Changes().size(), 2u);
}

}  // namespace
