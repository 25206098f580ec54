#include "support/LinkRecorder.h"
#include "device/UsbHidDevice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <numeric>
#include <vector>

#include "support/Wait.h"
#include "unit/device/DeviceChangeRecorder.h"
#include "unit/device/FakeHidSystem.h"

namespace {

using testing_hid::FakeHidSystem;
using testsupport::WaitFor;
using Device = FakeHidSystem::Device;

Device Lens(std::string path) {
  Device d;
  d.path = std::move(path);
  return d;
}

std::vector<std::uint8_t> Report(std::uint8_t seed, std::size_t size = 65) {
  std::vector<std::uint8_t> bytes(size);
  std::iota(bytes.begin(), bytes.end(), seed);
  bytes[0] = 0;
  return bytes;
}

// What the owner's callbacks saw.
using Recorder = testsupport::LinkRecorder;

// The systems for one test, and a link configured as the main window
// configures it. Members are destroyed in reverse: the link first.
struct Rig {
  FakeHidSystem fake;
  testing_hid::DeviceChangeRecorder owner;
  Recorder recorder;
  CUsbHidDevice device{fake};

  explicit Rig(std::vector<Device> devices = {Lens("/hid/a")}) {
    for (Device& d : devices) fake.AddDevice(std::move(d));
    testsupport::AttachRecorder(device, recorder);
  }
  ~Rig() { device.Close(); }
  void Connect() {
    ASSERT_TRUE(device.FindAndOpen());
    device.StartWorkers(&owner);
    ASSERT_TRUE(WaitFor([&] { return fake.LiveThreads() == 2; }));
  }
};

Device WithProduct(Device d, std::uint16_t productId) {
  d.productId = productId;
  return d;
}
Device WithVendor(Device d, std::uint16_t vendorId) {
  d.vendorId = vendorId;
  return d;
}
Device OpenFails(Device d, hid::Result why) {
  d.openFailure = why;
  return d;
}
Device QueryFails(Device d, bool manufacturer, bool product) {
  d.manufacturerFails = manufacturer;
  d.productFails = product;
  return d;
}

TEST(UsbHidDeviceFind, PicksTheFirstMatchingInterfaceOnly) {
  const hid::Result busy{hid::Status::kBusy, 32};
  const hid::Result denied{hid::Status::kAccessDenied, 13};
  const struct {
    const char* name;
    std::vector<Device> devices;
    bool opens;
    std::string path;
    std::vector<std::string> probed;
    std::string manufacturer, product;
    hid::Status error;
  } cases[] = {
      {"no device", {}, false, "", {}, "", "", hid::Status::kNotFound},
      {"other product id skipped",
       {WithProduct(Lens("/a"), 0x0252), Lens("/b")},
       true, "/b", {"/a", "/b"}, "KORVANE", "QD431C DFU", hid::Status::kOk},
      {"other vendor id skipped",
       {WithVendor(Lens("/a"), 0x0251)},
       false, "/a", {"/a"}, "", "", hid::Status::kNotFound},
      {"second lens never examined", {Lens("/a"), Lens("/b")}, true, "/a", {"/a"}, "KORVANE", "QD431C DFU",
       hid::Status::kOk},
      {"held exclusively ends the search", {OpenFails(Lens("/a"), busy), Lens("/b")}, false, "/a", {"/a"},
       "KORVANE", "QD431C DFU", hid::Status::kBusy},
      {"permission denied is kept", {OpenFails(Lens("/a"), denied)}, false, "/a", {"/a"}, "KORVANE",
       "QD431C DFU", hid::Status::kAccessDenied},
      {"failed manufacturer query", {QueryFails(Lens("/a"), true, false)}, true, "/a", {"/a"}, "", "QD431C DFU",
       hid::Status::kOk},
      {"failed product query", {QueryFails(Lens("/a"), false, true)}, true, "/a", {"/a"}, "KORVANE", "",
       hid::Status::kOk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.devices);
    EXPECT_EQ(rig.device.FindAndOpen(), c.opens);
    EXPECT_EQ(rig.device.m_bConnected, c.opens);
    EXPECT_EQ(rig.device.m_hRead != hid::kInvalidHandleValue, c.opens);
    EXPECT_EQ(rig.device.m_hWrite != hid::kInvalidHandleValue, c.opens);
    EXPECT_EQ(rig.fake.OpenHandles(), c.opens ? 2 : 0) << "probe or a half-open pair left behind";
    EXPECT_EQ(rig.device.m_strDevicePath.str(), c.path);
    EXPECT_EQ(rig.fake.Probed(), c.probed);
    EXPECT_EQ(rig.device.m_strManufacturer.str(), c.manufacturer);
    EXPECT_EQ(rig.device.m_strProduct.str(), c.product);
    EXPECT_EQ(rig.device.LastOpenError().status, c.error);
  }
}

TEST(UsbHidDeviceFind, ANewSearchStartsAgainAtTheFirstInterface) {
  Rig rig({OpenFails(Lens("/a"), {hid::Status::kBusy}), Lens("/b")});
  EXPECT_FALSE(rig.device.FindAndOpen());
  EXPECT_FALSE(rig.device.FindAndOpen());
  EXPECT_EQ(rig.fake.Probed(), (std::vector<std::string>{"/a", "/a"}));
}

// The connection poll searches every 100 ms while no lens is open: while the
// HID system's change count stays, a search that examined every interface and
// found no lens is not run again; anything less certain is.
TEST(UsbHidDeviceFind, ASearchThatFoundNoLensRunsAgainOnlyAfterAChange) {
  Device unreadable = Lens("/b");
  unreadable.attributesFail = true;
  const struct {
    const char* name;
    std::vector<Device> devices;
    std::optional<std::uint64_t> changes;
    int enumerations;  // in three searches
  } cases[] = {
      {"no lens, count steady", {WithVendor(Lens("/a"), 0x0251)}, 7, 1},
      {"no interface at all", {}, 7, 1},
      {"a system that cannot count", {WithVendor(Lens("/a"), 0x0251)}, std::nullopt, 3},
      {"a lens that cannot be opened", {OpenFails(Lens("/a"), {hid::Status::kAccessDenied, 13})}, 7, 3},
      {"an interface whose ids cannot be read", {WithVendor(Lens("/a"), 0x0251), unreadable}, 7, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.devices);
    rig.fake.SetInterfaceChanges(c.changes);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(rig.device.FindAndOpen());
    EXPECT_EQ(rig.fake.Enumerations(), c.enumerations);
    EXPECT_NE(rig.device.LastOpenError().status, hid::Status::kOk);
  }

  // The lens plugged in moves the count, and the next search finds it.
  Rig rig({WithVendor(Lens("/a"), 0x0251)});
  rig.fake.SetInterfaceChanges(7);
  EXPECT_FALSE(rig.device.FindAndOpen());
  rig.fake.AddDevice(Lens("/b"));
  EXPECT_FALSE(rig.device.FindAndOpen()) << "the count has not moved yet";
  rig.fake.SetInterfaceChanges(8);
  EXPECT_TRUE(rig.device.FindAndOpen());
  EXPECT_EQ(rig.device.m_strDevicePath.str(), "/b");
  // Closed again (unplugged): the search runs at once, whatever the count.
  rig.device.Close();
  EXPECT_TRUE(rig.device.FindAndOpen());
}

TEST(UsbHidDeviceRead, DeliversOnlyCompleteReports) {
  Rig rig;
  rig.Connect();
  const auto first = Report(1), last = Report(9);
  rig.fake.PushInput("/hid/a", first);
  ASSERT_TRUE(WaitFor([&] { return rig.recorder.Count() == 1; }));

  rig.fake.FailNextRead("/hid/a");
  rig.fake.PushInput("/hid/a", Report(5, 10));  // short
  rig.fake.PushInput("/hid/a", Report(6, 64));  // one byte short
  rig.fake.PushInput("/hid/a", last);
  ASSERT_TRUE(WaitFor([&] { return rig.recorder.Count() == 2; }));
  std::lock_guard<std::mutex> lock(rig.recorder.mutex);
  EXPECT_EQ(rig.recorder.reports[0], first);
  EXPECT_EQ(rig.recorder.reports[1], last) << "a failed or short read was delivered";
}

TEST(UsbHidDeviceRead, AnUnpluggedLensParksTheReader) {
  Rig rig;
  rig.Connect();
  rig.fake.Unplug("/hid/a");
  // Parked on its event with no read in flight: waiting for Close, not spinning.
  ASSERT_TRUE(WaitFor([&] { return rig.fake.ParkedOn(rig.device.m_readOverlapped.hEvent) == 1; }));
  const int reads = rig.fake.ReadCalls();
  EXPECT_EQ(rig.recorder.Count(), 0u);
  EXPECT_TRUE(rig.device.m_bConnected) << "the link learns of a removal from its owner only";
  rig.device.Close();
  EXPECT_EQ(rig.fake.ReadCalls(), reads);
  EXPECT_EQ(rig.fake.LiveThreads(), 0);
}

TEST(UsbHidDeviceWrite, EachAcceptedWriteGivesOneCallback) {
  for (const auto mode : {FakeHidSystem::WriteMode::kFinishes, FakeHidSystem::WriteMode::kFinishesAtOnce}) {
    SCOPED_TRACE(static_cast<int>(mode));
    Rig rig;
    rig.fake.SetWriteMode(mode);
    rig.Connect();
    const auto report = Report(3);
    for (int i = 1; i <= 3; ++i) {
      rig.device.WriteReport(report.data(), 65);
      ASSERT_TRUE(WaitFor([&] { return rig.recorder.writesDone == i && !rig.device.m_bWriteBusy; }));
    }
    EXPECT_EQ(rig.fake.Written(), std::vector<std::vector<std::uint8_t>>(3, report));
  }
}

TEST(UsbHidDeviceWrite, RefusedWithoutCallbackWhenClosedBusyOrFailed) {
  Rig rig;
  const auto report = Report(3);
  rig.device.WriteReport(report.data(), 65);  // never opened
  EXPECT_EQ(rig.fake.WriteCalls(), 0);

  rig.Connect();
  rig.fake.SetWriteMode(FakeHidSystem::WriteMode::kStalls);
  rig.device.WriteReport(report.data(), 65);
  rig.device.WriteReport(report.data(), 65);  // one in flight already
  EXPECT_EQ(rig.fake.WriteCalls(), 1);
  EXPECT_TRUE(rig.device.m_bWriteBusy);
  rig.fake.ReleaseStalledWrite();
  ASSERT_TRUE(WaitFor([&] { return rig.recorder.writesDone == 1 && !rig.device.m_bWriteBusy; }));

  // A write that fails at once frees the link and yields no callback: the
  // next good write brings exactly one.
  rig.fake.SetWriteMode(FakeHidSystem::WriteMode::kFailsAtOnce);
  rig.device.WriteReport(report.data(), 65);
  EXPECT_FALSE(rig.device.m_bWriteBusy);
  rig.fake.SetWriteMode(FakeHidSystem::WriteMode::kFinishes);
  rig.device.WriteReport(report.data(), 65);
  ASSERT_TRUE(WaitFor([&] { return rig.recorder.writesDone == 2; }));
  EXPECT_EQ(rig.fake.WriteCalls(), 3);

  rig.device.Close();
  const int calls = rig.fake.WriteCalls(), done = rig.recorder.writesDone;
  rig.device.WriteReport(report.data(), 65);
  EXPECT_EQ(rig.fake.WriteCalls(), calls);
  EXPECT_EQ(rig.recorder.writesDone, done);
}

// A write the system took may still fail; the pass that ends it says how,
// so a failed write is never taken for one the lens got. A close cuts a
// write in flight short, and its last pass says so too.
TEST(UsbHidDeviceWrite, EachPassSaysHowItsWriteEnded) {
  Rig rig;
  rig.Connect();
  const auto report = Report(3);
  rig.fake.SetWriteMode(FakeHidSystem::WriteMode::kStalls);
  rig.device.WriteReport(report.data(), 65);
  rig.fake.ReleaseStalledWrite();
  ASSERT_TRUE(WaitFor([&] { return rig.recorder.writesDone == 1; }));
  rig.device.WriteReport(report.data(), 65);
  rig.fake.ReleaseStalledWrite({hid::Status::kGone, 5});
  ASSERT_TRUE(WaitFor([&] { return rig.recorder.writesDone == 2; }));
  rig.device.WriteReport(report.data(), 65);
  rig.device.Close();
  EXPECT_EQ(rig.recorder.Endings(), (std::vector<std::string>{"ok", "device gone", "cancelled"}));

  Rig idle;
  idle.Connect();
  idle.device.Close();
  EXPECT_EQ(idle.recorder.Endings(), (std::vector<std::string>{"none"}));
}

TEST(UsbHidDeviceClose, EndsBothWorkersAndCallsWriteDoneOnceMore) {
  enum class When { kJustStarted, kWaitingForTheLens, kWriteInFlight };
  for (const When when : {When::kJustStarted, When::kWaitingForTheLens, When::kWriteInFlight}) {
    // Right after StartWorkers the workers may not have run yet; repeat to
    // give that race its chances.
    const int repeats = when == When::kJustStarted ? 50 : 1;
    for (int i = 0; i < repeats; ++i) {
      SCOPED_TRACE(static_cast<int>(when));
      Rig rig;
      ASSERT_TRUE(rig.device.FindAndOpen());
      rig.device.StartWorkers(&rig.owner);
      if (when != When::kJustStarted) {
        ASSERT_TRUE(WaitFor([&] { return rig.fake.LiveThreads() == 2 && rig.fake.ReadCalls() >= 1; }));
      }
      if (when == When::kWriteInFlight) {
        rig.fake.SetWriteMode(FakeHidSystem::WriteMode::kStalls);
        const auto report = Report(3);
        rig.device.WriteReport(report.data(), 65);
      }
      rig.device.Close();
      EXPECT_EQ(rig.fake.LiveThreads(), 0);
      EXPECT_EQ(rig.recorder.writesDone, 1);
      EXPECT_FALSE(rig.device.m_bConnected);
      EXPECT_FALSE(rig.device.m_bRunning);
      EXPECT_EQ(rig.device.m_hRead, hid::kInvalidHandleValue);
      EXPECT_EQ(rig.device.m_hWrite, hid::kInvalidHandleValue);
      EXPECT_EQ(rig.fake.OpenHandles(), 0);
      EXPECT_EQ(rig.fake.LiveEvents(), 0);
    }
  }
}

// Close can come while the write-done worker is inside its callback: the
// worker still makes its one last pass, so the owner always learns of it.
TEST(UsbHidDeviceClose, ALastPassFollowsEvenWhenCloseComesDuringACallback) {
  struct Owner {
    CUsbHidDevice* device = nullptr;
    std::atomic<int> calls{0};
    std::atomic<bool> inside{false};
    static void OnWriteDone(void* context) {
      auto* self = static_cast<Owner*>(context);
      if (++self->calls == 1) {
        self->inside = true;
        // Stay inside until Close has begun.
        WaitFor([self] { return !self->device->m_bRunning; });
      }
    }
  } owner;
  Rig rig;
  owner.device = &rig.device;
  rig.Connect();
  rig.device.m_pWriteDoneCallback = &Owner::OnWriteDone;
  rig.device.m_pCallbackContext = &owner;
  const auto report = Report(9);
  rig.device.WriteReport(report.data(), 65);
  ASSERT_TRUE(WaitFor([&] { return owner.inside.load(); }));
  rig.device.Close();
  EXPECT_EQ(owner.calls, 2) << "the write's pass, then Close's last one";
  EXPECT_EQ(rig.fake.LiveThreads(), 0);
}

TEST(UsbHidDeviceClose, IsHarmlessTwiceOrUnopenedAndKeepsTheSearchResult) {
  Rig rig({Lens("/hid/x")});
  rig.device.Close();  // never opened
  EXPECT_FALSE(rig.device.m_bConnected);

  rig.Connect();
  rig.device.Close();
  rig.device.Close();
  EXPECT_EQ(rig.recorder.writesDone, 1);
  EXPECT_EQ(rig.device.m_strDevicePath.str(), "/hid/x");
  EXPECT_EQ(rig.device.m_strManufacturer.str(), "KORVANE");
  EXPECT_EQ(rig.device.m_strProduct.str(), "QD431C DFU");
}

TEST(UsbHidDeviceReconnect, HundredCyclesLeaveTwoWorkersAndOneRegistration) {
  Rig rig;
  for (int cycle = 0; cycle < 100; ++cycle) {
    SCOPED_TRACE(cycle);
    rig.Connect();
    ASSERT_EQ(rig.fake.OpenHandles(), 2);
    ASSERT_EQ(rig.fake.RegisteredListeners(), std::vector<hid::DeviceChangeListener*>{&rig.owner});
    // The new workers serve the link: an answer comes through.
    rig.fake.PushInput("/hid/a", Report(static_cast<std::uint8_t>(cycle)));
    ASSERT_TRUE(WaitFor([&] { return rig.recorder.Count() == static_cast<std::size_t>(cycle) + 1; }));
    rig.device.Close();
    ASSERT_EQ(rig.fake.LiveThreads(), 0);
    ASSERT_EQ(rig.fake.OpenHandles(), 0);
    ASSERT_EQ(rig.fake.LiveEvents(), 0);
  }
}

TEST(HidText, Utf16BecomesUtf8AndStopsAtTheTerminatorOrTheEnd) {
  testing_hid::FakeHidSystem hs;
  const char16_t text[] = {u'K', 0x00DC, 0xD83D, 0xDE00, 0xD800, u'!', 0, u'x'};
  EXPECT_EQ(hs.ToSingleByteText(text, 8), "K\xC3\x9C\xF0\x9F\x98\x80?!");
  EXPECT_EQ(hs.ToSingleByteText(text, 3), "K\xC3\x9C?") << "a pair cut in half by the end";
}

}  // namespace
