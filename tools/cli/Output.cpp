#include "tools/cli/Output.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "tools/cli/Options.h"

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

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          out += "\\u00" + Hex2(c);
        } else {
          out += ch;
        }
    }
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

std::string RenderProgressLine(int position, int range, std::string_view status, int barWidth) {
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

std::string LensVersionText(std::uint16_t version) {
  char text[16];
  std::snprintf(text, sizeof text, "%X.%02X", static_cast<unsigned>(version >> 8), static_cast<unsigned>(version & 0xFF));
  return text;
}

}  // namespace cli
