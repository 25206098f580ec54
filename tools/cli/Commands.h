#pragma once
// The commands of vantrel-flash that talk to the lens or read firmware files.
// Each runs the update core (update/LensUpdate.h) through a LensJob on the
// calling thread, over the HID system it is given, and returns an exit code.
// Nothing is shared between calls: two threads may run two commands at once,
// each over its own HID system or over one that shows each a different lens.
#include <atomic>
#include <iosfwd>
#include <string>

#include "platform/hid/Hid.h"
#include "tools/cli/Options.h"

namespace cli {

// Each lens present: path, manufacturer, product and firmware version, or
// why it cannot be opened and what to do about it.
int RunList(hid::HidSystem& hidSystem, std::ostream& out, std::ostream& err);

// What the update makes of a firmware file, and whether it suits the lens
// that is connected (if one is).
int RunInfo(hid::HidSystem& hidSystem, const std::string& file, std::ostream& out, std::ostream& err);

struct UpdateSettings {
  std::string file;
  double waitSeconds = 10.0;
  ProgressStyle progress = ProgressStyle::kLines;
  // Set (from a signal handler, say) to stop: an update under way stops
  // sending, closes the link and says the lens needs the update again.
  const std::atomic<bool>* stop = nullptr;
};
// Load the file, wait for a lens, Start, follow the transfer to the lens's verdict.
int RunUpdate(hid::HidSystem& hidSystem, const UpdateSettings& settings, std::ostream& out, std::ostream& err);

}  // namespace cli
