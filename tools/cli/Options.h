#pragma once
// The command line of vantrel-flash: subcommands, their options, the
// simulated bench, and the exit codes. Pure parsing, no I/O.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

// One code per outcome a wrapping script may want to tell apart.
enum ExitCode : int {
  kExitOk = 0,
  kExitFailure = 1,        // anything unexpected (and pack: the image could not be written)
  kExitUsage = 2,          // bad command line
  kExitFileRefused = 3,    // the firmware file cannot be read or the window refuses it
  kExitNoLens = 4,         // no lens found in time, or none that can be opened
  kExitWrongModel = 5,     // the firmware does not suit the connected lens
  kExitTimeOut = 6,        // "Time out.", or no verdict from the lens
  kExitUpdateFailed = 7,   // "Updated FAIL."
  kExitOtherVersion = 8,   // "Updated successfully.", but the lens came back running another version than the file's
  kExitInterrupted = 130,  // stopped by Ctrl-C or SIGTERM (128 + SIGINT, as shells report it)
};

// An update of several lenses ends with the worst of their outcomes, worst
// first: stopped (a lens cut short needs the update again), "Updated FAIL.",
// back from its update with another version than the file's (it runs
// firmware the user did not choose), time-out or no verdict (the lens may
// hold either firmware), anything unexpected, bad command line, no lens or
// one that went away, another model, file refused; 0 only when every lens
// was updated. The first five leave a lens that needs attention; the rest
// sent it nothing.
inline constexpr int kExitSeverity[] = {kExitInterrupted, kExitUpdateFailed, kExitOtherVersion, kExitTimeOut,
                                        kExitFailure,     kExitUsage,        kExitNoLens,       kExitWrongModel,
                                        kExitFileRefused, kExitOk};

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What a simulated lens does after a successful update.
enum class SimulatedRestart {
  kNewVersion,  // restarts and comes back running the file's version, as a lens does
  kOldVersion,  // restarts and comes back running the version it had
  kStaysAway,   // restarts and never comes back
  kNone,        // does not restart
};

// What --simulate puts on the virtual bus instead of USB.
struct SimulateSetup {
  unsigned lenses = 1;  // lenses on the bus, each a different model
  bool fail = false;    // the lens refuses the image: "Updated FAIL."
  bool stall = false;   // the lens never answers a block: "Time out."
  bool held = false;    // another program holds the lenses: they are listed but do not open
  SimulatedRestart restart = SimulatedRestart::kNewVersion;
  friend bool operator==(const SimulateSetup&, const SimulateSetup&) = default;
};
// The width of a terminal that does not say its own (nor COLUMNS).
inline constexpr int kDefaultColumns = 80;
// How long `update` waits for a lens to come back from its restart, unless told.
inline constexpr double kDefaultConfirmSeconds = 30.0;
constexpr unsigned kMaxSimulatedLenses = 8;

enum class ProgressStyle {
  kLines,  // a line with the bar for each new status text (every 5 % while updating)
  kBar,    // one line redrawn in place: the bar and the window's status text
  kJson,   // one JSON object per line, for programs that wrap the tool
};

enum class Command { kHelp, kVersion, kList, kInfo, kUpdate, kPack };

// How much `update` says besides its verdict and what went wrong.
enum class Verbosity {
  kQuiet,    // -q: only the last word and what went wrong
  kNormal,
  kVerbose,  // -v: with lines, every status text the window shows, not every 5 %
};

struct FlashOptions {
  Command command = Command::kHelp;
  std::optional<Command> helpFor;          // kHelp: COMMAND --help, or help COMMAND
  Verbosity verbosity = Verbosity::kNormal;
  std::vector<std::string> files;          // info: one; update: one, or one per model with --match-model
  std::optional<SimulateSetup> simulate;   // list, info, update
  std::optional<ProgressStyle> progress;   // update; unset: the command's default
  std::optional<double> waitSeconds;       // update: how long to wait for a lens; unset: the default
  std::optional<double> confirmSeconds;    // update: how long to wait for the lens back; unset: the default
  bool noConfirm = false;                  // update: no wait for the lens back
  std::vector<std::string> lenses;         // update --lens: ids as `list` shows them, in order, each once
  bool all = false;                        // update --all: every lens present
  bool matchModel = false;                 // update --match-model: each lens gets the file of its model
  bool json = false;                       // list --json
  std::vector<std::string> packArgs;       // pack: passed on as they are
};

// "lenses:2,fail": items separated by commas; an empty text is the default.
SimulateSetup ParseSimulateSetup(std::string_view text);

// `args` exclude the program name. Throws UsageError naming the problem.
FlashOptions ParseFlashCommandLine(const std::vector<std::string>& args);

std::string FlashUsage();
// The help of one command: list, info, update or pack (the packer's own).
std::string CommandUsage(Command command);

}  // namespace cli
