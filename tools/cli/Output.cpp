#include "tools/cli/Output.h"

#include <algorithm>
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

double ProgressPercent(int position, int range, std::string_view status) {
  if (const std::optional<double> percent = PercentOfStatus(status)) return *percent;
  if (IsFailureStatus(status)) return 0.0;
  // Everything is sent by then, whether or not the bar has caught up.
  if (status == "RESET DEVICE" || status == "Updated successfully.") return 100.0;
  return range > 0 ? std::clamp(position, 0, range) * 100.0 / range : 0.0;
}

std::string RenderProgressLine(int position, int range, std::string_view status, int barWidth) {
  // A lens that failed shows no bar of a job done, whatever was sent.
  if (IsFailureStatus(status)) position = 0;
  const int clamped = std::clamp(position, 0, std::max(range, 0));
  const int filled = range > 0 ? clamped * barWidth / range : 0;
  std::string line = "[";
  line.append(static_cast<std::size_t>(filled), '#');
  line.append(static_cast<std::size_t>(barWidth - filled), '-');
  line += "]  ";
  line += status;
  return line;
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
