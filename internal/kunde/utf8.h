// One UTF-8 decoding step, for the few places of the agent that look at text
// by characters (greeting words, Go-style quoting).
//
// Thread rules: no state.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

namespace kunde {

// The code point at s[i] and its length in bytes, or -1 and 1 for a byte
// that does not start a valid sequence (overlong forms and surrogates too).
inline std::pair<int32_t, size_t> decodeRune(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1};
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (n == 0 || c > 0xF4 || i + n > s.size()) return {-1, 1};
  int32_t r = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return {-1, 1};
    r = (r << 6) | (cc & 0x3F);
  }
  if ((n == 3 && r < 0x800) || (n == 4 && (r < 0x10000 || r > 0x10FFFF)) || (r >= 0xD800 && r <= 0xDFFF))
    return {-1, 1};
  return {r, n};
}

}  // namespace kunde
