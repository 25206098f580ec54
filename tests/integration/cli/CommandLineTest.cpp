// The command line of vantrel-flash and the texts it builds around the
// update's: what parses, what is refused, and the pieces of its output.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "integration/cli/FlatJson.h"
#include "tools/cli/Lenses.h"
#include "tools/cli/Options.h"
#include "tools/cli/Output.h"
#include "tools/cli/OutputGuard.h"
#include "tools/cli/PackCommand.h"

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

  EXPECT_EQ(cli::ParseFlashCommandLine({"update", "--simulate=held,lenses:2", "x.dfu"}).simulate,
            (cli::SimulateSetup{.lenses = 2, .held = true}));
  for (const auto& [item, restart] : {std::pair{"old-version", cli::SimulatedRestart::kOldVersion},
                                      {"stay-away", cli::SimulatedRestart::kStaysAway},
                                      {"no-restart", cli::SimulatedRestart::kNone}}) {
    EXPECT_EQ(cli::ParseFlashCommandLine({"update", std::string("--simulate=") + item, "x.dfu"}).simulate,
              (cli::SimulateSetup{.restart = restart}))
        << item;
  }
  const auto confirm = cli::ParseFlashCommandLine({"update", "x.dfu", "--confirm=0.5"});
  EXPECT_EQ(confirm.confirmSeconds, 0.5);
  EXPECT_FALSE(confirm.noConfirm);
  EXPECT_TRUE(cli::ParseFlashCommandLine({"update", "--no-confirm", "x.dfu"}).noConfirm);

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
  EXPECT_FALSE(plain.confirmSeconds || plain.noConfirm);
  EXPECT_EQ(cli::SimulateSetup{}.restart, cli::SimulatedRestart::kNewVersion);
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
      {"update", "x.dfu", "--confirm=-1"},
      {"update", "x.dfu", "--confirm=5", "--no-confirm"},  // wait, or not
      {"info", "x.dfu", "--no-confirm"},
      {"list", "--confirm=5"},
  };
  for (const auto& args : bad) {
    std::string joined;
    for (const auto& arg : args) joined += arg + " ";
    EXPECT_THROW(cli::ParseFlashCommandLine(args), cli::UsageError) << joined;
  }
}

// An empty --name= (a shell variable that came out empty) is that option's
// empty value: it never takes the next word, which would turn the firmware
// file into a lens id and blame a missing file.
TEST(FlashCommandLine, AnEmptyValueIsNotTakenFromTheNextWord) {
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"update", "--lens=", "x.dfu"}, "--lens needs a lens id"},
      {{"update", "--wait=", "x.dfu"}, "--wait needs a number of seconds from 0 to 3600, not \"\""},
      {{"update", "--progress=", "x.dfu"}, "--progress takes bar, lines or json, not \"\""},
  };
  for (const auto& c : cases) {
    try {
      cli::ParseFlashCommandLine(c.args);
      ADD_FAILURE() << c.args[1] << " was accepted";
    } catch (const cli::UsageError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  // The packer too: an empty format is one the packer knows, and --model=
  // stays an option rather than the format's value.
  std::ostringstream out, err;
  const int code = cli::RunPackCommand({"--format=", "--model=QD431C", "--version=1.00", "--payload=no-such-payload",
                                        "--out=unused.dfu"},
                                       "vantrel-pack", out, err);
  EXPECT_EQ(code, cli::kPackExitFailure) << err.str();
  EXPECT_NE(err.str().find("failed to open payload \"no-such-payload\""), std::string::npos) << err.str();
}

TEST(FlashCommandLine, ParsesHelpVersionAndVerbosity) {
  const struct {
    std::vector<std::string> args;
    Command command;
    std::optional<Command> helpFor;
    cli::Verbosity verbosity;
  } cases[] = {
      {{"--help"}, Command::kHelp, std::nullopt, cli::Verbosity::kNormal},
      {{"update", "--help"}, Command::kHelp, Command::kUpdate, cli::Verbosity::kNormal},
      {{"info", "x.dfu", "-h"}, Command::kHelp, Command::kInfo, cli::Verbosity::kNormal},
      {{"list", "--help"}, Command::kHelp, Command::kList, cli::Verbosity::kNormal},
      {{"help", "update"}, Command::kHelp, Command::kUpdate, cli::Verbosity::kNormal},
      {{"help", "pack"}, Command::kHelp, Command::kPack, cli::Verbosity::kNormal},
      {{"help"}, Command::kHelp, std::nullopt, cli::Verbosity::kNormal},
      {{"-V"}, Command::kVersion, std::nullopt, cli::Verbosity::kNormal},
      {{"--version"}, Command::kVersion, std::nullopt, cli::Verbosity::kNormal},
      {{"update", "-q", "x.dfu"}, Command::kUpdate, std::nullopt, cli::Verbosity::kQuiet},
      {{"update", "x.dfu", "--verbose"}, Command::kUpdate, std::nullopt, cli::Verbosity::kVerbose},
      {{"-v", "update", "x.dfu"}, Command::kUpdate, std::nullopt, cli::Verbosity::kVerbose},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& arg : c.args) joined += arg + " ";
    const cli::FlashOptions options = cli::ParseFlashCommandLine(c.args);
    EXPECT_EQ(options.command, c.command) << joined;
    EXPECT_EQ(options.helpFor, c.helpFor) << joined;
    EXPECT_EQ(options.verbosity, c.verbosity) << joined;
  }
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"list", "-q"}, {"info", "x.dfu", "-v"}, {"help", "flash"}, {"help", "list", "info"}}) {
    EXPECT_THROW(cli::ParseFlashCommandLine(bad), cli::UsageError) << bad.front() << " " << bad.back();
  }
}

TEST(FlashCommandLine, EachCommandHasItsOwnHelp) {
  const struct {
    Command command;
    std::vector<const char*> holds;
  } cases[] = {
      {Command::kList, {"Usage: vantrel-flash list", "--json"}},
      {Command::kInfo, {"Usage: vantrel-flash info FILE", "newer, the same or older"}},
      {Command::kUpdate, {"Usage: vantrel-flash update", "--lens=ID", "--all", "--match-model", "--wait=SECONDS",
                          "--progress=STYLE", "bar on a terminal", "-q, --quiet", "-v, --verbose"}},
  };
  for (const auto& c : cases) {
    const std::string help = cli::CommandUsage(c.command);
    for (const char* text : c.holds) EXPECT_NE(help.find(text), std::string::npos) << text << "\n" << help;
  }
  const std::string help = cli::FlashUsage();
  for (const char* text : {"-V, --version", "COMMAND --help", "-q, --quiet", "-v, --verbose"}) {
    EXPECT_NE(help.find(text), std::string::npos) << text;
  }
}

TEST(FlashCommandLine, HelpDocumentsEveryExitCodeAndSimulateItem) {
  const std::string help = cli::FlashUsage();
  for (int code = cli::kExitOk; code <= cli::kExitUpdateFailed; ++code) {
    EXPECT_NE(help.find("\n  " + std::to_string(code) + "  "), std::string::npos) << code;
  }
  EXPECT_NE(help.find("\n  130  "), std::string::npos);
  for (const char* item : {"lenses:N", "fail", "stall", "held", "--progress=STYLE", "--wait=SECONDS", "--lens=ID",
                           "--all",
                           "--match-model", "--json"}) {
    EXPECT_NE(help.find(item), std::string::npos) << item;
  }
}

// Stands for stdout on a pipe: it takes text until its reader goes away. A
// write fails then at once, or, when the text waits in a buffer, at the flush.
class ClosingPipe final : public std::streambuf {
 public:
  explicit ClosingPipe(bool buffered) : m_buffered(buffered) {}
  void ReaderGoes() { m_readerGone = true; }
  const std::string& Read() const { return m_read; }

 protected:
  int_type overflow(int_type ch) override {
    const char c = traits_type::to_char_type(ch);
    return xsputn(&c, 1) == 1 ? ch : traits_type::eof();
  }
  std::streamsize xsputn(const char* text, std::streamsize count) override {
    if (m_readerGone && !m_buffered) return 0;
    m_pending.append(text, static_cast<std::size_t>(count));
    if (!m_buffered) sync();
    return count;
  }
  int sync() override {
    if (m_readerGone) {
      m_pending.clear();
      return -1;
    }
    m_read += m_pending;
    m_pending.clear();
    return 0;
  }

 private:
  bool m_buffered;
  bool m_readerGone = false;
  std::string m_pending, m_read;
};

// Output whose reader went away is dropped with one word to the user; the
// stream never fails, so nothing that writes to it stops for it.
TEST(FlashOutput, OutputWhoseReaderWentAwayIsDroppedWithOneWord) {
  const struct {
    const char* name;
    bool buffered;
    bool readerGoes;
  } cases[] = {
      {"read to the end", false, false},
      {"the reader goes", false, true},
      {"the reader goes, buffered", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClosingPipe pipe(c.buffered);
    std::ostream out(&pipe);
    int told = 0;
    {
      cli::OutputGuard guard(out, [&] { ++told; });
      out << "first\n" << std::flush;
      if (c.readerGoes) pipe.ReaderGoes();
      out << "second" << '\n' << std::flush;
      out << "third\n" << std::flush;
      EXPECT_TRUE(out.good());
      EXPECT_EQ(guard.Lost(), c.readerGoes);
      EXPECT_EQ(told, c.readerGoes ? 1 : 0);
    }
    EXPECT_EQ(out.rdbuf(), &pipe);
    EXPECT_EQ(pipe.Read(), c.readerGoes ? "first\n" : "first\nsecond\nthird\n");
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
      // Back with another version: it runs what was not chosen, worse than not knowing.
      {{cli::kExitTimeOut, cli::kExitOtherVersion, 0}, cli::kExitOtherVersion},
      {{cli::kExitOtherVersion, cli::kExitUpdateFailed}, cli::kExitUpdateFailed},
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
  // UTF-8 goes as it is; a byte that is no part of UTF-8 reads as Latin-1.
  const struct {
    const char* text;
    const char* decoded;
    const char* written;  // a part of the line, as written
  } cases[] = {
      {"tab\there \"quoted\" back\\slash \x01", "tab\there \"quoted\" back\\slash \x01", "\\u0001"},
      {"Objektiv \xC3\xBC \xE2\x80\x93 \xE6\x97\xA5 \xF0\x9F\x93\xB7", "Objektiv \xC3\xBC \xE2\x80\x93 \xE6\x97\xA5 \xF0\x9F\x93\xB7",
       "\xC3\xBC \xE2\x80\x93"},
      {"caf\xE9 \xFF", "caf\xC3\xA9 \xC3\xBF", "caf\\u00E9 \\u00FF"},
      {"cut \xC3", "cut \xC3\x83", "\\u00C3"},                    // a sequence cut short
      {"overlong \xC0\xAF", "overlong \xC3\x80\xC2\xAF", "\\u00C0\\u00AF"},
      {"surrogate \xED\xA0\x80", "surrogate \xC3\xAD\xC2\xA0\xC2\x80", "\\u00ED"},
      {"del \x7F", "del \x7F", "\\u007F"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string line = cli::JsonObject().Add("status", c.text).Add("exit", 7).AddFixed1("percent", 12.34).Text();
    EXPECT_NE(line.find(c.written), std::string::npos) << line;
    const auto parsed = testsupport::FlatJsonParser::Parse(line);
    ASSERT_TRUE(parsed) << line;
    EXPECT_EQ(std::get<std::string>(parsed->at("status")), c.decoded);
    EXPECT_EQ(std::get<double>(parsed->at("exit")), 7.0);
    EXPECT_EQ(std::get<double>(parsed->at("percent")), 12.3);
  }
}

// The percentage a progress step reports is the one its status text shows;
// a failure counts as nothing done and draws no bar.
TEST(FlashOutput, PercentFollowsTheStatusTextAndAFailureIsNoFullBar) {
  const struct {
    int position;
    const char* status;
    double percent;
    const char* line;
  } cases[] = {
      {49, "Updating....49.8%", 49.8, "[####------]  Updating....49.8%"},
      {0, "Updating....0%", 0.0, "[----------]  Updating....0%"},
      {100, "RESET DEVICE", 100.0, "[##########]  RESET DEVICE"},
      {97, "RESET DEVICE", 100.0, "[##########]  RESET DEVICE"},  // all is sent, whatever the window's bar says
      {100, "Updated successfully.", 100.0, "[##########]  Updated successfully."},
      {100, "Updated FAIL.", 0.0, "[----------]  Updated FAIL."},
      {0, "Time out.", 0.0, "[----------]  Time out."},
      {100, kOutcomeUnknownText, 0.0, "[----------]  Outcome unknown: check the lens."},
      {60, kCancelledText, 0.0, "[----------]  Stopped: update the lens again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_DOUBLE_EQ(cli::ProgressPercent(c.position, 100, c.status), c.percent);
    EXPECT_EQ(cli::RenderProgressLine(c.position, 100, c.status, 10), c.line);
  }
}

TEST(FlashOutput, ComparesVersionsAsTheDeviceLineAndTheFileShowThem) {
  const struct {
    std::uint16_t file, lens;
    const char* comparison;
    const char* text;
  } cases[] = {
      {0x1005, 0x0105, "newer", "the file's version 10.05 is newer than the lens's 1.05"},
      {0x0105, 0x0105, "the same", "the file's version 1.05 is the same as the lens's"},
      {0x0100, 0x0105, "older", "the file's version 1.00 is older than the lens's 1.05"},
      {0x0199, 0x0200, "older", "the file's version 1.99 is older than the lens's 2.00"},
      {0x0210, 0x0209, "newer", "the file's version 2.10 is newer than the lens's 2.09"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(cli::VersionComparison(c.file, c.lens), c.comparison) << c.text;
    EXPECT_EQ(cli::VersionComparisonText(c.file, c.lens), c.text);
  }
}

TEST(FlashOutput, DrawsTheBarFromThePosition) {
  EXPECT_EQ(cli::RenderProgressLine(0, 100, "Updating....0%", 10), "[----------]  Updating....0%");
  EXPECT_EQ(cli::RenderProgressLine(50, 100, "Updating....50.0%", 10), "[#####-----]  Updating....50.0%");
  EXPECT_EQ(cli::RenderProgressLine(100, 100, "RESET DEVICE", 10), "[##########]  RESET DEVICE");
  EXPECT_EQ(cli::RenderProgressLine(150, 100, "", 4), "[####]  ");
}

}  // namespace
