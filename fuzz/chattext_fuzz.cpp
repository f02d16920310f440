// ChatText on any bytes. Its promises are checked on every result, with a
// UTF-8 decoder of this file's own, and a breach aborts:
// valid UTF-8; at most 1,000 code points; never more than three LFs in a row;
// no control character but the LF, no tab, no line or paragraph separator, no
// bidi override; no white space at either end; cleaning twice changes nothing.
#include "check.h"
#include "wire/chat.h"

#include <string>
#include <vector>

namespace {

// Strict decoding into code points; false on any invalid sequence.
bool decodeStrict(const std::string& s, std::vector<char32_t>& out) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = uint8_t(s[i]);
    int n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || i + std::size_t(n) > s.size()) return false;
    char32_t cp = n == 1 ? b : b & (0x7F >> n);
    for (int k = 1; k < n; ++k) {
      const auto c = uint8_t(s[i + std::size_t(k)]);
      if ((c & 0xC0) != 0x80) return false;
      cp = cp << 6 | (c & 0x3F);
    }
    static const char32_t minFor[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < minFor[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    out.push_back(cp);
    i += std::size_t(n);
  }
  return true;
}

bool whiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool removed(char32_t c) {
  if (c == '\n') return false;
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0x202D || c == 0x202E;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string out = wire::ChatText(std::string_view(reinterpret_cast<const char*>(data), size));
  std::vector<char32_t> cps;
  FUZZ_CHECK(decodeStrict(out, cps));
  FUZZ_CHECK(cps.size() <= wire::kChatMaxChars);
  int run = 0;
  for (char32_t c : cps) {
    run = c == '\n' ? run + 1 : 0;
    FUZZ_CHECK(run <= 3);
    FUZZ_CHECK(!removed(c));
  }
  if (!cps.empty()) FUZZ_CHECK(!whiteSpace(cps.front()) && !whiteSpace(cps.back()));
  FUZZ_CHECK(wire::ChatText(out) == out);
  return 0;
}
