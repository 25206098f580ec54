#include "tools/cli/Options.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace cli {

namespace {

constexpr double kMaxWaitSeconds = 3600.0;

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

unsigned ParseCount(std::string_view text, std::string_view what) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    throw UsageError(std::string(what) + " needs a whole number, not \"" + std::string(text) + "\"");
  }
  return value;
}

double ParseSeconds(std::string_view text, std::string_view option) {
  // from_chars for double is missing from some standard libraries we build with.
  std::size_t used = 0;
  double value = 0;
  try {
    value = std::stod(std::string(text), &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (text.empty() || used != text.size() || !std::isfinite(value) || value < 0 || value > kMaxWaitSeconds) {
    throw UsageError(std::string(option) + " needs a number of seconds from 0 to 3600, not \"" + std::string(text) +
                     "\"");
  }
  return value;
}

ProgressStyle ParseProgress(std::string_view text) {
  if (text == "bar") return ProgressStyle::kBar;
  if (text == "lines") return ProgressStyle::kLines;
  if (text == "json") return ProgressStyle::kJson;
  throw UsageError("--progress takes bar, lines or json, not \"" + std::string(text) + "\"");
}

Command ParseCommand(std::string_view word) {
  if (word == "list") return Command::kList;
  if (word == "info") return Command::kInfo;
  if (word == "update") return Command::kUpdate;
  if (word == "pack") return Command::kPack;
  if (word == "help") return Command::kHelp;
  throw UsageError("unknown command \"" + std::string(word) + "\"");
}

}  // namespace

SimulateSetup ParseSimulateSetup(std::string_view text) {
  SimulateSetup setup;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (item == "fail") {
      setup.fail = true;
    } else if (item == "stall") {
      setup.stall = true;
    } else if (item == "held") {
      setup.held = true;
    } else if (item == "old-version") {
      setup.restart = SimulatedRestart::kOldVersion;
    } else if (item == "stay-away") {
      setup.restart = SimulatedRestart::kStaysAway;
    } else if (item == "no-restart") {
      setup.restart = SimulatedRestart::kNone;
    } else if (StartsWith(item, "lenses:")) {
      setup.lenses = ParseCount(item.substr(7), "--simulate=lenses:");
      if (setup.lenses > kMaxSimulatedLenses) {
        throw UsageError("--simulate=lenses: takes 0 to " + std::to_string(kMaxSimulatedLenses) + " lenses");
      }
    } else {
      throw UsageError("unknown --simulate item \"" + std::string(item) +
                       "\" (lenses:N, fail, stall, held, old-version, stay-away, no-restart)");
    }
  }
  if (setup.fail && setup.stall) throw UsageError("--simulate takes fail or stall, not both");
  return setup;
}

FlashOptions ParseFlashCommandLine(const std::vector<std::string>& args) {
  FlashOptions options;
  bool haveCommand = false;
  std::vector<std::string> operands;

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (haveCommand && options.command == Command::kPack) {
      options.packArgs.emplace_back(arg);
      continue;
    }
    // An option that takes a value, as --name=value or --name value.
    auto value = [&](std::string_view name) -> std::optional<std::string> {
      if (StartsWith(arg, std::string(name) + "=")) return std::string(arg.substr(name.size() + 1));
      if (arg != name) return std::nullopt;
      if (i + 1 >= args.size()) throw UsageError(std::string(name) + " needs a value");
      return args[++i];
    };
    if (arg == "--help" || arg == "-h") {
      // After a command: that command's help.
      if (haveCommand && options.command != Command::kHelp) options.helpFor = options.command;
      options.command = Command::kHelp;
      return options;
    }
    if (arg == "--version" || arg == "-V") {
      options.command = Command::kVersion;
      return options;
    }
    if (arg == "--simulate") {
      options.simulate = SimulateSetup{};
    } else if (StartsWith(arg, "--simulate=")) {
      options.simulate = ParseSimulateSetup(arg.substr(11));
    } else if (auto wait = value("--wait")) {
      options.waitSeconds = ParseSeconds(*wait, "--wait");
    } else if (auto confirm = value("--confirm")) {
      options.confirmSeconds = ParseSeconds(*confirm, "--confirm");
    } else if (arg == "--no-confirm") {
      options.noConfirm = true;
    } else if (auto progress = value("--progress")) {
      options.progress = ParseProgress(*progress);
    } else if (auto lens = value("--lens")) {
      if (lens->empty()) throw UsageError("--lens needs a lens id (vantrel-flash list shows them)");
      if (std::find(options.lenses.begin(), options.lenses.end(), *lens) == options.lenses.end()) {
        options.lenses.push_back(*lens);
      }
    } else if (arg == "--all") {
      options.all = true;
    } else if (arg == "--match-model") {
      options.matchModel = true;
    } else if (arg == "--json") {
      options.json = true;
    } else if (arg == "-q" || arg == "--quiet") {
      options.verbosity = Verbosity::kQuiet;
    } else if (arg == "-v" || arg == "--verbose") {
      options.verbosity = Verbosity::kVerbose;
    } else if (StartsWith(arg, "-") && arg != "-") {
      throw UsageError("unknown option " + std::string(arg));
    } else if (!haveCommand) {
      options.command = ParseCommand(arg);
      haveCommand = true;
    } else {
      operands.emplace_back(arg);
    }
  }

  if (!haveCommand) throw UsageError("no command given");
  const Command command = options.command;
  if (command == Command::kHelp) {
    // help COMMAND
    if (operands.size() > 1) throw UsageError("help takes one command");
    if (!operands.empty()) {
      const Command topic = ParseCommand(operands.front());
      if (topic != Command::kHelp) options.helpFor = topic;
    }
    return options;
  }
  const bool updateOptions = options.waitSeconds || options.confirmSeconds || options.noConfirm || options.progress ||
                             !options.lenses.empty() || options.all || options.matchModel ||
                             options.verbosity != Verbosity::kNormal;
  if (command == Command::kPack) {
    if (options.simulate || updateOptions || options.json) {
      throw UsageError("pack takes only the packer's options (see pack --help)");
    }
    return options;
  }
  if (command != Command::kUpdate && updateOptions) {
    throw UsageError(
        "--wait, --confirm, --no-confirm, --progress, --lens, --all, --match-model, -q and -v belong to update");
  }
  if (command != Command::kList && options.json) throw UsageError("--json belongs to list (update has --progress=json)");
  if (command == Command::kList) {
    if (!operands.empty()) throw UsageError("list takes no file");
    return options;
  }
  const char* name = command == Command::kInfo ? "info" : "update";
  if (operands.empty()) throw UsageError(std::string(name) + " needs a firmware file");
  options.files = operands;
  if (command == Command::kInfo) {
    if (operands.size() > 1) throw UsageError("info takes one firmware file");
    return options;
  }
  if (options.all && !options.lenses.empty()) throw UsageError("--all takes every lens; leave out --lens");
  if (options.confirmSeconds && options.noConfirm) throw UsageError("--confirm=SECONDS or --no-confirm, not both");
  if (options.matchModel && !options.all && options.lenses.empty()) {
    throw UsageError("--match-model chooses among the lenses of --all or --lens");
  }
  if (operands.size() > 1 && !options.matchModel) {
    throw UsageError("update takes one firmware file, or one per model with --match-model");
  }
  return options;
}

std::string FlashUsage() {
  return R"(Usage: vantrel-flash COMMAND [OPTIONS]

Updates the firmware of a lens in its firmware-update mode (USB HID, vendor
0x0250, product 0x0251) without a window: it runs the same update core as the
updater's window, so every check, text and report is the window's.

Commands:
  list                show each lens present, as soon as it is checked: its
                      id, path, manufacturer, product, USB serial number
                      (where it has one) and firmware version, or why it
                      cannot be opened
  info FILE           describe a firmware image file as the window reads it,
                      whether it suits the connected lens, and whether its
                      version is newer, the same or older than the lens's
  update FILE         wait for a lens, check FILE as Start does, send it with
                      the window's progress texts, print the verdict, and after
                      a success wait for the lens to restart and say which
                      version it runs ("1.05 -> 10.05"); with two or more
                      lenses present, say which and refuse unless --lens or
                      --all chooses
  update --lens ID [--lens ID...] FILE
  update --all FILE   update the lenses named, or every lens present, all at
                      once: each gets its own progress line and verdict, and a
                      table of the outcomes ends the run
  update --all --match-model FILE...
                      give each lens the file whose model suits it
  pack OPTIONS        pack a raw payload into an image file (pack --help)
  help, --help        show this text; COMMAND --help or help COMMAND: that
                      command's
  -V, --version       show the program's version

Options:
  --simulate[=SETUP]  list, info, update: simulated lenses instead of USB.
                      SETUP is a comma-separated list of:
                        lenses:N  N lenses on the bus (0 to 8, default 1); the
                                  first is a KORVANE QD431C DFU, firmware 1.05,
                                  the others other models, ids sim-1 to sim-N,
                                  serial numbers SIM-0001 to SIM-000N
                        fail      the lenses refuse the image: "Updated FAIL."
                        stall     the lenses never answer a block: "Time out."
                        held      another program holds the lenses: they
                                  are listed but cannot be opened
                      After a successful update each lens restarts and comes
                      back running the file's version, unless one of:
                        old-version  it comes back with the version it had
                        stay-away    it never comes back
                        no-restart   it does not restart
  --json              list: one JSON object per lens and line (a "serial"
                      where the lens has one)
  --lens=ID           update: this lens (repeat for more); the id is the one
                      `list` shows, and stays the same while the lens stays on
                      the same port (on Linux its USB port, such as usb1-2.3)
  --all               update: every lens present
  --match-model       update, with --lens or --all: FILE... holds one file per
                      model, and each lens gets the one that suits it; a lens
                      no file suits is refused alone
  --wait=SECONDS      update: how long to wait for a lens (default 10). With
                      --lens or --all it waits only when given: until every
                      lens named, or at least one lens, is there. A lens that
                      is there but cannot be opened ends the wait at once
  --confirm=SECONDS   update: after "Updated successfully.", how long to wait
                      for the lens to restart and say which version it runs
                      (default 30). Back with the file's version: "1.05 ->
                      10.05"; with another: exit 8. Not back in time (or
                      Ctrl-C while waiting): said so, not confirmed, exit 0
  --no-confirm        update: do not wait for the lens to come back
  --progress=STYLE    update: lines (the bar and the window's status text on a
                      new line whenever the text changes, every 5 % while
                      updating, ending at 100 % once all is sent), bar (one
                      line redrawn in place, for a terminal, within its width:
                      COLUMNS when the terminal does not say it) or json (one
                      JSON object per progress step).
                      Unless given: bar on a terminal (several lenses: one
                      line per lens, redrawn), otherwise lines (several
                      lenses: each starting with the lens's id).
                      The verdict goes to stdout in every style, -q included;
                      what kept the update from beginning, to stderr.
  -q, --quiet         update: only the verdict, or what went wrong
  -v, --verbose       update: with lines, every status text, not every 5 %

Exit codes:
  0  done: updated successfully (every lens, with --lens or --all); list: a
     lens answered; info: the file loads and suits the connected lens (or no
     lens is connected)
  1  unexpected failure
  2  bad command line; or two or more lenses present and neither --lens nor
     --all given (the lenses are listed); or two files suit one lens
  3  the firmware file cannot be read, or it is refused ("unsupport file-3.",
     "unsupport file-4.", a file too short or too large)
  4  no lens found in time, none that can be opened, a lens --lens names is
     not there, or the lens went away before its update began
  5  the firmware does not suit the connected lens
  6  "Time out.", or the lens gave no verdict (it went away or stayed silent
     after the last block: check the lens's firmware version)
  7  "Updated FAIL."
  8  "Updated successfully.", but the lens came back from its restart running
     another version than the file's: it needs the update again
  130  stopped by Ctrl-C or SIGTERM; an update under way was cut short and the
     lens needs the update again. Nothing else stops an update: output whose
     reader went away is dropped and a hang-up (SIGHUP) is ignored, each said
     on stderr, and the update goes on to the lens's verdict
With several lenses the code is the worst outcome among them, in this order:
130, 7, 8, 6, 1, 2, 4, 5, 3, then 0.

JSON lines carry an "event": "file" (the firmware information text), "waiting",
"lens" (the device line), "progress" (the window's "status" text, "percent":
the status text's figure while it shows one, 100 once all is sent, 0 after a
failure, and the "position" out of the bar's "range" that the percent stands
for: the two always agree), "device" (the device line changed during the
transfer), "message" (a message box or note), "confirm" after a success (the
lens's version "before", the file's "expected", the version it runs "now" once
back, whether it came "back", and whether it "confirmed" the file's version),
and last "done" with "exit" and "status". With --lens or --all every event about a lens carries its id as
"lens", and the run ends with one "summary" per lens ("file", "verdict",
"exit", "seconds", "state", and "serial" where it has one); only "waiting"
and the "done" of a run that updated no lens at all carry no id.

On Linux a lens that is present but cannot be opened usually lacks the udev
rule 70-vantrel-lens.rules; `list` says how to install it.
)";
}

std::string CommandUsage(Command command) {
  switch (command) {
    case Command::kList:
      return R"(Usage: vantrel-flash list [--json] [--simulate[=SETUP]]

Shows each lens present, as soon as it is checked: its id (its USB port),
path, manufacturer, product, USB serial number (where it has one) and
firmware version; a lens that cannot be opened gets the reason and how to fix
it (on Linux, the udev rule). --json: one JSON object per lens and line.
Exit 0 when a lens answered, 4 when none is there or none can be opened.
)";
    case Command::kInfo:
      return R"(Usage: vantrel-flash info FILE [--simulate[=SETUP]]

Describes a firmware image file as the window reads it: format version, header
size, model and the model table's text, version, payload, blocks, checksum;
a refused file is refused first, in the window's words and why, and nothing
read from it is shown. With a lens connected: whether
the file suits it, and whether the file's version is newer, the same or older.
Exit 0 when the file loads and suits the lens (or none is connected), 3 when
it is refused, 5 when it is for another model.
)";
    case Command::kUpdate:
      return R"(Usage: vantrel-flash update [OPTIONS] FILE
       vantrel-flash update --lens ID [--lens ID...] [OPTIONS] FILE
       vantrel-flash update --all [--match-model] [OPTIONS] FILE...

Waits for a lens, checks FILE as Start does, says whether its version is
newer, the same or older than the lens's, sends it with the window's progress
texts and prints the lens's verdict. After "Updated successfully." it waits
for the lens to restart and prints the versions before and after ("1.05 ->
10.05"). With two or more lenses present it lists them and refuses unless
--lens or --all chooses.

Options:
  --lens=ID           this lens (repeat for more), as `list` shows it
  --all               every lens present
  --match-model       with --lens or --all: one file per model
  --wait=SECONDS      how long to wait for a lens (default 10)
  --confirm=SECONDS   how long to wait for the lens back from its restart
                      (default 30); not back in time: not confirmed, exit 0
  --no-confirm        do not wait for the lens to come back
  --progress=STYLE    bar, lines or json; unless given, bar on a terminal,
                      otherwise lines
  -q, --quiet         only the verdict, or what went wrong
  -v, --verbose       with lines, every status text, not every 5 %
  --simulate[=SETUP]  simulated lenses instead of USB (vantrel-flash --help)

Exit codes: 0 updated, 2 bad command line or no choice among lenses, 3 file
refused, 4 no lens, 5 another model, 6 time-out or no verdict, 7 "Updated
FAIL.", 8 back with another version than the file's, 130 stopped
(vantrel-flash --help says more).
)";
    default:
      return FlashUsage();
  }
}

}  // namespace cli
