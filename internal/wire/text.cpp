/*
 * Decodes one UTF-8 sequence under strict rules, tests code points for Unicode white space, and
 * splits a greeting line into words. DecodeRune is the shared step: SplitFields and the chat
 * cleaning move forward by its length, or by a single byte when it returns length 0.
 */
#include "wire/text.h"

#include <cstdint>

namespace wire {

Rune DecodeRune(std::string_view s, std::size_t i) {
  const auto b0 = uint8_t(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t n;
  char32_t cp;
  // The second byte's range is narrowed per lead byte. E0 needs A0..BF, which rejects E0 9F BF (an
  // overlong U+07FF). ED allows at most 9F, which excludes the surrogates. F0 needs at least 90,
  // and F4 allows at most 8F.
  uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    // C0, C1, F5..FF and lone continuation bytes 80..BF land here.
    return {};
  }
  // Checked before any continuation byte is read, so a sequence cut off at the end gives len 0
  // instead of reading past s.
  if (s.size() - i < n) return {};
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = uint8_t(s[i + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return {};
    // Example: C3 BC starts with cp 0x03, then computes 0x03 << 6 | 0x3C = 0xFC.
    cp = cp << 6 | (b & 0x3F);
  }
  return {cp, n};
}

bool IsSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::vector<std::string> SplitFields(std::string_view line) {
  std::vector<std::string> words;
  std::string cur;
  for (std::size_t i = 0; i < line.size();) {
    const Rune r = DecodeRune(line, i);
    // An invalid byte is kept in the current word as one byte; a lone A0 is therefore part of a
    // word, not a space.
    const std::size_t n = r.len == 0 ? 1 : r.len;
    if (r.len != 0 && IsSpace(r.cp)) {
      // Empty words are never pushed, so leading, trailing and repeated white space produce no
      // fields.
      if (!cur.empty()) words.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.append(line.substr(i, n));
    }
    i += n;
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

}  // namespace wire
