// The Win32 HID layer against the real system: the HID class listing, opens
// that fail the way the device link expects, and the overlapped read and
// write machinery with its manual-reset events, driven on ordinary files
// (no lens is attached to the machines that run this).
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "gui/win32/Win32Fixture.h"

using hid::Status;

namespace {

class Win32Hid : public ::testing::Test {
 protected:
  void SetUp() override {
    file = std::filesystem::temp_directory_path() / "vantrel-hid-overlapped.bin";
    std::ofstream out(file, std::ios::binary);
    for (int i = 0; i < 200; ++i) out.put(static_cast<char>(i));
  }
  void TearDown() override { std::filesystem::remove(file); }

  hid::OVERLAPPED Record() {
    hid::OVERLAPPED record;
    EXPECT_TRUE(hs.CreateManualResetEvent(record.hEvent).ok());
    return record;
  }

  hid::Win32HidSystem hs;
  std::filesystem::path file;
};

TEST_F(Win32Hid, ListsTheHidClassAndFailsOpensAsTheLinkExpects) {
  std::vector<std::string> paths{"stale"};
  ASSERT_TRUE(hs.EnumerateInterfaces(paths).ok());
  for (const std::string& path : paths) EXPECT_NE(path, "stale");

  hid::HANDLE handle = hid::kInvalidHandleValue;
  EXPECT_EQ(hs.Open("\\\\?\\hid#vid_0250&pid_0251#none", hid::Access::kNone, handle).status, Status::kNotFound);
  EXPECT_EQ(handle, hid::kInvalidHandleValue);
  hs.CloseHandle(hid::kInvalidHandleValue);  // harmless


  std::uint8_t buffer[65];
  hid::OVERLAPPED record = Record();
  EXPECT_EQ(hs.ReadFile(hid::kInvalidHandleValue, buffer, sizeof buffer, record).status, Status::kInvalidHandle);
  std::size_t transferred = 7;
  EXPECT_EQ(hs.GetOverlappedResult(hid::kInvalidHandleValue, record, transferred, false).status,
            Status::kInvalidArgument);
  EXPECT_EQ(transferred, 0u);
  hs.CloseEvent(record.hEvent);
}

TEST_F(Win32Hid, OverlappedReadAndWriteSetTheirEventsAndReportTheirCounts) {
  hid::HANDLE reader = hid::kInvalidHandleValue;
  ASSERT_TRUE(hs.Open(file.string(), hid::Access::kRead, reader).ok());
  hid::OVERLAPPED readRecord = Record();
  std::uint8_t buffer[65] = {};
  const Status started = hs.ReadFile(reader, buffer, sizeof buffer, readRecord).status;
  EXPECT_TRUE(started == Status::kOk || started == Status::kPending) << hid::StatusName(started);
  ASSERT_TRUE(hs.WaitForEvent(readRecord.hEvent).ok());
  std::size_t transferred = 0;
  ASSERT_TRUE(hs.GetOverlappedResult(reader, readRecord, transferred, true).ok());
  EXPECT_EQ(transferred, 65u);
  for (int i = 0; i < 65; ++i) EXPECT_EQ(buffer[i], i) << i;
  // The outcome was taken: the record holds nothing any more.
  EXPECT_EQ(hs.GetOverlappedResult(reader, readRecord, transferred, false).status, Status::kInvalidArgument);
  hs.ResetEvent(readRecord.hEvent);

  // The next read starts where the record says.
  readRecord.Offset = 190;
  hs.ReadFile(reader, buffer, sizeof buffer, readRecord);
  ASSERT_TRUE(hs.WaitForEvent(readRecord.hEvent).ok());
  ASSERT_TRUE(hs.GetOverlappedResult(reader, readRecord, transferred, true).ok());
  EXPECT_EQ(transferred, 10u);
  EXPECT_EQ(buffer[0], 190);
  hs.CloseHandle(reader);
  hs.CloseEvent(readRecord.hEvent);

  hid::HANDLE writer = hid::kInvalidHandleValue;
  ASSERT_TRUE(hs.Open(file.string(), hid::Access::kWrite, writer).ok());
  hid::OVERLAPPED writeRecord = Record();
  std::uint8_t report[65];
  for (int i = 0; i < 65; ++i) report[i] = static_cast<std::uint8_t>(0xA0 ^ i);
  const Status written = hs.WriteFile(writer, report, sizeof report, writeRecord).status;
  EXPECT_TRUE(written == Status::kOk || written == Status::kPending) << hid::StatusName(written);
  // Finished at once or later, the write sets its event.
  ASSERT_TRUE(hs.WaitForEvent(writeRecord.hEvent).ok());
  hs.CloseHandle(writer);
  hs.CloseEvent(writeRecord.hEvent);

  std::ifstream in(file, std::ios::binary);
  std::vector<char> back(65);
  in.read(back.data(), 65);
  for (int i = 0; i < 65; ++i) EXPECT_EQ(static_cast<std::uint8_t>(back[i]), report[i]) << i;
}

// The device link takes a write's outcome on a thread of its own, as soon as
// the event is set; on a real device that can come before WriteFile has
// returned to the thread that called it. Each round: one thread writes, the
// other waits on the event and takes the outcome at once.
TEST_F(Win32Hid, AnOutcomeIsThereForAnotherThreadOnceTheEventIsSet) {
  hid::HANDLE writer = hid::kInvalidHandleValue;
  ASSERT_TRUE(hs.Open(file.string(), hid::Access::kWrite, writer).ok());
  hid::OVERLAPPED record = Record();
  hid::HEVENT taken = nullptr;
  ASSERT_TRUE(hs.CreateManualResetEvent(taken).ok());
  std::uint8_t report[65] = {};
  constexpr int kRounds = 300;
  int refused = 0;
  std::thread taker([&] {
    for (int round = 0; round < kRounds; ++round) {
      hs.WaitForEvent(record.hEvent);
      hs.ResetEvent(record.hEvent);
      std::size_t transferred = 0;
      const hid::Result outcome = hs.GetOverlappedResult(hid::kInvalidHandleValue, record, transferred, true);
      if (!outcome.ok() || transferred != sizeof report) ++refused;
      hs.SetEvent(taken);
    }
  });
  for (int round = 0; round < kRounds; ++round) {
    const Status started = hs.WriteFile(writer, report, sizeof report, record).status;
    EXPECT_TRUE(started == Status::kOk || started == Status::kPending) << hid::StatusName(started);
    // A write refused at once sets no event: the taker's round ends all the same.
    if (started != Status::kOk && started != Status::kPending) hs.SetEvent(record.hEvent);
    hs.WaitForEvent(taken);
    hs.ResetEvent(taken);
  }
  taker.join();
  EXPECT_EQ(refused, 0) << "rounds whose outcome was not there for the other thread";
  hs.CloseHandle(writer);
  hs.CloseEvent(record.hEvent);
  hs.CloseEvent(taken);
}

// A program without windows (the command line) hears HID interfaces come and
// go: the layer registers a message-only window of its own for them.
TEST_F(Win32Hid, RegistersForHidNotificationsWithoutAWindowOfTheCaller) {
  struct Listener : hid::DeviceChangeListener {
    void OnHidDeviceChange(hid::DeviceChange, const std::string&) override {}
  } listener;
  hid::HDEVNOTIFY first = nullptr;
  hid::HDEVNOTIFY second = nullptr;
  ASSERT_TRUE(hs.RegisterDeviceNotifications(listener, first).ok());
  ASSERT_TRUE(hs.RegisterDeviceNotifications(listener, second).ok());
  EXPECT_NE(first, nullptr);
  EXPECT_NE(first, second);
  hs.UnregisterDeviceNotifications(first);
  hs.UnregisterDeviceNotifications(second);
}

// The system libraries come from the system folder at run time; one that
// cannot be loaded, or lacks a function, leaves a layer that refuses every
// call needing it with the loader's error and says what is missing.
TEST(Win32HidWithoutItsLibraries, RefusesWhatNeedsThemAndSaysWhatIsMissing) {
  constexpr int kModuleNotFound = 126, kFunctionNotFound = 127;
  const struct {
    hid::SystemDllNames names;
    int error;
    const char* named;
  } cases[] = {
      {{.hid = L"vantrel-absent-hid.dll"}, kModuleNotFound, "(vantrel-absent-hid.dll)"},
      {{.setupapi = L"vantrel-absent-setupapi.dll"}, kModuleNotFound, "(vantrel-absent-setupapi.dll)"},
      // A system library without the HID functions.
      {{.hid = L"kernel32.dll"}, kFunctionNotFound, "(HidD_GetHidGuid in kernel32.dll)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named);
    hid::Win32HidSystem hs(c.names);
    std::vector<std::string> paths{"stale"};
    const hid::Result listing = hs.EnumerateInterfaces(paths);
    EXPECT_EQ(listing, (hid::Result{Status::kFailed, c.error}));
    EXPECT_TRUE(paths.empty());
    const std::string hint = hs.OpenFailureHint(listing);
    EXPECT_NE(hint.find(c.named), std::string::npos) << hint;
    EXPECT_NE(hint.find("no lens can be listed or opened"), std::string::npos) << hint;
    // Another failure gets no such hint.
    EXPECT_EQ(hs.OpenFailureHint({Status::kAccessDenied, 5}), "");

    hid::Attributes attributes;
    char16_t text[hid::kStringBufferBytes / 2] = {};
    EXPECT_EQ(hs.GetAttributes(hid::kInvalidHandleValue, attributes), listing);
    EXPECT_EQ(hs.GetManufacturerString(hid::kInvalidHandleValue, text, sizeof text), listing);
    EXPECT_EQ(hs.GetProductString(hid::kInvalidHandleValue, text, sizeof text), listing);
    EXPECT_EQ(hs.GetSerialNumberString(hid::kInvalidHandleValue, text, sizeof text), listing);
    struct Listener : hid::DeviceChangeListener {
      void OnHidDeviceChange(hid::DeviceChange, const std::string&) override {}
    } listener;
    hid::HDEVNOTIFY registration = nullptr;
    EXPECT_EQ(hs.RegisterDeviceNotifications(listener, registration), listing);
  }
}

TEST_F(Win32Hid, UsbStringsBecomeTextUpToTheirEnd) {
  const char16_t text[] = u"QD431C DFU\0ignored";
  EXPECT_EQ(hs.ToSingleByteText(text, sizeof text / 2), "QD431C DFU");
  EXPECT_EQ(hs.ToSingleByteText(text, 6), "QD431C");
  EXPECT_EQ(hs.ToSingleByteText(u"", 1), "");
}

}  // namespace
