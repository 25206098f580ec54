/*
 * Builds each result from the bytes alone, consulting no locale, and keeps no state between calls;
 * the upper-cased copy is made by running the in-place routine on a duplicate.
 */
#include "update/TextRules.h"

#include <cstdio>
#include <cstring>
#include <utility>

std::string FieldText(const char* field, std::size_t fieldSize) {
  if (field == nullptr) {
    return {};
  }
  const void* zero = std::memchr(field, 0, fieldSize);
  const std::size_t length =
      zero != nullptr ? static_cast<std::size_t>(static_cast<const char*>(zero) - field) : fieldSize;
  return std::string(field, length);
}

void MakeUpper(std::string& text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
}

std::string UpperCased(std::string_view text) {
  std::string result(text);
  MakeUpper(result);
  return result;
}

std::size_t ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  // An empty pattern matches at every position without moving pos on, so the loop below would
  // never end.
  if (from.empty()) {
    return 0;
  }
  std::string result;
  result.reserve(text.size());
  std::size_t count = 0;
  std::size_t pos = 0;
  // Searching the original text, never the result, is what keeps this to one pass.
  for (std::size_t hit = text.find(from); hit != std::string::npos; hit = text.find(from, pos)) {
    result.append(text, pos, hit - pos);
    result.append(to);
    pos = hit + from.size();
    ++count;
  }
  if (count == 0) {
    return 0;
  }
  // The tail after the last match: for "DDFUFU" minus "DFU", the hit at 1 leaves "D", pos becomes
  // 4, and "FU" is added here.
  result.append(text, pos, std::string::npos);
  text = std::move(result);
  return count;
}

std::string Hex(unsigned value, int digits) {
  // Holds "0x", 13 digits and the terminator; snprintf cuts off longer output.
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*X", digits, value);
  return text;
}
