// The Windows resource script (res/win32/vantrel.rc) describes the same two
// dialogs as the template tables every other window layer uses: read as a
// resource compiler reads it, control for control. Runs on every platform, so
// the two never drift apart unnoticed.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/window/DialogTemplate.h"
#include "res/resource.h"

extern const char kResourceScriptText[];
extern const char kResourceIdsText[];

using namespace afx;

namespace {

// The style names the script uses, with the values of the Windows headers.
const std::map<std::string, DWORD> kStyleNames = {
    {"WS_POPUP", WS_POPUP},       {"WS_CHILD", WS_CHILD},         {"WS_VISIBLE", WS_VISIBLE},
    {"WS_DISABLED", WS_DISABLED}, {"WS_CAPTION", WS_CAPTION},     {"WS_BORDER", WS_BORDER},
    {"WS_SYSMENU", WS_SYSMENU},   {"WS_GROUP", WS_GROUP},         {"WS_TABSTOP", WS_TABSTOP},
    {"WS_MINIMIZEBOX", WS_MINIMIZEBOX}, {"WS_EX_TRANSPARENT", WS_EX_TRANSPARENT},
    {"WS_EX_APPWINDOW", WS_EX_APPWINDOW}, {"DS_SETFONT", DS_SETFONT}, {"DS_MODALFRAME", DS_MODALFRAME},
    {"DS_FIXEDSYS", DS_FIXEDSYS}, {"SS_LEFT", 0},                 {"SS_NOTIFY", SS_NOTIFY},
    {"BS_PUSHBUTTON", 0},         {"ES_LEFT", 0},                 {"ES_AUTOHSCROLL", ES_AUTOHSCROLL},
    {"PBS_SMOOTH", PBS_SMOOTH},
};

struct Control {
  std::string keyword;
  int id = 0;
  std::string className, text;
  int x = 0, y = 0, cx = 0, cy = 0;
  DWORD exStyle = 0;
  // The style as a compiler that ORs a given style into the keyword's
  // defaults reads it, and as one that keeps only WS_CHILD | WS_VISIBLE.
  DWORD styleOred = 0, styleStrict = 0;
};

struct Dialog {
  int x = 0, y = 0, cx = 0, cy = 0;
  DWORD style = 0, exStyle = 0;
  std::string caption, font;
  int pointSize = 0, weight = 0;
  std::vector<Control> controls;
};

class Script {
 public:
  Script(const std::string& rc, const std::string& ids) {
    std::istringstream idLines(ids);
    for (std::string line; std::getline(idLines, line);) {
      std::istringstream in(line);
      std::string define, name;
      std::int64_t value;
      if (in >> define >> name >> value && define == "#define") m_names[name] = value;
    }
    for (const auto& [name, value] : kStyleNames) m_names[name] = value;
    Parse(rc);
  }

  const Dialog* Find(int id) const {
    auto it = m_dialogs.find(id);
    return it == m_dialogs.end() ? nullptr : &it->second;
  }

 private:
  // The comma-separated fields of a statement's arguments; strings keep their quotes.
  static std::vector<std::string> Fields(const std::string& args) {
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (char c : args) {
      if (c == '"') quoted = !quoted;
      if (c == ',' && !quoted) {
        fields.emplace_back();
        continue;
      }
      fields.back() += c;
    }
    for (std::string& f : fields) f = Trim(f);
    if (fields.size() == 1 && fields[0].empty()) fields.clear();
    return fields;
  }

  static std::string Trim(const std::string& s) {
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
  }

  static std::string Unquote(const std::string& field) {
    if (field.size() < 2 || field.front() != '"' || field.back() != '"') {
      throw std::runtime_error("expected a string, got " + field);
    }
    return field.substr(1, field.size() - 2);
  }

  // Names and numbers joined with '|'.
  std::int64_t Value(const std::string& expression) const {
    std::int64_t value = 0;
    std::istringstream in(expression);
    for (std::string term; std::getline(in, term, '|');) {
      term = Trim(term);
      if (term.empty()) throw std::runtime_error("empty term in " + expression);
      if (auto it = m_names.find(term); it != m_names.end()) {
        value |= it->second;
      } else if (std::isdigit(static_cast<unsigned char>(term[0]))) {
        value |= std::stoll(term, nullptr, 0);  // a suffix such as 0x0L ends the number
      } else {
        throw std::runtime_error("unknown name " + term);
      }
    }
    return value;
  }
  int Int(const std::string& e) const { return static_cast<int>(Value(e)); }
  DWORD Style(const std::string& e) const { return static_cast<DWORD>(Value(e)); }

  Control ParseControl(const std::string& keyword, const std::vector<std::string>& f) const {
    Control c;
    c.keyword = keyword;
    // Keyword, class, the defaults a compiler adds, and the first argument after the rectangle.
    static const std::map<std::string, std::pair<const char*, DWORD>> kKeywords = {
        {"LTEXT", {"Static", WS_GROUP}},
        {"PUSHBUTTON", {"Button", WS_TABSTOP}},
        {"EDITTEXT", {"Edit", WS_BORDER | WS_TABSTOP}},
    };
    const DWORD base = WS_CHILD | WS_VISIBLE;
    if (keyword == "CONTROL") {  // "text", id, "class", style, x, y, cx, cy[, exstyle]
      if (f.size() < 8) throw std::runtime_error("CONTROL needs 8 fields");
      c.text = Unquote(f[0]);
      c.id = Int(f[1]);
      c.className = Unquote(f[2]);
      c.styleOred = c.styleStrict = base | Style(f[3]);
      c.x = Int(f[4]), c.y = Int(f[5]), c.cx = Int(f[6]), c.cy = Int(f[7]);
      if (f.size() > 8) c.exStyle = Style(f[8]);
      return c;
    }
    const auto& [className, defaults] = kKeywords.at(keyword);
    c.className = className;
    std::size_t i = 0;
    if (keyword != "EDITTEXT") c.text = Unquote(f.at(i++));  // EDITTEXT has no text
    c.id = Int(f.at(i++));
    c.x = Int(f.at(i++)), c.y = Int(f.at(i++)), c.cx = Int(f.at(i++)), c.cy = Int(f.at(i++));
    if (i < f.size()) {
      const DWORD given = Style(f[i++]);
      c.styleOred = base | defaults | given;
      c.styleStrict = base | given;
    } else {
      c.styleOred = c.styleStrict = base | defaults;
    }
    if (i < f.size()) c.exStyle = Style(f[i++]);
    return c;
  }

  void Parse(const std::string& rc) {
    std::istringstream lines(rc);
    Dialog* dialog = nullptr;
    bool inBody = false;
    for (std::string line; std::getline(lines, line);) {
      if (auto comment = line.find("//"); comment != std::string::npos) line.erase(comment);
      line = Trim(line);
      if (line.empty() || line[0] == '#') continue;
      std::istringstream words(line);
      std::string first, second;
      words >> first >> second;
      const std::string rest = Trim(line.substr(std::min(line.size(), first.size())));
      if (second == "DIALOGEX") {
        dialog = &m_dialogs[Int(first)];
        const auto f = Fields(Trim(rest.substr(second.size())));
        dialog->x = Int(f.at(0)), dialog->y = Int(f.at(1)), dialog->cx = Int(f.at(2)), dialog->cy = Int(f.at(3));
        inBody = false;
      } else if (!dialog) {
        continue;
      } else if (first == "STYLE") {
        dialog->style = Style(rest);
      } else if (first == "EXSTYLE") {
        dialog->exStyle = Style(rest);
      } else if (first == "CAPTION") {
        dialog->caption = Unquote(rest);
      } else if (first == "FONT") {
        const auto f = Fields(rest);
        dialog->pointSize = Int(f.at(0));
        dialog->font = Unquote(f.at(1));
        dialog->weight = f.size() > 2 ? Int(f[2]) : 0;
      } else if (first == "BEGIN") {
        inBody = true;
      } else if (first == "END") {
        dialog = nullptr;
      } else if (inBody) {
        dialog->controls.push_back(ParseControl(first, Fields(rest)));
      }
    }
  }

  std::map<std::string, std::int64_t> m_names;
  std::map<int, Dialog> m_dialogs;
};

void ExpectSameAsTable(const Dialog& got, const DialogTemplate& want) {
  EXPECT_EQ(got.x, want.x);
  EXPECT_EQ(got.y, want.y);
  EXPECT_EQ(got.cx, want.cx);
  EXPECT_EQ(got.cy, want.cy);
  EXPECT_EQ(got.style, want.style);
  EXPECT_EQ(got.exStyle, want.exStyle);
  EXPECT_EQ(got.caption, want.caption);
  EXPECT_EQ(got.font, want.fontFace);
  EXPECT_EQ(got.pointSize, want.pointSize);
  EXPECT_EQ(got.weight, want.fontWeight);
  ASSERT_EQ(got.controls.size(), want.itemCount) << "controls in the script";
  for (std::size_t i = 0; i < want.itemCount; ++i) {
    const DialogItemTemplate& w = want.items[i];
    const Control& c = got.controls[i];
    SCOPED_TRACE("control " + std::to_string(i) + " (" + c.keyword + ")");
    EXPECT_EQ(c.id, w.id) << "template order";
    EXPECT_EQ(c.className, w.className);
    EXPECT_EQ(c.text, w.text);
    EXPECT_EQ(c.x, w.x);
    EXPECT_EQ(c.y, w.y);
    EXPECT_EQ(c.cx, w.cx);
    EXPECT_EQ(c.cy, w.cy);
    EXPECT_EQ(c.styleOred, w.style);
    EXPECT_EQ(c.styleStrict, c.styleOred) << "the style names only part of itself; compilers would differ";
    EXPECT_EQ(c.exStyle, w.exStyle);
  }
}

TEST(ResourceScript, DialogsAreTheTemplateTables) {
  const Script script(kResourceScriptText, kResourceIdsText);
  for (int id : {IDD_UPDATEVIACUSTOMHID_DIALOG, IDD_ABOUT}) {
    SCOPED_TRACE("dialog " + std::to_string(id));
    const Dialog* dialog = script.Find(id);
    ASSERT_NE(dialog, nullptr) << "not in the resource script";
    ExpectSameAsTable(*dialog, *FindDialogTemplate(id));
  }
}

TEST(ResourceScript, AStyleThatLeavesOutAKeywordDefaultIsCaught) {
  // LTEXT with SS_NOTIFY alone: one compiler keeps WS_GROUP, another drops it.
  const Script script(
      "7 DIALOGEX 0, 0, 10, 10\n"
      "STYLE WS_POPUP\n"
      "FONT 8, \"MS Shell Dlg\", 400, 0, 0x1\n"
      "BEGIN\n"
      "    LTEXT \"a\", 5, 1, 2, 3, 4, SS_NOTIFY\n"
      "    LTEXT \"b\", 6, 1, 2, 3, 4, SS_NOTIFY | WS_GROUP, WS_EX_TRANSPARENT\n"
      "    EDITTEXT 8, 1, 2, 3, 4\n"
      "    CONTROL \"\", 9, \"msctls_progress32\", PBS_SMOOTH | WS_BORDER, 1, 2, 3, 4\n"
      "END\n",
      "");
  const Dialog* d = script.Find(7);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->controls.size(), 4u);
  EXPECT_NE(d->controls[0].styleStrict, d->controls[0].styleOred);
  EXPECT_EQ(d->controls[1].styleStrict, 0x50020100u);
  EXPECT_EQ(d->controls[1].styleOred, 0x50020100u);
  EXPECT_EQ(d->controls[1].exStyle, WS_EX_TRANSPARENT);
  EXPECT_EQ(d->controls[2].styleOred, 0x50810000u);
  EXPECT_EQ(d->controls[2].className, "Edit");
  EXPECT_EQ(d->controls[3].styleOred, 0x50800001u);
}

}  // namespace
