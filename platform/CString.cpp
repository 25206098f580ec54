#include "platform/CString.h"

#include <cstdio>
#include <vector>

namespace afx {

std::string FormatTextV(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const int needed = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (needed <= 0) return {};
  std::vector<char> buffer(static_cast<size_t>(needed) + 1);
  std::vsnprintf(buffer.data(), buffer.size(), format, args);
  return std::string(buffer.data(), static_cast<size_t>(needed));
}

std::string FormatText(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = FormatTextV(format, args);
  va_end(args);
  return text;
}

void CString::Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  m_text = FormatTextV(format, args);
  va_end(args);
}

void CString::MakeUpper() {
  for (char& c : m_text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
}

int CString::Replace(std::string_view from, std::string_view to) {
  if (from.empty()) return 0;
  std::string out;
  out.reserve(m_text.size());
  int count = 0;
  size_t pos = 0;
  for (;;) {
    const size_t hit = m_text.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(m_text, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
    ++count;
  }
  if (count == 0) return 0;
  out.append(m_text, pos, std::string::npos);
  m_text = std::move(out);
  return count;
}

}  // namespace afx
