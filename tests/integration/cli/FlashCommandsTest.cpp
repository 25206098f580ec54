// The commands of vantrel-flash run in this process over the simulated lens:
// the real update core, the real device link and its workers, the lens on a
// virtual bus paced like full-speed USB. Output is read back as a user or a
// wrapping program would read it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "integration/cli/FlashFixture.h"
#include "integration/cli/FlatJson.h"
#include "integration/cli/TerminalScreen.h"
#include "platform/hid/ForwardingHidSystem.h"
#include "platform/hid/Hid.h"
#include "tools/cli/Commands.h"
#include "tools/cli/LinkTap.h"
#include "tools/cli/Options.h"
#include "tools/cli/Output.h"
#include "support/Wait.h"
#include "tools/cli/SimulatedBench.h"
#include "update/FirmwarePacker.h"

#if defined(VANTREL_TEST_HIDRAW)
#include "platform/hid/hidraw/HidrawSystem.h"
#endif

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using testsupport::Bytes;
using testsupport::Fields;
using testsupport::InQuotes;
using testsupport::Lines;
using testsupport::PayloadOf;

using FlashCommandsTest = testsupport::FlashFixture;

// ---- info -------------------------------------------------------------------------

TEST_F(FlashCommandsTest, InfoDescribesEachHeaderLayout) {
  const struct {
    const char* format;
    const char* model;
    const char* version;
    std::size_t payload;
    const char* headerSize;
    const char* table;
    const char* versionLine;
    const char* blocks;
  } cases[] = {
      {"0.2", "QD431C", "10.05", 2040, "28 bytes", "\"QD431LX-C VER:10.05\" (tag 'V')", "\"10.05\" = 0x1005",
       "2 of 1024 bytes, 38 data reports"},
      {"0.3", "qd270ii", "01.23", 1024, "52 bytes", "\"QD270LX-II\\t01.23\" (tag 'W')", "\"01.23\" = 0x0123",
       "1 of 1024 bytes, 19 data reports"},
      {"2.0", "QD999", "V2.0....1005", 0, "76 bytes", "\"QD999\\t V2.0....1005\" (not in the model table)",
       "\"V2.0....1005\" = 0x1005", "0 of 1024 bytes, 0 data reports"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    const Bytes image = PackFirmwareImage(c.format, c.model, c.version, PayloadOf(c.payload));
    Simulate({.lenses = 0});
    EXPECT_EQ(Info(Write("layout.dfu", image)), cli::kExitOk) << out.str() << err.str();
    auto fields = Fields(out.str());
    EXPECT_EQ(fields["format version"], InQuotes(c.format));
    EXPECT_EQ(fields["header size"], c.headerSize);
    EXPECT_EQ(fields["model"], InQuotes(c.model));
    EXPECT_EQ(fields["model table"], c.table);
    EXPECT_EQ(fields["version"], c.versionLine);
    EXPECT_EQ(fields["payload"], std::to_string(c.payload) + " bytes");
    EXPECT_EQ(fields["blocks"], c.blocks);
    EXPECT_TRUE(fields["checksum"].ends_with(", good")) << fields["checksum"];
    EXPECT_EQ(fields.count("refused"), 0u);
    EXPECT_TRUE(fields["lens"].starts_with("none connected")) << fields["lens"];
  }
}

TEST_F(FlashCommandsTest, InfoRefusesInTheWindowsWords) {
  Bytes good = PackFirmwareImage("0.3", "QD431C", "10.05", PayloadOf(2048));
  Bytes badChecksum = good;
  badChecksum[100] ^= 0x01;
  const Bytes oddLength(good.begin(), good.begin() + 1030);
  const Bytes tooShort(good.begin(), good.begin() + 8);
  const Bytes shorterThanItsHeader(good.begin(), good.begin() + 40);  // "0.3" needs 52
  const struct {
    const char* name;
    Bytes bytes;
    const char* refusal;  // a prefix of the message box text
  } cases[] = {
      {"odd length", oddLength, "unsupport file-3."},
      {"bad checksum", badChecksum, "unsupport file-4. The checksum does not match: the file says 0x"},
      {"shorter than a format field", tooShort, "Cannot load the firmware: the file holds only 8 bytes"},
      {"shorter than its header", shorterThanItsHeader, "Cannot load the firmware: the file holds only 40 bytes"},
  };
  Simulate();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Info(Write("refused.dfu", c.bytes)), cli::kExitFileRefused) << out.str();
    auto fields = Fields(out.str());
    EXPECT_TRUE(fields["refused"].starts_with(c.refusal)) << out.str();
    // Refused first; nothing read from the file, not even a header that parsed.
    EXPECT_TRUE(out.str().starts_with("refused:")) << out.str();
    for (const char* label : {"format version", "header size", "model", "version", "checksum", "versions"}) {
      EXPECT_EQ(fields.count(label), 0u) << label << "\n" << out.str();
    }
    EXPECT_TRUE(fields["lens"].ends_with("not compared, the file is refused")) << fields["lens"];
  }

  EXPECT_EQ(Info((dir / "missing.dfu").string()), cli::kExitFileRefused);
  EXPECT_NE(err.str().find("there is no such file"), std::string::npos) << err.str();
}

TEST_F(FlashCommandsTest, InfoComparesTheModelWithTheConnectedLens) {
  Simulate();  // a QD431C DFU
  EXPECT_EQ(Info(Write("mine.dfu", PackFirmwareImage("0.3", "qd431c", "10.05", PayloadOf(64)))), cli::kExitOk);
  EXPECT_EQ(Fields(out.str())["lens"], "suits KORVANE QD431C DFU at /sim/hid/0001");

  EXPECT_EQ(Info(Write("other.dfu", PackFirmwareImage("0.3", "QD270II", "10.05", PayloadOf(64)))),
            cli::kExitWrongModel);
  EXPECT_EQ(Fields(out.str())["lens"], "does not suit KORVANE QD431C DFU at /sim/hid/0001");
}

// ---- update -----------------------------------------------------------------------

TEST_F(FlashCommandsTest, UpdateEndsWithTheWindowsVerdictAndItsExitCode) {
  const Bytes payload = PayloadOf(2148);  // three blocks, the last one partial
  const struct {
    const char* name;
    cli::SimulateSetup setup;
    int exit;
    const char* last;
  } cases[] = {
      {"accepted", {}, cli::kExitOk, "Updated successfully. 1.05 -> 10.05"},
      {"refused by the lens", {.fail = true}, cli::kExitUpdateFailed, "Updated FAIL."},
      {"stalled", {.stall = true}, cli::kExitTimeOut, "Time out."},
  };
  const std::string file = Write("lens.dfu", PackFirmwareImage("0.3", "QD431C", "10.05", payload));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Simulate(c.setup);
    EXPECT_EQ(Update(file), c.exit) << out.str() << err.str();
    const std::vector<std::string> lines = Lines(out.str());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.last) << out.str();
    EXPECT_NE(out.str().find("Updating....0%"), std::string::npos) << out.str();
    if (c.exit != cli::kExitTimeOut) {
      EXPECT_NE(out.str().find("\nRESET DEVICE\n"), std::string::npos);
    }
  }
}

TEST_F(FlashCommandsTest, UpdateSendsTheFilesPayloadToTheLens) {
  Simulate();
  const Bytes payload = PayloadOf(5000);
  EXPECT_EQ(Update(Write("lens.dfu", PackFirmwareImage("0.2", "QD431C", "10.05", payload))), cli::kExitOk);
  const sim::TransferState transfer = bench->Lenses()[0]->Transfer();
  EXPECT_TRUE(transfer.finished);
  EXPECT_EQ(transfer.fault, "");
  EXPECT_EQ(transfer.finishVersion, 0x1005);
  EXPECT_EQ(bench->Lenses()[0]->Payload(), payload);
}

// The removal reaches the update while it sends: the device line says so,
// and the time-out watch ends the update.
TEST_F(FlashCommandsTest, UpdateShowsALensUnpluggedWhileSending) {
  Simulate();
  bench->Lenses()[0]->UnplugAfterReport(40);  // the identity query, the start report, then data
  EXPECT_EQ(Update(Write("lens.dfu", PackFirmwareImage("0.3", "QD431C", "10.05", PayloadOf(8 * 1024)))),
            cli::kExitTimeOut)
      << out.str() << err.str();
  const std::vector<std::string> lines = Lines(out.str());
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Device: \"disconnect\""), 1) << out.str();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Time out.");
}

// Ctrl-C or SIGTERM while sending: the update stops, the link closes and the
// user is told the lens needs the update again; nothing more is sent.
TEST_F(FlashCommandsTest, AStopWhileSendingClosesTheLinkAndSaysTheLensNeedsTheUpdateAgain) {
  Simulate();
  const std::string file = Write("lens.dfu", PackFirmwareImage("0.3", "QD431C", "10.05", PayloadOf(32 * 1024)));
  sim::SimLens& lens = *bench->Lenses()[0];
  std::atomic<bool> stop{false};
  std::thread signal([&] {
    testsupport::WaitFor([&] { return lens.Transfer().dataReports >= 40; }, std::chrono::seconds(20));
    stop = true;
  });
  cli::UpdateSettings settings;
  settings.files = {file};
  settings.waitSeconds = 2.0;
  settings.stop = &stop;
  const int exit = Update(settings);
  signal.join();
  EXPECT_EQ(exit, cli::kExitInterrupted) << out.str() << err.str();
  // The result of the transfer, on stdout with its progress.
  EXPECT_NE(out.str().find("needs the update again"), std::string::npos) << out.str() << err.str();
  EXPECT_FALSE(lens.Transfer().finished);
  EXPECT_LT(lens.Transfer().dataReports, 608u);
}

// A lens that is there but will not open stays so however long the update
// waits: it says so at once. The wait asked for runs far past the test's own
// deadline, so an update that waits it out fails here rather than passes late.
TEST_F(FlashCommandsTest, UpdateGivesUpAtOnceOnALensThatCannotBeOpened) {
  Simulate({.held = true});
  const std::string file = Write("lens.dfu", PackFirmwareImage("0.3", "QD431C", "10.05", PayloadOf(2048)));
  std::atomic<bool> stop{false}, ended{false};
  cli::UpdateSettings settings;
  settings.files = {file};
  settings.waitSeconds = 600.0;
  settings.stop = &stop;
  int exit = -1;
  std::thread run([&] {
    exit = Update(settings);
    ended = true;
  });
  const bool endedByItself = testsupport::WaitFor([&] { return ended.load(); });
  stop = true;  // only an update still waiting needs it
  run.join();
  ASSERT_TRUE(endedByItself) << "still waiting for a lens that cannot be opened\n" << out.str() << err.str();
  EXPECT_EQ(exit, cli::kExitNoLens) << out.str() << err.str();
  EXPECT_NE(err.str().find("A lens is there but cannot be opened"), std::string::npos) << err.str();
  EXPECT_NE(err.str().find("Another program holds the lens"), std::string::npos) << err.str();
  EXPECT_EQ(bench->Lenses()[0]->ReportsReceived(), 0u);
}

// A system that cannot list its HID devices (on Windows: its HID library
// could not be loaded) is no "lens that cannot be opened": list and update
// both say the listing failed, with the system's hint, and exit 1.
TEST_F(FlashCommandsTest, AListingThatFailsIsSaidAsSuchWithTheSystemsHint) {
  Simulate();
  struct Unlistable : hid::ForwardingHidSystem {
    using ForwardingHidSystem::ForwardingHidSystem;
    hid::Result EnumerateInterfaces(std::vector<std::string>& paths) override {
      paths.clear();
      return {hid::Status::kFailed, 126};
    }
    std::string OpenFailureHint(const hid::Result&) const override { return "The HID library is missing."; }
  } unlistable{*system};
  system = &unlistable;
  const std::string file = Write("lens.dfu", PackFirmwareImage("0.3", "QD431C", "10.05", PayloadOf(2048)));
  const std::string said = "Cannot list the HID devices: failed (system error 126). The HID library is missing.";

  EXPECT_EQ(List(), cli::kExitFailure);
  EXPECT_NE(err.str().find(said), std::string::npos) << err.str();
  EXPECT_EQ(Update(file), cli::kExitFailure);
  EXPECT_NE(err.str().find(said), std::string::npos) << out.str() << err.str();
  cli::UpdateSettings all;
  all.files = {file};
  all.all = true;
  EXPECT_EQ(Update(all), cli::kExitFailure);
  EXPECT_NE(err.str().find(said), std::string::npos) << out.str() << err.str();
  EXPECT_EQ(bench->Lenses()[0]->ReportsReceived(), 0u);
  system = nullptr;
}

// Nothing is process-wide: two updates in one process, each shown its own
// lens of one bus, run side by side and each lens takes its own image.
TEST_F(FlashCommandsTest, TwoUpdatesAtOnceEachSendTheirOwnPayload) {
  Simulate({.lenses = 2});  // a QD431C DFU and a QD270II DFU
  const struct {
    const char* model;
    Bytes payload;
  } images[] = {{"QD431C", PayloadOf(6000)}, {"QD270II", PayloadOf(4100, 101)}};
  struct Run {
    std::unique_ptr<cli::LinkTap> oneLens;
    std::string file;
    std::ostringstream out, err;
    int exit = -1;
  };
  Run runs[2];
  // Where each lens is while it is updated: back from its restart it may be elsewhere.
  const std::string paths[] = {bench->Lenses()[0]->Path(), bench->Lenses()[1]->Path()};
  for (std::size_t i = 0; i < 2; ++i) {
    runs[i].oneLens = std::make_unique<cli::LinkTap>(bench->Hid(), cli::SimulatedBench::LensId(i));
    runs[i].file = Write(std::string(images[i].model) + ".dfu",
                         PackFirmwareImage("0.3", images[i].model, "10.05", images[i].payload));
  }
  {
    std::vector<std::jthread> threads;
    for (Run& run : runs) {
      threads.emplace_back([&run] {
        cli::UpdateSettings settings;
        settings.files = {run.file};
        settings.waitSeconds = 2.0;
        run.exit = cli::RunUpdate(*run.oneLens, settings, run.out, run.err);
      });
    }
  }
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(images[i].model);
    EXPECT_EQ(runs[i].exit, cli::kExitOk) << runs[i].out.str() << runs[i].err.str();
    EXPECT_NE(runs[i].out.str().find(" at " + paths[i] + "\n"), std::string::npos)
        << runs[i].out.str();
    const sim::TransferState transfer = bench->Lenses()[i]->Transfer();
    EXPECT_TRUE(transfer.finished);
    EXPECT_EQ(transfer.fault, "");
    EXPECT_EQ(bench->Lenses()[i]->Payload(), images[i].payload);
  }
}

// After "Updated successfully." the lens restarts: `update` waits for it to
// come back and ends with the versions before and after. Another version
// than the file's has its own exit code; a lens not back in time is not
// confirmed, and no failure.
TEST_F(FlashCommandsTest, UpdateWaitsForTheLensBackAndEndsWithItsVersions) {
  const std::string file = Write("lens.dfu", PackFirmwareImage("0.3", "QD431C", "10.05", PayloadOf(2048)));
  struct Confirm {
    std::optional<std::string> now;  // none: not back
    bool confirmed;
  };
  const struct {
    const char* name;
    cli::SimulatedRestart restart;
    std::optional<double> confirm;  // none: --no-confirm
    int exit;
    std::vector<std::string> last;  // the last lines, on stdout whatever the exit code
    std::string word;               // the first line of the last word
    std::optional<Confirm> event;   // the JSON "confirm" event
  } cases[] = {
      {"back with the file's version", cli::SimulatedRestart::kNewVersion, cli::kDefaultConfirmSeconds, cli::kExitOk,
       {"Waiting up to 30 s for the lens to restart and say which version it runs...",
        "Updated successfully. 1.05 -> 10.05"},
       "Updated successfully. 1.05 -> 10.05",
       Confirm{"10.05", true}},
      {"back with its old version", cli::SimulatedRestart::kOldVersion, cli::kDefaultConfirmSeconds,
       cli::kExitOtherVersion,
       {"Updated successfully. 1.05 -> 1.05, not 10.05",
        "The lens said it took the update but came back running 1.05, not the file's 10.05: update it again, and if "
        "it stays at 1.05, check the file."},
       "Updated successfully. 1.05 -> 1.05, not 10.05", Confirm{"1.05", false}},
      {"not back in time", cli::SimulatedRestart::kStaysAway, 0.5, cli::kExitOk,
       {"Waiting up to 0.5 s for the lens to restart and say which version it runs...",
        "Updated successfully. Not confirmed: the lens did not come back within 0.5 s.",
        "`vantrel-flash list` shows the version the lens runs once it is back."},
       "Updated successfully. Not confirmed: the lens did not come back within 0.5 s.", Confirm{std::nullopt, false}},
      {"not waited for", cli::SimulatedRestart::kStaysAway, std::nullopt, cli::kExitOk,
       {"Updated successfully."}, "Updated successfully.", std::nullopt},
  };
  for (const auto& c : cases) {
    for (const cli::ProgressStyle style : {cli::ProgressStyle::kLines, cli::ProgressStyle::kJson}) {
      const bool json = style == cli::ProgressStyle::kJson;
      SCOPED_TRACE(std::string(c.name) + (json ? ", JSON" : ", lines"));
      Simulate({.restart = c.restart});
      cli::UpdateSettings settings;
      settings.files = {file};
      settings.progress = style;
      settings.confirmSeconds = c.confirm;
      EXPECT_EQ(Update(settings), c.exit) << out.str() << err.str();
      EXPECT_EQ(bench->Lenses()[0]->Payload(), PayloadOf(2048));
      if (!json) {
        const std::vector<std::string> lines = Lines(out.str());
        ASSERT_GE(lines.size(), c.last.size()) << out.str() << err.str();
        EXPECT_EQ(err.str(), "");
        EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<std::ptrdiff_t>(c.last.size()), lines.end()),
                  c.last);
        continue;
      }
      std::vector<testsupport::FlatJson> confirms;
      std::optional<testsupport::FlatJson> done;
      for (const std::string& line : Lines(out.str())) {
        const auto event = testsupport::FlatJsonParser::Parse(line);
        ASSERT_TRUE(event) << line;
        const std::string kind = std::get<std::string>(event->at("event"));
        EXPECT_FALSE(done) << "an event after \"done\": " << line;
        if (kind == "confirm") confirms.push_back(*event);
        if (kind == "done") done = event;
      }
      ASSERT_TRUE(done) << out.str();
      EXPECT_EQ(std::get<double>(done->at("exit")), c.exit);
      const std::string status = std::get<std::string>(done->at("status"));
      EXPECT_EQ(status.substr(0, status.find('\n')), c.word);
      ASSERT_EQ(confirms.size(), c.event ? 1u : 0u) << out.str();
      if (!c.event) continue;
      const testsupport::FlatJson& confirm = confirms.front();
      EXPECT_EQ(std::get<std::string>(confirm.at("before")), "1.05");
      EXPECT_EQ(std::get<std::string>(confirm.at("expected")), "10.05");
      EXPECT_EQ(std::get<bool>(confirm.at("back")), c.event->now.has_value());
      EXPECT_EQ(confirm.count("now") ? std::optional(std::get<std::string>(confirm.at("now"))) : std::nullopt,
                c.event->now);
      EXPECT_EQ(std::get<bool>(confirm.at("confirmed")), c.event->confirmed);
    }
  }
}

TEST_F(FlashCommandsTest, UpdateStopsBeforeSendingWhenItCannotGoOn) {
  const std::string good = Write("good.dfu", PackFirmwareImage("0.3", "QD431C", "10.05", PayloadOf(64)));
  Bytes corrupt = PackFirmwareImage("0.3", "QD431C", "10.05", PayloadOf(64));
  corrupt.back() ^= 0x80;
  const struct {
    const char* name;
    unsigned lenses;
    std::string file;
    int exit;
    const char* says;  // in the last words, on either stream
  } cases[] = {
      {"no lens", 0, good, cli::kExitNoLens, "No lens found within 0.3 s"},
      {"another model", 1, Write("qd270.dfu", PackFirmwareImage("0.3", "QD270II", "1.00", PayloadOf(64))),
       cli::kExitWrongModel, "The firmware is for model \"QD270II\", the connected lens is \"QD431C DFU\""},
      {"checksum", 1, Write("corrupt.dfu", corrupt), cli::kExitFileRefused, "unsupport file-4."},
      {"missing file", 1, (dir / "missing.dfu").string(), cli::kExitFileRefused, "there is no such file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Simulate({.lenses = c.lenses});
    EXPECT_EQ(Update(c.file, cli::ProgressStyle::kLines, 0.3), c.exit) << out.str() << err.str();
    EXPECT_NE((out.str() + err.str()).find(c.says), std::string::npos) << out.str() << err.str();
    for (const auto& lens : bench->Lenses()) EXPECT_FALSE(lens->Transfer().announced);
  }
}

TEST_F(FlashCommandsTest, JsonProgressParsesLineByLineAndEndsAtOneHundred) {
  Simulate();
  const std::string file = Write("lens.dfu", PackFirmwareImage("0.3", "QD431C", "10.05", PayloadOf(8 * 1024)));
  ASSERT_EQ(Update(file, cli::ProgressStyle::kJson), cli::kExitOk) << out.str();

  std::vector<testsupport::FlatJson> events;
  for (const std::string& line : Lines(out.str())) {
    const auto parsed = testsupport::FlatJsonParser::Parse(line);
    ASSERT_TRUE(parsed) << "not a JSON object: " << line;
    ASSERT_TRUE(parsed->count("event") && std::holds_alternative<std::string>(parsed->at("event"))) << line;
    events.push_back(*parsed);
  }
  auto kind = [](const testsupport::FlatJson& e) { return std::get<std::string>(e.at("event")); };
  std::vector<double> percents;
  for (const auto& e : events) {
    if (kind(e) != "progress") continue;
    percents.push_back(std::get<double>(e.at("percent")));
  }
  ASSERT_GE(percents.size(), 3u);
  EXPECT_EQ(percents.front(), 0.0);
  EXPECT_EQ(percents.back(), 100.0);
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  EXPECT_EQ(kind(events.front()), "file");
  EXPECT_EQ(kind(events.back()), "done");
  EXPECT_EQ(std::get<double>(events.back().at("exit")), 0.0);
  EXPECT_EQ(std::get<std::string>(events.back().at("status")), "Updated successfully. 1.05 -> 10.05");
}

// ---- list -------------------------------------------------------------------------

TEST_F(FlashCommandsTest, ListShowsEachLensWithItsOwnIdentity) {
  const struct {
    unsigned lenses;
    int exit;
    std::vector<std::string> products;
    std::vector<std::string> firmware;
  } cases[] = {
      {0, cli::kExitNoLens, {}, {}},
      {1, cli::kExitOk, {"QD431C DFU"}, {"1.05"}},
      {2, cli::kExitOk, {"QD431C DFU", "QD270II DFU"}, {"1.05", "1.06"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lenses);
    Simulate({.lenses = c.lenses});
    EXPECT_EQ(List(), c.exit) << out.str();
    std::vector<std::string> products, firmware, lensLines;
    for (const std::string& line : Lines(out.str())) {
      if (line.starts_with("Lens ")) lensLines.push_back(line);
      if (line.starts_with("  product:")) products.push_back(Fields(line)["product"]);
      if (line.starts_with("  firmware:")) firmware.push_back(Fields(line)["firmware"]);
    }
    EXPECT_EQ(products, c.products) << out.str();
    EXPECT_EQ(firmware, c.firmware) << out.str();
    for (std::size_t i = 0; i < lensLines.size(); ++i) {
      EXPECT_EQ(lensLines[i], "Lens " + cli::SimulatedBench::LensId(i) + ": " + bench->Lenses()[i]->Path());
    }
    if (c.lenses == 0) {
      EXPECT_NE(out.str().find("No lens found"), std::string::npos);
    }
  }
}

#if defined(VANTREL_TEST_HIDRAW)
// A lens whose hidraw node this user may not open: probing it needs no
// permission, opening it for reading or writing is refused. The hint is the
// hidraw backend's own. (Tests run as root, for whom no node is locked.)
class LockedLensSystem : public hid::HidrawSystem {
 public:
  static constexpr const char* kPath = "/dev/hidraw7";
  hid::Result EnumerateInterfaces(std::vector<std::string>& paths) override {
    paths = {kPath};
    return {};
  }
  hid::Result Open(const std::string& path, hid::Access access, hid::HANDLE& handle) override {
    if (path != kPath) return {hid::Status::kNotFound};
    if (access != hid::Access::kNone) return {hid::Status::kAccessDenied, 13};
    handle = reinterpret_cast<hid::HANDLE>(std::uintptr_t{0x10});
    return {};
  }
  void CloseHandle(hid::HANDLE) override {}
  hid::Result GetAttributes(hid::HANDLE, hid::Attributes& attributes) override {
    attributes = {0x0250, 0x0251, 0x0105};
    return {};
  }
  hid::Result GetManufacturerString(hid::HANDLE, char16_t* buffer, std::size_t bytes) override {
    return Copy(u"KORVANE", buffer, bytes);
  }
  hid::Result GetProductString(hid::HANDLE, char16_t* buffer, std::size_t bytes) override {
    return Copy(u"QD431C DFU", buffer, bytes);
  }

 private:
  static hid::Result Copy(std::u16string_view text, char16_t* buffer, std::size_t bytes) {
    const std::size_t units = std::min(text.size(), bytes / 2 - 1);
    std::copy_n(text.begin(), units, buffer);
    buffer[units] = 0;
    return {};
  }
};

TEST_F(FlashCommandsTest, ALensThatWillNotOpenGetsThePermissionHint) {
  LockedLensSystem locked;
  system = &locked;

  EXPECT_EQ(List(), cli::kExitNoLens) << out.str();
  const std::string listed = out.str();
  EXPECT_NE(listed.find("Lens hidraw7: /dev/hidraw7"), std::string::npos) << listed;
  EXPECT_EQ(Fields(listed)["product"], "QD431C DFU");
  EXPECT_NE(listed.find("cannot be opened (permission denied (system error 13))"), std::string::npos) << listed;
  EXPECT_NE(listed.find("70-vantrel-lens.rules"), std::string::npos) << listed;
  EXPECT_NE(listed.find("udevadm control --reload"), std::string::npos) << listed;

  const std::string file = Write("lens.dfu", PackFirmwareImage("0.3", "QD431C", "10.05", PayloadOf(64)));
  EXPECT_EQ(Info(file), cli::kExitOk);
  EXPECT_EQ(Fields(out.str())["lens"],
            "KORVANE QD431C DFU at /dev/hidraw7 cannot be opened (permission denied (system error 13)); the model is "
            "not compared");
  EXPECT_NE(out.str().find("70-vantrel-lens.rules"), std::string::npos) << out.str();

  EXPECT_EQ(Update(file, cli::ProgressStyle::kLines, 0.3), cli::kExitNoLens);
  EXPECT_NE(err.str().find("cannot be opened: permission denied"), std::string::npos) << err.str();
  EXPECT_NE(err.str().find("70-vantrel-lens.rules"), std::string::npos) << err.str();
}
#endif

// ---- refusals, reasons and versions ---------------------------------------------

// A refused file gets the window's words first, then why, from update as from info.
TEST_F(FlashCommandsTest, ARefusedFileGetsTheWindowsWordsAndWhy) {
  Bytes badChecksum = PackFirmwareImage("0.3", "QD431C", "10.05", PayloadOf(2048));
  badChecksum[100] ^= 0x01;
  const Bytes oddLength(badChecksum.begin(), badChecksum.begin() + 1030);
  const struct {
    const char* name;
    Bytes bytes;
    const char* says;
  } cases[] = {
      {"odd length", oddLength, "unsupport file-3. The file's length of 1030 bytes is not a whole number of 4-byte words."},
      {"bad checksum", badChecksum, "unsupport file-4. The checksum does not match: the file says 0x"},
  };
  Simulate();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = Write("refused.dfu", c.bytes);
    EXPECT_EQ(Update(file, cli::ProgressStyle::kLines, 0.3), cli::kExitFileRefused);
    EXPECT_NE(err.str().find(c.says), std::string::npos) << out.str() << err.str();
    EXPECT_EQ(Info(file), cli::kExitFileRefused);
    EXPECT_TRUE(Fields(out.str())["refused"].starts_with(c.says)) << out.str();
  }
}

TEST_F(FlashCommandsTest, InfoWithoutALensSaysWhenTheModelIsCompared) {
  Simulate({.lenses = 0});
  EXPECT_EQ(Info(Write("lens.dfu", PackFirmwareImage("0.3", "QD431C", "10.05", PayloadOf(64)))), cli::kExitOk);
  EXPECT_EQ(Fields(out.str())["lens"],
            "none connected; the model and the version are compared once a lens is connected");
  EXPECT_EQ(Fields(out.str()).count("versions"), 0u);
}

// A file that cannot be read is told apart by why: the user fixes each differently.
TEST_F(FlashCommandsTest, AnUnreadableFileGetsItsReason) {
  struct Case {
    std::string name, path, says;
  };
  std::vector<Case> cases = {
      {"missing", (dir / "missing.dfu").string(), "there is no such file"},
      {"a folder", dir.string(), "it is not a regular file"},
  };
#ifndef _WIN32
  // Reasons only a POSIX system gives (Windows has no symbolic links for a
  // plain user, names these failures "not found", and has no /proc or /sys).
  const fs::path loop = dir / "loop.dfu";
  fs::create_symlink(dir / "loop-too.dfu", loop);
  fs::create_symlink(loop, dir / "loop-too.dfu");
  const std::string file = Write("plain.dfu", PackFirmwareImage("0.3", "QD431C", "10.05", PayloadOf(64)));
  cases.push_back({"symlink loop", loop.string(), "its path runs in a loop of symbolic links"});
  cases.push_back({"over-long name", (dir / std::string(300, 'x')).string(), "its path, or a name in it, is too long"});
  cases.push_back({"a file as a folder", file + "/inside.dfu", "a name on its path is a file, not a folder"});
  // A sysfs file claims 4096 bytes and reads fewer.
  for (const char* kernelFile : {"/sys/kernel/mm/transparent_hugepage/enabled", "/sys/power/state"}) {
    std::error_code error;
    if (fs::is_regular_file(kernelFile, error)) {
      cases.push_back({"sysfs", kernelFile, "it is a file the kernel makes up as it is read (/proc or /sys)"});
      break;
    }
  }
#endif
  Simulate();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Info(c.path), cli::kExitFileRefused) << out.str();
    EXPECT_NE(err.str().find(c.says), std::string::npos) << err.str();
    EXPECT_EQ(Update(c.path, cli::ProgressStyle::kLines, 0.3), cli::kExitFileRefused);
    EXPECT_NE(err.str().find(c.says), std::string::npos) << err.str();
  }
}

// The lens is a QD431C DFU with firmware 1.05: any version may be sent, and
// the user is told which way it goes.
TEST_F(FlashCommandsTest, InfoAndUpdateCompareTheFilesVersionWithTheLenss) {
  const struct {
    const char* version;
    const char* says;
  } cases[] = {
      {"10.05", "the file's version 10.05 is newer than the lens's 1.05"},
      {"01.05", "the file's version 1.05 is the same as the lens's"},
      {"01.00", "the file's version 1.00 is older than the lens's 1.05"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    const std::string file = Write("lens.dfu", PackFirmwareImage("0.3", "QD431C", c.version, PayloadOf(64)));
    Simulate();
    EXPECT_EQ(Info(file), cli::kExitOk) << out.str() << err.str();
    EXPECT_EQ(Fields(out.str())["versions"], c.says) << out.str();
    EXPECT_EQ(Update(file), cli::kExitOk) << out.str() << err.str();
    const std::vector<std::string> lines = Lines(out.str());
    EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("Versions: ") + c.says + "."), 1) << out.str();
  }
}

// ---- progress styles and verbosity ---------------------------------------------

TEST_F(FlashCommandsTest, TheDefaultProgressIsABarOnATerminalAndLinesOtherwise) {
  const std::string file = Write("lens.dfu", PackFirmwareImage("0.3", "QD431C", "10.05", PayloadOf(4096)));
  for (const bool terminal : {true, false}) {
    SCOPED_TRACE(terminal ? "terminal" : "pipe");
    Simulate();
    cli::UpdateSettings settings;
    settings.files = {file};
    settings.terminal = terminal;
    EXPECT_EQ(Update(settings), cli::kExitOk) << out.str() << err.str();
    EXPECT_EQ(out.str().find('\r') != std::string::npos, terminal) << out.str();
    // The verdict with the bar; the wait for the lens back and the versions on lines of their own.
    const std::vector<std::string> lines = Lines(out.str());
    ASSERT_GE(lines.size(), 3u);
    const std::string verdict = lines[lines.size() - 3];
    EXPECT_EQ(verdict.substr(verdict.rfind('\r') + 1),
              terminal ? "[" + std::string(30, '#') + "]  Updated successfully." : "Updated successfully.");
    EXPECT_EQ(lines.back(), "Updated successfully. 1.05 -> 10.05");
  }
}

TEST_F(FlashCommandsTest, QuietSaysOnlyTheVerdictAndVerboseEveryStatus) {
  // Long enough for more status texts than one per 5 %.
  const std::string file = Write("lens.dfu", PackFirmwareImage("0.3", "QD431C", "10.05", PayloadOf(64 * 1024)));
  std::map<cli::Verbosity, std::vector<std::string>> shown;
  for (const cli::Verbosity verbosity : {cli::Verbosity::kQuiet, cli::Verbosity::kNormal, cli::Verbosity::kVerbose}) {
    Simulate();
    cli::UpdateSettings settings;
    settings.files = {file};
    settings.progress = cli::ProgressStyle::kLines;
    settings.verbosity = verbosity;
    EXPECT_EQ(Update(settings), cli::kExitOk) << out.str() << err.str();
    shown[verbosity] = Lines(out.str());
  }
  EXPECT_EQ(shown[cli::Verbosity::kQuiet], std::vector<std::string>{"Updated successfully. 1.05 -> 10.05"});
  const auto updating = [&](cli::Verbosity verbosity) {
    const auto& lines = shown[verbosity];
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("Updating....") != std::string::npos; });
  };
  EXPECT_GT(updating(cli::Verbosity::kVerbose), updating(cli::Verbosity::kNormal));
  EXPECT_EQ(shown[cli::Verbosity::kNormal].back(), "Updated successfully. 1.05 -> 10.05");

  // A refusal still speaks when quiet.
  Simulate();
  cli::UpdateSettings settings;
  settings.files = {(dir / "missing.dfu").string()};
  settings.verbosity = cli::Verbosity::kQuiet;
  EXPECT_EQ(Update(settings), cli::kExitFileRefused);
  EXPECT_NE(err.str().find("there is no such file"), std::string::npos);
}

// The percent of every progress event is the figure its status text shows,
// and a lens that refuses the image ends at 0, not at a full bar.
TEST_F(FlashCommandsTest, JsonPercentAgreesWithTheStatusText) {
  const std::string file = Write("lens.dfu", PackFirmwareImage("0.3", "QD431C", "10.05", PayloadOf(7 * 1000)));
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "refused by the lens" : "accepted");
    Simulate({.fail = fail});
    EXPECT_EQ(Update(file, cli::ProgressStyle::kJson), fail ? cli::kExitUpdateFailed : cli::kExitOk);
    double last = -1;
    unsigned figures = 0;
    for (const std::string& line : Lines(out.str())) {
      const auto event = testsupport::FlatJsonParser::Parse(line);
      ASSERT_TRUE(event) << line;
      if (std::get<std::string>(event->at("event")) != "progress") continue;
      const std::string status = std::get<std::string>(event->at("status"));
      last = std::get<double>(event->at("percent"));
      if (const auto figure = cli::PercentOfStatus(status)) {
        ++figures;
        EXPECT_DOUBLE_EQ(last, *figure) << line;
      }
    }
    EXPECT_GT(figures, 2u);
    EXPECT_EQ(last, fail ? 0.0 : 100.0) << out.str();
  }
}

// ---- the terminal's width -------------------------------------------------------

// The bar redrawn with a carriage return keeps within the terminal's width,
// less its last column: a narrower bar on a narrow terminal, never a wrapped
// line, which the next carriage return would leave behind on the screen.
TEST_F(FlashCommandsTest, TheBarFitsTheTerminalsWidth) {
  const std::string file = Write("lens.dfu", PackFirmwareImage("0.3", "QD431C", "10.05", PayloadOf(8 * 1024)));
  const struct {
    int columns;
    int bar;  // the bar's width
  } cases[] = {{80, 30}, {200, 30}, {40, 14}, {30, 5}, {12, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.columns);
    Simulate();
    cli::UpdateSettings settings;
    settings.files = {file};
    settings.progress = cli::ProgressStyle::kBar;
    settings.columns = c.columns;
    settings.confirmSeconds.reset();  // the last word is then the window's own verdict
    EXPECT_EQ(Update(settings), cli::kExitOk) << out.str() << err.str();
    // Every drawing of the bar, between carriage returns, fits.
    unsigned drawn = 0;
    for (const std::string& line : Lines(out.str())) {
      if (line.find('\r') == std::string::npos) continue;
      std::size_t at = 0;
      while ((at = line.find('\r', at)) != std::string::npos) {
        const std::size_t end = line.find('\r', at + 1);
        const std::string drawing = line.substr(at + 1, end == std::string::npos ? end : end - at - 1);
        EXPECT_LT(cli::DisplayWidth(drawing), static_cast<std::size_t>(c.columns)) << drawing;
        if (drawing.starts_with("[")) {
          EXPECT_EQ(drawing.find(']'), static_cast<std::size_t>(c.bar) + 1) << drawing;
        }
        ++drawn;
        at = end;
      }
    }
    EXPECT_GT(drawn, 3u) << out.str();
    testsupport::TerminalScreen screen(static_cast<std::size_t>(c.columns));
    screen.Write(out.str());
    // The plain lines above the bar may wrap; the bar never does.
    std::size_t plainWraps = 0;
    for (const std::string& line : Lines(out.str())) {
      if (line.find('\r') != std::string::npos) continue;
      const std::size_t width = cli::DisplayWidth(line);
      plainWraps += width == 0 ? 0 : (width - 1) / static_cast<std::size_t>(c.columns);
    }
    EXPECT_EQ(screen.Wraps(), plainWraps) << screen.Shown();
    // The verdict is said whole: beside the bar where it fits, else on a line of its own.
    const std::vector<std::string> lines = Lines(out.str());
    ASSERT_FALSE(lines.empty());
    std::string last = lines.back().substr(lines.back().rfind('\r') + 1);
    last.erase(last.find_last_not_of(' ') + 1);
    const std::string beside = "[" + std::string(static_cast<std::size_t>(c.bar), '#') + "]  Updated successfully.";
    EXPECT_EQ(last, cli::DisplayWidth(beside) < static_cast<std::size_t>(c.columns) ? beside : "Updated successfully.")
        << out.str();
  }
}

// With the width unknown (not a terminal, no COLUMNS), 80; COLUMNS when the
// terminal does not say; what the terminal says above all.
TEST(FlashTerminal, TheWidthComesFromTheTerminalThenColumnsThen80) {
  EXPECT_EQ(cli::ChooseColumns(std::nullopt, nullptr), 80);
  EXPECT_EQ(cli::ChooseColumns(std::nullopt, "40"), 40);
  EXPECT_EQ(cli::ChooseColumns(132, "40"), 132);
  EXPECT_EQ(cli::ChooseColumns(0, "40"), 40);  // a terminal that gives no size
  EXPECT_EQ(cli::ChooseColumns(0, nullptr), 80);
  for (const char* odd : {"", "0", "-20", "forty", "40x", " 40"}) {
    EXPECT_EQ(cli::ChooseColumns(std::nullopt, odd), 80) << odd;
  }
}

TEST(FlashTerminal, WidthsAreCountedInColumnsNotBytes) {
  EXPECT_EQ(cli::DisplayWidth("Updated FAIL."), 13u);
  EXPECT_EQ(cli::DisplayWidth("caf\xC3\xA9"), 4u);                      // é: two bytes, one column
  EXPECT_EQ(cli::DisplayWidth("e\xCC\x81"), 1u);                       // e and a combining accent
  EXPECT_EQ(cli::DisplayWidth("\xE6\x97\xA5\xE6\x9C\xAC"), 4u);        // 日本: two columns each
  EXPECT_EQ(cli::DisplayWidth("\xF0\x9F\x93\xB7"), 2u);                // a camera emoji
  EXPECT_EQ(cli::DisplayWidth("\xFF\xC3"), 2u);                        // no part of UTF-8: one each
  EXPECT_EQ(cli::CutToWidth("\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", 5), "\xE6\x97\xA5\xE6\x9C\xAC");
  EXPECT_EQ(cli::CutToWidth("a\xE6\x97\xA5", 2), "a");                 // never half a character
  EXPECT_EQ(cli::CutToWidth("caf\xC3\xA9!", 4), "caf\xC3\xA9");
  EXPECT_EQ(cli::CutToWidth("abc", 0), "");
  EXPECT_EQ(cli::CutToWidth("abc", 9), "abc");
  EXPECT_EQ(cli::OneLine("a\tb\nc"), "a b c");
  // The bar narrows with the room it has, down to the narrowest.
  EXPECT_EQ(cli::BarWidthFor(79), 30);
  EXPECT_EQ(cli::BarWidthFor(39), 14);
  EXPECT_EQ(cli::BarWidthFor(10), cli::kNarrowestBar);
  EXPECT_EQ(cli::BarWidthFor(79, 60), 15);  // a long status text
}

// ---- lines, JSON and the verdict ---------------------------------------------------

// Lines mode thins the "Updating" lines to one per 5 %; the window's text
// goes from its last figure to "RESET DEVICE" without one of 100 %. The lines
// of a transfer that sent everything end at 100 % all the same.
TEST_F(FlashCommandsTest, TheLinesOfATransferEndAtOneHundredPercent) {
  for (const std::size_t size : {std::size_t{2148}, std::size_t{24 * 1024}}) {
    for (const cli::Verbosity verbosity : {cli::Verbosity::kNormal, cli::Verbosity::kVerbose}) {
      SCOPED_TRACE(std::to_string(size) + (verbosity == cli::Verbosity::kVerbose ? ", -v" : ""));
      Simulate();
      cli::UpdateSettings settings;
      settings.files = {Write("lens.dfu", PackFirmwareImage("0.3", "QD431C", "10.05", PayloadOf(size)))};
      settings.progress = cli::ProgressStyle::kLines;
      settings.verbosity = verbosity;
      EXPECT_EQ(Update(settings), cli::kExitOk) << out.str() << err.str();
      const std::vector<std::string> lines = Lines(out.str());
      const auto reset = std::find(lines.begin(), lines.end(), "RESET DEVICE");
      ASSERT_NE(reset, lines.end()) << out.str();
      ASSERT_NE(reset, lines.begin());
      EXPECT_EQ(*(reset - 1), "[" + std::string(30, '#') + "]  Updating....100.0%") << out.str();
      // Once, and the figures before it only go up.
      std::vector<double> figures;
      for (const std::string& line : lines) {
        const std::size_t text = line.find("Updating....");
        if (text == std::string::npos) continue;
        const auto figure = cli::PercentOfStatus(line.substr(text));
        ASSERT_TRUE(figure) << line;
        figures.push_back(*figure);
      }
      EXPECT_EQ(std::count(figures.begin(), figures.end(), 100.0), 1) << out.str();
      EXPECT_TRUE(std::is_sorted(figures.begin(), figures.end())) << out.str();
    }
  }
  // A transfer cut short claims no 100 %.
  Simulate({.stall = true});
  EXPECT_EQ(Update(Write("lens.dfu", PackFirmwareImage("0.3", "QD431C", "10.05", PayloadOf(4096)))),
            cli::kExitTimeOut);
  EXPECT_EQ(out.str().find("100.0%"), std::string::npos) << out.str();
  EXPECT_EQ(out.str().find("RESET DEVICE"), std::string::npos) << out.str();
}

// Every progress event's percent and position say the same: the position is
// where the bar stands for the percent. Once everything is sent that is the
// whole range, whatever the window's bar shows yet; after a failure or a
// stop, nothing (the lens needs the whole update again).
TEST_F(FlashCommandsTest, JsonPercentAndPositionAgreeInEveryEvent) {
  const std::string file = Write("lens.dfu", PackFirmwareImage("0.3", "QD431C", "10.05", PayloadOf(32 * 1024)));
  const struct {
    const char* name;
    cli::SimulateSetup setup;
    bool stop;
    int exit;
    const char* last;  // the last progress event's status
    double percent;    // and its percent
  } cases[] = {
      {"accepted", {}, false, cli::kExitOk, "Updated successfully.", 100.0},
      {"refused by the lens", {.fail = true}, false, cli::kExitUpdateFailed, "Updated FAIL.", 0.0},
      {"stalled", {.stall = true}, false, cli::kExitTimeOut, "Time out.", 0.0},
      {"stopped while sending", {}, true, cli::kExitInterrupted, kCancelledText, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Simulate(c.setup);
    sim::SimLens& lens = *bench->Lenses()[0];
    std::atomic<bool> stop{false};
    std::jthread signal([&] {
      if (!c.stop) return;
      testsupport::WaitFor([&] { return lens.Transfer().dataReports >= 60; }, std::chrono::seconds(20));
      stop = true;
    });
    cli::UpdateSettings settings;
    settings.files = {file};
    settings.progress = cli::ProgressStyle::kJson;
    settings.stop = &stop;
    EXPECT_EQ(Update(settings), c.exit) << out.str();
    signal.join();
    std::optional<testsupport::FlatJson> last;
    bool reset = false;
    for (const std::string& line : Lines(out.str())) {
      const auto event = testsupport::FlatJsonParser::Parse(line);
      ASSERT_TRUE(event) << line;
      if (std::get<std::string>(event->at("event")) != "progress") continue;
      const double percent = std::get<double>(event->at("percent"));
      const double position = std::get<double>(event->at("position"));
      const double range = std::get<double>(event->at("range"));
      EXPECT_EQ(position, std::floor(percent * range / 100.0 + 1e-6)) << line;
      if (std::get<std::string>(event->at("status")) == "RESET DEVICE") {
        reset = true;
        EXPECT_EQ(percent, 100.0) << line;
        EXPECT_EQ(position, range) << line;
      }
      last = event;
    }
    ASSERT_TRUE(last) << out.str();
    EXPECT_EQ(std::get<std::string>(last->at("status")), c.last) << out.str();
    EXPECT_EQ(std::get<double>(last->at("percent")), c.percent) << out.str();
    EXPECT_EQ(reset, c.exit == cli::kExitOk || c.exit == cli::kExitUpdateFailed) << out.str();
  }
}

// The verdict is the command's result: on stdout in every mode, quiet or
// not, whatever it says; stderr stays for what kept the update from
// beginning.
TEST_F(FlashCommandsTest, TheVerdictGoesToStdoutInEveryMode) {
  const std::string file = Write("lens.dfu", PackFirmwareImage("0.3", "QD431C", "10.05", PayloadOf(2048)));
  const struct {
    const char* name;
    cli::SimulateSetup setup;
    int exit;
    const char* verdict;
    bool everyMode;  // else only the first two: a time-out takes its time
  } outcomes[] = {
      {"accepted", {}, cli::kExitOk, "Updated successfully. 1.05 -> 10.05", true},
      {"refused by the lens", {.fail = true}, cli::kExitUpdateFailed, "Updated FAIL.", true},
      {"back with its old version", {.restart = cli::SimulatedRestart::kOldVersion}, cli::kExitOtherVersion,
       "Updated successfully. 1.05 -> 1.05, not 10.05", true},
      {"stalled", {.stall = true}, cli::kExitTimeOut, "Time out.", false},
  };
  const struct {
    const char* name;
    std::optional<cli::ProgressStyle> style;  // none: the default
    bool terminal;
    cli::Verbosity verbosity;
  } modes[] = {
      {"default, a pipe (lines)", std::nullopt, false, cli::Verbosity::kNormal},
      {"-q", std::nullopt, false, cli::Verbosity::kQuiet},
      {"json", cli::ProgressStyle::kJson, false, cli::Verbosity::kNormal},
      {"default, a terminal (bar)", std::nullopt, true, cli::Verbosity::kNormal},
      {"-q on a terminal", std::nullopt, true, cli::Verbosity::kQuiet},
      {"lines -v", cli::ProgressStyle::kLines, false, cli::Verbosity::kVerbose},
  };
  for (const auto& o : outcomes) {
    for (const auto& m : modes) {
      if (!o.everyMode && &m - modes >= 2) break;
      SCOPED_TRACE(std::string(o.name) + ", " + m.name);
      Simulate(o.setup);
      cli::UpdateSettings settings;
      settings.files = {file};
      settings.progress = m.style;
      settings.terminal = m.terminal;
      settings.verbosity = m.verbosity;
      EXPECT_EQ(Update(settings), o.exit) << out.str() << err.str();
      EXPECT_EQ(err.str(), "") << out.str();
      if (m.style == cli::ProgressStyle::kJson) {
        const std::vector<std::string> lines = Lines(out.str());
        ASSERT_FALSE(lines.empty());
        const auto done = testsupport::FlatJsonParser::Parse(lines.back());
        ASSERT_TRUE(done) << lines.back();
        EXPECT_EQ(std::get<std::string>(done->at("event")), "done");
        EXPECT_TRUE(std::get<std::string>(done->at("status")).starts_with(o.verdict)) << lines.back();
        continue;
      }
      // The last line, after the last redraw of a bar: the verdict, whole.
      const std::vector<std::string> lines = Lines(out.str());
      ASSERT_FALSE(lines.empty());
      std::string last = lines.back().substr(lines.back().rfind('\r') + 1);
      last.erase(last.find_last_not_of(' ') + 1);
      EXPECT_TRUE(last.ends_with(o.verdict) || (o.exit == cli::kExitOtherVersion && lines.size() >= 2 &&
                                                lines[lines.size() - 2] == o.verdict))
          << out.str();
    }
  }
  // What kept an update from beginning is an error, on stderr, quiet or not.
  for (const auto& m : modes) {
    if (m.style == cli::ProgressStyle::kJson) continue;
    SCOPED_TRACE(m.name);
    Simulate();
    cli::UpdateSettings settings;
    settings.files = {(dir / "missing.dfu").string()};
    settings.progress = m.style;
    settings.terminal = m.terminal;
    settings.verbosity = m.verbosity;
    EXPECT_EQ(Update(settings), cli::kExitFileRefused);
    EXPECT_NE(err.str().find("there is no such file"), std::string::npos) << err.str();
    EXPECT_EQ(out.str().find("there is no such file"), std::string::npos) << out.str();
  }
}

// ---- list, lens by lens ----------------------------------------------------------

// Stands for stdout: what was written by each flush, and how many of the
// bench's lenses had been opened (asked who they are) by then.
class FlushLog final : public std::stringbuf {
 public:
  explicit FlushLog(std::function<std::size_t()> opened) : m_opened(std::move(opened)) {}
  struct Flush {
    std::string text;    // everything written so far
    std::size_t opened;  // lenses opened so far
  };
  const std::vector<Flush>& Flushes() const { return m_flushes; }

 protected:
  int sync() override {
    m_flushes.push_back({str(), m_opened()});
    return 0;
  }

 private:
  std::function<std::size_t()> m_opened;
  std::vector<Flush> m_flushes;
};

// Each lens is printed once it is checked, not after the last one: with
// eight lenses the first shows at once. The count comes once, at the end.
TEST_F(FlashCommandsTest, ListPrintsEachLensAsSoonAsItIsChecked) {
  constexpr std::size_t kLenses = 4;
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "JSON" : "text");
    Simulate({.lenses = kLenses});
    FlushLog log([&] {
      return static_cast<std::size_t>(std::count_if(bench->Lenses().begin(), bench->Lenses().end(),
                                                    [](const auto& lens) { return lens->ReportsReceived() > 0; }));
    });
    std::ostream listed(&log);
    std::ostringstream errors;
    EXPECT_EQ(cli::RunList(*system, listed, errors, json), cli::kExitOk) << log.str() << errors.str();
    for (std::size_t i = 0; i < kLenses; ++i) {
      SCOPED_TRACE(i);
      const std::string id = cli::SimulatedBench::LensId(i);
      const std::string start = json ? "{\"id\":\"" + id + "\"" : "Lens " + id + ": ";
      const auto first = std::find_if(log.Flushes().begin(), log.Flushes().end(), [&](const FlushLog::Flush& f) {
        return f.text.find(start) != std::string::npos;
      });
      ASSERT_NE(first, log.Flushes().end()) << log.str();
      // Out before the next lens was opened, and whole.
      EXPECT_EQ(first->opened, i + 1) << log.str();
      EXPECT_TRUE(first->text.ends_with("\n")) << first->text;
      if (!json) {
        EXPECT_NE(first->text.find("device line:", first->text.find(start)), std::string::npos);
      }
    }
    const std::vector<std::string> lines = Lines(log.str());
    ASSERT_FALSE(lines.empty());
    if (!json) {
      EXPECT_EQ(lines.back(), "4 lenses found, 4 can be opened. Update one with `update --lens ID FILE`, or all at "
                              "once with `update --all FILE`.");
    } else {
      EXPECT_EQ(lines.size(), kLenses);
    }
  }
}

// A lens's USB serial number shows where it has one, in `list`'s text and
// JSON and in the table that ends an update of several; a lens without one
// shows nothing for it. Ids stay the ports'.
TEST_F(FlashCommandsTest, TheSerialNumberShowsWhereALensHasOne) {
  Simulate({.lenses = 2});
  auto plain = std::make_shared<sim::SimLens>();  // no serial number
  plain->PaceLikeFullSpeedUsb();
  plain->SetAfterUpdate(sim::AfterUpdate::kRestart);
  bench->Bus().Plug(plain);
  ASSERT_TRUE(plain->Identity().serial.empty());

  ASSERT_EQ(List(), cli::kExitOk) << out.str();
  // Each lens's block, from its "Lens" line on.
  std::vector<std::vector<std::string>> blocks;
  for (const std::string& line : Lines(out.str())) {
    if (line.starts_with("Lens ")) blocks.emplace_back();
    if (!blocks.empty() && line.starts_with("  ")) blocks.back().push_back(line);
  }
  ASSERT_EQ(blocks.size(), 3u) << out.str();
  const std::string expected[] = {cli::SimulatedBench::Serial(0), cli::SimulatedBench::Serial(1), ""};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    std::string block;
    for (const std::string& line : blocks[i]) block += line + "\n";
    if (expected[i].empty()) {
      EXPECT_EQ(block.find("serial"), std::string::npos) << block;
    } else {
      EXPECT_EQ(Fields(block)["serial"], expected[i]) << block;
    }
  }
  EXPECT_EQ(expected[0], "SIM-0001");
  EXPECT_EQ(out.str().find("()"), std::string::npos) << out.str();
  EXPECT_EQ(out.str().find("[]"), std::string::npos) << out.str();

  ASSERT_EQ(List(true), cli::kExitOk) << out.str();
  const std::vector<std::string> lines = Lines(out.str());
  ASSERT_EQ(lines.size(), 3u) << out.str();
  for (std::size_t i = 0; i < 3; ++i) {
    const auto lens = testsupport::FlatJsonParser::Parse(lines[i]);
    ASSERT_TRUE(lens) << lines[i];
    EXPECT_EQ(std::get<std::string>(lens->at("id")), cli::SimulatedBench::LensId(i));
    if (expected[i].empty()) {
      EXPECT_EQ(lens->count("serial"), 0u) << lines[i];
    } else {
      EXPECT_EQ(std::get<std::string>(lens->at("serial")), expected[i]) << lines[i];
    }
  }

  // The table and the summary events of an update of all three.
  const std::string file = Write("QD431C.dfu", PackFirmwareImage("0.3", "QD431C", "10.05", PayloadOf(2048)));
  for (const cli::ProgressStyle style : {cli::ProgressStyle::kLines, cli::ProgressStyle::kJson}) {
    const bool json = style == cli::ProgressStyle::kJson;
    SCOPED_TRACE(json ? "JSON" : "lines");
    Simulate({.lenses = 2});
    bench->Bus().Plug(plain);
    cli::UpdateSettings settings;
    settings.files = {file};
    settings.all = true;
    settings.progress = style;
    settings.confirmSeconds.reset();
    EXPECT_EQ(Update(settings), cli::kExitWrongModel) << out.str() << err.str();  // sim-2 is a QD270II
    std::map<std::string, std::string> serials;  // by lens
    std::vector<std::string> header;
    for (const std::string& line : Lines(out.str())) {
      if (json) {
        const auto event = testsupport::FlatJsonParser::Parse(line);
        ASSERT_TRUE(event) << line;
        if (std::get<std::string>(event->at("event")) != "summary") continue;
        serials[std::get<std::string>(event->at("lens"))] =
            event->count("serial") ? std::get<std::string>(event->at("serial")) : "(none)";
        continue;
      }
      if (line.starts_with("lens  ")) header.push_back(line);
      if (!header.empty() && line.starts_with("sim-")) serials[line.substr(0, 5)] = line;
    }
    ASSERT_EQ(serials.size(), 3u) << out.str();
    if (json) {
      EXPECT_EQ(serials["sim-1"], "SIM-0001");
      EXPECT_EQ(serials["sim-2"], "SIM-0002");
      EXPECT_EQ(serials["sim-3"], "(none)");
    } else {
      ASSERT_EQ(header.size(), 1u);
      EXPECT_TRUE(header[0].starts_with("lens   serial    file  ")) << header[0];
      EXPECT_TRUE(serials["sim-1"].starts_with("sim-1  SIM-0001  ")) << out.str();
      EXPECT_TRUE(serials["sim-3"].starts_with("sim-3  -         ")) << out.str();
    }
    EXPECT_TRUE(plain->Transfer().finished);
  }
}

}  // namespace
