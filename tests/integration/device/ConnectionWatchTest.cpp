// Connecting, identifying and losing the lens, through the real window,
// device link and worker threads, with simulated lenses on a virtual bus.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/LensRig.h"

using namespace afx;

namespace {

class ConnectionWatchTest : public testsupport::LensRig {
 protected:
  void SetUp() override { OpenWindow(); }

  // Texts the reader thread (worker) or this thread (poll) set on the device line, in order.
  std::vector<std::string> DeviceLines(bool byWorker) const {
    std::vector<std::string> lines;
    for (const auto& c : ws.Changes())
      if (c.controlId == IDC_DEVICE_INFO && c.what == "text" && (c.thread != std::this_thread::get_id()) == byWorker)
        lines.push_back(c.value);
    return lines;
  }
  std::vector<std::string> WorkerDeviceLines() const { return DeviceLines(true); }

  void RemovalOf(const std::string& path) {
    std::vector<unsigned char> storage(sizeof(DEV_BROADCAST_DEVICEINTERFACE_A) + path.size() + 1, 0);
    auto* info = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_A*>(storage.data());
    info->dbcc_size = static_cast<DWORD>(storage.size());
    info->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    std::memcpy(info->dbcc_name, path.c_str(), path.size() + 1);
    EXPECT_EQ(dlg->OnDeviceChange(DBT_DEVICEREMOVECOMPLETE, reinterpret_cast<DWORD_PTR>(info)), TRUE);
  }
};

TEST_F(ConnectionWatchTest, WithoutALensTheDeviceLineSaysDisconnect) {
  ws.AdvanceTime(1000);
  EXPECT_FALSE(dlg->Connected());
  EXPECT_EQ(Text(IDC_DEVICE_INFO), "disconnect");
  EXPECT_FALSE(Enabled(IDC_START));
}

TEST_F(ConnectionWatchTest, ConnectsWithinOnePollAndShowsTheIdentity) {
  const struct {
    std::uint16_t version;
    const char* shown;
  } versions[] = {{0x0105, "KORVANE QD431C DFU 1.05"}, {0x1A0B, "KORVANE QD431C DFU 1A.0B"},
                  {0x0000, "KORVANE QD431C DFU 0.00"}};
  for (const auto& v : versions) {
    lens->SetFirmwareVersion(v.version);
    bus.Plug(lens);
    ws.SetWindowText(ws.GetDlgItem(hwnd, IDC_STATUS), "left over");
    ws.AdvanceTime(99);
    EXPECT_FALSE(dlg->Connected());
    ws.ClearChanges();
    ws.AdvanceTime(1);
    ASSERT_TRUE(dlg->Connected());
    // The reply may already have replaced it; the poll's own text is on record.
    EXPECT_EQ(DeviceLines(false), std::vector<std::string>{"KORVANE\tQD431C DFU"});
    EXPECT_EQ(Text(IDC_STATUS), "");
    ASSERT_TRUE(WaitUntil([&] { return Text(IDC_DEVICE_INFO) == v.shown; })) << Text(IDC_DEVICE_INFO);
    bus.Unplug(*lens);
    ASSERT_TRUE(WaitUntil([&] { return !dlg->Connected(); }));
  }
  // The identity query is a bare command report: 00 05, zeros, then its checksum.
  const auto received = lens->Received();
  ASSERT_FALSE(received.empty());
  std::vector<std::uint8_t> expected(65, 0);
  expected[1] = 5;
  expected[61] = 0xDD;
  expected[62] = 0xE4;
  expected[63] = 0x3C;
  expected[64] = 0x7C;
  EXPECT_EQ(received[0].bytes, expected);
}

TEST_F(ConnectionWatchTest, OtherMakersAndCaseVariantsShowConnect) {
  lens->SetStrings(u"korvane", u"QD431C DFU");
  ConnectLens();
  EXPECT_EQ(Text(IDC_DEVICE_INFO), "connect");
  ASSERT_TRUE(WaitUntil([&] { return WorkerDeviceLines().size() == 1; }));
  EXPECT_EQ(WorkerDeviceLines()[0], "connect");
  EXPECT_EQ(Text(IDC_DEVICE_INFO), "connect");
}

TEST_F(ConnectionWatchTest, UnplugClosesTheLinkAndReplugReconnects) {
  LoadImage();
  ConnectLens();
  EXPECT_TRUE(Enabled(IDC_START));  // the poll's request is served in the same tick
  // The reader's identity text must be in before the removal's, or it would follow it.
  ASSERT_TRUE(WaitUntil([&] { return Text(IDC_DEVICE_INFO) == "KORVANE QD431C DFU 1.05"; }));
  bus.Unplug(*lens);
  ASSERT_TRUE(WaitUntil([&] { return !dlg->Connected(); }));
  EXPECT_EQ(Text(IDC_DEVICE_INFO), "disconnect");
  EXPECT_TRUE(Enabled(IDC_START));  // until the next tick of the connection timer
  ws.AdvanceTime(100);
  EXPECT_FALSE(Enabled(IDC_START));
  EXPECT_TRUE(Enabled(IDC_BROWSE));
  EXPECT_TRUE(Enabled(IDC_ABOUT));
  EXPECT_EQ(Text(IDC_DEVICE_INFO), "disconnect");

  bus.Plug(lens);  // the same lens comes back on its old path
  ws.AdvanceTime(100);
  EXPECT_TRUE(dlg->Connected());
  EXPECT_TRUE(Enabled(IDC_START));
  ASSERT_TRUE(WaitUntil([&] { return Text(IDC_DEVICE_INFO) == "KORVANE QD431C DFU 1.05"; }));
}

TEST_F(ConnectionWatchTest, RemovalOfAnotherDeviceChangesNothing) {
  auto mouse = std::make_shared<sim::SimDevice>(sim::DeviceIdentity{0x046D, 0xC077, u"Mouse maker", u"Mouse"});
  bus.Plug(mouse);
  ConnectLens();
  bus.Unplug(*mouse);
  ws.AdvanceTime(300);
  EXPECT_TRUE(dlg->Connected());
  EXPECT_EQ(dlg->Device().m_strDevicePath.str(), lens->Path());
}

TEST_F(ConnectionWatchTest, RemovalPathIsComparedWithoutRegardToCase) {
  ConnectLens();
  ASSERT_TRUE(WaitUntil([&] { return Text(IDC_DEVICE_INFO) == "KORVANE QD431C DFU 1.05"; }));
  std::string path = lens->Path();
  for (char& c : path) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(path, lens->Path());
  RemovalOf(path + "x");  // a different device
  EXPECT_TRUE(dlg->Connected());
  RemovalOf(path);
  EXPECT_FALSE(dlg->Connected());
  EXPECT_EQ(Text(IDC_DEVICE_INFO), "disconnect");
  EXPECT_TRUE(dlg->RefreshButtonsDue());
  EXPECT_EQ(dlg->Device().m_strDevicePath.str(), lens->Path());  // the link keeps what it found
}

TEST_F(ConnectionWatchTest, DamagedIdentityReplyShowsErr1AndLeavesTheDeviceLine) {
  lens->CorruptNextAnswer(sim::AnswerKind::Info);
  ConnectLens();
  ASSERT_TRUE(WaitUntil([&] { return Text(IDC_STATUS) == "Err-1"; }));
  EXPECT_EQ(Text(IDC_DEVICE_INFO), "KORVANE\tQD431C DFU");
}

// The first half of the report callback, fed as the reader hands reports
// over: a report with any flipped bit shows "Err-1" and reaches neither the
// identity nor the transfer, whose time-out it does not put off; the lens
// saying who it is, with any report id, is shown and is no step of the
// transfer either; with none under way the work area takes it with byte 0
// cleared.
TEST_F(ConnectionWatchTest, ReportChecksumGuardsBothBranches) {
  ReportBody body;
  body[0] = CMD_GET_INFO;
  body[1] = 0x6B;
  body[2] = 0x05;
  body[3] = 0x01;
  SealReport(body);
  const auto deliver = [&](const ReportBody& report, std::uint8_t id) {
    std::uint8_t bytes[65] = {id};
    std::memcpy(bytes + 1, report.data(), 64);
    CUpdateViaCustomHidDlg::OnReportReceived(bytes, static_cast<CLensUpdate*>(dlg.get()));
  };

  // A transfer that waits for a start answer the lens never gives.
  LoadImage(1024);
  ConnectLens();
  ASSERT_TRUE(WaitUntil([&] { return Text(IDC_DEVICE_INFO) == "KORVANE QD431C DFU 1.05"; }));
  SettleLink();
  lens->DropNextAnswer(sim::AnswerKind::Start);
  ws.Click(hwnd, IDC_START);
  SettleLink();
  ws.AdvanceTime(1800);  // "Time out." comes 2 s after the start report went out
  ASSERT_TRUE(dlg->Sending());

  ws.SetWindowText(ws.GetDlgItem(hwnd, IDC_DEVICE_INFO), "");
  for (int bit = 0; bit < 64 * 8; bit += 7) {
    ReportBody damaged = body;
    damaged[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    ws.SetWindowText(ws.GetDlgItem(hwnd, IDC_STATUS), "");
    deliver(damaged, 0);
    EXPECT_EQ(Text(IDC_STATUS), "Err-1") << bit;
    EXPECT_EQ(Text(IDC_DEVICE_INFO), "") << bit;
  }
  for (std::uint8_t id : {0x00, 0x01, 0xFF}) {
    ws.SetWindowText(ws.GetDlgItem(hwnd, IDC_DEVICE_INFO), "");
    deliver(body, id);
    EXPECT_EQ(Text(IDC_DEVICE_INFO), "KORVANE QD431C DFU 1.05") << +id;
  }
  // The time-out counts from the start report's write, as if none of these had come.
  ws.AdvanceTime(300);
  EXPECT_EQ(Text(IDC_STATUS), "Time out.");
  SettleLink();

  for (std::uint8_t id : {0x00, 0x01, 0xFF}) {
    deliver(body, id);
    EXPECT_EQ(dlg->WorkArea()[0], 0) << +id;
    EXPECT_EQ(dlg->WorkArea()[1], body[1]) << +id;
    EXPECT_EQ(dlg->WorkArea()[2], body[2]) << +id;
  }
}

}  // namespace
