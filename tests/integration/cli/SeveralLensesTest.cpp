// Several lenses on one bus: choosing one by its id, refusing to guess, and
// updating them all at once in this process, each with its own update object,
// link and workers. The lenses are simulated and paced like full-speed USB.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "integration/cli/FlashFixture.h"
#include "integration/cli/FlatJson.h"
#include "integration/cli/TerminalScreen.h"
#include "platform/hid/ForwardingHidSystem.h"
#include "support/Wait.h"
#include "tools/cli/Output.h"
#include "tools/cli/SimulatedBench.h"
#include "update/FirmwarePacker.h"
#include "update/FirmwareVersion.h"

namespace {

using namespace std::chrono_literals;
using cli::SimulatedBench;
using testsupport::Bytes;
using testsupport::Lines;
using testsupport::PayloadOf;

bool Contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// The model a firmware file names for a simulated lens: its product without " DFU".
std::string ModelOf(const sim::SimLens& lens) {
  std::string product;
  for (const char16_t c : lens.Identity().product) product += static_cast<char>(c);
  return product.substr(0, product.find(" DFU"));
}

// Cells of a line of the summary table, split at its runs of blanks.
std::vector<std::string> CellsOf(const std::string& line) {
  std::vector<std::string> cells;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t gap = line.find("  ", at);
    cells.push_back(line.substr(at, gap - at));
    if (gap == std::string::npos) break;
    at = line.find_first_not_of(' ', gap);
  }
  return cells;
}

// The summary table's row of one lens, by the names of the table's columns
// ("lens", "serial" where a lens has one, "file", "verdict", "seconds");
// empty when the table has no row for it, or no header.
std::map<std::string, std::string> SummaryRowOf(const std::string& out, const std::string& id) {
  std::vector<std::string> header;
  for (const std::string& line : Lines(out)) {
    if (line.starts_with("lens  ")) header = CellsOf(line);
    if (header.empty() || !line.starts_with(id + "  ")) continue;
    const std::vector<std::string> cells = CellsOf(line);
    if (cells.size() != header.size()) return {};
    std::map<std::string, std::string> row;
    for (std::size_t i = 0; i < cells.size(); ++i) row[header[i]] = cells[i];
    return row;
  }
  return {};
}

class FlashSeveralLensesTest : public testsupport::FlashFixture {
 protected:
  // One image per lens of the bench, for its model; lens i's payload is
  // `sizes[i]` bytes (the last size for the rest). Lenses of one model
  // share the image of the first of them.
  void ImagesFor(std::vector<std::size_t> sizes) {
    files.clear();
    models.clear();
    payloads.clear();
    for (std::size_t i = 0; i < bench->Lenses().size(); ++i) {
      const std::string model = ModelOf(*bench->Lenses()[i]);
      const auto same = static_cast<std::size_t>(std::find(models.begin(), models.end(), model) - models.begin());
      models.push_back(model);
      if (same < i) {
        payloads.push_back(payloads[same]);
        continue;
      }
      payloads.push_back(PayloadOf(sizes[std::min(i, sizes.size() - 1)], static_cast<unsigned>(i * 7 + 1)));
      files.push_back(Write(model + ".dfu", PackFirmwareImage("0.3", model, "10.05", payloads.back())));
    }
  }
  cli::UpdateSettings All(cli::ProgressStyle style = cli::ProgressStyle::kLines) {
    cli::UpdateSettings settings;
    settings.files = files;
    settings.all = true;
    settings.matchModel = files.size() > 1;
    settings.progress = style;
    return settings;
  }
  // `word`: the last word of the lens's update; unless given, back from its
  // restart with the file's version.
  void ExpectUpdated(std::size_t lens, std::optional<std::string> word = std::nullopt) {
    SCOPED_TRACE(SimulatedBench::LensId(lens));
    const sim::TransferState transfer = bench->Lenses()[lens]->Transfer();
    EXPECT_TRUE(transfer.finished);
    EXPECT_EQ(transfer.fault, "");
    EXPECT_EQ(bench->Lenses()[lens]->Payload(), payloads[lens]);
    const std::map<std::string, std::string> row = SummaryRowOf(out.str(), SimulatedBench::LensId(lens));
    ASSERT_EQ(row.count("verdict"), 1u) << out.str();
    EXPECT_EQ(row.at("verdict"), word.value_or(Confirmed(lens)));
    EXPECT_EQ(row.at("serial"), SimulatedBench::Serial(lens));
  }
  // The last word of the bench's lens `lens` back from its restart with the
  // file's version (the bench gives lens i the version 1.05 + i).
  static std::string Confirmed(std::size_t lens) {
    const auto before = static_cast<std::uint16_t>(sim::SimLens::kDefaultFirmwareVersion + lens);
    return "Updated successfully. " + FirmwareVersionText(before) + " -> 10.05";
  }
  void ExpectUntouched(std::size_t lens) {
    EXPECT_FALSE(bench->Lenses()[lens]->Transfer().announced) << SimulatedBench::LensId(lens);
  }

  std::vector<std::string> files;
  std::vector<std::string> models;
  std::vector<Bytes> payloads;
};

// ---- choosing ------------------------------------------------------------------

TEST_F(FlashSeveralLensesTest, TwoLensesAndNoChoiceAreRefusedWithTheListAndAHint) {
  Simulate({.lenses = 2});
  ImagesFor({2048});
  EXPECT_EQ(Update(files[0]), cli::kExitUsage) << out.str() << err.str();
  const std::string said = err.str();
  EXPECT_TRUE(Contains(said, "2 lenses are connected")) << said;
  EXPECT_TRUE(Contains(said, "--lens ID") && Contains(said, "--all")) << said;
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(Contains(said, "  " + SimulatedBench::LensId(i) + "  KORVANE " + ModelOf(*bench->Lenses()[i]) +
                                   " DFU"))
        << said;
    ExpectUntouched(i);
  }
}

TEST_F(FlashSeveralLensesTest, LensUpdatesTheNamedLensesOnly) {
  const struct {
    unsigned lenses;
    std::vector<std::size_t> named;
  } cases[] = {
      {1, {0}},
      {2, {1}},
      {3, {2, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lenses);
    Simulate({.lenses = c.lenses});
    ImagesFor({3000});
    cli::UpdateSettings settings = All();
    settings.all = false;
    settings.matchModel = true;
    for (const std::size_t lens : c.named) settings.lenses.push_back(SimulatedBench::LensId(lens));
    EXPECT_EQ(Update(settings), cli::kExitOk) << out.str() << err.str();
    for (std::size_t i = 0; i < c.lenses; ++i) {
      if (std::find(c.named.begin(), c.named.end(), i) != c.named.end()) {
        ExpectUpdated(i);
        EXPECT_TRUE(Contains(out.str(), SimulatedBench::LensId(i) + ": Updated successfully.")) << out.str();
      } else {
        ExpectUntouched(i);
        EXPECT_TRUE(SummaryRowOf(out.str(), SimulatedBench::LensId(i)).empty()) << out.str();
      }
    }
  }
}

// Two lens interfaces of one device share its port: the second one's id is
// numbered, and an update held to that id opens it and not the first.
TEST_F(FlashSeveralLensesTest, ASecondLensInterfaceOnOnePortIsUpdatedByItsNumberedId) {
  Simulate({.lenses = 2});
  ImagesFor({2048});
  struct OnePort final : hid::ForwardingHidSystem {
    using ForwardingHidSystem::ForwardingHidSystem;
    std::string PortPath(const std::string& /*interfacePath*/) const override { return "usb1-1"; }
  } onePort(bench->Hid());
  system = &onePort;
  cli::UpdateSettings settings = All();
  settings.all = false;
  settings.lenses = {"usb1-1:2"};
  EXPECT_EQ(Update(settings), cli::kExitOk) << out.str() << err.str();
  ExpectUntouched(0);
  EXPECT_EQ(bench->Lenses()[1]->Payload(), payloads[1]);
  EXPECT_TRUE(Contains(out.str(), "usb1-1:2: Updated successfully.")) << out.str();
  system = &bench->Hid();
}

// An id that names no lens, one of them or all: nothing is sent to any lens.
TEST_F(FlashSeveralLensesTest, AnIdThatIsNotThereIsRefusedWithTheLensesThatAre) {
  Simulate({.lenses = 2});
  ImagesFor({2048});
  for (const std::vector<std::string>& ids : {std::vector<std::string>{"usb9-9"}, {"sim-1", "sim-7"}}) {
    cli::UpdateSettings settings = All();
    settings.all = false;
    settings.lenses = ids;
    EXPECT_EQ(Update(settings), cli::kExitNoLens) << out.str() << err.str();
    EXPECT_TRUE(Contains(err.str(), "No lens " + ids.back() + " is connected; nothing was sent.")) << err.str();
    EXPECT_TRUE(Contains(err.str(), "  sim-1  KORVANE QD431C DFU") && Contains(err.str(), "  sim-2  ")) << err.str();
    ExpectUntouched(0);
    ExpectUntouched(1);
  }
}

// Ids name ports: a lens unplugged after `list` is missing by its id, and
// the other lens keeps its own id whatever came and went before it.
TEST_F(FlashSeveralLensesTest, ALensUnpluggedBetweenListAndUpdateIsMissedByItsId) {
  Simulate({.lenses = 2});
  ImagesFor({2048});
  ASSERT_EQ(List(true), cli::kExitOk);
  std::vector<std::string> ids;
  for (const std::string& line : Lines(out.str())) {
    const auto parsed = testsupport::FlatJsonParser::Parse(line);
    ASSERT_TRUE(parsed) << line;
    ids.push_back(std::get<std::string>(parsed->at("id")));
  }
  ASSERT_EQ(ids, (std::vector<std::string>{"sim-1", "sim-2"}));

  bench->Bus().Unplug(bench->Lenses()[0]->Path());
  cli::UpdateSettings settings = All();
  settings.all = false;
  settings.lenses = {ids[0]};
  EXPECT_EQ(Update(settings), cli::kExitNoLens) << out.str() << err.str();
  EXPECT_TRUE(Contains(err.str(), "No lens sim-1 is connected")) << err.str();
  ExpectUntouched(1);

  ASSERT_EQ(List(true), cli::kExitOk);
  EXPECT_TRUE(Contains(out.str(), "\"id\":\"sim-2\"") && !Contains(out.str(), "\"id\":\"sim-1\"")) << out.str();

  // Back on its port, the lens has its id again.
  bench->Bus().Plug(bench->Lenses()[0]);
  EXPECT_EQ(Update(settings), cli::kExitOk) << out.str() << err.str();
  ExpectUpdated(0);
}

// --all takes the lenses present; --wait waits for the first of them.
TEST_F(FlashSeveralLensesTest, AllWaitsForALensOnlyWhenToldTo) {
  Simulate({.lenses = 0});
  const Bytes payload = PayloadOf(2048);
  files = {Write("QD431C.dfu", PackFirmwareImage("0.3", "QD431C", "10.05", payload))};
  EXPECT_EQ(Update(All()), cli::kExitNoLens);
  EXPECT_TRUE(Contains(err.str(), "No lens found.")) << err.str();

  // Counts the looks for lenses, so that the lens comes while the run waits.
  struct CountingSystem : hid::ForwardingHidSystem {
    using ForwardingHidSystem::ForwardingHidSystem;
    hid::Result EnumerateInterfaces(std::vector<std::string>& paths) override {
      ++looks;
      return ForwardingHidSystem::EnumerateInterfaces(paths);
    }
    std::atomic<int> looks{0};
  } counting(bench->Hid());
  auto lens = std::make_shared<sim::SimLens>();
  lens->PaceLikeFullSpeedUsb();
  lens->SetAfterUpdate(sim::AfterUpdate::kRestart);
  std::jthread plug([&] {
    testsupport::WaitFor([&] { return counting.looks >= 3; }, 10s);
    bench->Bus().Plug(lens);
  });
  cli::UpdateSettings settings = All();
  settings.waitSeconds = 20;
  EXPECT_EQ(Capture([&] { return cli::RunUpdate(counting, settings, out, err); }), cli::kExitOk)
      << out.str() << err.str();
  EXPECT_EQ(lens->Payload(), payload);
  EXPECT_TRUE(Contains(out.str(), "sim-1: Updated successfully.")) << out.str();
}

// ---- updating at once --------------------------------------------------------------

TEST_F(FlashSeveralLensesTest, EveryLensGetsItsOwnPayloadAtOnce) {
  for (const unsigned lenses : {2u, 8u}) {
    SCOPED_TRACE(lenses);
    Simulate({.lenses = lenses});
    ImagesFor({30000, 25000, 20480});  // 30, 25 and 20 blocks: each transfer lasts a good while
    EXPECT_EQ(Update(All()), cli::kExitOk) << out.str() << err.str();
    for (std::size_t i = 0; i < lenses; ++i) ExpectUpdated(i);
    // The transfers ran at once, not one after another: some lens had its
    // start report before another had its finishing report. (How much they
    // overlap is the scheduler's business on a busy machine.)
    std::vector<sim::SimTime> starts, finishes;
    for (const auto& lens : bench->Lenses()) {
      for (const sim::ReceivedReport& report : lens->Received()) {
        if (report.body[0] == CMD_START) starts.push_back(report.time);
        if (report.body[0] == CMD_FINISH) finishes.push_back(report.time);
      }
    }
    ASSERT_EQ(starts.size(), lenses);
    ASSERT_EQ(finishes.size(), lenses);
    bool overlapped = false;
    for (std::size_t a = 0; a < lenses; ++a) {
      for (std::size_t b = a + 1; b < lenses; ++b) {
        overlapped = overlapped || (starts[b] < finishes[a] && starts[a] < finishes[b]);
      }
    }
    EXPECT_TRUE(overlapped) << "the lenses were updated one after another";
  }
}

// A lens whose cable slips once, right after its `slipAfter`-th data report:
// it leaves the bus keeping its transfer (it did not lose power) and stays
// away until the test plugs it in again.
class SlippingLens final : public sim::SimLens {
 public:
  SlippingLens(sim::DeviceIdentity identity, std::size_t slipAfter)
      : SimLens(std::move(identity)), m_slipAfter(slipAfter) {}

 protected:
  void OnReportLocked(std::size_t index, const std::uint8_t* report, std::size_t length, sim::SimTime when,
                      std::vector<sim::SimInput>& answers) override {
    SimLens::OnReportLocked(index, report, length, when, answers);
    // Back on its own only long after any test has ended.
    if (length > 1 && report[1] == CMD_DATA && ++m_dataReports == m_slipAfter) RestartAfterThisReportLocked(24h);
  }
  void OnPluggedLocked() override {}

 private:
  const std::size_t m_slipAfter;
  std::size_t m_dataReports = 0;
};

// Two lenses drop mid-transfer and come back in the other order, so that
// each gets the node the other had (the lowest free one, as on hidraw). Each
// job keeps to its own lens: no lens is sent data of a transfer whose start
// report it did not take, and no job claims a success its lens did not have.
TEST_F(FlashSeveralLensesTest, LensesBackOnEachOthersNodesGetOnlyTheirOwnTransfer) {
  Simulate({.lenses = 0});
  const char16_t* products[] = {u"QD431C DFU", u"QD270II DFU"};
  std::vector<std::shared_ptr<SlippingLens>> lenses;
  for (std::size_t i = 0; i < 2; ++i) {
    sim::DeviceIdentity identity = sim::SimLens::DefaultIdentity();
    identity.product = products[i];
    auto lens = std::make_shared<SlippingLens>(identity, 45);  // mid-way through the third block
    lens->PaceLikeFullSpeedUsb();
    lens->SetAfterUpdate(sim::AfterUpdate::kRestart);
    bench->Bus().Plug(lens);
    const std::string model = ModelOf(*lens);
    // Of one length: a lens sent the other's data would find no count amiss.
    payloads.push_back(PayloadOf(20 * 1024, static_cast<unsigned>(i * 7 + 1)));
    files.push_back(Write(model + ".dfu", PackFirmwareImage("0.3", model, "10.05", payloads.back())));
    lenses.push_back(std::move(lens));
  }
  const std::vector<std::string> nodes{lenses[0]->Path(), lenses[1]->Path()};

  std::vector<std::string> back;  // their nodes once back: a lens that succeeds restarts and may move again
  std::jthread cable([&] {
    // Both away before either is back; the second lens comes first and takes the lower node.
    if (!testsupport::WaitFor([&] { return bench->Bus().Enumerate().empty(); })) return;
    back = {bench->Bus().Plug(lenses[1]), bench->Bus().Plug(lenses[0])};
  });
  Update(All());
  cable.join();
  ASSERT_EQ(back, (std::vector<std::string>{nodes[0], nodes[1]})) << "the lenses did not swap nodes";

  for (std::size_t i = 0; i < 2; ++i) {
    const std::string id = SimulatedBench::LensId(i);
    SCOPED_TRACE(id);
    const Bytes& payload = payloads[i];
    std::size_t starts = 0, mismatches = 0;
    for (const sim::ReceivedReport& report : lenses[i]->Received()) {
      if (report.body[0] == CMD_START) ++starts;
      if (report.body[0] != CMD_DATA) continue;
      // Data report n carries its block's bytes from 56 * (n % 19) on: 56 of them, 16 in the block's last.
      const std::size_t n = report.body.U16(2);
      const std::size_t inBlock = n % sim::SimLens::kReportsPerBlock;
      const std::size_t offset = n / sim::SimLens::kReportsPerBlock * sim::SimLens::kBlockSize +
                                 inBlock * sim::SimLens::kPayloadPerReport;
      const std::size_t count = inBlock + 1 == sim::SimLens::kReportsPerBlock ? sim::SimLens::kPayloadInLastReport
                                                                              : sim::SimLens::kPayloadPerReport;
      const bool own = offset + count <= payload.size() &&
                       std::equal(payload.begin() + static_cast<std::ptrdiff_t>(offset),
                                  payload.begin() + static_cast<std::ptrdiff_t>(offset + count),
                                  report.body.data() + 4);
      if (!own) ++mismatches;
    }
    EXPECT_EQ(starts, 1u);
    EXPECT_EQ(mismatches, 0u) << "data reports of a transfer this lens was not told of\n" << out.str();

    const std::map<std::string, std::string> row = SummaryRowOf(out.str(), id);
    ASSERT_EQ(row.count("verdict"), 1u) << out.str();
    const sim::TransferState transfer = lenses[i]->Transfer();
    // A job may end its update without success, never claim one its lens did not have.
    if (row.at("verdict").starts_with("Updated successfully.")) {
      EXPECT_TRUE(transfer.finished);
      EXPECT_EQ(transfer.fault, "");
      EXPECT_TRUE(lenses[i]->Payload() == payload) << "claimed a success with another payload on the lens";
    }
  }
}

// A lens that fails, goes silent or goes away ends alone; the others finish
// with their images whole, and the exit code is the worst outcome.
TEST_F(FlashSeveralLensesTest, ALensThatFailsLeavesTheOthersAlone) {
  const auto fail = [](sim::SimLens& lens) { lens.ForceVerdict(0); };
  const auto silence = [](sim::SimLens& lens) {
    sim::AnswerFault drop;
    drop.type = sim::AnswerFaultType::Drop;
    drop.kind = sim::AnswerKind::Block;
    drop.times = sim::kAlways;
    lens.AddAnswerFault(drop);
  };
  const auto unplug = [](sim::SimLens& lens) { lens.UnplugAfterReport(40); };
  const struct {
    const char* name;
    std::vector<std::pair<std::size_t, std::function<void(sim::SimLens&)>>> faults;
    std::vector<std::pair<std::size_t, std::string>> endings;  // a lens that does not succeed, and its verdict
    int exit;
  } cases[] = {
      {"refused", {{1, fail}}, {{1, "Updated FAIL."}}, cli::kExitUpdateFailed},
      {"silent", {{0, silence}}, {{0, "Time out."}}, cli::kExitTimeOut},
      {"unplugged", {{2, unplug}}, {{2, "Time out."}}, cli::kExitTimeOut},
      {"refused and silent", {{0, silence}, {2, fail}}, {{0, "Time out."}, {2, "Updated FAIL."}},
       cli::kExitUpdateFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Simulate({.lenses = 3});
    ImagesFor({8 * 1024});
    for (const auto& [lens, fault] : c.faults) fault(*bench->Lenses()[lens]);
    EXPECT_EQ(Update(All()), c.exit) << out.str() << err.str();
    for (std::size_t i = 0; i < 3; ++i) {
      const auto ending = std::find_if(c.endings.begin(), c.endings.end(), [&](const auto& e) { return e.first == i; });
      if (ending == c.endings.end()) {
        ExpectUpdated(i);
        continue;
      }
      const std::map<std::string, std::string> row = SummaryRowOf(out.str(), SimulatedBench::LensId(i));
      ASSERT_EQ(row.count("verdict"), 1u) << out.str();
      EXPECT_EQ(row.at("verdict"), ending->second) << out.str();
    }
  }
}

// One file for every lens: the lens of another model is refused alone.
TEST_F(FlashSeveralLensesTest, ALensTheFileDoesNotSuitIsRefusedAlone) {
  Simulate({.lenses = 3});  // QD431C, QD270II, QD431N
  ImagesFor({4096});
  files.resize(1);  // the QD431C image only
  EXPECT_EQ(Update(All()), cli::kExitWrongModel) << out.str() << err.str();
  ExpectUpdated(0);
  for (std::size_t i = 1; i < 3; ++i) {
    ExpectUntouched(i);
    EXPECT_TRUE(Contains(err.str(), SimulatedBench::LensId(i) + ": The firmware is for model \"QD431C\", the "
                                                                "connected lens is \"" + ModelOf(*bench->Lenses()[i]) +
                                        " DFU\"."))
        << err.str();
  }
}

TEST_F(FlashSeveralLensesTest, MatchModelGivesEachLensTheFileOfItsModel) {
  Simulate({.lenses = 3});
  ImagesFor({4096});
  // A file for no lens present is fine; a lens with no file is refused alone.
  const std::string spare = Write("spare.dfu", PackFirmwareImage("0.3", "QD999", "1.00", PayloadOf(64)));
  cli::UpdateSettings settings = All();
  settings.files = {files[2], spare, files[0]};
  EXPECT_EQ(Update(settings), cli::kExitWrongModel) << out.str() << err.str();
  ExpectUpdated(0);
  ExpectUntouched(1);
  ExpectUpdated(2);
  EXPECT_TRUE(Contains(err.str(), "sim-2: No file given suits this lens (\"QD270II DFU\")")) << err.str();
  EXPECT_EQ(SummaryRowOf(out.str(), "sim-1")["file"], files[0]);
  EXPECT_EQ(SummaryRowOf(out.str(), "sim-3")["file"], files[2]);
  EXPECT_EQ(SummaryRowOf(out.str(), "sim-2")["file"], "-");

  // Two files for one model, or one that cannot be used: nothing is sent at all.
  Simulate({.lenses = 3});
  ImagesFor({4096});
  const std::string twin = Write("twin.dfu", PackFirmwareImage("0.2", "qd431c", "10.06", PayloadOf(64)));
  Bytes corrupt = PackFirmwareImage("0.3", "QD270II", "1.00", PayloadOf(64));
  corrupt.back() ^= 1;
  const std::string broken = Write("broken.dfu", corrupt);
  const struct {
    std::vector<std::string> files;
    int exit;
    std::string says;
  } refusals[] = {
      {{files[0], files[1], twin}, cli::kExitUsage, "Both " + files[0] + " and " + twin + " suit lens sim-1"},
      {{files[0], broken}, cli::kExitFileRefused, "Cannot use " + broken + ": unsupport file-4."},
  };
  for (const auto& r : refusals) {
    settings.files = r.files;
    EXPECT_EQ(Update(settings), r.exit) << out.str() << err.str();
    EXPECT_TRUE(Contains(err.str(), r.says)) << err.str();
    for (std::size_t i = 0; i < 3; ++i) ExpectUntouched(i);
  }
}

TEST_F(FlashSeveralLensesTest, JsonLinesParseAndCarryTheLensId) {
  Simulate({.lenses = 2});
  ImagesFor({4096});
  ASSERT_EQ(Update(All(cli::ProgressStyle::kJson)), cli::kExitOk) << out.str() << err.str();
  std::map<std::string, std::vector<std::string>> events;  // by lens
  std::map<std::string, std::vector<double>> percents;
  for (const std::string& line : Lines(out.str())) {
    const auto parsed = testsupport::FlatJsonParser::Parse(line);
    ASSERT_TRUE(parsed) << "not a JSON object: " << line;
    ASSERT_TRUE(parsed->count("lens") && parsed->count("event")) << line;
    const std::string lens = std::get<std::string>(parsed->at("lens"));
    const std::string event = std::get<std::string>(parsed->at("event"));
    events[lens].push_back(event);
    if (event == "progress") percents[lens].push_back(std::get<double>(parsed->at("percent")));
    if (event == "summary") {
      EXPECT_EQ(std::get<std::string>(parsed->at("verdict")), Confirmed(lens == SimulatedBench::LensId(0) ? 0 : 1));
      EXPECT_EQ(std::get<double>(parsed->at("exit")), 0.0);
      EXPECT_GT(std::get<double>(parsed->at("seconds")), 0.0);
      EXPECT_EQ(std::get<std::string>(parsed->at("state")), "updated");
    }
  }
  EXPECT_TRUE(err.str().empty()) << err.str();
  ASSERT_EQ(events.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string id = SimulatedBench::LensId(i);
    SCOPED_TRACE(id);
    const std::vector<std::string>& seen = events[id];
    ASSERT_GE(seen.size(), 5u);
    EXPECT_EQ(seen[0], "file");
    EXPECT_EQ(seen[1], "lens");
    EXPECT_EQ(seen[seen.size() - 3], "confirm");
    EXPECT_EQ(seen[seen.size() - 2], "done");
    EXPECT_EQ(seen.back(), "summary");
    EXPECT_TRUE(std::is_sorted(percents[id].begin(), percents[id].end()));
    EXPECT_EQ(percents[id].back(), 100.0);
  }
}

// Ctrl-C stops every lens still sending; the table and the last line say
// which lenses need the update again. A lens already done stays done, its
// new version not confirmed when it was still awaited.
TEST_F(FlashSeveralLensesTest, AStopEndsEveryUpdateAndSaysWhichLensesNeedItAgain) {
  Simulate({.lenses = 3});
  ImagesFor({256 * 1024, 256 * 1024, 1024});
  // The small one does not restart: its job still waits for it when the stop comes.
  bench->Lenses()[2]->SetAfterUpdate(sim::AfterUpdate::kStay);
  std::atomic<bool> stop{false};
  std::jthread signal([&] {
    const auto& lenses = bench->Lenses();
    testsupport::WaitFor(
        [&] {
          return lenses[2]->Transfer().finished && lenses[0]->Transfer().dataReports >= 40 &&
                 lenses[1]->Transfer().dataReports >= 40;
        },
        20s);
    stop = true;
  });
  cli::UpdateSettings settings = All();
  settings.stop = &stop;
  EXPECT_EQ(Update(settings), cli::kExitInterrupted) << out.str() << err.str();
  signal.join();
  ExpectUpdated(2, "Updated successfully. Not confirmed: stopped before the lens came back.");
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_FALSE(bench->Lenses()[i]->Transfer().finished);
    const std::map<std::string, std::string> row = SummaryRowOf(out.str(), SimulatedBench::LensId(i));
    ASSERT_EQ(row.count("verdict"), 1u) << out.str();
    EXPECT_EQ(row.at("verdict"), "Stopped: the lens did not get the whole firmware and needs the update again.");
  }
  // The run's result, on stdout: the last line, under the table.
  ASSERT_FALSE(Lines(out.str()).empty());
  EXPECT_EQ(Lines(out.str()).back(), "Stopped. Needs the update again: sim-1, sim-2.");
  EXPECT_EQ(err.str(), "");
}

// On a terminal each lens has one line, redrawn in place: at the end the
// screen holds each lens's line once, with its verdict, under its notes.
TEST_F(FlashSeveralLensesTest, OnATerminalEachLensHasOneLineRedrawnInPlace) {
  Simulate({.lenses = 2});
  ImagesFor({64 * 1024, 1024});
  bench->Lenses()[1]->ForceVerdict(0);
  cli::UpdateSettings settings = All(cli::ProgressStyle::kBar);
  EXPECT_EQ(Update(settings), cli::kExitUpdateFailed) << out.str() << err.str();
  EXPECT_TRUE(Contains(out.str(), "\x1b[2A")) << "the lines were never redrawn";
  testsupport::TerminalScreen screen(80);
  screen.Write(out.str());
  const std::string shown = screen.Shown();
  const std::string full = "[" + std::string(30, '#') + "]  ";
  EXPECT_EQ(screen.Count("sim-1  " + full + "Updated successfully."), 1) << shown;
  // A lens that failed is not drawn as a job done.
  EXPECT_EQ(screen.Count("sim-2  [" + std::string(30, '-') + "]  Updated FAIL."), 1) << shown;
  EXPECT_EQ(screen.Count("sim-1  ["), 1) << shown;
  EXPECT_EQ(screen.Count("sim-2  ["), 1) << shown;
  EXPECT_EQ(screen.Count("sim-1: Lens: \"KORVANE QD431C DFU 1.05\""), 1) << shown;
  EXPECT_EQ(screen.Count("sim-2: Firmware: "), 1) << shown;
  // The notes come above the lines, the table below them.
  EXPECT_LT(screen.Find("sim-2: Firmware: "), screen.Find("sim-1  ["));
  EXPECT_LT(screen.Find("sim-2  ["), screen.Find("lens "));
  ExpectUpdated(0);
}

// The lines fit the terminal's width, whatever it is, counted in the columns
// a terminal gives each character: none wraps, none takes the last column
// (a terminal may wrap once it is written), and so the redraw by counting
// lines up never lands on the wrong one. A longer last word is noted above.
TEST_F(FlashSeveralLensesTest, TheLinesFitTheTerminalsWidthAndTheRedrawHolds) {
  // 86: the cut falls inside the wide characters of lens sim-4's line.
  for (const int columns : {40, 24, 86}) {
    SCOPED_TRACE(columns);
    Simulate({.lenses = 3});
    // A lens whose name is wide: no file suits it, and its line says so in its words.
    sim::DeviceIdentity identity = sim::SimLens::DefaultIdentity();
    identity.product = u"QD900\u65E5\u672C\u8A9E\u30EC\u30F3\u30BA DFU";  // 日本語レンズ: two columns each
    auto wide = std::make_shared<sim::SimLens>(identity);
    wide->PaceLikeFullSpeedUsb();
    bench->Bus().Plug(wide);
    ImagesFor({16 * 1024, 2048, 4096});
    bench->Lenses()[2]->ForceVerdict(0);
    cli::UpdateSettings settings = All(cli::ProgressStyle::kBar);
    settings.matchModel = true;
    settings.columns = columns;
    EXPECT_EQ(Update(settings), cli::kExitUpdateFailed) << out.str() << err.str();

    // The board alone: the table below it is printed once and may wrap.
    const std::string board = out.str().substr(0, out.str().rfind("\nlens "));
    testsupport::TerminalScreen screen(static_cast<std::size_t>(columns));
    screen.Write(board);
    const std::string shown = screen.Shown();
    // Notes may wrap: they are printed once, above the lines, and the lines
    // are counted from below them. The lines themselves never.
    std::size_t noteWraps = 0;
    for (std::size_t note = board.find("\x1b[J"); note != std::string::npos; note = board.find("\x1b[J", note + 1)) {
      const std::size_t end = board.find("\x1b[2K", note);
      for (const std::string& line : Lines(board.substr(note + 3, end - note - 3))) {
        const std::size_t width = cli::DisplayWidth(line);
        noteWraps += width == 0 ? 0 : (width - 1) / static_cast<std::size_t>(columns);
      }
    }
    EXPECT_EQ(screen.Wraps(), noteWraps) << shown;
    for (std::size_t row = board.find("\x1b[2K"); row != std::string::npos; row = board.find("\x1b[2K", row + 1)) {
      const std::string line = board.substr(row + 4, board.find('\n', row) - row - 4);
      EXPECT_LT(cli::DisplayWidth(line), static_cast<std::size_t>(columns)) << line;
    }
    // Each lens has its line once, at the end, with its last word as far as it fits.
    for (std::size_t i = 0; i < 4; ++i) {
      const std::string id = SimulatedBench::LensId(i);
      EXPECT_EQ(screen.Count(id + "  ["), 1) << id << "\n" << shown;
    }
    const std::string done = "sim-1  [" + std::string(static_cast<std::size_t>(cli::BarWidthFor(
                                                              static_cast<std::size_t>(columns - 1 - 7))),
                                                          '#') +
                             "]  ";
    EXPECT_EQ(screen.Count(done), 1) << shown;
    EXPECT_LT(screen.Find("sim-4: No file"), screen.Find("sim-1  [")) << shown;
    EXPECT_EQ(screen.Count("sim-3: Updated FAIL."), columns < 40 ? 1 : 0) << shown;
    ExpectUpdated(0);
  }
}

}  // namespace
