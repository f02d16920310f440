// Text by characters, for the greeting line and the chat texts: one UTF-8
// decoding step, Unicode's white space, and the greeting's words.
//
// Thread rules: no state; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace wire {

struct Rune {
  char32_t cp = 0;
  std::size_t len = 0;  // 0: no valid sequence starts here
};

// Decodes the UTF-8 sequence at s[i] (i < s.size()). Overlong forms,
// surrogates, code points above U+10FFFF and truncated sequences are invalid
// (len 0); a caller then takes the one byte at s[i] on its own and goes on
// with the next, which passes over every invalid sequence whole.
Rune DecodeRune(std::string_view s, std::size_t i);

// White space as Unicode defines it (the White_Space property).
bool IsSpace(char32_t c);

// Splits a greeting line into words at runs of white space; bytes that are
// not valid UTF-8 belong to words.
std::vector<std::string> SplitFields(std::string_view line);

}  // namespace wire
