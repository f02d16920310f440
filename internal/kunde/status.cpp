// The agent's status and log: the snapshot the page shows, its JSON form,
// the log lines (the ring in memory and protokoll.txt), and the texts the
// status carries (the error, the customer's end).
#include "kunde/agent.h"

#include "platform/folders.h"
#include "wire/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

namespace kunde {

namespace {

// Rejects C0 and C1 controls and DEL, plus soft hyphen, zero-width and bidirectional formatting
// marks, word joiners, the byte order mark and interlinear annotation characters, so none of them
// are copied raw.
bool printableRune(int32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return false;
  if (r == 0xAD || (r >= 0x200B && r <= 0x200F) || (r >= 0x2028 && r <= 0x202E) ||
      (r >= 0x2060 && r <= 0x206F) || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB))
    return false;
  return true;
}

}  // namespace

// Wraps s in double quotes and copies printable runes as their original bytes. Quote and backslash
// get a backslash, and other runes become a named escape or a hex escape sized to the code point.
// For example, a\n gives "a\n", and a lone 0xFF byte gives "\xff".
std::string quoteGo(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const wire::Rune rune = wire::DecodeRune(s, i);
    const int32_t r = int32_t(rune.cp);
    // An undecodable byte counts as length 1, so the loop always moves forward.
    const size_t n = rune.len == 0 ? 1 : rune.len;
    if (rune.len == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (printableRune(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x80) out += fmt::format("\\x{:02x}", r);
          else if (r < 0x10000) out += fmt::format("\\u{:04x}", r);
          else out += fmt::format("\\U{:08x}", r);
      }
    }
    i += n;
  }
  return out + "\"";
}

// ordered_json keeps the keys in insertion order. Empty optionals for cars and log become JSON
// null, while chat is dropped entirely when empty.
nlohmann::ordered_json toJSON(const Status& s) {
  nlohmann::ordered_json j;
  j["code"] = s.Code;
  j["netz"] = s.Netz;
  j["netzText"] = s.NetzText;
  j["adapter"] = s.Adapter;
  j["adapterIP"] = s.AdapterIP;
  if (s.Cars) {
    auto arr = nlohmann::ordered_json::array();
    for (const auto& c : *s.Cars)
      arr.push_back({{"ip", c.IP}, {"vin", c.VIN}, {"logical", c.Logical}, {"eid", c.EID}, {"lastSeen", c.LastSeen}});
    j["cars"] = std::move(arr);
  } else {
    j["cars"] = nullptr;
  }
  j["werkstatt"] = s.Werkstatt;
  j["tcp"] = s.TCP;
  j["bytesUp"] = s.BytesUp;
  j["bytesDown"] = s.BytesDown;
  j["fehler"] = s.Fehler;
  if (s.Log) j["log"] = *s.Log;
  else j["log"] = nullptr;
  j["chatOK"] = s.ChatOK;
  if (!s.Chat.empty()) j["chat"] = s.Chat;
  j["ende"] = s.Ende;
  j["hinweis"] = s.Hinweis;
  return j;
}

std::string StatusJSON(const Status& s) {
  // With replace, invalid UTF-8 in any string is written as U+FFFD instead of making dump throw.
  return toJSON(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// protokoll.txt stays below this size: a line that would cross it starts the
// file over, behind a line that says so. The ring in memory is not affected.
constexpr long long kLogFileMax = 4LL << 20;

// The file lock is held from the position check through the final write. For example, a 20-byte
// line at position 4 MiB minus 10 empties the file and writes the note, then the line.
void appendLogFile(std::FILE* f, const std::string& line) {
  const std::string withLF = line + "\n";
  platform::FileLock lock(f);
  // A negative position skips the size check, and the line is simply appended.
  long long pos = platform::FilePosition(f);
  if (pos >= 0 && pos + static_cast<long long>(withLF.size()) > kLogFileMax) {
    std::fflush(f);
    bool emptied = platform::EmptyFile(f);
    // Without emptying, the file just grows: writing from its start would
    // leave old lines behind the new ones.
    if (emptied) {
      std::rewind(f);
      // The note reuses the line's timestamp, which is everything before the first double space
      // that logf puts after the clock.
      const std::string note = line.substr(0, line.find("  ")) +
                               "  Protokoll neu begonnen: die Datei hatte 4 MB erreicht.\n";
      std::fwrite(note.data(), 1, note.size(), f);
    }
  }
  std::fwrite(withLF.data(), 1, withLF.size(), f);
}

}  // namespace

// Only the ring update runs under mu. The file append and the callback happen outside the lock.
void Agent::logf(const std::string& msg) {
  std::string line = platform::LocalClock(std::chrono::system_clock::now()) + "  " + msg;
  {
    std::lock_guard lk(mu);
    logLines.push_back(line);
    // Only the newest 200 lines are kept.
    if (logLines.size() > 200) logLines.erase(logLines.begin(), logLines.end() - 200);
  }
  if (logFile) appendLogFile(logFile, line);
  if (cfg.Logf) cfg.Logf(line);
}

void Agent::setFehler(const std::string& text) {
  std::lock_guard lk(mu);
  fehler = text;
}

// Every field is read under mu, so the snapshot is one consistent state. Cars and Log stay unset
// when empty and therefore show as null in JSON.
kunde::Status Agent::Status() {
  std::lock_guard lk(mu);
  kunde::Status s;
  s.TCP = tcpOpen.load();
  s.BytesUp = bytesUp.load();
  s.BytesDown = bytesDown.load();
  s.Code = cfg.Code;
  s.Netz = netz;
  s.NetzText = netzText;
  s.Adapter = ifName;
  s.Fehler = fehler;
  s.Werkstatt = sess != nullptr;
  if (ifIP) s.AdapterIP = ifIP->to_string();
  if (!cars.empty()) {
    std::vector<CarInfo> list;
    list.reserve(cars.size());
    for (const auto& [ip, c] : cars)
      list.push_back({ip.to_string(), c.v.VIN, fmt::format("0x{:04X}", c.v.LogicalAddr), c.v.EID,
                      platform::LocalClock(c.seen)});
    std::sort(list.begin(), list.end(), [](const CarInfo& a, const CarInfo& b) { return a.IP < b.IP; });
    s.Cars = std::move(list);
  }
  if (!logLines.empty()) {
    // Of the up to 200 lines kept, only the last 60 go into the snapshot.
    size_t from = logLines.size() > 60 ? logLines.size() - 60 : 0;
    s.Log = std::vector<std::string>(logLines.begin() + static_cast<std::ptrdiff_t>(from), logLines.end());
  }
  s.ChatOK = true;
  s.Chat = chat;
  s.Ende = ende;
  s.Hinweis = hinweis;
  return s;
}

// std::exchange lets only the first call log the end. logf takes mu itself, so it runs after the
// guarded block.
void Agent::KundeBeendet() {
  {
    std::lock_guard lk(mu);
    if (std::exchange(kundeEnde, true)) return;
  }
  logf("Kunde hat die Verbindung beendet");
}

}  // namespace kunde
