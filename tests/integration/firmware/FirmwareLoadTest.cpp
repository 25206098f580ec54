// Loading a firmware file into the main window on the headless layer: Browse,
// the checks in their order, what each refusal leaves behind, the geometry,
// the model and version shown, and the match against the connected lens.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/hid/sim/SimHidSystem.h"
#include "res/resource.h"
#include "sim/SimBus.h"
#include "sim/SimLens.h"
#include "support/HeadlessFixture.h"
#include "support/Wait.h"
#include "ui/UpdateViaCustomHidDlg.h"
#include "update/FirmwareImage.h"
#include "update/FirmwarePacker.h"
#include "update/ReportFrame.h"

using namespace afx;
namespace fs = std::filesystem;

namespace {

// Each test writes firmware images into a temporary folder, loads them into a headless update
// window and compares what the window then holds and shows with what the bytes should give. Images
// come from the packer or are laid out by hand, with a payload that can be worked out again from
// its size alone. A load is started through the Browse button with a queued dialog answer, or by
// handing the path straight to the dialog. The state after it is read back in two groups, the
// facts taken from the file and the things set only once the checksum has passed, because the
// refusals differ in which group they touch. Lenses are plugged into a simulated bus, and timers,
// clock and messages move only when a test drives them.
constexpr UINT kMessageBoxType = MB_OK | MB_ICONEXCLAMATION;
constexpr std::uint32_t kMaxPayload = kMaxBlocks * kBlockSize;  // 1,765,376 bytes

// Byte i is (i * 13 + 7) modulo 256, so a payload starts 7, 20, 33. As 13 is odd, the values
// repeat only after 256 bytes, and a payload read from a wrong header offset, such as 28 instead
// of 52, does not compare equal.
std::vector<std::uint8_t> PayloadOf(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + 7);
  return bytes;
}

std::vector<std::uint8_t> Image(const std::string& format, const std::string& model, const std::string& version,
                                std::size_t payloadSize) {
  return PackFirmwareImage(format, model, version, PayloadOf(payloadSize));
}

// A file laid out by hand, for fields the packer will not write (a zero byte
// inside the format field). Sealed with the report checksum itself.
std::vector<std::uint8_t> RawImage(const std::string& formatField, std::size_t modelSize, const std::string& model,
                                   std::size_t versionSize, const std::string& version, std::size_t payloadSize) {
  // Four bytes of checksum and eight of format come before the model and version fields: sizes 8
  // and 8 give a header of 28 bytes, 32 and 8 give 52, 32 and 32 give 76. The vector starts
  // zeroed, so whatever a shorter text leaves of its field stays zero.
  std::vector<std::uint8_t> file(12 + modelSize + versionSize);
  std::memcpy(file.data() + 4, formatField.data(), std::min<std::size_t>(formatField.size(), 8));
  // Nothing bounds this copy or the next one: the caller must keep the model and version texts
  // within the field sizes it passes, or they run into the following field or past the vector.
  std::memcpy(file.data() + 12, model.data(), model.size());
  std::memcpy(file.data() + 12 + modelSize, version.data(), version.size());
  const std::vector<std::uint8_t> payload = PayloadOf(payloadSize);
  file.insert(file.end(), payload.begin(), payload.end());
  // The checksum covers everything after its own four bytes and is counted in words, so it has to
  // be computed after the payload is appended. With a 28-byte header and 64 payload bytes that is
  // (92 - 4) / 4 = 22 words. The file size must be a multiple of 4, or the division drops the
  // tail.
  const std::uint32_t crc = ComputeWordCrc(file.data() + 4, static_cast<std::uint32_t>((file.size() - 4) / 4));
  // Stored low byte first: a checksum of 0x11223344 becomes 44 33 22 11 in the file.
  for (int i = 0; i < 4; ++i) file[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(crc >> (8 * i));
  return file;
}

std::string Hex(const void* bytes, std::size_t size) {
  std::ostringstream out;
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  // The width applies to one output only, so it is set again for each byte. The unary plus turns
  // the byte into an int, which would otherwise be printed as a character.
  for (std::size_t i = 0; i < size; ++i) out << std::hex << std::setw(2) << std::setfill('0') << +p[i];
  return out.str();
}

class FirmwareLoadTest : public testsupport::HeadlessTest {
 protected:
  // No lens on the bus unless a test plugs one in.
  sim::SimBus bus;
  // Built over the bus, so it must stay declared after it: members are constructed in the order of
  // their declaration.
  hid::SimHidSystem hidSystem{bus};

  void SetUp() override {
    std::random_device random;
    // The test's name and two random numbers make the folder, so test processes running side by
    // side do not write over each other's files.
    dir = fs::temp_directory_path() /
          ("vantrel-fw-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
           std::to_string(random()) + std::to_string(random()));
    fs::create_directories(dir);
    dlg = std::make_unique<CUpdateViaCustomHidDlg>(ws, hidSystem);
    // A fatal failure here makes GoogleTest skip the test body, so no test runs with a window
    // handle that was never set.
    ASSERT_TRUE(dlg->Create());
    hwnd = dlg->GetSafeHwnd();
  }
  void TearDown() override {
    // The window goes first, while the bus, the HID system and the files it was given still exist.
    // The error_code overload below keeps a failed clean-up from throwing.
    dlg.reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  std::string PathOf(const std::string& name) const { return (dir / name).string(); }
  // Writing to a name already used replaces that file, which the table tests rely on when they
  // reuse one name for every row.
  std::string Write(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
    std::ofstream out(dir / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    EXPECT_TRUE(out.good()) << name;
    return PathOf(name);
  }
  // A file of `size` bytes that begins with `head` and is a hole after it.
  std::string WriteSparse(const std::string& name, const std::vector<std::uint8_t>& head, std::uintmax_t size) const {
    const std::string path = Write(name, head);
    // Growing the file by its size alone writes no data, which keeps the case of more than 4 GiB
    // practical. The added part reads as zeros.
    fs::resize_file(path, size);
    return path;
  }

  // Goes past the button and the file dialog, so a test that uses it leaves the list of file
  // dialogs and the queue of answers as they were.
  void Load(const std::string& path) { dlg->SetFirmwarePath(path.c_str()); }
  // The answer is queued before the click because the dialog takes it while the click is handled.
  // An empty optional stands for cancelling. If the click opens no dialog, the answer stays queued
  // for the next one.
  void Browse(std::optional<std::string> path) {
    ws.QueueFileDialogAnswer(std::move(path));
    ws.Click(hwnd, IDC_BROWSE);
  }
  // Plugs in a lens that names itself `product` and lets the connection poll open it.
  void Connect(const char* product) {
    // The product text is widened byte by byte to UTF-16, which is right for ASCII names only.
    // Each call makes a new lens and replaces the one held before, so a test that connects
    // repeatedly has to call Disconnect in between.
    m_lens = std::make_shared<sim::SimLens>(sim::DeviceIdentity{
        0x0250, 0x0251, u"KORVANE", std::u16string(product, product + std::strlen(product))});
    bus.Plug(m_lens);
    ws.FireTimer(hwnd, CUpdateViaCustomHidDlg::kConnectionTimer);
    // A failed assertion in a helper leaves only the helper: the test goes on after the call, with
    // the failure recorded.
    ASSERT_TRUE(dlg->Connected());
  }
  // Pulls the lens out and waits until the window has heard of it.
  void Disconnect() {
    // Needs an earlier Connect, since m_lens is null until then.
    bus.Unplug(m_lens->Path());
    ASSERT_TRUE(testsupport::WaitFor([&] { return !dlg->Connected(); }, std::chrono::seconds(20), [&] { ws.Pump(); }));
  }
  // The connection timer's tick serves a pending request to refresh the buttons.
  void ServeRefresh() { ws.FireTimer(hwnd, CUpdateViaCustomHidDlg::kConnectionTimer); }

  // This overload hides the base class's Text, so the call has to name HeadlessTest to reach the
  // one that takes a window.
  std::string Text(int id) const { return HeadlessTest::Text(hwnd, id); }
  int ProgressPos() const { return ws.GetProgressPos(ws.GetDlgItem(hwnd, IDC_PROGRESS)); }
  // `start` is the number of message boxes counted before the step under test, so the result holds
  // only what that step raised, and an empty result means that it was silent. The type of each box
  // is checked on the way, which spares the tests doing it.
  std::vector<std::string> MessagesSince(std::size_t start) const {
    std::vector<std::string> texts;
    for (std::size_t i = start; i < ws.MessageBoxes().size(); ++i) {
      EXPECT_EQ(ws.MessageBoxes()[i].type, kMessageBoxType) << ws.MessageBoxes()[i].text;
      texts.push_back(ws.MessageBoxes()[i].text);
    }
    return texts;
  }

  // What a load learns from the file, one line each, so a mismatch reads as a diff.
  std::string FileFacts() const {
    // The payload is represented by its length only. An early refusal drops the payload but keeps
    // its length, so these facts can stay equal across a refusal while Payload() becomes empty.
    // The plus sign prints the header size as a number rather than a character.
    std::ostringstream out;
    out << "header " << Hex(&dlg->Header(), sizeof dlg->Header()) << "\nheader size " << +dlg->HeaderSize()
        << "\nversion 0x" << std::hex << Version() << std::dec << "\npayload length " << dlg->PayloadLength();
    return out.str();
  }
  // What a load that passes the checksum goes on to set.
  std::string Shown() const {
    // Kept apart from FileFacts because a checksum mismatch changes those facts and leaves these
    // alone. The tag is streamed as a character, so a mismatch reads as U against W.
    std::ostringstream out;
    out << "packets " << static_cast<unsigned>(dlg->TotalPackets()) << "\ntag " << dlg->ModelTag() << "\nmodel \""
        << dlg->FirmwareModel().str() << "\"\npath field \"" << Text(IDC_FIRMWARE_PATH) << "\"\ninfo \""
        << Text(IDC_FIRMWARE_INFO) << "\"";
    return out.str();
  }
  std::uint16_t Version() const { return dlg->FirmwareVersion(); }
  std::uint16_t TotalPackets() const { return dlg->TotalPackets(); }
  std::optional<std::vector<std::uint8_t>> Payload() const {
    // No payload and a payload of zero bytes are different results: the first gives nullopt, the
    // second an empty vector. The test must come before the copy, because after a refusal the
    // length can still be that of the previous file while the pointer is null.
    if (!dlg->Payload()) return std::nullopt;
    return std::vector<std::uint8_t>(dlg->Payload(), dlg->Payload() + dlg->PayloadLength());
  }

  fs::path dir;
  std::shared_ptr<sim::SimLens> m_lens;
  std::unique_ptr<CUpdateViaCustomHidDlg> dlg;
  HWND hwnd = nullptr;
};

TEST_F(FirmwareLoadTest, BrowseAsksForTheFileWithItsTitleAndFiltersThenLoadsIt) {
  const std::string path = Write("lens.dfu", Image("0.3", "QD431N", "10.05", 2048));
  Browse(path);

  ASSERT_EQ(ws.FileDialogs().size(), 1u);
  const FileDialogRequest& request = ws.FileDialogs()[0];
  EXPECT_EQ(request.title, "open");
  EXPECT_EQ(request.filters, (std::vector<std::pair<std::string, std::string>>{
                                 {" Firmware Files", "*.dfu"}, {"Binary Files", "*.bin"}, {"All Files", "*.*"}}));
  EXPECT_EQ(request.selectedFilter, 1);

  EXPECT_TRUE(ws.MessageBoxes().empty());
  EXPECT_TRUE(dlg->FirmwareValid());
  EXPECT_EQ(dlg->FirmwarePath().str(), path);
  EXPECT_EQ(Text(IDC_FIRMWARE_PATH), path);
  EXPECT_EQ(Text(IDC_FIRMWARE_INFO), "QD431LX-N VER:10.05");
  EXPECT_EQ(dlg->ModelTag(), 'U');
  EXPECT_EQ(Version(), 0x1005);
  // 2048 bytes are two blocks, and each block takes 19 reports.
  EXPECT_EQ(TotalPackets(), 38);
  EXPECT_EQ(Payload(), PayloadOf(2048));
  EXPECT_TRUE(dlg->RefreshButtonsDue());
}

TEST_F(FirmwareLoadTest, CancellingTheDialogChangesNothing) {
  Browse(Write("lens.dfu", Image("0.3", "QD431N", "10.05", 1024)));
  // The bar and the status get values that a reset would wipe, so that a cancelled dialog which
  // still reset them would be noticed.
  ws.SetProgressPos(ws.GetDlgItem(hwnd, IDC_PROGRESS), 40);
  ws.SetWindowText(ws.GetDlgItem(hwnd, IDC_STATUS), "Updated FAIL.");
  // The first load left a refresh request pending. Serving it here means that a request found at
  // the end could only come from the cancelled dialog.
  ServeRefresh();
  const std::string facts = FileFacts(), shown = Shown(), path = dlg->FirmwarePath().str();

  Browse(std::nullopt);

  EXPECT_EQ(ws.FileDialogs().size(), 2u);
  EXPECT_TRUE(dlg->FirmwareValid());
  EXPECT_EQ(FileFacts(), facts);
  EXPECT_EQ(Shown(), shown);
  EXPECT_EQ(Payload(), PayloadOf(1024));
  EXPECT_EQ(dlg->FirmwarePath().str(), path);
  EXPECT_EQ(ProgressPos(), 40);
  EXPECT_EQ(Text(IDC_STATUS), "Updated FAIL.");
  EXPECT_FALSE(dlg->RefreshButtonsDue());
  EXPECT_TRUE(ws.MessageBoxes().empty());
}

TEST_F(FirmwareLoadTest, BrowseResetsBarAndStatusWhateverTheLoadFinds) {
  std::vector<std::uint8_t> badChecksum = Image("0.3", "QD431C", "10.05", 64);
  badChecksum.back() ^= 0x80;
  // One file for each way a load can end: accepted, not readable, refused for its length (30 is no
  // multiple of 4) and refused for its checksum. The path is recorded in all four cases.
  const std::string files[] = {
      Write("good.dfu", Image("0.3", "QD431C", "10.05", 64)),
      PathOf("missing.dfu"),
      Write("odd.dfu", std::vector<std::uint8_t>(30)),
      Write("bad.dfu", badChecksum),
  };
  for (const std::string& path : files) {
    ws.SetProgressPos(ws.GetDlgItem(hwnd, IDC_PROGRESS), 70);
    ws.SetWindowText(ws.GetDlgItem(hwnd, IDC_STATUS), "Time out.");
    Browse(path);
    EXPECT_EQ(ProgressPos(), 0) << path;
    EXPECT_EQ(Text(IDC_STATUS), "") << path;
    EXPECT_EQ(dlg->FirmwarePath().str(), path);
  }
}

TEST_F(FirmwareLoadTest, BrowseStartsNoLoadWhileATransferIsSending) {
  Connect("QD431C DFU");
  const std::string previous = Write("previous.dfu", Image("0.3", "QD431C", "10.05", 1024));
  Load(previous);
  const std::string next = Write("next.dfu", Image("0.3", "QD431C", "10.05", 2048));
  ASSERT_TRUE(testsupport::WaitFor([&] { return dlg->LinkSettled(); }, std::chrono::seconds(20), [&] { ws.Pump(); }));

  // The lens never answers the start report: the transfer stays sending, and
  // the buttons are not locked until the next refresh tick.
  m_lens->DropNextAnswer(sim::AnswerKind::Start);
  // Serves the request left by the load of the previous file, so that the start button is up to
  // date before it is clicked.
  ServeRefresh();
  ws.Click(hwnd, IDC_START);
  ASSERT_TRUE(dlg->Sending());
  // The time-out counts from the start report's write on.
  ASSERT_TRUE(testsupport::WaitFor([&] { return dlg->LinkSettled(); }, std::chrono::seconds(20), [&] { ws.Pump(); }));
  Browse(next);
  // The previous file was loaded without a dialog, so the list is still empty unless this click
  // opened one.
  EXPECT_TRUE(ws.FileDialogs().empty());
  EXPECT_EQ(dlg->FirmwarePath().str(), previous);
  EXPECT_EQ(Payload(), PayloadOf(1024));

  // Only after the time-out is the transfer over and Browse free again. The click below goes to
  // the button directly, because the Browse helper would queue a second answer.
  ws.AdvanceTime(2100);  // the transfer times out
  ASSERT_EQ(Text(IDC_STATUS), "Time out.");
  ws.Click(hwnd, IDC_BROWSE);  // the queued answer is still there
  EXPECT_EQ(ws.FileDialogs().size(), 1u);
  EXPECT_EQ(dlg->FirmwarePath().str(), next);
  EXPECT_EQ(Payload(), PayloadOf(2048));
}

// Files refused before anything of them is interpreted leave every member and
// text of the previous load, except the flag, the payload and the path.
TEST_F(FirmwareLoadTest, RefusalsBeforeTheHeaderKeepThePreviousLoadShown) {
  // The header of 76 bytes and the payload of 952 make 1028, and the resize adds two zero bytes:
  // 1030 leaves a remainder of 2 when divided by 4. The two cut files below end at 48 and 72
  // bytes, whole words one short of their headers, so they pass the length check and fail on the
  // header.
  std::vector<std::uint8_t> notWords = Image("1.0", "QD431C", "10.05", 952);
  notWords.resize(1030);
  std::vector<std::uint8_t> cut03 = Image("0.3", "QD431C", "10.05", 0);
  cut03.resize(48);
  std::vector<std::uint8_t> cutWide = Image("1.0", "QD431C", "10.05", 0);
  cutWide.resize(72);
  fs::create_directory(dir / "folder.dfu");

  // The rows follow the order of the checks: the file can be read, its length is whole words, it
  // has room for some header, it has room for the header its format calls for, and its payload
  // fits one update. A file that cannot be read is refused without a message. An empty file passes
  // the word check, as 0 is a multiple of 4, and fails at the next one.
  const struct {
    const char* what;
    std::string path;
    std::vector<std::string> messages;
  } rows[] = {
      {"missing file", PathOf("missing.dfu"), {}},
      {"folder", PathOf("folder.dfu"), {}},
      {"1030 bytes",
       Write("1030.dfu", notWords),
       {"unsupport file-3.\nThe file's length of 1030 bytes is not a whole number of 4-byte words."}},
      // Short as well, but the length is checked first.
      {"2 bytes",
       Write("2.dfu", {0x30, 0x2E}),
       {"unsupport file-3.\nThe file's length of 2 bytes is not a whole number of 4-byte words."}},
      {"empty",
       Write("empty.dfu", {}),
       {"Cannot load the firmware: the file holds only 0 bytes, too few for a firmware header."}},
      {"8 bytes",
       Write("8.dfu", std::vector<std::uint8_t>(8, 0xFF)),
       {"Cannot load the firmware: the file holds only 8 bytes, too few for a firmware header."}},
      {"\"0.3\" cut to 48 bytes",
       Write("cut03.dfu", cut03),
       {"Cannot load the firmware: the file holds only 48 bytes, too few for its 52-byte header."}},
      {"wide header cut to 72 bytes",
       Write("cutwide.dfu", cutWide),
       {"Cannot load the firmware: the file holds only 72 bytes, too few for its 76-byte header."}},
      {"one word over 1724 blocks",
       WriteSparse("big.dfu", Image("0.2", "QD431C", "10.05", 0), 28 + kMaxPayload + 4),
       {"Cannot load the firmware: its payload of 1765380 bytes needs 1725 blocks of 1024 bytes, but one "
        "update can send at most 1724 blocks (1765376 bytes)."}},
      // 28 bytes once its length is cut to 32 bits: it must not pass for an empty firmware.
      {"4 GiB and a \"0.2\" header",
       WriteSparse("huge.dfu", Image("0.2", "QD431C", "10.05", 0), (std::uintmax_t{1} << 32) + 28),
       {"Cannot load the firmware: its payload of 4294967296 bytes needs 4194304 blocks of 1024 bytes, but one "
        "update can send at most 1724 blocks (1765376 bytes)."}},
  };

  const std::string previous = Write("previous.dfu", Image("0.3", "QD431N", "10.05", 2048));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Loaded again for each row, because the refusal in the row before cleared the flag and the
    // payload.
    Load(previous);
    ASSERT_TRUE(dlg->FirmwareValid());
    const std::string facts = FileFacts(), shown = Shown();
    const std::size_t messages = ws.MessageBoxes().size();
    // Clears the request made by the good load. Without this, the last check of the loop would
    // find that one still pending.
    ServeRefresh();

    Load(row.path);

    EXPECT_EQ(MessagesSince(messages), row.messages);
    EXPECT_FALSE(dlg->FirmwareValid());
    EXPECT_EQ(dlg->Payload(), nullptr);
    EXPECT_EQ(dlg->FirmwarePath().str(), row.path);
    EXPECT_EQ(FileFacts(), facts);
    EXPECT_EQ(Shown(), shown);
    EXPECT_FALSE(dlg->RefreshButtonsDue());
  }
}

// The header and payload already describe the refused file; what the window
// shows and the geometry the transfer would use do not.
TEST_F(FirmwareLoadTest, ChecksumMismatchShowsUnsupportFile4AndKeepsWhatIsShown) {
  const std::vector<std::uint8_t> good = Image("2.0", "QD270II", "10.05", 3000);  // 57 reports, not 38
  // Every row flips the lowest bit of one byte. At offset 44, where the version field starts (12 +
  // 32), '1' becomes '0', so the version number is 0x0005 instead of 0x1005. At offset 4 the '2'
  // becomes '3', which is still a wide format, so the header stays 76 bytes.
  const struct {
    std::size_t offset;
    std::uint16_t version;
  } rows[] = {
      {0, 0x1005},                // the checksum word itself
      {4, 0x1005},                // format "3.0" keeps the wide layout
      {12, 0x1005},               // model
      {44, 0x0005},               // version "00.05"
      {good.size() - 1, 0x1005},  // last payload byte
  };

  const std::string previous = Write("previous.dfu", Image("0.3", "QD431N", "10.05", 2048));
  for (const auto& row : rows) {
    SCOPED_TRACE("byte " + std::to_string(row.offset));
    // A fresh copy for each row keeps exactly one byte wrong at a time.
    std::vector<std::uint8_t> bad = good;
    bad[row.offset] ^= 0x01;
    const std::string path = Write("bad" + std::to_string(row.offset) + ".dfu", bad);
    Load(previous);
    const std::string shown = Shown();
    const std::size_t messages = ws.MessageBoxes().size();
    ServeRefresh();

    Load(path);

    // The window's words, then the checksum the file says (its first word) and
    // the one its words give.
    char says[64];
    // The bytes are printed from the highest down because the word is stored low byte first. For
    // offset 0 this is the altered checksum, as that is what the file says.
    std::snprintf(says, sizeof says, "0x%02X%02X%02X%02X", bad[3], bad[2], bad[1], bad[0]);
    const std::vector<std::string> shownMessages = MessagesSince(messages);
    ASSERT_EQ(shownMessages.size(), 1u);
    const std::string expected =
        std::string("unsupport file-4.\nThe checksum does not match: the file says ") + says + ", its words give 0x";
    EXPECT_TRUE(shownMessages[0].starts_with(expected)) << shownMessages[0];
    EXPECT_EQ(shownMessages[0].find(says, expected.size()), std::string::npos) << "the two checksums are the same";
    EXPECT_FALSE(dlg->FirmwareValid());
    EXPECT_EQ(dlg->FirmwarePath().str(), path);
    EXPECT_EQ(Hex(&dlg->Header(), sizeof dlg->Header()), Hex(bad.data(), 76));
    EXPECT_EQ(dlg->HeaderSize(), 76);
    EXPECT_EQ(Version(), row.version);
    EXPECT_EQ(dlg->PayloadLength(), 3000u);
    // Unlike the refusals before the header, a checksum mismatch leaves the refused file's payload
    // in place, so only the valid flag tells that it must not be used.
    EXPECT_EQ(Payload(), std::vector<std::uint8_t>(bad.begin() + 76, bad.end()));
    EXPECT_EQ(Shown(), shown);
    EXPECT_FALSE(dlg->RefreshButtonsDue());
  }
}

// Files always hold whole words, so payloads of 1 or 1025 bytes cannot occur;
// the neighbours on either side of each block boundary stand in for them.
TEST_F(FirmwareLoadTest, PayloadAndBlockGeometry) {
  // Packets are the payload's blocks, rounded up, times 19: 1020 and 1024 bytes give 19, 1028
  // gives 38, 2052 gives 57, and the full 1724 blocks give 32756. The header must not be counted:
  // "0.2" with 2040 bytes is a file of 2068, which would be three blocks, while its payload is
  // two.
  const struct {
    const char* format;
    std::uint32_t payload;
    std::uint8_t headerSize;
    std::uint16_t packets;
  } rows[] = {
      {"0.2", 0, 28, 0},    {"0.3", 0, 52, 0},         {"0.3", 4, 52, 19},     {"1.0", 1020, 76, 19},
      {"0.3", 1024, 52, 19}, {"0.3", 1028, 52, 38},    {"1.0", 2048, 76, 38},  {"0.2", 2040, 28, 38},
      {"0.3", 2052, 52, 57}, {"0.2", kMaxPayload, 28, 32756},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.format) + " with " + std::to_string(row.payload) + " bytes");
    const std::string path = Write("geometry.dfu", Image(row.format, "QD431C", "10.05", row.payload));
    ASSERT_EQ(fs::file_size(path), row.headerSize + row.payload);  // "0.2" with 2040 bytes: 2068
    Load(path);
    EXPECT_TRUE(dlg->FirmwareValid());
    EXPECT_EQ(dlg->HeaderSize(), row.headerSize);
    EXPECT_EQ(dlg->PayloadLength(), row.payload);
    EXPECT_EQ(TotalPackets(), row.packets);
    // Holds for the rows with 0 bytes as well: a file that is only a header is accepted and its
    // payload pointer is not null.
    ASSERT_NE(dlg->Payload(), nullptr);
    EXPECT_TRUE(Payload() == PayloadOf(row.payload));
  }
}

TEST_F(FirmwareLoadTest, OnlyTheExactFormatTextsSelectTheNarrowLayouts) {
  // The strings are built with an explicit length of 8, since a plain literal would end at its
  // first zero byte. The format text ends at that zero too, so "0.2" followed by a zero and junk
  // still selects the 28-byte header, while "0.20", "0.2" with a space, an empty text and a field
  // without a zero all get the wide one.
  const struct {
    std::string field;  // all 8 bytes
    std::size_t modelSize, versionSize, headerSize;
  } rows[] = {
      {std::string("0.2\0\0\0\0\0", 8), 8, 8, 28},    {std::string("0.2\0junk", 8), 8, 8, 28},
      {std::string("0.3\0\0\0\0\0", 8), 32, 8, 52},   {std::string("0.20\0\0\0\0", 8), 32, 32, 76},
      {std::string("0.2 \0\0\0\0", 8), 32, 32, 76},   {std::string("\0\0\0\0\0\0\0\0", 8), 32, 32, 76},
      {std::string("0.2.0.3.", 8), 32, 32, 76},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE("format field " + Hex(row.field.data(), 8));
    Load(Write("format.dfu", RawImage(row.field, row.modelSize, "QD431C", row.versionSize, "10.05", 64)));
    EXPECT_TRUE(dlg->FirmwareValid());
    EXPECT_EQ(dlg->HeaderSize(), row.headerSize);
    EXPECT_EQ(dlg->PayloadLength(), 64u);
    EXPECT_EQ(Text(IDC_FIRMWARE_INFO), "QD431LX-C VER:10.05");
    EXPECT_EQ(Version(), 0x1005);
  }
}

TEST_F(FirmwareLoadTest, VersionNumberFromEachLayoutsVersionField) {
  // The number is made from character positions, not parsed, so odd texts give odd but fixed
  // values. "V1.05" gives 0x6105, which fits 'V' taken as a digit: 0x56 - 0x30 = 0x26, of which
  // the low four bits remain. A four-character "1.05" gives the same 0xFFD0 as an empty field.
  const struct {
    const char* format;
    const char* version;
    std::uint16_t expected;
  } rows[] = {
      {"0.2", "10.05", 0x1005},    {"0.2", "1.05", 0xFFD0},     {"0.2", "", 0xFFD0},
      {"0.3", "12345678", 0x1234},  // a full 8-byte field never takes the twelve-character form
      {"1.0", "V1.05", 0x6105},    {"1.0", "abcdefgh1005", 0x1005},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.format) + " \"" + row.version + "\"");
    Load(Write("version.dfu", Image(row.format, "QD431C", row.version, 8)));
    EXPECT_TRUE(dlg->FirmwareValid());
    EXPECT_EQ(Version(), row.expected);
    // The text shown is the version as written in the file, even where the number made from it is
    // 0xFFD0.
    EXPECT_EQ(Text(IDC_FIRMWARE_INFO), std::string("QD431LX-C VER:") + row.version);
  }
}

TEST_F(FirmwareLoadTest, ModelTableSetsTextTagAndWorkModel) {
  constexpr std::uint8_t kKept = '?';  // a tag no row sets, to show it is left alone
  // A model in the table is found whatever its letter case and gets its table spelling, a tag and
  // its own layout of the text. Any other model, even "QD431C" with a trailing space, is shown as
  // it stands, followed by a tab, a space and the version, and that whole text also becomes the
  // work model.
  const struct {
    const char* format;
    std::string model;
    const char* version;
    std::string shown;
    std::uint8_t tag;
    std::string workModel;
  } rows[] = {
      {"1.0", "QD431C", "10.05", "QD431LX-C VER:10.05", 'V', "QD431C"},
      {"1.0", "QD431N", "10.05", "QD431LX-N VER:10.05", 'U', "QD431N"},
      {"1.0", "QD270II", "10.05", "QD270LX-II\t10.05", 'W', "QD270II"},
      {"1.0", "QD352P", "10.05", "QD352P\t10.05", 'W', "QD352P"},
      {"1.0", "QD714C3", "10.05", "QD714LX-C III\t10.05", 'W', "QD714C3"},
      {"0.3", "QD714N-II", "10.05", "QD714LX-N II\t10.05", 'W', "QD714N-II"},
      {"0.2", "QD438C", "10.05", "QD438C\t10.05", 'W', "QD438C"},
      {"0.2", "qd431c", "1.00", "QD431LX-C VER:1.00", 'V', "QD431C"},
      {"1.0", "Qd714n-iI", "1.00", "QD714LX-N II\t1.00", 'W', "QD714N-II"},
      {"1.0", "QD431C ", "10.05", "QD431C \t 10.05", kKept, "QD431C \t 10.05"},
      {"1.0", "qd999", "10.05", "qd999\t 10.05", kKept, "qd999\t 10.05"},
      {"1.0", "", "10.05", "\t 10.05", kKept, "\t 10.05"},
      // Fields with no zero byte end at their field.
      {"0.2", "QD431CXY", "10.05.01", "QD431CXY\t 10.05.01", kKept, "QD431CXY\t 10.05.01"},
      {"1.0", std::string(32, 'M'), "10.05", std::string(32, 'M') + "\t 10.05", kKept,
       std::string(32, 'M') + "\t 10.05"},
  };
  // Before each row a recognised file of another tag than the row's own.
  const std::string tagU = Write("tag-u.dfu", Image("1.0", "QD431N", "10.05", 4));
  const std::string tagW = Write("tag-w.dfu", Image("1.0", "QD270II", "10.05", 4));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.format + std::string(" model \"") + row.model + "\"");
    // The file loaded first always has a tag other than the one expected, so a row that should set
    // the tag cannot pass on a leftover. A row for 'V' or for a kept tag starts from 'U', a row
    // for 'U' starts from 'W'.
    const std::uint8_t before = row.tag == 'U' ? 'W' : 'U';
    Load(before == 'U' ? tagU : tagW);
    ASSERT_EQ(dlg->ModelTag(), before);
    Load(Write("model.dfu", Image(row.format, row.model, row.version, 4)));
    EXPECT_TRUE(dlg->FirmwareValid());
    EXPECT_EQ(Text(IDC_FIRMWARE_INFO), row.shown);
    EXPECT_EQ(dlg->ModelTag(), row.tag == kKept ? before : row.tag);
    EXPECT_EQ(dlg->FirmwareModel().str(), row.workModel);
  }
}

TEST_F(FirmwareLoadTest, UnknownModelKeepsTheTagOfTheLastRecognisedFile) {
  const std::string unknown = Write("unknown.dfu", Image("1.0", "QD999", "10.05", 4));
  // The order matters, since the steps share one window: each unknown file has to show the tag
  // left by the step before it.
  const struct {
    std::string path;
    std::uint8_t tag;
  } steps[] = {
      {unknown, 'V'},  // the tag the window starts with
      {Write("n.dfu", Image("1.0", "QD431N", "10.05", 4)), 'U'},
      {unknown, 'U'},
      {Write("ii.dfu", Image("1.0", "QD270II", "10.05", 4)), 'W'},
      {unknown, 'W'},
  };
  for (const auto& step : steps) {
    Load(step.path);
    EXPECT_TRUE(dlg->FirmwareValid());
    EXPECT_EQ(dlg->ModelTag(), step.tag) << step.path;
  }
}

TEST_F(FirmwareLoadTest, ModelIsComparedWithTheProductOnlyWhileALensIsConnected) {
  // Both names are reduced before they are compared: one pass takes out DFU, then spaces go, and
  // letter case does not count. "QD431C DFU" ends as "QD431C". "DF U" holds no DFU in the first
  // pass and ends as "DFU", while the product "DFU" ends empty, so those two differ.
  const struct {
    std::string model;
    const char* product;
    bool matches;
  } rows[] = {
      {"QD431C", "QD431C", true},
      {"qd431c", "QD431C DFU", true},
      {"QD431C-DFU", "QD431C", false},    // leaves "QD431C-"
      {"QD431C", "QD431CDDFUFU", false},  // one pass leaves "QD431CDFU"
      {"DDFUFU", "D F U", true},          // both end as "DFU": spaces go after DFU
      {"DF U", "DFU", false},
      {"QD 431C", "qd431c", true},
      {"QD431C\t", "QD431C", false},  // only the space character goes
      {"QD999", "qd999 dfu", true},   // a model outside the table can still match
      {"QD431C", "", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE("model \"" + row.model + "\", product \"" + row.product + "\"");
    const std::string path = Write("match.dfu", Image("1.0", row.model, "10.05", 4));
    Connect(row.product);
    Load(path);
    EXPECT_EQ(dlg->FirmwareValid(), row.matches);
    EXPECT_TRUE(dlg->RefreshButtonsDue());
    EXPECT_EQ(Text(IDC_FIRMWARE_PATH), path);
    // A model that does not match the lens only clears the valid flag; the user gets no message.
    EXPECT_TRUE(ws.MessageBoxes().empty());

    // With the lens gone the same file must load as valid, so the refusals above came from the
    // comparison and not from the file.
    Disconnect();
    Load(path);
    EXPECT_TRUE(dlg->FirmwareValid());
  }
}

TEST_F(FirmwareLoadTest, StartFollowsEachLoadAtTheNextConnectionTick) {
  Connect("QD431C DFU");
  const std::string matching = Write("c.dfu", Image("0.3", "QD431C", "10.05", 1024));
  const std::string other = Write("n.dfu", Image("0.3", "QD431N", "10.05", 1024));
  const auto enabled = [&] { return HeadlessTest::Enabled(hwnd, IDC_START); };

  Browse(matching);
  EXPECT_FALSE(enabled());  // only the refresh changes the buttons
  // Moves the clock far enough for the connection timer to tick and serve the request.
  ws.AdvanceTime(100);
  EXPECT_TRUE(enabled());

  // A model for another lens loads and is shown, but must not be sent to this one.
  Browse(other);
  EXPECT_EQ(Text(IDC_FIRMWARE_INFO), "QD431LX-N VER:10.05");
  EXPECT_EQ(dlg->ModelTag(), 'U');
  EXPECT_EQ(Text(IDC_FIRMWARE_PATH), other);
  EXPECT_FALSE(dlg->FirmwareValid());
  ws.AdvanceTime(100);
  EXPECT_FALSE(enabled());
  EXPECT_TRUE(HeadlessTest::Enabled(hwnd, IDC_BROWSE));
  EXPECT_TRUE(HeadlessTest::Enabled(hwnd, IDC_ABOUT));
}

TEST_F(FirmwareLoadTest, LoadingTheSameFileTwiceEndsAsLoadingItOnce) {
  std::vector<std::uint8_t> bad = Image("0.3", "QD431N", "1.00", 1024);
  // Byte 60 lies behind the 52-byte header, so only the payload is damaged and the load gets as
  // far as the checksum.
  bad[60] ^= 0xFF;
  const struct {
    const char* what;
    std::string path;
    const char* product;  // nullptr: no lens
  } rows[] = {
      {"good file", Write("good.dfu", Image("0.3", "QD431C", "10.05", 1500)), nullptr},
      {"good file for another lens", Write("other.dfu", Image("0.3", "QD431C", "10.05", 1500)), "QD431N"},
      {"checksum mismatch", Write("bad.dfu", bad), nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.product) Connect(row.product);
    std::size_t messages = ws.MessageBoxes().size();
    Load(row.path);
    const std::size_t firstMessages = ws.MessageBoxes().size() - messages;
    const std::string facts = FileFacts(), shown = Shown();
    const bool valid = dlg->FirmwareValid();
    const auto payload = Payload();

    // Counted anew, so that the second load is measured apart from the first.
    messages = ws.MessageBoxes().size();
    Load(row.path);

    EXPECT_EQ(FileFacts(), facts);
    EXPECT_EQ(Shown(), shown);
    EXPECT_EQ(dlg->FirmwareValid(), valid);
    EXPECT_EQ(Payload(), payload);
    // A refused file is refused again, with its message again.
    EXPECT_EQ(ws.MessageBoxes().size() - messages, firstMessages);
    // Leaves the bus without a lens, as the next row may need none.
    if (row.product) Disconnect();
  }
}

}  // namespace
