#include "platform/hid/hidraw/HidrawSystem.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <numeric>
#include <thread>

#include "support/Wait.h"
#include "unit/device/DeviceChangeRecorder.h"
#include "unit/device/HidrawFixture.h"

namespace {

using testing_hid::DeviceChangeRecorder;
using testing_hid::PtyNode;
using testing_hid::SysfsTree;
using testsupport::WaitFor;

hid::HidrawSystem::Options Roots(const SysfsTree& tree) {
  hid::HidrawSystem::Options options;
  options.sysfsRoot = tree.SysRoot();
  options.devRoot = tree.DevRoot();
  options.kernelUevents = false;
  // The machine's own rules are not the fixture's.
  options.udevRuleFiles = {tree.SysRoot() + "/no-such-rule.rules"};
  return options;
}

std::vector<std::uint8_t> Bytes(std::size_t size, std::uint8_t first) {
  std::vector<std::uint8_t> bytes(size);
  std::iota(bytes.begin(), bytes.end(), first);
  return bytes;
}

// An event for one test, closed with it.
struct EventFor {
  hid::HidSystem& hs;
  hid::OVERLAPPED record;
  explicit EventFor(hid::HidSystem& system) : hs(system) {
    hid::HEVENT event = nullptr;
    if (!hs.CreateManualResetEvent(event).ok()) throw std::runtime_error("no event");
    record.hEvent = event;
  }
  ~EventFor() { hs.CloseEvent(record.hEvent); }
};

hid::HANDLE OpenOrFail(hid::HidSystem& hs, const std::string& path, hid::Access access) {
  hid::HANDLE handle = hid::kInvalidHandleValue;
  const hid::Result opened = hs.Open(path, access, handle);
  EXPECT_TRUE(opened.ok()) << path << ": " << hid::Describe(opened);
  return handle;
}

TEST(HidrawEnumerate, ListsNodesInNumericOrder) {
  SysfsTree tree;
  tree.AddVirtualHid(10, 1, 2, "ten");
  tree.AddUsbHid(2, {});
  tree.AddVirtualHid(1, 1, 2, "one");
  tree.AddClassEntry("hidrawx");
  tree.AddClassEntry("README");
  hid::HidrawSystem hs(Roots(tree));
  std::vector<std::string> paths;
  ASSERT_TRUE(hs.EnumerateInterfaces(paths).ok());
  EXPECT_EQ(paths, (std::vector<std::string>{tree.NodePath(1), tree.NodePath(2), tree.NodePath(10)}));
}

TEST(HidrawEnumerate, NoHidrawClassMeansNoInterfaces) {
  SysfsTree tree;
  hid::HidrawSystem hs(Roots(tree));
  std::vector<std::string> paths{"stale"};
  EXPECT_TRUE(hs.EnumerateInterfaces(paths).ok());
  EXPECT_TRUE(paths.empty());
}

TEST(HidrawQuery, IdsAndStringsComeFromSysfs) {
  SysfsTree tree;
  SysfsTree::Usb noManufacturer;
  noManufacturer.manufacturer.reset();
  SysfsTree::Usb accented;
  accented.product = "Objektiv \xC3\x9C";  // UTF-8 in sysfs
  SysfsTree::Usb longName;
  longName.product = std::string(200, 'P');
  tree.AddUsbHid(0, {});
  tree.AddUsbHid(1, noManufacturer);
  tree.AddVirtualHid(2, 0x0250, 0x0251, "uhid lens");
  tree.AddUsbHid(3, accented);
  tree.AddUsbHid(4, longName);

  const struct {
    unsigned node;
    hid::Attributes ids;
    std::optional<std::u16string> manufacturer, product;
  } cases[] = {
      {0, {0x0250, 0x0251, 0x0105}, u"KORVANE", u"QD431C DFU"},
      {1, {0x0250, 0x0251, 0x0105}, std::nullopt, u"QD431C DFU"},
      {2, {0x0250, 0x0251, 0}, std::nullopt, u"uhid lens"},  // no USB parent: HID_NAME
      {3, {0x0250, 0x0251, 0x0105}, u"KORVANE", u"Objektiv \u00DC"},
      {4, {0x0250, 0x0251, 0x0105}, u"KORVANE", std::u16string(129, u'P')},  // cut to the 260-byte buffer
  };
  hid::HidrawSystem hs(Roots(tree));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node);
    const hid::HANDLE probe = OpenOrFail(hs, tree.NodePath(c.node), hid::Access::kNone);
    hid::Attributes ids;
    ASSERT_TRUE(hs.GetAttributes(probe, ids).ok());
    EXPECT_EQ(ids.vendorId, c.ids.vendorId);
    EXPECT_EQ(ids.productId, c.ids.productId);
    EXPECT_EQ(ids.versionNumber, c.ids.versionNumber);
    char16_t text[hid::kStringBufferBytes / 2];
    const hid::Result manufacturer = hs.GetManufacturerString(probe, text, sizeof text);
    EXPECT_EQ(manufacturer.ok(), c.manufacturer.has_value());
    if (c.manufacturer && manufacturer.ok()) {
      EXPECT_EQ(std::u16string(text), *c.manufacturer);
    }
    const hid::Result product = hs.GetProductString(probe, text, sizeof text);
    EXPECT_EQ(product.ok(), c.product.has_value());
    if (c.product && product.ok()) {
      EXPECT_EQ(std::u16string(text), *c.product);
    }
    hs.CloseHandle(probe);
    EXPECT_EQ(hs.GetAttributes(probe, ids).status, hid::Status::kInvalidHandle);
  }
}

// The serial number is the USB device's string in sysfs; a device without
// one, and a node with no USB parent, has none.
TEST(HidrawQuery, SerialNumberComesFromSysfs) {
  SysfsTree tree;
  SysfsTree::Usb numbered;
  numbered.serial = "KV431C-00042";
  tree.AddUsbHid(0, numbered);
  tree.AddUsbHid(1, {});
  tree.AddVirtualHid(2, 0x0250, 0x0251, "uhid lens");
  hid::HidrawSystem hs(Roots(tree));
  const std::pair<unsigned, std::optional<std::u16string>> cases[] = {
      {0, u"KV431C-00042"}, {1, std::nullopt}, {2, std::nullopt}};
  for (const auto& [node, serial] : cases) {
    SCOPED_TRACE(node);
    const hid::HANDLE probe = OpenOrFail(hs, tree.NodePath(node), hid::Access::kNone);
    char16_t text[hid::kStringBufferBytes / 2];
    const hid::Result got = hs.GetSerialNumberString(probe, text, sizeof text);
    if (serial) {
      ASSERT_TRUE(got.ok()) << hid::Describe(got);
      EXPECT_EQ(std::u16string(text), *serial);
    } else {
      EXPECT_EQ(got.status, hid::Status::kNotFound);
    }
    hs.CloseHandle(probe);
  }
}

// The port path names the USB device above the node, however deep behind
// hubs; a device with no USB parent, or a path that is no hidraw node, has none.
TEST(HidrawQuery, PortPathNamesTheUsbDeviceAboveTheNode) {
  SysfsTree tree;
  SysfsTree::Usb behindHub;
  behindHub.port = "1-2.3";
  SysfsTree::Usb otherBus;
  otherBus.port = "3-1";
  tree.AddUsbHid(0, {});
  tree.AddUsbHid(1, behindHub);
  tree.AddUsbHid(2, otherBus);
  tree.AddVirtualHid(3, 0x0250, 0x0251, "uhid lens");
  hid::HidrawSystem hs(Roots(tree));
  const std::pair<std::string, std::string> cases[] = {
      {tree.NodePath(0), "usb1-1"},
      {tree.NodePath(1), "usb1-2.3"},
      {tree.NodePath(2), "usb3-1"},
      {tree.NodePath(3), ""},
      {tree.NodePath(9), ""},
      {"/elsewhere/hidraw0", ""},
  };
  for (const auto& [path, port] : cases) EXPECT_EQ(hs.PortPath(path), port) << path;
}

TEST(HidrawOpen, FailuresSayWhy) {
  SysfsTree tree;
  tree.AddUsbHid(0, {});
  tree.AddUsbHid(1, {});
  tree.RemoveNode(1);  // listed in sysfs, but no node (yet) in /dev
  hid::HidrawSystem hs(Roots(tree));
  hid::HANDLE handle = hid::kInvalidHandleValue;
  EXPECT_EQ(hs.Open("/elsewhere/hidraw0", hid::Access::kNone, handle).status, hid::Status::kNotFound);
  EXPECT_EQ(hs.Open(tree.NodePath(7), hid::Access::kNone, handle).status, hid::Status::kNotFound);
  EXPECT_EQ(hs.Open(tree.NodePath(1), hid::Access::kNone, handle).status, hid::Status::kNotFound);
  EXPECT_EQ(hs.Open(tree.NodePath(1), hid::Access::kRead, handle).status, hid::Status::kNotFound);
  EXPECT_EQ(handle, hid::kInvalidHandleValue);

  // No permission on the node: the reason survives, with a hint that names the rule.
  ASSERT_EQ(::chmod(tree.NodePath(0).c_str(), 0), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::seteuid(65534), 0);  // root would not be refused
  }
  const hid::Result denied = hs.Open(tree.NodePath(0), hid::Access::kRead, handle);
  if (root) {
    ASSERT_EQ(::seteuid(0), 0);
  }
  EXPECT_EQ(denied, (hid::Result{hid::Status::kAccessDenied, EACCES}));
  EXPECT_NE(hs.OpenFailureHint(denied).find("sudo cp 70-vantrel-lens.rules /etc/udev/rules.d/"), std::string::npos);
  EXPECT_EQ(hs.OpenFailureHint({hid::Status::kBusy}), "");

  // With the rule installed, the hint names it and the group that may open the lens.
  hid::HidrawSystem::Options installed = Roots(tree);
  const std::string rule = tree.SysRoot() + "/70-vantrel-lens.rules";
  std::ofstream(rule) << "# installed\n";
  installed.udevRuleFiles = {tree.SysRoot() + "/elsewhere.rules", rule};
  const std::string hint = hid::HidrawSystem(installed).OpenFailureHint(denied);
  EXPECT_NE(hint.find(rule), std::string::npos) << hint;
  EXPECT_NE(hint.find("usermod -aG plugdev"), std::string::npos) << hint;
}

// Read and write handles on a pty standing in for /dev/hidraw0.
struct IoRig {
  SysfsTree tree;
  PtyNode pty;
  hid::HidrawSystem hs;
  hid::HANDLE read = hid::kInvalidHandleValue;
  hid::HANDLE write = hid::kInvalidHandleValue;

  explicit IoRig(unsigned char minBytes = 64, std::string descriptor = {})
      : pty(minBytes), hs(Setup(tree, pty, std::move(descriptor))) {
    read = OpenOrFail(hs, tree.NodePath(0), hid::Access::kRead);
    write = OpenOrFail(hs, tree.NodePath(0), hid::Access::kWrite);
  }
  ~IoRig() {
    hs.CloseHandle(read);
    hs.CloseHandle(write);
  }
  static hid::HidrawSystem::Options Setup(SysfsTree& tree, PtyNode& pty, std::string descriptor) {
    SysfsTree::Usb usb;
    usb.reportDescriptor = std::move(descriptor);
    tree.AddUsbHid(0, usb);
    tree.LinkNode(0, pty.SlavePath());
    return Roots(tree);
  }
  // ReadFile, the wait, and the outcome, as the reader runs them.
  hid::Result ReadOne(std::uint8_t* buffer, std::size_t size, std::size_t& transferred) {
    EventFor event(hs);
    const hid::Result started = hs.ReadFile(read, buffer, size, event.record);
    if (started.status != hid::Status::kPending) return started;
    hs.WaitForEvent(event.record.hEvent);
    return hs.GetOverlappedResult(read, event.record, transferred, true);
  }
};

TEST(HidrawIo, ReadsGainTheReportIdOnlyWhenTheDeviceHasNone) {
  const struct {
    const char* name;
    std::string descriptor;
    unsigned char minBytes;
    std::size_t sent;
    std::size_t transferred;
    bool idAdded;
  } cases[] = {
      {"no report ids", std::string("\x06\x00\xFF\x09\x01\xA1\x01\x75\x08\x95\x40\x81\x02\xC0", 14), 64, 64, 65, true},
      {"report id 1 declared", std::string("\x06\x00\xFF\x09\x01\xA1\x01\x85\x01\x95\x40\x81\x02\xC0", 14), 64, 64,
       64, false},
      {"short report", "", 1, 10, 11, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IoRig rig(c.minBytes, c.descriptor);
    const auto sent = Bytes(c.sent, 1);
    rig.pty.Send(sent);
    std::uint8_t buffer[65];
    std::fill(std::begin(buffer), std::end(buffer), 0xEE);
    std::size_t transferred = 0;
    ASSERT_TRUE(rig.ReadOne(buffer, sizeof buffer, transferred).ok());
    ASSERT_EQ(transferred, c.transferred);
    const std::size_t offset = c.idAdded ? 1 : 0;
    if (c.idAdded) {
      EXPECT_EQ(buffer[0], 0);
    }
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), buffer + offset));
  }
}

TEST(HidrawIo, TheWriteRunsInTheWaitNotInWriteFile) {
  IoRig rig;
  EventFor event(rig.hs);
  const auto report = Bytes(65, 0);  // report id 0 first, as hidraw takes it
  ASSERT_EQ(rig.hs.WriteFile(rig.write, report.data(), report.size(), event.record).status, hid::Status::kPending);
  EXPECT_FALSE(rig.pty.HostWroteAnything()) << "WriteFile must not block on the write";
  ASSERT_TRUE(rig.hs.WaitForEvent(event.record.hEvent).ok());
  EXPECT_EQ(rig.pty.Receive(65), report);
  std::size_t transferred = 0;
  EXPECT_TRUE(rig.hs.GetOverlappedResult(rig.write, event.record, transferred, false).ok());
  EXPECT_EQ(transferred, 65u);
}

TEST(HidrawIo, ClosingTheHandleEndsAWaitOnAPendingRead) {
  IoRig rig;
  EventFor event(rig.hs);
  std::uint8_t buffer[65];
  ASSERT_EQ(rig.hs.ReadFile(rig.read, buffer, sizeof buffer, event.record).status, hid::Status::kPending);
  std::atomic<bool> waitEnded{false};
  std::thread reader([&] {
    rig.hs.WaitForEvent(event.record.hEvent);
    waitEnded = true;
  });
  rig.hs.CloseHandle(rig.read);
  const bool ended = WaitFor([&] { return waitEnded.load(); });
  if (!ended) rig.hs.SetEvent(event.record.hEvent);  // let the thread go before failing
  reader.join();
  ASSERT_TRUE(ended);
  std::size_t transferred = 0;
  EXPECT_EQ(rig.hs.GetOverlappedResult(hid::kInvalidHandleValue, event.record, transferred, true).status,
            hid::Status::kCancelled);
  EXPECT_EQ(rig.hs.ReadFile(rig.read, buffer, sizeof buffer, event.record).status, hid::Status::kInvalidHandle);
}

TEST(HidrawIo, ANodeStaysOpenUntilTheReadOnItHasEnded) {
  IoRig rig;
  EventFor event(rig.hs);
  std::uint8_t buffer[65];
  ASSERT_EQ(rig.hs.ReadFile(rig.read, buffer, sizeof buffer, event.record).status, hid::Status::kPending);
  const int fdsBefore = testing_hid::CountOpenFds();
  rig.hs.CloseHandle(rig.read);
  // A reader may be in poll() on it right now: closing (and maybe reusing)
  // the fd under it would be a race.
  EXPECT_EQ(testing_hid::CountOpenFds(), fdsBefore);
  rig.hs.WaitForEvent(event.record.hEvent);
  std::size_t transferred = 0;
  EXPECT_EQ(rig.hs.GetOverlappedResult(rig.read, event.record, transferred, true).status, hid::Status::kCancelled);
  EXPECT_EQ(testing_hid::CountOpenFds(), fdsBefore - 2) << "the node's fd and its wake-up fd";
}

TEST(HidrawIo, SettingTheEventEndsTheWaitButNotTheRead) {
  IoRig rig;
  EventFor event(rig.hs);
  std::uint8_t buffer[65];
  ASSERT_EQ(rig.hs.ReadFile(rig.read, buffer, sizeof buffer, event.record).status, hid::Status::kPending);
  rig.hs.SetEvent(event.record.hEvent);
  ASSERT_TRUE(rig.hs.WaitForEvent(event.record.hEvent).ok());
  std::size_t transferred = 0;
  EXPECT_EQ(rig.hs.GetOverlappedResult(rig.read, event.record, transferred, false).status, hid::Status::kPending);
  rig.pty.Send(Bytes(64, 7));
  EXPECT_TRUE(rig.hs.GetOverlappedResult(rig.read, event.record, transferred, true).ok());
  EXPECT_EQ(transferred, 65u);
}

TEST(HidrawIo, AHangUpIsGoneAndStaysGone) {
  IoRig rig;
  EventFor readEvent(rig.hs), writeEvent(rig.hs);
  std::uint8_t buffer[65];
  ASSERT_EQ(rig.hs.ReadFile(rig.read, buffer, sizeof buffer, readEvent.record).status, hid::Status::kPending);
  rig.pty.HangUp();
  rig.hs.WaitForEvent(readEvent.record.hEvent);
  std::size_t transferred = 0;
  EXPECT_EQ(rig.hs.GetOverlappedResult(rig.read, readEvent.record, transferred, true).status, hid::Status::kGone);
  // Failing at once, with the event left alone, is what keeps a reader from
  // spinning on a dead node.
  rig.hs.ResetEvent(readEvent.record.hEvent);
  EXPECT_EQ(rig.hs.ReadFile(rig.read, buffer, sizeof buffer, readEvent.record).status, hid::Status::kGone);

  const auto report = Bytes(65, 0);
  ASSERT_EQ(rig.hs.WriteFile(rig.write, report.data(), report.size(), writeEvent.record).status,
            hid::Status::kPending);
  rig.hs.WaitForEvent(writeEvent.record.hEvent);
  EXPECT_EQ(rig.hs.GetOverlappedResult(rig.write, writeEvent.record, transferred, true).status, hid::Status::kGone);
  EXPECT_EQ(rig.hs.WriteFile(rig.write, report.data(), report.size(), writeEvent.record).status, hid::Status::kGone);
}

std::string Uevent(const std::string& header, const std::vector<std::string>& fields) {
  std::string message = header;
  message += '\0';
  for (const std::string& field : fields) {
    message += field;
    message += '\0';
  }
  return message;
}

TEST(HidrawUevent, HidrawArrivalsAndRemovalsReachRegisteredListeners) {
  {
    SysfsTree tree;
    hid::HidrawSystem hs(Roots(tree));
    DeviceChangeRecorder window;
    hid::HDEVNOTIFY registration = nullptr;
    ASSERT_TRUE(hs.RegisterDeviceNotifications(window, registration).ok());

    const std::string devpath = "/devices/platform/dummy_hcd.0/usb1/1-1/1-1:1.0/0003:0250:0251.0001/hidraw/hidraw3";
    const std::string messages[] = {
        Uevent("remove@" + devpath, {"ACTION=remove", "DEVPATH=" + devpath, "SUBSYSTEM=hidraw", "MAJOR=240",
                                     "MINOR=3", "DEVNAME=hidraw3", "SEQNUM=1234"}),
        Uevent("add@" + devpath, {"ACTION=add", "DEVPATH=" + devpath, "SUBSYSTEM=hidraw", "DEVNAME=hidraw3"}),
        // Not hidraw, not a coming or going, or not the kernel's format: ignored.
        Uevent("remove@/devices/platform/dummy_hcd.0/usb1/1-1", {"ACTION=remove", "SUBSYSTEM=usb", "DEVNAME=bus/usb/001/002"}),
        Uevent("change@" + devpath, {"ACTION=change", "SUBSYSTEM=hidraw", "DEVNAME=hidraw3"}),
        std::string("libudev\0\xfe\xed\xca\xfe", 12),
        "",
    };
    for (const std::string& message : messages) hs.DeliverUevent(message.data(), message.size());
    using Change = DeviceChangeRecorder::Change;
    EXPECT_EQ(window.Changes(), (std::vector<Change>{{hid::DeviceChange::kRemoval, tree.DevRoot() + "/hidraw3"},
                                                     {hid::DeviceChange::kArrival, tree.DevRoot() + "/hidraw3"}}));

    hs.UnregisterDeviceNotifications(registration);
    hs.DeliverUevent(messages[0].data(), messages[0].size());
    EXPECT_EQ(window.Changes().size(), 2u);
  }
}

// The change count that lets an empty search stand: every hidraw uevent
// moves it, a change included; other uevents do not; without the uevent
// socket there is no count, so every search runs.
TEST(HidrawUevent, HidrawUeventsMoveTheChangeCount) {
  SysfsTree tree;
  EXPECT_FALSE(hid::HidrawSystem(Roots(tree)).InterfaceChanges());

  hid::HidrawSystem::Options options = Roots(tree);
  options.kernelUevents = true;
  hid::HidrawSystem hs(options);
  const std::optional<std::uint64_t> before = hs.InterfaceChanges();
  if (!before) GTEST_SKIP() << "this machine gives no uevent socket";
  const std::string devpath = "/devices/virtual/misc/uhid/0003:0250:0251.0002/hidraw/hidraw4";
  const std::string messages[] = {
      Uevent("add@" + devpath, {"ACTION=add", "SUBSYSTEM=hidraw", "DEVNAME=hidraw4"}),
      Uevent("change@" + devpath, {"ACTION=change", "SUBSYSTEM=hidraw", "DEVNAME=hidraw4"}),
      Uevent("add@/devices/virtual/input/input9", {"ACTION=add", "SUBSYSTEM=input"}),
      Uevent("remove@" + devpath, {"ACTION=remove", "SUBSYSTEM=hidraw", "DEVNAME=hidraw4"}),
  };
  for (const std::string& message : messages) hs.DeliverUevent(message.data(), message.size());
  ASSERT_TRUE(hs.InterfaceChanges());
  // The machine's own hidraw uevents may add to it meanwhile, never take away.
  EXPECT_GE(*hs.InterfaceChanges(), *before + 3);
}

}  // namespace
