#pragma once
// How `update` tells its user what the window shows: lines with a bar, one
// bar redrawn in place, or JSON lines for a program that wraps the tool.
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "tools/cli/Options.h"

namespace cli {

class UpdateReporter {
 public:
  UpdateReporter(ProgressStyle style, std::ostream& out, std::ostream& err);

  // Something worth a line of its own: a message box, a note on the way.
  void Message(std::string_view text);
  void FileLoaded(std::string_view path, std::string_view firmwareInfo);
  void Waiting(double seconds);
  void Lens(std::string_view path, std::string_view deviceLine, std::optional<std::uint16_t> firmware);
  // A change of the device line while the transfer runs (an unplugged lens).
  void DeviceLine(std::string_view text);
  // The window's controls after a step: the bar's position out of its range,
  // and the status line; `texts` says whether the status line was set since
  // the last call, even to the same text.
  void Progress(int position, int range, std::string_view status, bool statusSet);
  // The last word; returns `exitCode`.
  int Done(int exitCode, std::string_view text);

 private:
  void EndBarLine();

  ProgressStyle m_style;
  std::ostream& m_out;
  std::ostream& m_err;
  bool m_barDrawn = false;      // kBar: a line without its end is on screen
  std::size_t m_barLength = 0;  // kBar: its length, to blank a longer one out
  std::optional<std::pair<int, std::string>> m_shown;  // last position and status reported
  int m_linePosition = -1;      // kLines: bar position of the last "Updating" line
};

}  // namespace cli
