// vantrel-flash: the lens updater without a window. It runs the update core
// the main window runs, over USB or over the built-in simulated lens
// (--simulate). `vantrel-flash --help` says more.
#include <atomic>
#include <csignal>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "res/ProductInfo.h"
#include "tools/cli/Commands.h"
#include "tools/cli/Options.h"
#include "tools/cli/PackCommand.h"
#include "tools/cli/SimulatedBench.h"

#if defined(VANTREL_FLASH_HIDRAW)
#include "platform/hid/hidraw/HidrawSystem.h"
#elif defined(VANTREL_FLASH_WIN32)
#include "platform/hid/win32/Win32HidSystem.h"
#endif

namespace {

// Ctrl-C and SIGTERM ask an update under way to stop cleanly (the link
// closed, the user told what the lens needs) rather than end the process
// with the lens half-written. A signal handler can only set a flag.
std::atomic<bool> g_stopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void RequestStop(int) { g_stopRequested = true; }

std::unique_ptr<hid::HidSystem> MakeUsbSystem() {
#if defined(VANTREL_FLASH_HIDRAW)
  return std::make_unique<hid::HidrawSystem>();
#elif defined(VANTREL_FLASH_WIN32)
  return std::make_unique<hid::Win32HidSystem>();
#else
  return nullptr;
#endif
}

int Run(const cli::FlashOptions& options) {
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
      return cli::RunList(*system, std::cout, std::cerr);
    case cli::Command::kInfo:
      return cli::RunInfo(*system, options.file, std::cout, std::cerr);
    case cli::Command::kUpdate:
      std::signal(SIGINT, RequestStop);
      std::signal(SIGTERM, RequestStop);
      return cli::RunUpdate(*system, {options.file, options.waitSeconds, options.progress, &g_stopRequested},
                            std::cout, std::cerr);
    default:
      return cli::kExitFailure;
  }
}

}  // namespace

int main(int argc, char** argv) {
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
      std::cout << cli::FlashUsage();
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
