// The device link over the Linux hidraw backend: a sysfs tree in a temporary
// folder describes a mouse and the lens, and a pseudo-terminal stands in for
// the lens's /dev/hidrawN node.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <numeric>
#include <vector>

#include "support/LinkRecorder.h"
#include "device/UsbHidDevice.h"
#include "platform/hid/hidraw/HidrawSystem.h"
#include "support/Wait.h"
#include "unit/device/DeviceChangeRecorder.h"
#include "unit/device/HidrawFixture.h"

namespace {

using testing_hid::DeviceChangeRecorder;
using testing_hid::PtyNode;
using testing_hid::SysfsTree;
using testsupport::WaitFor;

using Recorder = testsupport::LinkRecorder;

int CountThreads() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

std::vector<std::uint8_t> Bytes(std::size_t size, std::uint8_t first) {
  std::vector<std::uint8_t> bytes(size);
  std::iota(bytes.begin(), bytes.end(), first);
  return bytes;
}

struct Rig {
  SysfsTree tree;
  PtyNode pty;
  std::unique_ptr<hid::HidrawSystem> hs;
  DeviceChangeRecorder window;
  Recorder recorder;
  std::unique_ptr<CUsbHidDevice> link;

  Rig() {
    SysfsTree::Usb mouse;
    mouse.vendorId = 0x046D;
    mouse.productId = 0xC077;
    mouse.manufacturer = "Logitech";
    mouse.product = "USB Optical Mouse";
    tree.AddUsbHid(0, mouse);
    tree.AddUsbHid(1, {});
    tree.LinkNode(1, pty.SlavePath());
    hid::HidrawSystem::Options options;
    options.sysfsRoot = tree.SysRoot();
    options.devRoot = tree.DevRoot();
    options.kernelUevents = false;  // the uevents of this machine are not the fixture's
    hs = std::make_unique<hid::HidrawSystem>(options);
    link = std::make_unique<CUsbHidDevice>(*hs);
    testsupport::AttachRecorder(*link, recorder);
  }
  ~Rig() {
    // The link goes before the system it calls.
    link.reset();
    hs.reset();
  }
  CUsbHidDevice& Device() { return *link; }
  void Connect() {
    ASSERT_TRUE(link->FindAndOpen()) << hid::Describe(link->LastOpenError());
    link->StartWorkers(&window);
  }
};

TEST(HidrawLink, FindsTheLensAndMovesReportsBothWays) {
  Rig rig;
  rig.Connect();
  EXPECT_EQ(rig.link->m_strDevicePath.str(), rig.tree.NodePath(1));
  EXPECT_EQ(rig.link->m_strManufacturer.str(), "KORVANE");
  EXPECT_EQ(rig.link->m_strProduct.str(), "QD431C DFU");

  const auto answer = Bytes(64, 1);  // hidraw hands over the bare 64-byte report
  rig.pty.Send(answer);
  ASSERT_TRUE(WaitFor([&] { return rig.recorder.Count() == 1; }));
  {
    std::lock_guard<std::mutex> lock(rig.recorder.mutex);
    EXPECT_EQ(rig.recorder.reports[0][0], 0) << "report id";
    EXPECT_TRUE(std::equal(answer.begin(), answer.end(), rig.recorder.reports[0].begin() + 1));
  }

  const auto report = Bytes(65, 0);
  rig.link->WriteReport(report.data(), 65);
  EXPECT_EQ(rig.pty.Receive(65), report);
  ASSERT_TRUE(WaitFor([&] { return rig.recorder.writesDone == 1 && !rig.link->m_bWriteBusy; }));
}

TEST(HidrawLink, ARemovalNamesThePathTheSearchFound) {
  Rig rig;
  rig.Connect();
  const std::string devpath = "/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/0003:0250:0251.0002/hidraw/hidraw1";
  std::string uevent = "remove@" + devpath;
  for (const char* field : {"ACTION=remove", "SUBSYSTEM=hidraw", "DEVNAME=hidraw1"}) {
    uevent += '\0';
    uevent += field;
  }
  rig.hs->DeliverUevent(uevent.data(), uevent.size() + 1);
  ASSERT_EQ(rig.window.Changes().size(), 1u);
  EXPECT_EQ(rig.window.Changes()[0].event, hid::DeviceChange::kRemoval);
  EXPECT_EQ(rig.window.Changes()[0].path, rig.link->m_strDevicePath.str());
}

TEST(HidrawLink, AHungUpLensDeliversNothingAndClosesCleanly) {
  Rig rig;
  const int fds = testing_hid::CountOpenFds();
  rig.Connect();
  rig.pty.HangUp();
  const auto report = Bytes(65, 0);
  rig.link->WriteReport(report.data(), 65);  // fails in the worker: its callback still comes
  ASSERT_TRUE(WaitFor([&] { return rig.recorder.writesDone == 1; }));
  rig.link->Close();
  EXPECT_EQ(rig.recorder.Count(), 0u);
  EXPECT_EQ(rig.recorder.writesDone, 2);
  EXPECT_EQ(testing_hid::CountOpenFds(), fds - 1) << "only the pty's master fd is gone";
}

TEST(HidrawLink, HundredReconnectsLeakNoFdsAndNoThreads) {
  Rig rig;
  // A first cycle lets runtimes start what they start once (a sanitizer's
  // own thread, for one); the counts after it are the baseline. The thread
  // baseline is read while the link's two workers run: just after a join the
  // kernel may still list the joined thread.
  rig.Connect();
  const int threads = CountThreads() - 2;
  rig.link->Close();
  const int fds = testing_hid::CountOpenFds();
  ASSERT_TRUE(WaitFor([&] { return CountThreads() == threads; })) << CountThreads() << " threads, not " << threads;
  for (int cycle = 0; cycle < 100; ++cycle) {
    SCOPED_TRACE(cycle);
    rig.Connect();
    ASSERT_EQ(CountThreads(), threads + 2);
    ASSERT_EQ(testing_hid::CountOpenFds(), fds + 6) << "two nodes, two wake-up fds, two events";
    rig.pty.Send(Bytes(64, static_cast<std::uint8_t>(cycle)));
    ASSERT_TRUE(WaitFor([&] { return rig.recorder.Count() == static_cast<std::size_t>(cycle) + 1; }));
    rig.link->Close();
    // A joined thread leaves /proc/self/task a moment after its join returns
    // (the kernel lets the joiner go before it reaps the thread).
    ASSERT_TRUE(WaitFor([&] { return CountThreads() == threads; })) << CountThreads() << " threads, not " << threads;
    ASSERT_EQ(testing_hid::CountOpenFds(), fds);
  }
}

}  // namespace
