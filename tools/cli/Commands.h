#pragma once
// The commands of vantrel-flash that talk to the lens or read firmware files.
// Each runs the update core (update/LensUpdate.h) through a LensJob on the
// calling thread (an update of several lenses: one thread and one job per
// lens), over the HID system it is given, and returns an exit code.
// Nothing is shared between calls: two threads may run two commands at once,
// each over its own HID system or over one that shows each a different lens.
#include <atomic>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "platform/hid/Hid.h"
#include "tools/cli/Options.h"

namespace cli {

// Each lens present: its id, path, manufacturer, product and firmware
// version, or why it cannot be opened and what to do about it. With `json`,
// one JSON object per lens and line.
int RunList(hid::HidSystem& hidSystem, std::ostream& out, std::ostream& err, bool json = false);

// What the update makes of a firmware file, and whether it suits the lens
// that is connected (if one is).
int RunInfo(hid::HidSystem& hidSystem, const std::string& file, std::ostream& out, std::ostream& err);

struct UpdateSettings {
  // One file for every lens, or with matchModel one per model.
  std::vector<std::string> files;
  // The lenses to update, by the ids `list` shows; with `all` every lens
  // present. Neither: the one lens present (two or more are refused).
  std::vector<std::string> lenses;
  bool all = false;
  bool matchModel = false;
  // How long to wait for a lens. Unset: 10 s for the one lens; with `lenses`
  // or `all`, no waiting.
  std::optional<double> waitSeconds;
  // After "Updated successfully.", how long to wait for each lens to come back
  // from its restart and say which version it runs. Unset: no waiting.
  std::optional<double> confirmSeconds = kDefaultConfirmSeconds;
  // Unset: bar when `terminal` (for several lenses, one line per lens
  // redrawn), otherwise lines.
  std::optional<ProgressStyle> progress;
  Verbosity verbosity = Verbosity::kNormal;
  bool terminal = false;  // `out` is a terminal
  // The terminal's width in columns (ChooseColumns): the lines redrawn in
  // place (bar) are drawn within it, less its last column, so as never to wrap.
  int columns = kDefaultColumns;
  // Set (from a signal handler, say) to stop: an update under way stops
  // sending, closes the link and says the lens needs the update again.
  const std::atomic<bool>* stop = nullptr;
};
// Load the file, wait for a lens, Start, follow the transfer to the lens's
// verdict, and after a success wait for the lens back from its restart. With `lenses` or `all`, every lens chosen at once, each on a
// thread of its own with its own update object; the exit code is the worst
// of their outcomes (kExitSeverity).
int RunUpdate(hid::HidSystem& hidSystem, const UpdateSettings& settings, std::ostream& out, std::ostream& err);

}  // namespace cli
