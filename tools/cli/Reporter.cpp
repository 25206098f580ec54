#include "tools/cli/Reporter.h"
#include "update/FirmwareVersion.h"

#include <algorithm>
#include <cstdio>
#include <ostream>

namespace cli {

namespace {

// Lines mode shows an "Updating" text when the bar has moved this many
// hundredths of its range: a large image would otherwise fill the screen.
constexpr int kLineStepPercent = 5;
// The figure the window's text would show with the last block sent, in its format.
constexpr std::string_view kFullStatus = "Updating....100.0%";

}  // namespace

UpdateReporter::UpdateReporter(ProgressStyle style, std::ostream& out, std::ostream& err, std::string lensId,
                               Verbosity verbosity, int columns)
    : m_style(style),
      m_out(out),
      m_err(err),
      m_lensId(std::move(lensId)),
      m_verbosity(verbosity),
      // The last column stays free: some terminals wrap once it is written.
      m_room(static_cast<std::size_t>(std::max(columns - 1, 1))) {}

JsonObject UpdateReporter::Event(std::string_view name) const {
  JsonObject object;
  object.Add("event", name);
  if (!m_lensId.empty()) object.Add("lens", m_lensId);
  return object;
}

std::string UpdateReporter::Lead() const { return m_lensId.empty() ? std::string() : m_lensId + ": "; }

void UpdateReporter::EndBarLine() {
  if (!m_barDrawn) return;
  m_out << "\n";
  m_barDrawn = false;
  m_barColumns = 0;
  m_barLine.clear();
}

void UpdateReporter::Message(std::string_view text) {
  if (m_style == ProgressStyle::kJson) {
    m_out << Event("message").Add("text", text).Text() << "\n" << std::flush;
    return;
  }
  EndBarLine();
  m_out << Lead() << text << "\n" << std::flush;
}

void UpdateReporter::Note(std::string_view text) {
  if (!Quiet()) Message(text);
}

void UpdateReporter::FileLoaded(std::string_view path, std::string_view firmwareInfo) {
  if (Quiet()) return;
  if (m_style == ProgressStyle::kJson) {
    m_out << Event("file").Add("path", path).Add("info", firmwareInfo).Text() << "\n" << std::flush;
    return;
  }
  m_out << Lead() << "Firmware: " << path << "  " << Quoted(firmwareInfo) << "\n" << std::flush;
}

void UpdateReporter::Waiting(double seconds) {
  char text[160];
  std::snprintf(text, sizeof text,
                "Waiting up to %g s for a lens in its firmware-update mode (USB 0250:0251)...", seconds);
  if (Quiet()) return;
  if (m_style == ProgressStyle::kJson) {
    m_out << Event("waiting").Add("text", text).Text() << "\n" << std::flush;
    return;
  }
  m_out << Lead() << text << "\n" << std::flush;
}

void UpdateReporter::Lens(std::string_view path, std::string_view deviceLine, std::optional<std::uint16_t> firmware) {
  if (Quiet()) return;
  const std::string version = firmware ? FirmwareVersionText(*firmware) : std::string();
  if (m_style == ProgressStyle::kJson) {
    m_out << Event("lens").Add("path", path).Add("device", deviceLine).Add("firmware", version).Text() << "\n"
          << std::flush;
    return;
  }
  m_out << Lead() << "Lens: " << Quoted(deviceLine) << " at " << path;
  if (!firmware) m_out << " (no answer to the identity query)";
  m_out << "\n" << std::flush;
}

void UpdateReporter::DeviceLine(std::string_view text) {
  if (Quiet()) return;
  if (m_style == ProgressStyle::kJson) {
    m_out << Event("device").Add("text", text).Text() << "\n" << std::flush;
    return;
  }
  EndBarLine();
  m_out << Lead() << "Device: " << Quoted(text) << "\n" << std::flush;
}

void UpdateReporter::Progress(int position, int range, std::string_view status, bool statusSet) {
  std::pair<int, std::string> now{position, std::string(status)};
  const bool changed = !m_shown || *m_shown != now || statusSet;
  if (!changed) return;
  m_shown = now;
  if (Quiet()) return;

  switch (m_style) {
    case ProgressStyle::kJson: {
      // The percent is the figure the status text shows (100 once all is
      // sent, 0 after a failure), and the position is where the bar stands
      // for that figure: the two always agree.
      const ProgressShare share = ShareOfProgress(position, range, status);
      // The window's bar catching up with a step already reported whole says nothing new.
      const std::pair<int, std::string> reported{share.position, std::string(status)};
      if (!statusSet && m_reported == reported) break;
      m_reported = reported;
      m_out << Event("progress")
                   .AddFixed1("percent", share.percent)
                   .Add("position", share.position)
                   .Add("range", range)
                   .Add("status", status)
                   .Text()
            << "\n"
            << std::flush;
      break;
    }
    case ProgressStyle::kBar: {
      // Within the terminal's width, or the carriage return would land on
      // the wrapped part: a narrower bar, and a status text too long even
      // beside the narrowest one cut (Done then says it whole).
      const std::string lead = OneLine(Lead());
      const std::size_t room = m_room - std::min(m_room, DisplayWidth(lead));
      const std::string whole =
          lead + OneLine(RenderProgressLine(position, range, status, BarWidthFor(room, DisplayWidth(status))));
      const std::string line = CutToWidth(whole, m_room);
      // The window's bar catching up with a step already drawn whole draws nothing new.
      if (m_barDrawn && line == m_barLine) break;
      m_barLine = line;
      const std::size_t columns = DisplayWidth(line);
      m_out << "\r" << line;
      if (columns < m_barColumns) m_out << std::string(m_barColumns - columns, ' ');
      m_out << std::flush;
      m_barDrawn = true;
      m_barColumns = std::max(columns, m_barColumns);
      m_statusCut = line.size() != whole.size();
      break;
    }
    case ProgressStyle::kLines: {
      if (const std::optional<double> percent = PercentOfStatus(status)) {
        const int step = std::max(range * kLineStepPercent / 100, 1);
        const bool thinned = m_verbosity != Verbosity::kVerbose;
        if (thinned && m_linePosition >= 0 && position < m_linePosition + step && position != range) return;
        m_linePosition = position;
        m_linesAtFull = *percent >= 100.0;
        m_out << Lead() << RenderProgressLine(position, range, status) << "\n" << std::flush;
      } else if (statusSet && !status.empty()) {
        // Everything is sent: the window's bar fills and its text turns to
        // "RESET DEVICE" without a last figure. The lines of the transfer end
        // at 100 % all the same, whatever the thinning left out before.
        if (status == "RESET DEVICE" && !m_linesAtFull) {
          m_linesAtFull = true;
          m_linePosition = range;
          m_out << Lead() << RenderProgressLine(range, range, kFullStatus) << "\n";
        }
        // "RESET DEVICE", the verdict, "Err-1": the window's words alone.
        m_out << Lead() << status << "\n" << std::flush;
      }
      break;
    }
  }
}

void UpdateReporter::VersionBack(std::uint16_t before, std::uint16_t expected, std::optional<std::uint16_t> now) {
  // Lines and the bar say it in the last word; a program gets the figures.
  if (m_style != ProgressStyle::kJson) return;
  JsonObject event = Event("confirm");
  event.Add("before", FirmwareVersionText(before)).Add("expected", FirmwareVersionText(expected));
  if (now) event.Add("now", FirmwareVersionText(*now));
  event.AddBool("back", now.has_value()).AddBool("confirmed", now == expected);
  m_out << event.Text() << "\n" << std::flush;
}

int UpdateReporter::Done(int exitCode, std::string_view text, Ending ending) {
  if (m_style == ProgressStyle::kJson) {
    m_out << Event("done").Add("exit", exitCode).Add("status", text).Text() << "\n" << std::flush;
    return exitCode;
  }
  EndBarLine();
  // A verdict of the window has just been shown whole with the bar.
  const bool shown = !Quiet() && m_shown && m_shown->second == text && !(m_style == ProgressStyle::kBar && m_statusCut);
  if (!shown) {
    // Each line of a longer text gets the lead. The result of a transfer
    // goes where its progress went, in every mode; an error to stderr.
    std::ostream& to = ending == Ending::kTransfer || exitCode == kExitOk ? m_out : m_err;
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      to << Lead() << text.substr(start, end - start) << "\n";
      start = end + 1;
    }
  }
  m_out << std::flush;
  m_err << std::flush;
  return exitCode;
}

}  // namespace cli
