#include "tools/cli/SeveralLenses.h"

#include <algorithm>
#include <streambuf>

#include "tools/cli/Output.h"

namespace cli {

namespace {

using Clock = std::chrono::steady_clock;

// A terminal redraws the lines of every lens at most this often: eight
// lenses moving by a tenth of a percent would otherwise redraw all the time.
constexpr auto kRedrawPeriod = std::chrono::milliseconds(100);

std::string FirstLine(std::string_view text) { return std::string(text.substr(0, text.find('\n'))); }

const char* StateName(LensOutcome::State state) {
  switch (state) {
    case LensOutcome::State::kUntouched: return "untouched";
    case LensOutcome::State::kUpdated: return "updated";
    case LensOutcome::State::kNeedsUpdate: return "needs the update again";
    case LensOutcome::State::kCheck: return "check the lens";
  }
  return "";
}

std::string Joined(const std::vector<std::string>& ids) {
  std::string text;
  for (const std::string& id : ids) text += (text.empty() ? "" : ", ") + id;
  return text;
}

}  // namespace

// Passes whole lines on to a stream the other lenses share, one at a time.
class SeveralLensesOutput::LineBuffer final : public std::streambuf {
 public:
  LineBuffer(std::ostream& to, std::mutex& lock) : m_to(to), m_lock(lock) {}
  ~LineBuffer() override {
    if (!m_line.empty()) Emit("\n");
  }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    xsputn(&ch, 1);
    return c;
  }
  std::streamsize xsputn(const char* text, std::streamsize count) override {
    m_line.append(text, static_cast<std::size_t>(count));
    if (std::string_view(text, static_cast<std::size_t>(count)).find('\n') != std::string_view::npos) {
      const std::size_t end = m_line.rfind('\n') + 1;
      const std::string lines = m_line.substr(0, end);
      m_line.erase(0, end);
      Emit(lines);
    }
    return count;
  }

 private:
  void Emit(const std::string& lines) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_to << lines << std::flush;
  }

  std::ostream& m_to;
  std::mutex& m_lock;
  std::string m_line;  // the part after the last newline
};

// One line per lens on a terminal, redrawn in place; notes go above them.
// The cursor goes up over the lines by their count, so none may wrap: each
// is drawn within the terminal's width, less its last column, counted in the
// columns its characters take. A note may wrap: it is printed once, above.
class SeveralLensesOutput::Board {
 public:
  Board(std::ostream& out, std::mutex& lock, std::vector<std::string> ids, int columns)
      : m_out(out), m_lock(lock), m_ids(std::move(ids)), m_room(static_cast<std::size_t>(std::max(columns - 1, 1))) {
    for (const std::string& id : m_ids) m_idWidth = std::max(m_idWidth, DisplayWidth(id));
    m_barWidth = BarWidthFor(m_room - std::min(m_room, m_idWidth + 2));
    m_rows.assign(m_ids.size(), RenderProgressLine(0, 100, "", m_barWidth));
    std::lock_guard<std::mutex> guard(m_lock);
    DrawLocked();
  }

  // The bar's width on every lens's line, so that the bars line up.
  int BarWidth() const { return m_barWidth; }
  // Whether `text` fits whole on lens `index`'s line.
  bool Fits(std::size_t index, std::string_view text) const {
    return DisplayWidth(Line(index, text)) <= m_room;
  }

  void SetRow(std::size_t index, std::string text, bool force) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_rows[index] != text) {
      m_rows[index] = std::move(text);
      m_dirty = true;
    }
    if (m_dirty && (force || Clock::now() - m_lastDraw >= kRedrawPeriod)) DrawLocked();
  }

  void Note(std::size_t index, std::string_view text) {
    std::lock_guard<std::mutex> guard(m_lock);
    std::string frame = UpLocked() + "\x1b[J";
    frame += m_ids[index] + ": ";
    frame += text;
    frame += "\n";
    m_drawn = 0;
    m_out << frame;
    DrawLocked();
  }

  void Finish() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_dirty) DrawLocked();
  }

 private:
  std::string UpLocked() const {
    return m_drawn == 0 ? std::string() : "\x1b[" + std::to_string(m_drawn) + "A\r";
  }

  // Lens `index`'s line with `text`, before it is fitted to the width.
  std::string Line(std::size_t index, std::string_view text) const {
    std::string line = OneLine(m_ids[index]);
    line.append(m_idWidth - std::min(m_idWidth, DisplayWidth(line)) + 2, ' ');
    return line + OneLine(text);
  }

  void DrawLocked() {
    std::string frame = UpLocked();
    for (std::size_t i = 0; i < m_rows.size(); ++i) {
      frame += "\x1b[2K" + CutToWidth(Line(i, m_rows[i]), m_room) + "\n";
    }
    m_out << frame << std::flush;
    m_drawn = m_rows.size();
    m_dirty = false;
    m_lastDraw = Clock::now();
  }

  std::ostream& m_out;
  std::mutex& m_lock;
  const std::vector<std::string> m_ids;
  const std::size_t m_room;  // the columns a line may take
  std::size_t m_idWidth = 0;
  int m_barWidth = kBarWidth;
  std::vector<std::string> m_rows;
  std::size_t m_drawn = 0;  // rows on screen above the cursor
  bool m_dirty = false;
  Clock::time_point m_lastDraw{};
};

class SeveralLensesOutput::BoardReport final : public LensReport {
 public:
  BoardReport(Board& board, std::size_t index) : m_board(board), m_index(index) {}

  void Message(std::string_view text) override { m_board.Note(m_index, text); }
  void FileLoaded(std::string_view path, std::string_view firmwareInfo) override {
    m_board.Note(m_index, "Firmware: " + std::string(path) + "  " + Quoted(firmwareInfo));
  }
  void Waiting(double /*seconds*/) override {}
  void Lens(std::string_view path, std::string_view deviceLine, std::optional<std::uint16_t> firmware) override {
    std::string text = "Lens: " + Quoted(deviceLine) + " at " + std::string(path);
    if (!firmware) text += " (no answer to the identity query)";
    m_board.Note(m_index, text);
  }
  void DeviceLine(std::string_view text) override { m_board.Note(m_index, "Device: " + Quoted(text)); }
  void Progress(int position, int range, std::string_view status, bool /*statusSet*/) override {
    m_position = position;
    m_range = range;
    m_board.SetRow(m_index, RenderProgressLine(position, range, status, m_board.BarWidth()), false);
  }
  int Done(int exitCode, std::string_view text, Ending /*ending*/) override {
    const std::string first = FirstLine(text);
    const std::string row = RenderProgressLine(m_position, m_range, first, m_board.BarWidth());
    // A text too long for the line, or of several lines, is printed whole above.
    if (first.size() != text.size() || !m_board.Fits(m_index, row)) m_board.Note(m_index, text);
    m_board.SetRow(m_index, row, true);
    return exitCode;
  }

 private:
  Board& m_board;
  const std::size_t m_index;
  int m_position = 0;
  int m_range = 100;
};

SeveralLensesOutput::SeveralLensesOutput(ProgressStyle style, std::ostream& out, std::ostream& err,
                                         std::vector<std::string> lensIds, int columns)
    : m_style(style), m_out(out), m_err(err) {
  if (style == ProgressStyle::kBar) {
    m_board = std::make_unique<Board>(out, m_lock, lensIds, columns);
    for (std::size_t i = 0; i < lensIds.size(); ++i) m_reports.push_back(std::make_unique<BoardReport>(*m_board, i));
    return;
  }
  const auto stream = [&](std::ostream& to) -> std::ostream& {
    LineBuffer* buffer = m_buffers.emplace_back(std::make_unique<LineBuffer>(to, m_lock)).get();
    return *m_streams.emplace_back(std::make_unique<std::ostream>(buffer));
  };
  for (const std::string& id : lensIds) {
    std::ostream& lensOut = stream(out);
    std::ostream& lensErr = stream(err);
    m_reports.push_back(std::make_unique<UpdateReporter>(style, lensOut, lensErr, id));
  }
}

// The reports go first: they write into the streams, which write into the buffers.
SeveralLensesOutput::~SeveralLensesOutput() {
  m_reports.clear();
  m_streams.clear();
  m_buffers.clear();
}

LensReport& SeveralLensesOutput::For(std::size_t index) { return *m_reports.at(index); }

void SeveralLensesOutput::Summary(const std::vector<SummaryRow>& rows, bool stopped) {
  if (m_board) m_board->Finish();
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_style == ProgressStyle::kJson) {
    for (const SummaryRow& row : rows) {
      JsonObject event;
      event.Add("event", "summary").Add("lens", row.lens).Add("file", row.file).Add("verdict", row.outcome.text);
      event.Add("exit", row.outcome.exit).AddFixed1("seconds", row.outcome.seconds.value_or(0.0));
      event.Add("state", StateName(row.outcome.state));
      if (!row.serial.empty()) event.Add("serial", row.serial);
      m_out << event.Text() << "\n";
    }
    m_out << std::flush;
    return;
  }
  m_out << "\n" << SummaryTable(rows);
  if (stopped) {
    std::vector<std::string> again, check, untouched;
    for (const SummaryRow& row : rows) {
      switch (row.outcome.state) {
        case LensOutcome::State::kNeedsUpdate: again.push_back(row.lens); break;
        case LensOutcome::State::kCheck: check.push_back(row.lens); break;
        case LensOutcome::State::kUntouched: untouched.push_back(row.lens); break;
        case LensOutcome::State::kUpdated: break;
      }
    }
    std::string text = "Stopped.";
    if (!again.empty()) text += " Needs the update again: " + Joined(again) + ".";
    if (!check.empty()) text += " Stopped while checking its new firmware, check its version: " + Joined(check) + ".";
    if (!untouched.empty()) text += " Not updated, nothing sent: " + Joined(untouched) + ".";
    m_out << text << "\n";
  }
  m_out << std::flush;
}

std::string SummaryTable(const std::vector<SummaryRow>& rows) {
  struct Line {
    std::string lens, serial, file, verdict, seconds;
  };
  const bool serials = std::any_of(rows.begin(), rows.end(), [](const SummaryRow& row) { return !row.serial.empty(); });
  std::vector<Line> lines{{"lens", "serial", "file", "verdict", "seconds"}};
  for (const SummaryRow& row : rows) {
    lines.push_back({row.lens, row.serial.empty() ? "-" : row.serial, row.file.empty() ? "-" : row.file,
                     FirstLine(row.outcome.text), row.outcome.seconds ? SecondsText(*row.outcome.seconds) : "-"});
  }
  // Columns line up as a terminal shows them, whatever bytes their texts take.
  std::size_t lens = 0, serial = 0, file = 0, verdict = 0, seconds = 0;
  for (const Line& line : lines) {
    lens = std::max(lens, DisplayWidth(line.lens));
    serial = std::max(serial, DisplayWidth(line.serial));
    file = std::max(file, DisplayWidth(line.file));
    verdict = std::max(verdict, DisplayWidth(line.verdict));
    seconds = std::max(seconds, DisplayWidth(line.seconds));
  }
  const auto cell = [](const std::string& text, std::size_t width) {
    return text + std::string(width - DisplayWidth(text) + 2, ' ');
  };
  std::string table;
  for (const Line& line : lines) {
    std::string text = cell(line.lens, lens);
    if (serials) text += cell(line.serial, serial);
    text += cell(line.file, file) + cell(line.verdict, verdict);
    text += std::string(seconds - DisplayWidth(line.seconds), ' ') + line.seconds;
    table += text + "\n";
  }
  return table;
}

}  // namespace cli
