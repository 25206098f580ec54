#pragma once
// How `update` tells its user what the window shows: lines with a bar, one
// bar redrawn in place, or JSON lines for a program that wraps the tool.
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "tools/cli/Options.h"
#include "tools/cli/Output.h"

namespace cli {

// What the last word of an update is. The result of a transfer that began
// (the lens's verdict, a stop under way, no verdict, the lens back from its
// restart or not) goes to stdout in every mode, -q included: it is what the
// command is for. Why no transfer began (a refused file, no lens, no choice
// among lenses) is an error and goes to stderr.
enum class Ending {
  kNoTransfer,  // nothing was sent: an error
  kTransfer,    // the result of a transfer that began
};

// What one lens's update tells its user, step by step.
class LensReport {
 public:
  virtual ~LensReport() = default;
  // Something worth a line of its own: a message box, a note on the way.
  virtual void Message(std::string_view text) = 0;
  // Something worth knowing that needs no action (how the versions compare).
  virtual void Note(std::string_view text) { Message(text); }
  virtual void FileLoaded(std::string_view path, std::string_view firmwareInfo) = 0;
  virtual void Waiting(double seconds) = 0;
  virtual void Lens(std::string_view path, std::string_view deviceLine, std::optional<std::uint16_t> firmware) = 0;
  // A change of the device line while the transfer runs (an unplugged lens).
  virtual void DeviceLine(std::string_view text) = 0;
  // The window's controls after a step: the bar's position out of its range,
  // and the status line; `statusSet` says whether the status line was set
  // since the last call, even to the same text.
  virtual void Progress(int position, int range, std::string_view status, bool statusSet) = 0;
  // After "Updated successfully.": the version the lens ran, the file's, and
  // the one the lens runs now that it is back from its restart (none: it did
  // not come back while it was awaited). The last word says it in words.
  virtual void VersionBack(std::uint16_t /*before*/, std::uint16_t /*expected*/,
                           std::optional<std::uint16_t> /*now*/) {}
  // The last word; returns `exitCode`.
  virtual int Done(int exitCode, std::string_view text, Ending ending) = 0;
};

// Lines, one bar redrawn in place, or JSON lines. With a lens id every JSON
// object carries it as "lens" and every line starts with it, so that the
// reports of several lenses can share one stream line by line. The bar is
// drawn within `columns`, the terminal's width, less its last column.
class UpdateReporter final : public LensReport {
 public:
  UpdateReporter(ProgressStyle style, std::ostream& out, std::ostream& err, std::string lensId = {},
                 Verbosity verbosity = Verbosity::kNormal, int columns = kDefaultColumns);

  void Message(std::string_view text) override;
  void Note(std::string_view text) override;
  void FileLoaded(std::string_view path, std::string_view firmwareInfo) override;
  void Waiting(double seconds) override;
  void Lens(std::string_view path, std::string_view deviceLine, std::optional<std::uint16_t> firmware) override;
  void DeviceLine(std::string_view text) override;
  void Progress(int position, int range, std::string_view status, bool statusSet) override;
  void VersionBack(std::uint16_t before, std::uint16_t expected, std::optional<std::uint16_t> now) override;
  int Done(int exitCode, std::string_view text, Ending ending) override;

 private:
  void EndBarLine();
  // -q: only the last word and messages; JSON is for programs and stays whole.
  bool Quiet() const { return m_verbosity == Verbosity::kQuiet && m_style != ProgressStyle::kJson; }
  // A JSON object that starts with the event's name (and the lens's id).
  JsonObject Event(std::string_view name) const;
  // What starts each line: the lens's id, or nothing.
  std::string Lead() const;

  ProgressStyle m_style;
  std::ostream& m_out;
  std::ostream& m_err;
  std::string m_lensId;
  Verbosity m_verbosity;
  std::size_t m_room;            // kBar: the columns a line may take
  bool m_barDrawn = false;       // kBar: a line without its end is on screen
  std::size_t m_barColumns = 0;  // kBar: the columns it takes, to blank a longer one out
  std::string m_barLine;         // kBar: what it shows
  bool m_statusCut = false;      // kBar: its status text did not fit whole
  std::optional<std::pair<int, std::string>> m_shown;  // last position and status reported
  std::optional<std::pair<int, std::string>> m_reported;  // kJson: the last event's position and status
  int m_linePosition = -1;       // kLines: bar position of the last "Updating" line
  bool m_linesAtFull = false;    // kLines: the last "Updating" line said 100 %
};

}  // namespace cli
