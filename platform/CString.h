#pragma once
// The single-byte string the tool's classes use: a thin std::string with the
// few operations the window code relies on (Format, MakeUpper, Replace).
#include <cstdarg>
#include <string>
#include <string_view>

namespace afx {

class CString {
 public:
  CString() = default;
  CString(const char* text) : m_text(text ? text : "") {}  // NOLINT: implicit like the original
  CString(std::string text) : m_text(std::move(text)) {}   // NOLINT
  CString(std::string_view text) : m_text(text) {}         // NOLINT

  void Format(const char* format, ...)
#if defined(__GNUC__)
      __attribute__((format(printf, 2, 3)))
#endif
      ;
  // Upper-cases a..z only: the single-byte code page of the tool.
  void MakeUpper();
  // Removes or replaces every non-overlapping occurrence, left to right, in one
  // pass; text that only forms by joining neighbours stays. Returns the count.
  int Replace(std::string_view from, std::string_view to);

  int GetLength() const { return static_cast<int>(m_text.size()); }
  bool IsEmpty() const { return m_text.empty(); }
  void Empty() { m_text.clear(); }
  const char* GetString() const { return m_text.c_str(); }
  operator const char*() const { return m_text.c_str(); }  // NOLINT
  const std::string& str() const { return m_text; }

  CString& operator+=(std::string_view more) {
    m_text += more;
    return *this;
  }
  friend bool operator==(const CString& a, const CString& b) { return a.m_text == b.m_text; }
  friend bool operator==(const CString& a, const char* b) { return a.m_text == (b ? b : ""); }

 private:
  std::string m_text;
};

// printf-style formatting into a std::string.
std::string FormatText(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
std::string FormatTextV(const char* format, va_list args);

}  // namespace afx
