#include "update/TextRules.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(FieldText, EndsAtFirstZeroOrFieldEnd) {
  const char full[4] = {'A', 'B', 'C', 'D'};
  const char middle[4] = {'A', 0, 'C', 0};
  const char empty[4] = {0, 'B', 'C', 'D'};
  EXPECT_EQ(FieldText(full), "ABCD");
  EXPECT_EQ(FieldText(middle), "A");
  EXPECT_EQ(FieldText(empty), "");
  EXPECT_EQ(FieldText(full, 2), "AB");
  EXPECT_EQ(FieldText(nullptr, 4), "");
}

TEST(MakeUpper, OnlyAsciiLetters) {
  std::string text = "az AZ09@[`{~\t\xE9\xFF";
  MakeUpper(text);
  EXPECT_EQ(text, "AZ AZ09@[`{~\t\xE9\xFF");
}

TEST(ReplaceAll, OnePassLeftToRightWithoutOverlap) {
  const struct {
    std::string text;
    std::string from;
    std::string to;
    std::string expected;
    std::size_t count;
  } cases[] = {
      {"DDFUFU", "DFU", "", "DFU", 1},
      {"DFUDFU", "DFU", "", "", 2},
      {"QD431C DFU", "DFU", "", "QD431C ", 1},
      {"aaa", "aa", "", "a", 1},
      {"ab", "a", "aa", "aab", 1},  // the replacement is not searched again
      {"x y  z ", " ", "", "xyz", 4},
      {"none", "DFU", "", "none", 0},
      {"text", "", "x", "text", 0},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    EXPECT_EQ(ReplaceAll(text, c.from, c.to), c.count) << "\"" << c.text << "\"";
    EXPECT_EQ(text, c.expected) << "\"" << c.text << "\"";
  }
}

}  // namespace
