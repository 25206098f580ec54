#pragma once
// What a terminal of a given width shows after the tool's output, for the
// controls the tool uses: carriage return, newline, cursor up, clear the line,
// clear to the end of the screen. It wraps as a terminal does: a character
// that does not fit on the row goes to the start of the next one. It counts
// the wraps, and notes a character written in a row's last column (some
// terminals wrap as soon as that column is written, so a redrawn line must
// leave it free).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tools/cli/Output.h"

namespace testsupport {

class TerminalScreen {
 public:
  explicit TerminalScreen(std::size_t width) : m_width(width), m_rows(1) {}

  void Write(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
      const char c = text[i];
      if (c == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
        i = Control(text, i + 2);
      } else if (c == '\r') {
        m_column = 0;
        ++i;
      } else if (c == '\n') {
        Down();
        ++i;
      } else {
        // One character: a UTF-8 sequence, or a byte that is no part of one.
        std::size_t length = 1;
        const auto lead = static_cast<unsigned char>(c);
        if (lead >= 0xC0) length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        length = std::min(length, text.size() - i);
        Put(std::string(text.substr(i, length)));
        i += length;
      }
    }
  }

  // The rows, each as its characters.
  std::vector<std::string> Rows() const {
    std::vector<std::string> rows;
    for (const std::vector<std::string>& cells : m_rows) {
      std::string row;
      for (const std::string& cell : cells) row += cell.empty() ? std::string() : cell;
      while (!row.empty() && row.back() == ' ') row.pop_back();
      rows.push_back(row);
    }
    return rows;
  }
  std::string Shown() const {
    std::string text;
    for (const std::string& row : Rows()) text += row + "\n";
    return text;
  }
  // Rows that start with `start`.
  long Count(std::string_view start) const {
    const std::vector<std::string> rows = Rows();
    return std::count_if(rows.begin(), rows.end(), [&](const std::string& row) { return row.starts_with(start); });
  }
  // The first row that starts with `start`, or the number of rows.
  std::size_t Find(std::string_view start) const {
    const std::vector<std::string> rows = Rows();
    return static_cast<std::size_t>(
        std::find_if(rows.begin(), rows.end(), [&](const std::string& row) { return row.starts_with(start); }) -
        rows.begin());
  }
  std::size_t Wraps() const { return m_wraps; }
  bool LastColumnWritten() const { return m_lastColumnWritten; }

 private:
  std::size_t Control(std::string_view text, std::size_t at) {
    std::size_t count = 0;
    bool given = false;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
      count = count * 10 + static_cast<std::size_t>(text[at++] - '0');
      given = true;
    }
    const char command = at < text.size() ? text[at] : '?';
    switch (command) {
      case 'A': m_row -= std::min(m_row, given ? count : 1); break;
      case 'K':
        if (count == 2) {
          m_rows[m_row].clear();
        } else {
          Row().resize(std::min(Row().size(), m_column));
        }
        break;
      case 'J':
        m_rows.resize(m_row + 1);
        Row().resize(std::min(Row().size(), m_column));
        break;
      default: ADD_FAILURE() << "an unexpected control: ESC [" << text.substr(at - 2, 6);
    }
    return at + 1;
  }

  std::vector<std::string>& Row() { return m_rows[m_row]; }

  void Down() {
    if (++m_row == m_rows.size()) m_rows.emplace_back();
    m_column = 0;
  }

  void Put(const std::string& character) {
    const std::size_t width = cli::DisplayWidth(character);
    if (m_column + width > m_width) {
      ++m_wraps;
      Down();
    }
    if (width == 0) {
      // Drawn on the character before.
      if (m_column > 0 && Row().size() >= m_column) Row()[m_column - 1] += character;
      return;
    }
    if (Row().size() < m_column + width) Row().resize(m_column + width, " ");
    Row()[m_column] = character;
    for (std::size_t extra = 1; extra < width; ++extra) Row()[m_column + extra] = "";
    m_column += width;
    if (m_column == m_width) m_lastColumnWritten = true;
  }

  const std::size_t m_width;
  std::vector<std::vector<std::string>> m_rows;  // cells: a character, or "" behind a wide one
  std::size_t m_row = 0, m_column = 0;
  std::size_t m_wraps = 0;
  bool m_lastColumnWritten = false;
};

}  // namespace testsupport
