#include "tools/cli/Output.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "tools/cli/Options.h"
#include "update/FirmwareVersion.h"

namespace cli {

namespace {

constexpr std::string_view kUpdatingPrefix = "Updating....";

std::string Hex2(unsigned char c) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "%02X", static_cast<unsigned>(c));
  return buffer;
}

}  // namespace

std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x" + Hex2(c);
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

namespace {

// The length of the well-formed UTF-8 sequence that starts `text`, or 0.
std::size_t Utf8SequenceLength(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

}  // namespace

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      if (const std::size_t length = Utf8SequenceLength(text.substr(i))) {
        out.append(text.substr(i, length));
        i += length;
      } else {
        // A byte that is no part of UTF-8 (a single-byte code page's text)
        // is read as Latin-1, so the line stays valid JSON.
        out += "\\u00" + Hex2(c);
        ++i;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u00" + Hex2(c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  return out + "\"";
}

JsonObject& JsonObject::Add(std::string_view key, std::string_view value) {
  if (m_text.size() > 1) m_text += ",";
  m_text += JsonString(key) + ":" + JsonString(value);
  return *this;
}

JsonObject& JsonObject::Add(std::string_view key, std::int64_t value) {
  if (m_text.size() > 1) m_text += ",";
  m_text += JsonString(key) + ":" + std::to_string(value);
  return *this;
}

JsonObject& JsonObject::AddFixed1(std::string_view key, double value) {
  char number[32];
  std::snprintf(number, sizeof number, "%.1f", value);
  if (m_text.size() > 1) m_text += ",";
  m_text += JsonString(key) + ":" + number;
  return *this;
}

JsonObject& JsonObject::AddBool(std::string_view key, bool value) {
  if (m_text.size() > 1) m_text += ",";
  m_text += JsonString(key) + ":" + (value ? "true" : "false");
  return *this;
}

std::optional<double> PercentOfStatus(std::string_view status) {
  if (status.substr(0, kUpdatingPrefix.size()) != kUpdatingPrefix || status.size() < kUpdatingPrefix.size() + 2 ||
      status.back() != '%') {
    return std::nullopt;
  }
  const std::string number(status.substr(kUpdatingPrefix.size(), status.size() - kUpdatingPrefix.size() - 1));
  char* end = nullptr;
  const double value = std::strtod(number.c_str(), &end);
  if (end != number.c_str() + number.size()) return std::nullopt;
  return value;
}

bool IsFailureStatus(std::string_view status) {
  return status == "Updated FAIL." || status == "Time out." || status == kOutcomeUnknownText ||
         status == kCancelledText;
}

ProgressShare ShareOfProgress(int position, int range, std::string_view status) {
  const int top = std::max(range, 0);
  if (const std::optional<double> percent = PercentOfStatus(status)) {
    // Where the bar stands for the figure the text shows: the two never
    // disagree, even when the look fell between the core's two calls.
    const double figure = std::clamp(*percent, 0.0, 100.0);
    const int at = static_cast<int>(std::floor(figure * top / 100.0 + 1e-9));
    return {figure, std::clamp(at, 0, top)};
  }
  // A lens that failed has nothing of a job done, whatever was sent: it needs
  // the whole update again.
  if (IsFailureStatus(status)) return {0.0, 0};
  // Everything is sent by then, whether or not the window's bar has caught up.
  if (status == "RESET DEVICE" || status.starts_with("Updated successfully.")) return {100.0, top};
  const int clamped = std::clamp(position, 0, top);
  return {top > 0 ? clamped * 100.0 / top : 0.0, clamped};
}

double ProgressPercent(int position, int range, std::string_view status) {
  return ShareOfProgress(position, range, status).percent;
}

std::string RenderProgressLine(int position, int range, std::string_view status, int barWidth) {
  barWidth = std::max(barWidth, 0);
  const int clamped = ShareOfProgress(position, range, status).position;
  const int filled = range > 0 ? clamped * barWidth / range : 0;
  std::string line = "[";
  line.append(static_cast<std::size_t>(filled), '#');
  line.append(static_cast<std::size_t>(barWidth - filled), '-');
  line += "]  ";
  line += status;
  return line;
}

int ChooseColumns(std::optional<int> terminalColumns, const char* columnsVariable) {
  if (terminalColumns && *terminalColumns > 0) return *terminalColumns;
  if (columnsVariable != nullptr) {
    const std::string_view text(columnsVariable);
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (!text.empty() && error == std::errc() && end == text.data() + text.size() && value > 0) return value;
  }
  return kDefaultColumns;
}

namespace {

// The code point of the well-formed sequence of `length` bytes at `text`.
char32_t DecodeUtf8(std::string_view text, std::size_t length) {
  const auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[i])); };
  if (length == 2) return (byte(0) & 0x1F) << 6 | (byte(1) & 0x3F);
  if (length == 3) return (byte(0) & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F);
  return (byte(0) & 0x07) << 18 | (byte(1) & 0x3F) << 12 | (byte(2) & 0x3F) << 6 | (byte(3) & 0x3F);
}

struct CodeRange {
  char32_t first, last;
};

// Combining marks and zero-width characters: drawn on the character before.
constexpr CodeRange kZeroWidth[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A}, {0x064B, 0x065F},
    {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},
    {0x200B, 0x200F}, {0x202A, 0x202E}, {0x2060, 0x2064}, {0x20D0, 0x20FF}, {0xFE00, 0xFE0F},
    {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0xE0100, 0xE01EF},
};
// East Asian wide and fullwidth characters, and the emoji drawn as wide.
constexpr CodeRange kDoubleWidth[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},   {0x2E80, 0x303E},
    {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},   {0xA960, 0xA97F},
    {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},
    {0xFFE0, 0xFFE6},   {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF}, {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD},
    {0x30000, 0x3FFFD},
};

template <std::size_t N>
bool InRanges(const CodeRange (&ranges)[N], char32_t c) {
  return std::any_of(std::begin(ranges), std::end(ranges),
                     [c](const CodeRange& range) { return c >= range.first && c <= range.last; });
}

std::size_t CharacterWidth(char32_t c) {
  if (InRanges(kZeroWidth, c)) return 0;
  if (InRanges(kDoubleWidth, c)) return 2;
  return 1;
}

// Calls `each(start, length, columns)` for each character of `text`: a
// well-formed UTF-8 sequence, or a byte that is no part of one.
template <typename Each>
void ForEachCharacter(std::string_view text, Each each) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 1, columns = 1;
    if (lead >= 0x80) {
      if (const std::size_t sequence = Utf8SequenceLength(text.substr(i))) {
        length = sequence;
        columns = CharacterWidth(DecodeUtf8(text.substr(i), sequence));
      }
    }
    if (!each(i, length, columns)) return;
    i += length;
  }
}

}  // namespace

std::size_t DisplayWidth(std::string_view text) {
  std::size_t width = 0;
  ForEachCharacter(text, [&](std::size_t, std::size_t, std::size_t columns) {
    width += columns;
    return true;
  });
  return width;
}

std::string CutToWidth(std::string_view text, std::size_t columns) {
  std::size_t width = 0, end = 0;
  ForEachCharacter(text, [&](std::size_t start, std::size_t length, std::size_t take) {
    if (width + take > columns) return false;
    width += take;
    end = start + length;
    return true;
  });
  return std::string(text.substr(0, end));
}

std::string OneLine(std::string_view text) {
  std::string line(text);
  for (char& c : line) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) c = ' ';
  }
  return line;
}

namespace {

// The longest of the status texts of a transfer: "Updating....99.9%", "RESET
// DEVICE", "Updated FAIL." and "Time out." are shorter.
constexpr std::size_t kStatusRoom = std::string_view("Updated successfully.").size();

}  // namespace

int BarWidthFor(std::size_t room, std::size_t statusWidth) {
  // "[" and "]  " around the bar.
  const long long fits =
      static_cast<long long>(room) - 4 - static_cast<long long>(std::max(statusWidth, kStatusRoom));
  return static_cast<int>(std::clamp<long long>(fits, kNarrowestBar, kBarWidth));
}

int ExitCodeOfVerdict(UpdateVerdict verdict) {
  switch (verdict) {
    case UpdateVerdict::kSuccess: return kExitOk;
    case UpdateVerdict::kFailure: return kExitUpdateFailed;
    case UpdateVerdict::kTimeOut:
    case UpdateVerdict::kUnknown: return kExitTimeOut;
    case UpdateVerdict::kCancelled: return kExitInterrupted;
  }
  return kExitFailure;
}

std::string UpdateOutcomeText(int exitCode) {
  switch (exitCode) {
    case kExitOk: return "updated successfully";
    case kExitUsage: return "a bad command line, or no choice among several lenses";
    case kExitFileRefused: return "the firmware file was refused";
    case kExitNoLens: return "no lens, or one that could not be opened or went away before its update";
    case kExitWrongModel: return "the firmware does not suit the lens";
    case kExitTimeOut: return "\"Time out.\", or no verdict from the lens: check its firmware version";
    case kExitUpdateFailed: return "\"Updated FAIL.\": the lens needs the update again";
    case kExitOtherVersion: return "the lens came back from its update running another version than the file's";
    case kExitInterrupted: return "stopped by Ctrl-C or SIGTERM";
    default: return "an unexpected failure";
  }
}

int WorstExitCode(const std::vector<int>& codes) {
  const auto rank = [](int code) {
    const auto* at = std::find(std::begin(kExitSeverity), std::end(kExitSeverity), code);
    if (at == std::end(kExitSeverity)) at = std::find(std::begin(kExitSeverity), std::end(kExitSeverity), kExitFailure);
    return at - std::begin(kExitSeverity);
  };
  int worst = kExitOk;
  for (const int code : codes) {
    if (rank(code) < rank(worst)) worst = rank(code) == rank(kExitFailure) ? kExitFailure : code;
  }
  return worst;
}

std::string SecondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", seconds);
  return text;
}

const char* VersionComparison(std::uint16_t fileVersion, std::uint16_t lensVersion) {
  // Major in the high byte, minor in the low one: the numbers order as the versions do.
  if (fileVersion > lensVersion) return "newer";
  if (fileVersion < lensVersion) return "older";
  return "the same";
}

std::string VersionComparisonText(std::uint16_t fileVersion, std::uint16_t lensVersion) {
  const std::string comparison = VersionComparison(fileVersion, lensVersion);
  const std::string file = FirmwareVersionText(fileVersion), lens = FirmwareVersionText(lensVersion);
  if (comparison == "the same") return "the file's version " + file + " is the same as the lens's";
  return "the file's version " + file + " is " + comparison + " than the lens's " + lens;
}


}  // namespace cli
