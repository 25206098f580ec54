// The tool's main paths on every backend with a simulated lens: connecting
// and identifying it, noticing its removal, a lens that will not open,
// loading files through Browse and saying why one is refused, and one whole
// update.
#include <algorithm>
#include <cstdlib>

#include "scenarios/WindowScenario.h"
#include "support/Payload.h"
#include "update/FirmwarePacker.h"

using namespace afx;
using namespace std::chrono_literals;

namespace testsupport {
namespace {

// The image with one payload byte changed and its seal left as it was.
std::vector<std::uint8_t> Damaged(std::vector<std::uint8_t> image) {
  image.back() ^= 0x40;
  return image;
}

TEST_P(LensScenario, ConnectsAtTheNextPollIdentifiesAndLocksStartAtTheTickAfterAnUnplug) {
  const HWND deviceLine = Item(IDC_DEVICE_INFO);

  // The lens goes in right after a poll has found nothing; the next poll must
  // open it, so no "disconnect" may come between.
  std::vector<std::string> afterPlug;
  bool plugged = false;
  driver->SetTextObserver([&](HWND window, const std::string& text) {
    if (window != deviceLine) return;
    if (plugged) {
      afterPlug.push_back(text);
    } else if (text == "disconnect") {
      bus.Plug(lens);
      plugged = true;
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return afterPlug.size() >= 2; }))
      << "device line after the plug: " << ::testing::PrintToString(afterPlug);
  EXPECT_EQ(afterPlug, (std::vector<std::string>{"KORVANE\tQD431C DFU", kIdentifiedLens}));
  EXPECT_EQ(Text(IDC_DEVICE_INFO), kIdentifiedLens);
  EXPECT_NE(driver->TextFits(hwnd, IDC_DEVICE_INFO), false);
  EXPECT_EQ(Text(IDC_STATUS), "");
  EXPECT_FALSE(Enabled(IDC_START)) << "no firmware loaded yet";

  // With a valid file the button refresh enables Start.
  dlg->SetFirmwarePath(WriteFile("lens.dfu", PackFirmwareImage("0.3", "QD431C", "10.05", PayloadOf(1024))).c_str());
  ASSERT_TRUE(WaitUntil([&] { return Enabled(IDC_START); }));

  // The removal says "disconnect" at once; Start follows at the next tick of
  // the connection timer, whose failed poll says "disconnect" again first.
  std::vector<bool> startAtDisconnect;
  driver->SetTextObserver([&](HWND window, const std::string& text) {
    if (window == deviceLine && text == "disconnect") startAtDisconnect.push_back(Enabled(IDC_START));
  });
  ASSERT_TRUE(bus.Unplug(*lens));
  ASSERT_TRUE(WaitUntil([&] { return startAtDisconnect.size() >= 3; }));
  EXPECT_EQ(startAtDisconnect, (std::vector<bool>{true, true, false}));
  EXPECT_FALSE(dlg->Connected());
  EXPECT_EQ(Text(IDC_DEVICE_INFO), "disconnect");

  // Back in, it is opened and identified again, and Start comes back.
  driver->SetTextObserver({});
  ConnectAndIdentify();
  EXPECT_TRUE(WaitUntil([&] { return Enabled(IDC_START); }));
}

TEST_P(LensScenario, BrowseLoadsAGoodFileAndARefusedFileGetsTheMessageBox) {
  ConnectAndIdentify();
  const std::vector<std::uint8_t> image = PackFirmwareImage("0.3", "QD431C", "10.05", PayloadOf(2048));
  const std::string good = WriteFile("lens.dfu", image);

  driver->AnswerFileDialog(good);
  driver->Click(hwnd, IDC_BROWSE);
  ASSERT_TRUE(WaitUntil([&] { return dlg->FirmwareValid(); })) << "the good file was not taken";
  auto asked = driver->AskedSoFar();
  ASSERT_EQ(asked.size(), 1u) << "a message box came up for a good file";
  EXPECT_EQ(asked[0].kind, "open");
  EXPECT_EQ(asked[0].title, "open");
  EXPECT_EQ(asked[0].filterInForce, " Firmware Files");  // the first, its leading space kept
  EXPECT_EQ(asked[0].owner, hwnd);
  EXPECT_EQ(Text(IDC_FIRMWARE_INFO), "QD431LX-C VER:10.05");
  EXPECT_EQ(Text(IDC_FIRMWARE_PATH), good);
  EXPECT_TRUE(WaitUntil([&] { return Enabled(IDC_START); })) << "Start stays disabled with a lens and a valid file";

  // The window's own words on the first line, the reason on the second.
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string message;  // how the box's text begins
  } refused[] = {
      {"damaged.dfu", Damaged(image), "unsupport file-4.\nThe checksum does not match: the file says 0x"},
      {"odd.bin", {'a', 'b', 'c', 'd', 'e', 'f'},
       "unsupport file-3.\nThe file's length of 6 bytes is not a whole number of 4-byte words."},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    const std::string bad = WriteFile(r.name, r.bytes);
    const std::size_t before = driver->AskedSoFar().size();
    driver->AnswerFileDialog(bad);
    driver->Click(hwnd, IDC_BROWSE);
    ASSERT_TRUE(WaitUntil([&] { return driver->AskedSoFar().size() >= before + 2; }))
        << "no message box for the refused file";
    asked = driver->AskedSoFar();
    EXPECT_EQ(asked[before].kind, "open");
    EXPECT_EQ(asked[before + 1].kind, "message");
    EXPECT_TRUE(asked[before + 1].text.starts_with(r.message)) << asked[before + 1].text;
    EXPECT_EQ(std::count(asked[before + 1].text.begin(), asked[before + 1].text.end(), '\n'), 1)
        << asked[before + 1].text;
    EXPECT_EQ(asked[before + 1].title, "Vantrel Updater");
    EXPECT_EQ(asked[before + 1].icon, "warning");
    EXPECT_FALSE(dlg->FirmwareValid());
    EXPECT_EQ(dlg->FirmwarePath().str(), bad);
    // What the window shows still describes the last good file.
    EXPECT_EQ(Text(IDC_FIRMWARE_PATH), good);
    EXPECT_EQ(Text(IDC_FIRMWARE_INFO), "QD431LX-C VER:10.05");
  }
}

// The path field is narrower than most paths; the file's name at the end is
// what tells images apart, so the field shows the end of each path it takes
// (a long one first, so the next must be brought into view again).
TEST_P(LensScenario, ThePathFieldShowsTheEndOfALongPath) {
  ConnectAndIdentify();
  const std::vector<std::uint8_t> image = PackFirmwareImage("0.3", "QD431C", "10.05", PayloadOf(1024));
  const std::string longPath = WriteFile(std::string(150, 'x') + "-QD431C-10.05.dfu", image);
  const std::string shortPath = WriteFile("a.dfu", image);  // still wider than the field in a temporary folder
  const HWND field = Item(IDC_FIRMWARE_PATH);
  const auto caretAtEnd = [&](const std::string& path) {
    const auto end = static_cast<WORD>(path.size());
    return driver->Windows().SendMessage(field, EM_GETSEL, 0, 0) == MAKELPARAM(end, end);
  };

  for (const std::string& path : {longPath, shortPath}) {
    SCOPED_TRACE(path);
    driver->AnswerFileDialog(path);
    driver->Click(hwnd, IDC_BROWSE);
    ASSERT_TRUE(WaitUntil([&] { return Text(IDC_FIRMWARE_PATH) == path && caretAtEnd(path); }))
        << "the field shows " << Text(IDC_FIRMWARE_PATH);
    if (!driver->EndShown(hwnd, IDC_FIRMWARE_PATH)) continue;  // a backend that draws no text
    EXPECT_TRUE(WaitUntil([&] { return driver->EndShown(hwnd, IDC_FIRMWARE_PATH) == true; }))
        << "the end of the path is out of view";
  }
}

// A file for another model gets no box: Start greys and the status line says
// why, until a file that suits the lens is picked.
TEST_P(LensScenario, AFileForAnotherModelLeavesStartGreyAndTheStatusLineSaysWhy) {
  ConnectAndIdentify();
  const auto browse = [&](const std::string& path) {
    driver->AnswerFileDialog(path);
    driver->Click(hwnd, IDC_BROWSE);
  };
  const std::string good = WriteFile("lens.dfu", PackFirmwareImage("0.3", "QD431C", "10.05", PayloadOf(1024)));
  browse(good);
  ASSERT_TRUE(WaitUntil([&] { return Enabled(IDC_START); }));

  browse(WriteFile("other.dfu", PackFirmwareImage("0.3", "QD270II", "1.00", PayloadOf(1024))));
  const std::string why = "The firmware is for model \"QD270II\", the connected lens is \"QD431C DFU\".";
  // The load asks for a button refresh; the next tick of the connection timer makes it.
  ASSERT_TRUE(WaitUntil([&] { return Text(IDC_STATUS) == why && !dlg->RefreshButtonsDue(); }))
      << "status line: \"" << Text(IDC_STATUS) << "\"";
  EXPECT_FALSE(Enabled(IDC_START));
  EXPECT_FALSE(dlg->FirmwareValid());
  EXPECT_EQ(driver->AskedSoFar().size(), 2u) << "a message box came up for a file of another model";
  driver->Screenshot(hwnd, "another-model");

  browse(good);
  ASSERT_TRUE(WaitUntil([&] { return Enabled(IDC_START); }));
  EXPECT_EQ(Text(IDC_STATUS), "");
}

// A lens that is there but cannot be opened: one box per plug that says why,
// then the device line says so until the lens goes ("disconnect") or opens.
TEST_P(LensScenario, ALensThatCannotBeOpenedIsShownAsSuchAfterItsHint) {
  const char* const unopened = "lens found, cannot open it";
  lens->SetHeldExclusively(true);
  bus.Plug(lens);
  ASSERT_TRUE(WaitUntil([&] { return Text(IDC_DEVICE_INFO) == unopened; }))
      << "the device line shows \"" << Text(IDC_DEVICE_INFO) << "\"";
  EXPECT_NE(driver->TextFits(hwnd, IDC_DEVICE_INFO), false);
  ASSERT_TRUE(WaitUntil([&] { return driver->AskedSoFar().size() >= 1; })) << "no hint for the lens";
  auto asked = driver->AskedSoFar();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].kind, "message");
  EXPECT_EQ(asked[0].title, "Vantrel Updater");
  EXPECT_NE(asked[0].text.find("cannot be opened"), std::string::npos) << asked[0].text;

  ASSERT_TRUE(bus.Unplug(*lens));
  ASSERT_TRUE(WaitUntil([&] { return Text(IDC_DEVICE_INFO) == "disconnect"; }))
      << "the device line shows \"" << Text(IDC_DEVICE_INFO) << "\"";

  bus.Plug(lens);
  ASSERT_TRUE(WaitUntil([&] { return Text(IDC_DEVICE_INFO) == unopened; }))
      << "the device line shows \"" << Text(IDC_DEVICE_INFO) << "\"";
  ASSERT_TRUE(WaitUntil([&] { return driver->AskedSoFar().size() >= 2; })) << "a new plug got no hint";
  lens->SetHeldExclusively(false);
  ASSERT_TRUE(WaitUntil([&] { return Text(IDC_DEVICE_INFO) == kIdentifiedLens; }))
      << "the device line shows \"" << Text(IDC_DEVICE_INFO) << "\"";
  EXPECT_EQ(driver->AskedSoFar().size(), 2u) << "one hint per plug";
}

TEST_P(LensScenario, OneWholeUpdate) {
  // Paced like the real link, so the bar has time to move between ticks.
  lens->PaceLikeFullSpeedUsb();
  ConnectAndIdentify();
  const std::vector<std::uint8_t> payload = PayloadOf(24 * 1024 + 100);
  driver->AnswerFileDialog(WriteFile("lens.dfu", PackFirmwareImage("0.3", "QD431C", "10.05", payload)));
  driver->Click(hwnd, IDC_BROWSE);
  ASSERT_TRUE(WaitUntil([&] { return Enabled(IDC_START); }));
  EXPECT_EQ(driver->AskedSoFar().size(), 1u);

  std::vector<std::string> statusTexts;
  const HWND statusLine = Item(IDC_STATUS);
  driver->SetTextObserver([&](HWND window, const std::string& text) {
    if (window == statusLine) statusTexts.push_back(text);
  });
  driver->Click(hwnd, IDC_START);

  // Sampled after every pass of the loop, as a user would see it.
  std::vector<int> bar{driver->ProgressPos(hwnd, IDC_PROGRESS)};
  bool lockedWhileSending = false;
  ASSERT_TRUE(WaitUntil(
      [&] {
        if (const int pos = driver->ProgressPos(hwnd, IDC_PROGRESS); pos != bar.back()) bar.push_back(pos);
        if (dlg->Sending() && Text(IDC_STATUS).starts_with("Updating....") && !Enabled(IDC_START) &&
            !Enabled(IDC_BROWSE) && !Enabled(IDC_ABOUT))
          lockedWhileSending = true;
        return Text(IDC_STATUS) == "Updated successfully.";
      },
      60s))
      << "status line: \"" << Text(IDC_STATUS) << "\"";

  EXPECT_TRUE(lockedWhileSending) << "the buttons stayed enabled while sending";
  EXPECT_TRUE(std::is_sorted(bar.begin(), bar.end())) << ::testing::PrintToString(bar);
  EXPECT_GE(std::count_if(bar.begin(), bar.end(), [](int pos) { return pos > 0 && pos < 100; }), 2)
      << "the bar did not advance in steps: " << ::testing::PrintToString(bar);

  // "Updating....0%", rising percentages, then the end of the data and the verdict.
  ASSERT_GE(statusTexts.size(), 4u) << ::testing::PrintToString(statusTexts);
  EXPECT_EQ(statusTexts.front(), "Updating....0%");
  EXPECT_EQ((std::vector<std::string>(statusTexts.end() - 2, statusTexts.end())),
            (std::vector<std::string>{"RESET DEVICE", "Updated successfully."}));
  double last = 0.0;
  for (auto it = statusTexts.begin() + 1; it != statusTexts.end() - 2; ++it) {
    ASSERT_TRUE(it->starts_with("Updating....") && it->ends_with("%")) << *it;
    const double percent = std::strtod(it->c_str() + 12, nullptr);
    EXPECT_GE(percent, last) << *it;
    EXPECT_LE(percent, 100.0) << *it;
    last = percent;
  }

  EXPECT_EQ(lens->Payload(), payload);
  EXPECT_TRUE(lens->Transfer().finished);
  EXPECT_EQ(lens->Transfer().verdict, 1);
  EXPECT_TRUE(lens->Transfer().fault.empty()) << lens->Transfer().fault;

  // The next tick of the progress timer fills the bar (the verdict may come
  // first), and the next button refresh hands the window back to the user.
  EXPECT_TRUE(WaitUntil([&] { return driver->ProgressPos(hwnd, IDC_PROGRESS) == 100; }))
      << "the bar stopped at " << driver->ProgressPos(hwnd, IDC_PROGRESS);
  EXPECT_TRUE(WaitUntil([&] { return Enabled(IDC_START) && Enabled(IDC_BROWSE) && Enabled(IDC_ABOUT); }));
  EXPECT_NE(driver->TextFits(hwnd, IDC_STATUS), false);
  driver->SetTextObserver({});
  driver->Screenshot(hwnd, "updated");
  EXPECT_TRUE(WaitUntil([&] { return driver->Windows().SendMessage(hwnd, WM_QUERYENDSESSION, 0, 0) != FALSE; }))
      << "the session's end is still held off after the outcome";
}

// A logout or shutdown (SIGTERM on Linux) in the middle of an update: the
// window asks the desktop to wait, and when the session ends all the same it
// sends nothing more, closes the link, asks no one anything and says the
// lens needs the update again.
TEST_P(LensScenario, TheSessionEndingMidUpdateStopsCleanlyAndSaysSo) {
  lens->PaceLikeFullSpeedUsb();
  ConnectAndIdentify();
  dlg->SetFirmwarePath(WriteFile("lens.dfu", PackFirmwareImage("0.3", "QD431C", "10.05", PayloadOf(4096))).c_str());
  ASSERT_TRUE(WaitUntil([&] { return Enabled(IDC_START); }));
  // The lens keeps the transfer waiting after its first block.
  lens->DropNextAnswer(sim::AnswerKind::Block);
  driver->Click(hwnd, IDC_START);
  ASSERT_TRUE(WaitUntil([&] { return dlg->PacketIndex() == 19; }));
  EXPECT_EQ(driver->Windows().SendMessage(hwnd, WM_QUERYENDSESSION, 0, 0), FALSE);

  const std::size_t asked = driver->AskedSoFar().size();
  driver->EndSession(hwnd);
  ASSERT_TRUE(WaitUntil([&] { return dlg->IsEnded(); })) << "the window did not end with the session";
  EXPECT_EQ(driver->AskedSoFar().size(), asked) << "a box waited for a person who is gone";
  EXPECT_FALSE(dlg->Connected());
  EXPECT_FALSE(dlg->Busy());
  EXPECT_EQ(Text(IDC_STATUS), "Stopped: update the lens again.");
  EXPECT_FALSE(lens->Transfer().finished);
}

// The lens restarts after its verdict, as the real one does: the window hears
// it go, finds it again and says which version it ran and which it runs now.
// First it comes back with its old version, then, updated again, with the
// file's.
TEST_P(LensScenario, AnUpdatedLensBackFromItsRestartShowsItsVersionsBeforeAndAfter) {
  ConnectAndIdentify();
  dlg->SetFirmwarePath(WriteFile("lens.dfu", PackFirmwareImage("0.3", "QD431C", "10.05", PayloadOf(2048))).c_str());
  const HWND statusLine = Item(IDC_STATUS);
  const HWND deviceLine = Item(IDC_DEVICE_INFO);
  const struct {
    sim::AfterUpdate after;
    const char* status;
    const char* device;
  } updates[] = {
      {sim::AfterUpdate::kRestartOld, "Updated successfully. 1.05 -> 1.05, not 10.05", kIdentifiedLens},
      {sim::AfterUpdate::kRestart, "Updated successfully. 1.05 -> 10.05", "KORVANE QD431C DFU 10.05"},
  };
  for (const auto& u : updates) {
    SCOPED_TRACE(u.status);
    lens->SetAfterUpdate(u.after);
    ASSERT_TRUE(WaitUntil([&] { return Enabled(IDC_START); }));
    std::vector<std::string> statusTexts, deviceTexts;
    driver->SetTextObserver([&](HWND window, const std::string& text) {
      if (window == statusLine) statusTexts.push_back(text);
      if (window == deviceLine) deviceTexts.push_back(text);
    });
    driver->Click(hwnd, IDC_START);
    ASSERT_TRUE(WaitUntil([&] { return Text(IDC_STATUS) == u.status; })) << "status line: " << Text(IDC_STATUS);
    driver->SetTextObserver({});
    // The verdict stays until the lens is back; the reopening clears the line.
    ASSERT_GE(statusTexts.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(statusTexts.end() - 4, statusTexts.end()),
              (std::vector<std::string>{"RESET DEVICE", "Updated successfully.", "", u.status}));
    ASSERT_GE(deviceTexts.size(), 3u);
    EXPECT_EQ(deviceTexts.front(), "disconnect");
    EXPECT_EQ(std::vector<std::string>(deviceTexts.end() - 2, deviceTexts.end()),
              (std::vector<std::string>{"KORVANE\tQD431C DFU", u.device}));
    EXPECT_EQ(Text(IDC_DEVICE_INFO), u.device);
    EXPECT_NE(driver->TextFits(hwnd, IDC_STATUS), false);
  }
}

}  // namespace
}  // namespace testsupport
