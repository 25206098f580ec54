#pragma once
// The output of an update of several lenses at once. Each lens's update runs
// on a thread of its own and reports through its own LensReport; they share
// the program's streams:
//   - lines and JSON: each lens's report writes whole lines, each line
//     starting with the lens's id (JSON: carrying it as "lens"), and the
//     lines of different lenses never mix within a line;
//   - on a terminal (bar): one line per lens, redrawn in place a few times a
//     second, with the notes of each lens printed above them.
// At the end a table (lens, serial number where a lens has one, file,
// verdict, seconds; JSON: one "summary" event per lens) and, after a stop,
// which lenses need the update again: the run's result, on stdout.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tools/cli/Options.h"
#include "tools/cli/Reporter.h"

namespace cli {

// What became of one lens, for the table at the end.
struct LensOutcome {
  enum class State {
    kUntouched,     // nothing was sent: refused, gone, or stopped before Start
    kUpdated,       // "Updated successfully."
    kNeedsUpdate,   // it did not take the whole image, or refused it
    kCheck,         // no verdict after the last block: either firmware may be on it
  };
  int exit = kExitFailure;
  std::string text;                // the last word, as the lens's report gave it
  std::optional<double> seconds;   // from Start to the end, for an update that began
  State state = State::kUntouched;
};

struct SummaryRow {
  std::string lens;
  std::string serial;  // the lens's USB serial number; empty: it has none, or the system cannot tell
  std::string file;    // empty: none suited it
  LensOutcome outcome;
};

class SeveralLensesOutput {
 public:
  // `columns`: the terminal's width, for the lines redrawn in place (bar).
  SeveralLensesOutput(ProgressStyle style, std::ostream& out, std::ostream& err, std::vector<std::string> lensIds,
                      int columns = kDefaultColumns);
  ~SeveralLensesOutput();
  SeveralLensesOutput(const SeveralLensesOutput&) = delete;
  SeveralLensesOutput& operator=(const SeveralLensesOutput&) = delete;

  // The report of lens `index` (in the order of the ids); any thread.
  LensReport& For(std::size_t index);

  // Once every lens's update has ended: the table, and after a stop the
  // lenses that still need their update.
  void Summary(const std::vector<SummaryRow>& rows, bool stopped);

 private:
  class LineBuffer;
  class Board;
  class BoardReport;

  ProgressStyle m_style;
  std::ostream& m_out;
  std::ostream& m_err;
  std::mutex m_lock;  // one line at a time on either stream
  std::vector<std::unique_ptr<LineBuffer>> m_buffers;
  std::vector<std::unique_ptr<std::ostream>> m_streams;
  std::unique_ptr<Board> m_board;
  std::vector<std::unique_ptr<LensReport>> m_reports;
};

// The table of outcomes as text: a header line, then one line per lens. The
// serial column is there when a lens has a serial number.
std::string SummaryTable(const std::vector<SummaryRow>& rows);

}  // namespace cli
