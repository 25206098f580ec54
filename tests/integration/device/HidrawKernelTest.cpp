// The device link on a real Linux USB and HID stack. This program runs inside
// the kernel rig (a kernel booted under QEMU with dummy_hcd and the HID gadget
// function): `gadget` attaches a lens the kernel enumerates like one on a
// cable, whose side of the exchange is /dev/hidg0; /dev/uhid makes a HID
// device with no USB parent. Run through run_in_kernel.sh, never on the host.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/uhid.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <numeric>
#include <vector>

#include "support/LinkRecorder.h"
#include "device/UsbHidDevice.h"
#include "platform/hid/hidraw/HidrawSystem.h"
#include "support/Wait.h"
#include "unit/device/DeviceChangeRecorder.h"

namespace {

using testing_hid::DeviceChangeRecorder;
using testsupport::WaitFor;

// The gadget's report descriptor: vendor page, one 64-byte input and one
// 64-byte output report, no report ids.
const std::uint8_t kDescriptor[] = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75,
                                    0x08, 0x95, 0x40, 0x09, 0x01, 0x81, 0x02, 0x09, 0x02, 0x91, 0x02, 0xC0};

using Recorder = testsupport::LinkRecorder;

std::vector<std::uint8_t> Bytes(std::size_t size, std::uint8_t first) {
  std::vector<std::uint8_t> bytes(size);
  std::iota(bytes.begin(), bytes.end(), first);
  return bytes;
}

// The longest wait for the other side of the link: the guest is emulated,
// on a machine that may be busy with other work, so only a ceiling.
constexpr int kPatienceMs = 60000;

// Reads exactly `size` bytes from the device side, once they are there.
std::vector<std::uint8_t> ReadSome(int fd, std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, kPatienceMs) <= 0) return {};
  const ssize_t got = ::read(fd, bytes.data(), bytes.size());
  bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return bytes;
}

// The real systems of a Linux desktop, with the link set up as the main window does.
struct Rig {
  hid::HidrawSystem hs;
  DeviceChangeRecorder window;
  Recorder recorder;
  CUsbHidDevice device{hs};

  Rig() { testsupport::AttachRecorder(device, recorder); }
  ~Rig() { device.Close(); }
};

TEST(KernelHidraw, GadgetLensConnectsExchangesUnplugsAndComesBack) {
  ASSERT_EQ(std::system("gadget plug"), 0);
  Rig rig;
  ASSERT_TRUE(rig.device.FindAndOpen()) << hid::Describe(rig.device.LastOpenError());
  EXPECT_EQ(rig.device.m_strDevicePath.str().rfind("/dev/hidraw", 0), 0u) << rig.device.m_strDevicePath.str();
  EXPECT_EQ(rig.device.m_strManufacturer.str(), "KORVANE");
  EXPECT_EQ(rig.device.m_strProduct.str(), "QD431C DFU");
  rig.device.StartWorkers(&rig.window);

  int lens = ::open("/dev/hidg0", O_RDWR);
  ASSERT_GE(lens, 0);
  const auto report = Bytes(65, 0);  // report id 0, then the body
  rig.device.WriteReport(report.data(), 65);
  EXPECT_EQ(ReadSome(lens, 64), std::vector<std::uint8_t>(report.begin() + 1, report.end()));
  ASSERT_TRUE(WaitFor([&] { return rig.recorder.writesDone == 1 && !rig.device.m_bWriteBusy; }));

  const auto answer = Bytes(64, 100);
  ASSERT_EQ(::write(lens, answer.data(), answer.size()), 64);
  ASSERT_TRUE(WaitFor([&] { return rig.recorder.Count() == 1; }));
  const auto received = rig.recorder.Last();
  EXPECT_EQ(received[0], 0);
  EXPECT_TRUE(std::equal(answer.begin(), answer.end(), received.begin() + 1));

  // The removal comes from the kernel's uevent and names the path the search found.
  ASSERT_EQ(std::system("gadget unplug"), 0);
  const DeviceChangeRecorder::Change removal{hid::DeviceChange::kRemoval, rig.device.m_strDevicePath.str()};
  EXPECT_TRUE(WaitFor([&] {
    const auto& changes = rig.window.Changes();
    return std::find(changes.begin(), changes.end(), removal) != changes.end();
  }));
  rig.device.Close();
  EXPECT_EQ(rig.recorder.Count(), 1u);
  EXPECT_EQ(rig.recorder.writesDone, 2);
  ::close(lens);

  ASSERT_EQ(std::system("gadget replug"), 0);
  ASSERT_TRUE(WaitFor([&] { return rig.device.FindAndOpen(); }));
  rig.device.StartWorkers(&rig.window);
  lens = ::open("/dev/hidg0", O_RDWR);
  ASSERT_GE(lens, 0);
  ASSERT_EQ(::write(lens, answer.data(), answer.size()), 64);
  EXPECT_TRUE(WaitFor([&] { return rig.recorder.Count() == 2; }));
  rig.device.Close();
  ::close(lens);
  ASSERT_EQ(std::system("gadget unplug"), 0);
}

bool SendUhid(int fd, const uhid_event& event) {
  return ::write(fd, &event, sizeof event) == static_cast<ssize_t>(sizeof event);
}

TEST(KernelHidraw, UhidLensWithoutUsbParentOpensWithItsHidName) {
  const int uhid = ::open("/dev/uhid", O_RDWR | O_CLOEXEC);
  ASSERT_GE(uhid, 0) << std::strerror(errno);
  uhid_event create{};
  create.type = UHID_CREATE2;
  std::strcpy(reinterpret_cast<char*>(create.u.create2.name), "uhid lens");
  std::memcpy(create.u.create2.rd_data, kDescriptor, sizeof kDescriptor);
  create.u.create2.rd_size = sizeof kDescriptor;
  create.u.create2.bus = 0x03;  // BUS_USB, though no USB device stands behind it
  create.u.create2.vendor = 0x0250;
  create.u.create2.product = 0x0251;
  ASSERT_TRUE(SendUhid(uhid, create));

  Rig rig;
  ASSERT_TRUE(WaitFor([&] { return rig.device.FindAndOpen(); }));
  EXPECT_EQ(rig.device.m_strManufacturer.str(), "");
  EXPECT_EQ(rig.device.m_strProduct.str(), "uhid lens");
  rig.device.StartWorkers(&rig.window);

  // uhid hands the output report over whole, report id first.
  const auto report = Bytes(65, 0);
  rig.device.WriteReport(report.data(), 65);
  bool seen = false;
  for (int i = 0; i < 20 && !seen; ++i) {
    uhid_event event{};
    pollfd p{uhid, POLLIN, 0};
    if (::poll(&p, 1, kPatienceMs) <= 0 || ::read(uhid, &event, sizeof event) <= 0) break;
    if (event.type == UHID_OUTPUT) {
      seen = true;
      EXPECT_EQ(event.u.output.size, 65);
      EXPECT_TRUE(std::equal(report.begin(), report.end(), event.u.output.data));
    }
  }
  EXPECT_TRUE(seen);

  uhid_event input{};
  input.type = UHID_INPUT2;
  const auto answer = Bytes(64, 50);
  std::memcpy(input.u.input2.data, answer.data(), answer.size());
  input.u.input2.size = 64;
  ASSERT_TRUE(SendUhid(uhid, input));
  ASSERT_TRUE(WaitFor([&] { return rig.recorder.Count() == 1; }));
  EXPECT_TRUE(std::equal(answer.begin(), answer.end(), rig.recorder.Last().begin() + 1));

  uhid_event destroy{};
  destroy.type = UHID_DESTROY;
  ASSERT_TRUE(SendUhid(uhid, destroy));
  rig.device.Close();
  ::close(uhid);
}

}  // namespace
