#pragma once
// Text rules of the single-byte (ANSI) strings the tool handles: fixed-size
// fields that may lack a terminator, upper-casing and one-pass removal.
#include <cstddef>
#include <string>
#include <string_view>

// The text of a fixed-size character field: it ends at the first zero byte,
// or at the end of the field when the field holds none. Never reads past
// `fieldSize`.
std::string FieldText(const char* field, std::size_t fieldSize);

template <std::size_t N>
std::string FieldText(const char (&field)[N]) {
  return FieldText(field, N);
}

// "0x" and `digits` upper-case hex digits at least: Hex(0x1005, 4) is "0x1005".
std::string Hex(unsigned value, int digits);

// Upper-cases a to z only; every other byte, those above 0x7F included, stays.
void MakeUpper(std::string& text);
std::string UpperCased(std::string_view text);

// Replaces the non-overlapping occurrences of `from`, found left to right, in
// one pass: text that only forms when a replacement joins its neighbours is
// left alone ("DDFUFU" minus "DFU" is "DFU"). An empty `from` changes nothing.
// Returns the number of replacements.
std::size_t ReplaceAll(std::string& text, std::string_view from, std::string_view to);
