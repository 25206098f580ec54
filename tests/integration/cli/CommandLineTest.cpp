// The command line of vantrel-flash and the texts it builds around the
// update's: what parses, what is refused, and the pieces of its output.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "integration/cli/FlatJson.h"
#include "tools/cli/Lenses.h"
#include "tools/cli/Options.h"
#include "tools/cli/Output.h"

namespace {

using cli::Command;
using cli::ProgressStyle;

TEST(FlashCommandLine, ParsesEachCommandWithItsOptions) {
  const auto update = cli::ParseFlashCommandLine({"update", "--simulate=lenses:2,fail", "lens.dfu", "--wait", "2.5",
                                                  "--progress=json"});
  EXPECT_EQ(update.command, Command::kUpdate);
  EXPECT_EQ(update.files, std::vector<std::string>{"lens.dfu"});
  EXPECT_EQ(update.simulate, (cli::SimulateSetup{.lenses = 2, .fail = true}));
  EXPECT_EQ(update.waitSeconds, 2.5);
  EXPECT_EQ(update.progress, ProgressStyle::kJson);

  const auto list = cli::ParseFlashCommandLine({"--simulate", "list"});
  EXPECT_EQ(list.command, Command::kList);
  EXPECT_EQ(list.simulate, cli::SimulateSetup{});

  EXPECT_FALSE(list.json);
  EXPECT_TRUE(cli::ParseFlashCommandLine({"list", "--json"}).json);

  const auto info = cli::ParseFlashCommandLine({"info", "-"});  // a file named "-" is a file
  EXPECT_EQ(info.files, std::vector<std::string>{"-"});
  EXPECT_FALSE(info.simulate);

  // Nothing given: each command's own default.
  const auto plain = cli::ParseFlashCommandLine({"update", "x.dfu"});
  EXPECT_FALSE(plain.waitSeconds);
  EXPECT_FALSE(plain.progress);
  EXPECT_TRUE(plain.lenses.empty());
  EXPECT_FALSE(plain.all || plain.matchModel);

  // A lens named twice is updated once.
  const auto chosen = cli::ParseFlashCommandLine({"update", "--lens", "usb1-2", "--lens=usb3-1.4", "x.dfu", "--lens",
                                                  "usb1-2"});
  EXPECT_EQ(chosen.lenses, (std::vector<std::string>{"usb1-2", "usb3-1.4"}));
  EXPECT_EQ(chosen.files, std::vector<std::string>{"x.dfu"});

  const auto matched = cli::ParseFlashCommandLine({"update", "--all", "--match-model", "a.dfu", "b.dfu", "--wait=5"});
  EXPECT_TRUE(matched.all);
  EXPECT_TRUE(matched.matchModel);
  EXPECT_EQ(matched.files, (std::vector<std::string>{"a.dfu", "b.dfu"}));
  EXPECT_EQ(matched.waitSeconds, 5.0);

  // Everything after pack belongs to the packer, --help included.
  const auto pack = cli::ParseFlashCommandLine({"pack", "--format", "0.2", "--simulate", "--help"});
  EXPECT_EQ(pack.command, Command::kPack);
  EXPECT_EQ(pack.packArgs, (std::vector<std::string>{"--format", "0.2", "--simulate", "--help"}));

  EXPECT_EQ(cli::ParseFlashCommandLine({"update", "x.dfu", "--help"}).command, Command::kHelp);
  EXPECT_EQ(cli::ParseFlashCommandLine({"--version"}).command, Command::kVersion);
}

TEST(FlashCommandLine, RefusesWhatItCannotDo) {
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"flash", "x.dfu"},
      {"update"},
      {"update", "a.dfu", "b.dfu"},
      {"list", "x.dfu"},
      {"info", "x.dfu", "--wait=3"},
      {"list", "--progress=json"},
      {"update", "x.dfu", "--progress=fancy"},
      {"update", "x.dfu", "--wait=-1"},
      {"update", "x.dfu", "--wait=3601"},
      {"update", "x.dfu", "--wait=1s"},
      {"update", "x.dfu", "--wait"},
      {"update", "x.dfu", "--simulate=lenses:9"},
      {"update", "x.dfu", "--simulate=lenses:"},
      {"update", "x.dfu", "--simulate=lenses:1x"},
      {"update", "x.dfu", "--simulate=fail,stall"},
      {"update", "x.dfu", "--simulate=slow"},
      {"update", "x.dfu", "--force"},
      {"--simulate", "pack", "--format", "0.2"},
      {"update", "a.dfu", "b.dfu", "--all"},             // several files need --match-model
      {"update", "--match-model", "a.dfu", "b.dfu"},     // ... and --match-model needs lenses to choose
      {"update", "--all", "--lens", "usb1-1", "x.dfu"},  // every lens, or these
      {"update", "--lens=", "x.dfu"},
      {"update", "--lens"},
      {"update", "--all"},
      {"info", "a.dfu", "b.dfu"},
      {"list", "--lens", "usb1-1"},
      {"list", "--all"},
      {"info", "--json", "x.dfu"},
      {"update", "--json", "x.dfu"},
  };
  for (const auto& args : bad) {
    std::string joined;
    for (const auto& arg : args) joined += arg + " ";
    EXPECT_THROW(cli::ParseFlashCommandLine(args), cli::UsageError) << joined;
  }
}

TEST(FlashCommandLine, HelpDocumentsEveryExitCodeAndSimulateItem) {
  const std::string help = cli::FlashUsage();
  for (int code = cli::kExitOk; code <= cli::kExitUpdateFailed; ++code) {
    EXPECT_NE(help.find("\n  " + std::to_string(code) + "  "), std::string::npos) << code;
  }
  EXPECT_NE(help.find("\n  130  "), std::string::npos);
  for (const char* item : {"lenses:N", "fail", "stall", "--progress=STYLE", "--wait=SECONDS", "--lens=ID", "--all",
                           "--match-model", "--json"}) {
    EXPECT_NE(help.find(item), std::string::npos) << item;
  }
}

TEST(FlashOutput, VerdictsMapToTheirExitCodes) {
  const std::pair<UpdateVerdict, int> cases[] = {
      {UpdateVerdict::kSuccess, cli::kExitOk},
      {UpdateVerdict::kFailure, cli::kExitUpdateFailed},
      {UpdateVerdict::kTimeOut, cli::kExitTimeOut},
      {UpdateVerdict::kUnknown, cli::kExitTimeOut},  // the lens went away or stayed silent
  };
  for (const auto& [verdict, code] : cases) {
    EXPECT_EQ(cli::ExitCodeOfVerdict(verdict), code) << static_cast<int>(verdict);
  }
}

// Several lenses end with the worst of their outcomes: a lens that needs
// attention outweighs one that was merely left alone.
TEST(FlashOutput, SeveralOutcomesEndWithTheWorst) {
  const struct {
    std::vector<int> codes;
    int worst;
  } cases[] = {
      {{}, cli::kExitOk},
      {{0, 0, 0}, cli::kExitOk},
      {{0, cli::kExitFileRefused, cli::kExitWrongModel}, cli::kExitWrongModel},
      {{cli::kExitWrongModel, cli::kExitNoLens, 0}, cli::kExitNoLens},
      {{cli::kExitNoLens, cli::kExitTimeOut}, cli::kExitTimeOut},
      {{cli::kExitTimeOut, cli::kExitUpdateFailed, 0}, cli::kExitUpdateFailed},
      {{cli::kExitUpdateFailed, cli::kExitInterrupted, cli::kExitOk}, cli::kExitInterrupted},
      {{cli::kExitFailure, cli::kExitNoLens}, cli::kExitFailure},
      {{cli::kExitTimeOut, cli::kExitFailure}, cli::kExitTimeOut},
      {{0, 99}, cli::kExitFailure},  // a code without a rank is unexpected
  };
  for (const auto& c : cases) {
    std::string codes;
    for (int code : c.codes) codes += std::to_string(code) + " ";
    EXPECT_EQ(cli::WorstExitCode(c.codes), c.worst) << codes;
  }
}

// Where the system cannot name a port, the id comes from the interface path,
// in characters that need no quoting.
TEST(FlashOutput, LensIdsFromInterfacePaths) {
  const std::pair<const char*, const char*> cases[] = {
      {R"(\\?\hid#vid_0250&pid_0251#7&2a3b4c5d&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030})", "7-2a3b4c5d-0-0000"},
      {"/dev/hidraw3", "hidraw3"},
      {"/sim/hid/0002", "0002"},
      {"lens one", "lens-one"},
  };
  for (const auto& [path, id] : cases) EXPECT_EQ(cli::LensIdFromPath(path), id) << path;
}

TEST(FlashOutput, ReadsThePercentageOfTheStatusLine) {
  EXPECT_EQ(cli::PercentOfStatus("Updating....0%"), 0.0);
  EXPECT_EQ(cli::PercentOfStatus("Updating....50.0%"), 50.0);
  for (const char* other : {"Updating....%", "Updating....50.0", "Updating....5x%", "RESET DEVICE", ""}) {
    EXPECT_FALSE(cli::PercentOfStatus(other)) << other;
  }
}

TEST(FlashOutput, JsonStaysParseableWhateverTheTextHolds) {
  const std::string text = "tab\there \"quoted\" back\\slash \x01 \xE9\xFF";
  const std::string line = cli::JsonObject().Add("status", text).Add("exit", 7).AddFixed1("percent", 12.34).Text();
  const auto parsed = testsupport::FlatJsonParser::Parse(line);
  ASSERT_TRUE(parsed) << line;
  EXPECT_EQ(std::get<std::string>(parsed->at("status")), text);
  EXPECT_EQ(std::get<double>(parsed->at("exit")), 7.0);
  EXPECT_EQ(std::get<double>(parsed->at("percent")), 12.3);
}

TEST(FlashOutput, DrawsTheBarFromThePosition) {
  EXPECT_EQ(cli::RenderProgressLine(0, 100, "Updating....0%", 10), "[----------]  Updating....0%");
  EXPECT_EQ(cli::RenderProgressLine(50, 100, "Updating....50.0%", 10), "[#####-----]  Updating....50.0%");
  EXPECT_EQ(cli::RenderProgressLine(100, 100, "RESET DEVICE", 10), "[##########]  RESET DEVICE");
  EXPECT_EQ(cli::RenderProgressLine(150, 100, "", 4), "[####]  ");
}

}  // namespace
