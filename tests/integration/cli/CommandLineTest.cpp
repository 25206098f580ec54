// The command line of vantrel-flash and the texts it builds around the
// update's: what parses, what is refused, and the pieces of its output.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "integration/cli/FlatJson.h"
#include "tools/cli/Options.h"
#include "tools/cli/Output.h"

namespace {

using cli::Command;
using cli::ProgressStyle;

TEST(FlashCommandLine, ParsesEachCommandWithItsOptions) {
  const auto update = cli::ParseFlashCommandLine({"update", "--simulate=lenses:2,fail", "lens.dfu", "--wait", "2.5",
                                                  "--progress=json"});
  EXPECT_EQ(update.command, Command::kUpdate);
  EXPECT_EQ(update.file, "lens.dfu");
  EXPECT_EQ(update.simulate, (cli::SimulateSetup{.lenses = 2, .fail = true}));
  EXPECT_EQ(update.waitSeconds, 2.5);
  EXPECT_EQ(update.progress, ProgressStyle::kJson);

  const auto list = cli::ParseFlashCommandLine({"--simulate", "list"});
  EXPECT_EQ(list.command, Command::kList);
  EXPECT_EQ(list.simulate, cli::SimulateSetup{});

  const auto info = cli::ParseFlashCommandLine({"info", "-"});  // a file named "-" is a file
  EXPECT_EQ(info.file, "-");
  EXPECT_FALSE(info.simulate);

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
  for (const char* item : {"lenses:N", "fail", "stall", "--progress=STYLE", "--wait=SECONDS"}) {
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
