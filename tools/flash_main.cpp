// vantrel-flash: the lens updater without a window. It runs the update core
// the main window runs, over USB or over the built-in simulated lens
// (--simulate). `vantrel-flash --help` says more.
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "res/ProductInfo.h"
#include "tools/cli/Commands.h"
#include "tools/cli/Options.h"
#include "tools/cli/Output.h"
#include "tools/cli/OutputGuard.h"
#include "tools/cli/PackCommand.h"
#include "tools/cli/SimulatedBench.h"

#if defined(VANTREL_FLASH_HIDRAW)
#include "platform/hid/hidraw/HidrawSystem.h"
#elif defined(VANTREL_FLASH_WIN32)
#include "platform/hid/win32/Win32HidSystem.h"
#endif

// Last: <windows.h> turns names the headers above use into macros.
#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif
#else
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace {

// Ctrl-C and SIGTERM ask an update under way to stop cleanly (the link
// closed, the user told what the lens needs) rather than end the process
// with the lens half-written. A signal handler can only set a flag.
std::atomic<bool> g_stopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void RequestStop(int) { g_stopRequested = true; }

#if !defined(_WIN32)
// A hang-up (the SSH session dropped, the terminal closed) is not a request
// to stop: cut short, the lens would be left without working firmware. The
// update goes on to the lens's verdict, which the exit code then tells.
std::atomic<bool> g_hungUp{false};

extern "C" void NoteHangUp(int) {
  if (g_hungUp.exchange(true)) return;
  static constexpr char kNote[] =
      "vantrel-flash: hang-up ignored: the update goes on to the lens's verdict; the exit code tells it.\n";
  // Only write() may be called here; it fails harmlessly once the terminal is gone.
  (void)!::write(STDERR_FILENO, kNote, sizeof kNote - 1);
}

void IgnoreHangUps() {
  struct sigaction action {};
  action.sa_handler = NoteHangUp;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGHUP, &action, nullptr);
}
#endif

// Several lenses are drawn one line each, redrawn in place with the
// terminal's cursor controls; anything else gets plain lines.
bool StdoutIsTerminal() {
#if defined(_WIN32)
  // A console draws cursor controls once asked to (Windows 10 and later).
  const HANDLE console = ::GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (console == INVALID_HANDLE_VALUE || !::GetConsoleMode(console, &mode)) return false;
  return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
         ::SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
#else
  const char* term = std::getenv("TERM");
  return ::isatty(STDOUT_FILENO) == 1 && !(term != nullptr && std::string_view(term) == "dumb");
#endif
}

// The width lines redrawn in place must keep within: what the terminal says
// of itself when stdout is one, else COLUMNS, else 80.
int OutputColumns() {
  std::optional<int> terminal;
#if defined(_WIN32)
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (::GetConsoleScreenBufferInfo(::GetStdHandle(STD_OUTPUT_HANDLE), &info)) {
    terminal = info.srWindow.Right - info.srWindow.Left + 1;
  }
#else
  winsize size{};
  if (::isatty(STDOUT_FILENO) == 1 && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0) terminal = size.ws_col;
#endif
  return cli::ChooseColumns(terminal, std::getenv("COLUMNS"));
}

std::unique_ptr<hid::HidSystem> MakeUsbSystem() {
#if defined(VANTREL_FLASH_HIDRAW)
  return std::make_unique<hid::HidrawSystem>();
#elif defined(VANTREL_FLASH_WIN32)
  return std::make_unique<hid::Win32HidSystem>();
#else
  return nullptr;
#endif
}

int RunCommand(const cli::FlashOptions& options) {
  std::unique_ptr<cli::SimulatedBench> bench;
  std::unique_ptr<hid::HidSystem> usb;
  hid::HidSystem* system = nullptr;
  if (options.simulate) {
    bench = std::make_unique<cli::SimulatedBench>(*options.simulate);
    system = &bench->Hid();
  } else {
    usb = MakeUsbSystem();
    if (!usb) {
      std::cerr << "vantrel-flash: this build has no USB access; use --simulate.\n";
      return cli::kExitFailure;
    }
    system = usb.get();
  }
  switch (options.command) {
    case cli::Command::kList:
      return cli::RunList(*system, std::cout, std::cerr, options.json);
    case cli::Command::kInfo:
      return cli::RunInfo(*system, options.files.front(), std::cout, std::cerr);
    case cli::Command::kUpdate: {
      std::signal(SIGINT, RequestStop);
      std::signal(SIGTERM, RequestStop);
#if !defined(_WIN32)
      IgnoreHangUps();
#endif
      cli::UpdateSettings settings;
      settings.files = options.files;
      settings.lenses = options.lenses;
      settings.all = options.all;
      settings.matchModel = options.matchModel;
      settings.waitSeconds = options.waitSeconds;
      settings.confirmSeconds =
          options.noConfirm ? std::nullopt : std::optional<double>(options.confirmSeconds.value_or(cli::kDefaultConfirmSeconds));
      settings.progress = options.progress;
      settings.verbosity = options.verbosity;
      settings.terminal = StdoutIsTerminal();
      settings.columns = OutputColumns();
      settings.stop = &g_stopRequested;
      return cli::RunUpdate(*system, settings, std::cout, std::cerr);
    }
    default:
      return cli::kExitFailure;
  }
}

// Output nobody reads any more is dropped, never a reason to stop: an
// update goes on to the lens's verdict, and stderr says what became of it.
int Run(const cli::FlashOptions& options) {
  const bool update = options.command == cli::Command::kUpdate;
  int code = cli::kExitFailure;
  bool lost = false;
  {
    cli::OutputGuard guard(std::cout, [update] {
      std::cerr << (update ? "vantrel-flash: output stopped: its reader went away. The update goes on to the lens's "
                             "verdict, which comes here and in the exit code.\n"
                           : "vantrel-flash: output stopped: its reader went away.\n")
                << std::flush;
    });
    code = RunCommand(options);
    std::cout << std::flush;
    lost = guard.Lost();
  }
  if (lost && update) {
    std::cerr << "vantrel-flash: the update ended with exit code " << code << ": " << cli::UpdateOutcomeText(code)
              << ".\n"
              << std::flush;
  }
  return code;
}

}  // namespace

int main(int argc, char** argv) {
#if defined(VANTREL_FLASH_WIN32)
  // Before anything can load a library: no load of ours or of the system's on
  // our behalf looks in the program's folder, where a download may lie.
  hid::KeepDllSearchInSystemFolder();
#endif
#if !defined(_WIN32)
  // A reader that goes away makes a write fail (EPIPE) instead of ending the
  // process; the output guard in Run drops what follows.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  const std::vector<std::string> args(argv + 1, argv + argc);
  cli::FlashOptions options;
  try {
    options = cli::ParseFlashCommandLine(args);
  } catch (const cli::UsageError& e) {
    std::cerr << "vantrel-flash: " << e.what() << "\nTry 'vantrel-flash --help'.\n";
    return cli::kExitUsage;
  }

  switch (options.command) {
    case cli::Command::kHelp:
      if (options.helpFor == cli::Command::kPack) {
        return cli::RunPackCommand({"--help"}, "vantrel-flash pack", std::cout, std::cerr);
      }
      std::cout << (options.helpFor ? cli::CommandUsage(*options.helpFor) : cli::FlashUsage());
      return cli::kExitOk;
    case cli::Command::kVersion:
      std::cout << "vantrel-flash (" VANTREL_PRODUCT_NAME ") " VANTREL_FILE_VERSION "\n";
      return cli::kExitOk;
    case cli::Command::kPack:
      return cli::RunPackCommand(options.packArgs, "vantrel-flash pack", std::cout, std::cerr);
    default:
      break;
  }
  try {
    return Run(options);
  } catch (const std::exception& e) {
    std::cerr << "vantrel-flash: " << e.what() << "\n";
    return cli::kExitFailure;
  }
}
