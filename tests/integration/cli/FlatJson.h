#pragma once
// Just enough JSON for the tool's lines: one flat object of strings, numbers
// and true or false. Anything else, or a malformed line, is a parse failure.
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace testsupport {

using JsonValue = std::variant<std::string, double, bool>;
using FlatJson = std::map<std::string, JsonValue>;

class FlatJsonParser {
 public:
  static std::optional<FlatJson> Parse(std::string_view text) {
    FlatJsonParser p(text);
    FlatJson object;
    if (!p.Eat('{')) return std::nullopt;
    if (!p.Eat('}')) {
      do {
        std::string key;
        JsonValue value;
        if (!p.String(key) || !p.Eat(':') || !p.Value(value) || object.count(key)) return std::nullopt;
        object[key] = value;
      } while (p.Eat(','));
      if (!p.Eat('}')) return std::nullopt;
    }
    p.Space();
    if (p.m_at != text.size()) return std::nullopt;
    return object;
  }

 private:
  explicit FlatJsonParser(std::string_view text) : m_text(text) {}

  void Space() {
    while (m_at < m_text.size() && (m_text[m_at] == ' ' || m_text[m_at] == '\t')) ++m_at;
  }
  bool Eat(char c) {
    Space();
    if (m_at < m_text.size() && m_text[m_at] == c) {
      ++m_at;
      return true;
    }
    return false;
  }
  static int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  static void AppendUtf8(std::string& out, int code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  bool String(std::string& out) {
    if (!Eat('"')) return false;
    while (m_at < m_text.size()) {
      const char c = m_text[m_at++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (m_at >= m_text.size()) return false;
      const char e = m_text[m_at++];
      switch (e) {
        case '"': case '\\': case '/': out += e; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          if (m_at + 4 > m_text.size()) return false;
          int code = 0;
          for (int i = 0; i < 4; ++i) {
            const int d = HexDigit(m_text[m_at++]);
            if (d < 0) return false;
            code = code * 16 + d;
          }
          if (code >= 0xD800 && code <= 0xDFFF) return false;  // the tool writes no surrogates
          AppendUtf8(out, code);
          break;
        }
        default: return false;
      }
    }
    return false;
  }
  bool Value(JsonValue& out) {
    Space();
    if (m_at < m_text.size() && m_text[m_at] == '"') {
      std::string text;
      if (!String(text)) return false;
      out = text;
      return true;
    }
    for (const bool word : {true, false}) {
      const std::string_view text = word ? "true" : "false";
      if (m_text.substr(m_at, text.size()) == text) {
        m_at += text.size();
        out = word;
        return true;
      }
    }
    const std::string rest(m_text.substr(m_at));
    char* end = nullptr;
    const double number = std::strtod(rest.c_str(), &end);
    if (end == rest.c_str()) return false;
    m_at += static_cast<std::size_t>(end - rest.c_str());
    out = number;
    return true;
  }

  std::string_view m_text;
  std::size_t m_at = 0;
};

}  // namespace testsupport
