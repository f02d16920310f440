#include "wire/chat.h"

#include "wire/text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace wire {

namespace {

bool isControl(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Line and paragraph separators and the two bidi overrides that can make a
// text read differently from what was sent.
bool isDropped(char32_t c) { return c == 0x2028 || c == 0x2029 || c == 0x202D || c == 0x202E; }

// Trims white space at both ends of a valid UTF-8 text, in place. Only the
// ends are looked at.
void trimSpace(std::string& s) {
  std::size_t end = s.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && (uint8_t(s[start]) & 0xC0) == 0x80) --start;  // back to the lead byte
    if (!IsSpace(DecodeRune(s, start).cp)) break;
    end = start;
  }
  s.resize(end);
  std::size_t begin = 0;
  while (begin < s.size()) {
    Rune r = DecodeRune(s, begin);
    if (!IsSpace(r.cp)) break;
    begin += r.len;
  }
  s.erase(0, begin);
}

std::string localHourMinute() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &now);
#else
  localtime_r(&now, &tm);
#endif
  char buf[8];
  std::strftime(buf, sizeof buf, "%H:%M", &tm);
  return buf;
}

}  // namespace

// Invalid sequences are skipped while walking, so only valid characters reach
// the rules. A CR is a control character and is dropped without touching the
// LF run, which gives CR LF the same effect as a lone LF.
std::string ChatText(std::string_view text) {
  // Nothing grows: the result is never longer than the text, nor than 1,000
  // characters of at most four bytes.
  std::string out(std::min(text.size(), 4 * kChatMaxChars), '\0');
  char* w = out.data();
  std::size_t written = 0, lfRun = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (const auto b = uint8_t(text[i]); b >= 0x20 && b < 0x7F) {  // printable ASCII, the common case
      if (written == kChatMaxChars) break;
      lfRun = 0;
      *w++ = char(b);
      ++written;
      ++i;
      continue;
    }
    Rune r = DecodeRune(text, i);
    if (r.len == 0) {
      ++i;
      continue;
    }
    const char* bytes = text.data() + i;
    i += r.len;
    if (written == kChatMaxChars) break;
    if (r.cp == '\n') {
      if (++lfRun > 3) continue;
      *w++ = '\n';
    } else if (r.cp == '\t') {
      lfRun = 0;
      *w++ = ' ';
    } else if (isControl(r.cp) || isDropped(r.cp)) {
      continue;
    } else {
      lfRun = 0;
      std::memcpy(w, bytes, r.len);
      w += r.len;
    }
    ++written;
  }
  out.resize(std::size_t(w - out.data()));
  trimSpace(out);
  return out;
}

ChatMsg NeueChatMsg(std::string von, std::string text) {
  return ChatMsg{std::move(von), std::move(text), localHourMinute()};
}

std::vector<ChatMsg> ChatAnhaengen(std::vector<ChatMsg> history, ChatMsg m) {
  history.push_back(std::move(m));
  if (history.size() > kChatHistory) {
    history.erase(history.begin(), history.end() - std::ptrdiff_t(kChatHistory));
  }
  return history;
}

void to_json(nlohmann::json& j, const ChatMsg& m) {
  j = nlohmann::json{{"von", m.Von}, {"text", m.Text}, {"zeit", m.Zeit}};
}

void to_json(nlohmann::ordered_json& j, const ChatMsg& m) {
  j = nlohmann::ordered_json{{"von", m.Von}, {"text", m.Text}, {"zeit", m.Zeit}};
}

}  // namespace wire
