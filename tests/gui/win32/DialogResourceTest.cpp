// The dialog resources compiled into the program are the template tables the
// other window layers use: read back byte for byte from the executable, as
// the system reads them to make the dialogs.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/window/DialogTemplate.h"
#include "platform/window/win32/Win32WindowSystem.h"
#include "res/resource.h"

using namespace afx;

namespace {

// DLGTEMPLATEEX and its DLGITEMTEMPLATEEX entries, as far as the tool's dialogs use them.
struct Reader {
  const std::vector<std::uint8_t>& bytes;
  std::size_t at = 0;

  template <class T>
  T Get() {
    T value{};
    if (at + sizeof(T) > bytes.size()) throw std::out_of_range("dialog resource ends early");
    std::memcpy(&value, bytes.data() + at, sizeof(T));
    at += sizeof(T);
    return value;
  }
  std::string Text() {  // UTF-16 up to its terminator; the tool's texts are ASCII
    std::string text;
    for (std::uint16_t c = Get<std::uint16_t>(); c != 0; c = Get<std::uint16_t>()) text += static_cast<char>(c);
    return text;
  }
  // A class or a text: a string, or 0xFFFF and a number (the predefined classes).
  std::string NameOrNumber() {
    if (at + 2 <= bytes.size() && bytes[at] == 0xFF && bytes[at + 1] == 0xFF) {
      at += 2;
      switch (Get<std::uint16_t>()) {
        case 0x80: return "Button";
        case 0x81: return "Edit";
        case 0x82: return "Static";
        default: return "#atom";
      }
    }
    return Text();
  }
  void AlignTo4() { at = (at + 3) & ~std::size_t{3}; }
};

std::string Upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

struct Item {
  DWORD exStyle, style;
  short x, y, cx, cy;
  DWORD id;
  std::string className, text;
};

struct Dialog {
  DWORD exStyle, style;
  short x, y, cx, cy;
  std::string menu, className, caption, font;
  int pointSize, weight;
  std::vector<Item> items;
};

Dialog Parse(const std::vector<std::uint8_t>& bytes) {
  Reader r{bytes};
  Dialog d{};
  EXPECT_EQ(r.Get<std::uint16_t>(), 1) << "not an extended dialog template";
  EXPECT_EQ(r.Get<std::uint16_t>(), 0xFFFF);
  r.Get<DWORD>();  // help id
  d.exStyle = r.Get<DWORD>();
  d.style = r.Get<DWORD>();
  const auto count = r.Get<std::uint16_t>();
  d.x = r.Get<short>(), d.y = r.Get<short>(), d.cx = r.Get<short>(), d.cy = r.Get<short>();
  d.menu = r.NameOrNumber();
  d.className = r.NameOrNumber();
  d.caption = r.Text();
  d.pointSize = r.Get<std::uint16_t>();
  d.weight = r.Get<std::uint16_t>();
  r.Get<std::uint16_t>();  // italic, character set
  d.font = r.Text();
  for (int i = 0; i < count; ++i) {
    r.AlignTo4();
    Item item{};
    r.Get<DWORD>();  // help id
    item.exStyle = r.Get<DWORD>();
    item.style = r.Get<DWORD>();
    item.x = r.Get<short>(), item.y = r.Get<short>(), item.cx = r.Get<short>(), item.cy = r.Get<short>();
    item.id = r.Get<DWORD>();
    item.className = r.NameOrNumber();
    item.text = r.NameOrNumber();
    r.at += r.Get<std::uint16_t>();  // creation data
    d.items.push_back(item);
  }
  return d;
}

TEST(DialogResource, CompiledTemplatesAreTheTables) {
  for (int id : {IDD_UPDATEVIACUSTOMHID_DIALOG, IDD_ABOUT}) {
    SCOPED_TRACE("dialog " + std::to_string(id));
    const DialogTemplate* want = FindDialogTemplate(id);
    ASSERT_NE(want, nullptr);
    const std::vector<std::uint8_t> bytes = Win32WindowSystem::DialogResource(id);
    ASSERT_FALSE(bytes.empty()) << "no such dialog resource in the program";
    const Dialog got = Parse(bytes);

    EXPECT_EQ(got.style, want->style);
    EXPECT_EQ(got.exStyle, want->exStyle);
    EXPECT_EQ(got.x, want->x);
    EXPECT_EQ(got.y, want->y);
    EXPECT_EQ(got.cx, want->cx);
    EXPECT_EQ(got.cy, want->cy);
    EXPECT_EQ(got.menu, "");
    EXPECT_EQ(got.className, "");
    EXPECT_EQ(got.caption, want->caption);
    EXPECT_EQ(got.font, want->fontFace);
    EXPECT_EQ(got.pointSize, want->pointSize);
    EXPECT_EQ(got.weight, want->fontWeight);
    ASSERT_EQ(got.items.size(), want->itemCount);
    for (std::size_t i = 0; i < want->itemCount; ++i) {
      const DialogItemTemplate& w = want->items[i];
      const Item& g = got.items[i];
      SCOPED_TRACE("control " + std::to_string(w.id));
      EXPECT_EQ(g.id, static_cast<DWORD>(w.id));
      // The system compares class names without regard to case, and windres writes them in capitals.
      EXPECT_EQ(Upper(g.className), Upper(w.className));
      EXPECT_EQ(g.style, w.style);
      EXPECT_EQ(g.exStyle, w.exStyle);
      EXPECT_EQ(g.x, w.x);
      EXPECT_EQ(g.y, w.y);
      EXPECT_EQ(g.cx, w.cx);
      EXPECT_EQ(g.cy, w.cy);
      EXPECT_EQ(g.text, w.text);
    }
  }
}

}  // namespace
