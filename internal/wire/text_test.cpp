#include "wire/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wire {
namespace {

TEST(DecodeRune, ValidAndInvalidSequences) {
  struct Case {
    std::string in;
    char32_t cp;
    std::size_t len;  // 0: invalid
  } cases[] = {
      {"A", 'A', 1},
      {"\xC3\xBC", 0xFC, 2},                // ü
      {"\xE2\x80\xAF", 0x202F, 3},          // narrow no-break space
      {"\xF0\x9F\x9A\x97", 0x1F697, 4},     // a car
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},    // the last code point
      {"\xC0\xAF", 0, 0},                   // overlong /
      {"\xE0\x9F\xBF", 0, 0},               // overlong U+07FF
      {"\xF0\x8F\xBF\xBF", 0, 0},           // overlong U+FFFF
      {"\xED\xA0\x80", 0, 0},               // surrogate D800
      {"\xF4\x90\x80\x80", 0, 0},           // above U+10FFFF
      {"\xF5\x80\x80\x80", 0, 0},           // no lead byte
      {"\x80", 0, 0},                       // continuation byte alone
      {"\xE2\x80", 0, 0},                   // cut short
      {"\xC3(", 0, 0},                      // no continuation byte
  };
  for (const auto& c : cases) {
    const Rune r = DecodeRune(c.in, 0);
    EXPECT_EQ(r.len, c.len) << testing::PrintToString(c.in);
    if (c.len != 0) {
      EXPECT_EQ(r.cp, c.cp) << testing::PrintToString(c.in);
    }
  }
  // Decoding starts where it is told to.
  EXPECT_EQ(DecodeRune("a\xC3\xBC", 1).cp, char32_t(0xFC));
}

TEST(SplitFields, UnicodeWhiteSpaceSeparatesInvalidBytesDoNot) {
  struct Case {
    std::string in;
    std::vector<std::string> words;
  } cases[] = {
      {"QZR1 CTRL 123456", {"QZR1", "CTRL", "123456"}},
      {"  QZR1\t\tTCP \v169.254.1.2:13400  ", {"QZR1", "TCP", "169.254.1.2:13400"}},
      {"QZR1\xC2\xA0" "CTRL\xE3\x80\x80" "1\xE2\x80\xAF" "2", {"QZR1", "CTRL", "1", "2"}},  // NBSP, ideographic, narrow
      {"QZR1\xC2\x85" "CTRL", {"QZR1", "CTRL"}},             // NEL
      {"QZR1\xE2\x80\x8B" "CTRL", {"QZR1\xE2\x80\x8B" "CTRL"}},  // zero width space is no white space
      {"QZR1\xA0" "CTRL", {"QZR1\xA0" "CTRL"}},              // a lone byte A0 is not U+00A0
      {"\xFF \xFE\xFD", {"\xFF", "\xFE\xFD"}},
      {"", {}},
      {" \t ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitFields(c.in), c.words) << testing::PrintToString(c.in);
}

}  // namespace
}  // namespace wire
