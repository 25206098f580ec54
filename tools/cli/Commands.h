#pragma once
// The commands of vantrel-flash that talk to the lens or read firmware files.
// Each runs the updater's main window off screen (WindowJob) over the HID
// system the process has set (hid::SetHidSystem), and returns an exit code.
#include <iosfwd>
#include <string>

#include "tools/cli/Options.h"

namespace cli {

// Each lens present: path, manufacturer, product and firmware version, or
// why it cannot be opened and what to do about it.
int RunList(std::ostream& out, std::ostream& err);

// What the window makes of a firmware file, and whether it suits the lens
// that is connected (if one is).
int RunInfo(const std::string& file, std::ostream& out, std::ostream& err);

struct UpdateSettings {
  std::string file;
  double waitSeconds = 10.0;
  ProgressStyle progress = ProgressStyle::kLines;
};
// Browse, wait for a lens, Start, follow the transfer to the lens's verdict.
int RunUpdate(const UpdateSettings& settings, std::ostream& out, std::ostream& err);

}  // namespace cli
