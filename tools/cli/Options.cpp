#include "tools/cli/Options.h"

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

double ParseSeconds(std::string_view text) {
  // from_chars for double is missing from some standard libraries we build with.
  std::size_t used = 0;
  double value = 0;
  try {
    value = std::stod(std::string(text), &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (text.empty() || used != text.size() || !std::isfinite(value) || value < 0 || value > kMaxWaitSeconds) {
    throw UsageError("--wait needs a number of seconds from 0 to 3600, not \"" + std::string(text) + "\"");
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
    } else if (StartsWith(item, "lenses:")) {
      setup.lenses = ParseCount(item.substr(7), "--simulate=lenses:");
      if (setup.lenses > kMaxSimulatedLenses) {
        throw UsageError("--simulate=lenses: takes 0 to " + std::to_string(kMaxSimulatedLenses) + " lenses");
      }
    } else {
      throw UsageError("unknown --simulate item \"" + std::string(item) + "\" (lenses:N, fail, stall)");
    }
  }
  if (setup.fail && setup.stall) throw UsageError("--simulate takes fail or stall, not both");
  return setup;
}

FlashOptions ParseFlashCommandLine(const std::vector<std::string>& args) {
  FlashOptions options;
  bool haveCommand = false;
  bool sawWait = false;
  bool sawProgress = false;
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
      options.command = Command::kHelp;
      return options;
    }
    if (arg == "--version") {
      options.command = Command::kVersion;
      return options;
    }
    if (arg == "--simulate") {
      options.simulate = SimulateSetup{};
    } else if (StartsWith(arg, "--simulate=")) {
      options.simulate = ParseSimulateSetup(arg.substr(11));
    } else if (auto wait = value("--wait")) {
      options.waitSeconds = ParseSeconds(*wait);
      sawWait = true;
    } else if (auto progress = value("--progress")) {
      options.progress = ParseProgress(*progress);
      sawProgress = true;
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
  if (command == Command::kHelp) return options;
  if (command == Command::kPack) {
    if (options.simulate || sawWait || sawProgress) {
      throw UsageError("pack takes only the packer's options (see pack --help)");
    }
    return options;
  }
  if (command == Command::kList) {
    if (!operands.empty()) throw UsageError("list takes no file");
  } else {
    const char* name = command == Command::kInfo ? "info" : "update";
    if (operands.empty()) throw UsageError(std::string(name) + " needs a firmware file");
    if (operands.size() > 1) throw UsageError(std::string(name) + " takes one firmware file");
    options.file = operands.front();
  }
  if (command != Command::kUpdate && (sawWait || sawProgress)) {
    throw UsageError("--wait and --progress belong to update");
  }
  return options;
}

std::string FlashUsage() {
  return R"(Usage: vantrel-flash COMMAND [OPTIONS]

Updates the firmware of a lens in its firmware-update mode (USB HID, vendor
0x0250, product 0x0251) without a window: it runs the same update core as the
updater's window, so every check, text and report is the window's.

Commands:
  list                show each lens present: path, manufacturer, product and
                      firmware version, or why it cannot be opened
  info FILE           describe a firmware image file as the window reads it,
                      and whether it suits the connected lens
  update FILE         wait for a lens, check FILE as Start does, send it with
                      the window's progress texts, and print the verdict
  pack OPTIONS        pack a raw payload into an image file (pack --help)
  help, --help        show this text
  --version           show the program's version

Options:
  --simulate[=SETUP]  list, info, update: a built-in simulated lens instead of
                      USB. SETUP is a comma-separated list of:
                        lenses:N  N lenses on the bus (0 to 8, default 1); the
                                  first is a KORVANE QD431C DFU, firmware 1.05,
                                  the others other models
                        fail      the lens refuses the image: "Updated FAIL."
                        stall     the lens never answers a block: "Time out."
  --wait=SECONDS      update: how long to wait for a lens (default 10)
  --progress=STYLE    update: lines (the default: the bar and the window's
                      status text on a new line whenever the text changes, every
                      5 % while updating), bar (one line redrawn in place, for
                      a terminal) or json (one JSON object per progress step)

Exit codes:
  0  done: updated successfully; list: a lens answered; info: the file loads
     and suits the connected lens (or no lens is connected)
  1  unexpected failure
  2  bad command line
  3  the firmware file cannot be read, or it is refused ("unsupport file-3.",
     "unsupport file-4.", a file too short or too large)
  4  no lens found in time, or none that can be opened
  5  the firmware does not suit the connected lens
  6  "Time out.", or the lens gave no verdict (it went away or stayed silent
     after the last block: check the lens's firmware version)
  7  "Updated FAIL."
  130  stopped by Ctrl-C or SIGTERM; an update under way was cut short and the
     lens needs the update again

JSON lines carry an "event": "file" (the firmware information text), "waiting",
"lens" (the device line), "progress" (the bar's "position" out of its "range"
and as "percent", and the window's "status" text; the last one of a complete
transfer has percent 100), "device" (the device line changed during the
transfer), "message" (a message box or note), and last "done" with "exit" and
"status".

On Linux a lens that is present but cannot be opened usually lacks the udev
rule 70-vantrel-lens.rules; `list` says how to install it.
)";
}

}  // namespace cli
