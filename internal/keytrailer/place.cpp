#include "keytrailer/place.h"

#include "base/byteorder.h"
#include "jobcode/jobcode.h"
#include "keytrailer/keytrailer.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <regex>
#include <utility>
#include <vector>

namespace keytrailer {

namespace {

constexpr uint16_t kSignedData = 2;  // WIN_CERT_TYPE_PKCS_SIGNED_DATA

// The program's bytes at at, which the caller has checked are there.
const uint8_t* bytesAt(std::string_view b, std::size_t at) { return reinterpret_cast<const uint8_t*>(b.data() + at); }
uint32_t u32(std::string_view b, std::size_t at) { return base::GetLE32(bytesAt(b, at)); }
uint16_t u16(std::string_view b, std::size_t at) { return base::GetLE16(bytesAt(b, at)); }
void put32(std::string& b, std::size_t at, uint32_t v) { base::PutLE32(reinterpret_cast<uint8_t*>(b.data() + at), v); }
std::size_t align8(std::size_t n) { return (n + 7) & ~std::size_t(7); }

std::string trailer(std::string_view key) {
  std::string t(key);
  t.resize(key.size() + 4);
  put32(t, key.size(), uint32_t(key.size()));
  return t + kMagic;
}

// Where a trailer that Read would find begins, if the bytes end with one.
std::optional<std::size_t> trailerStart(std::string_view b) {
  const std::size_t s = b.size();
  if (s < kTail) return std::nullopt;
  const uint32_t n = ValidKey(bytesAt(b, s - kTail), s);
  if (n == 0) return std::nullopt;
  return s - kTail - n;
}

// Where the program's headers keep what the placement needs.
struct PE {
  std::size_t checksumAt = 0;  // the PE checksum field
  std::size_t securityAt = 0;  // the certificate table's entry (offset, size); 0: none
  uint32_t resourceRVA = 0;    // the resource directory; 0: none
  std::size_t sectionsAt = 0;  // the section table
  uint16_t sections = 0;
};

std::optional<PE> parsePE(std::string_view b) {
  if (b.size() < 0x40 || b[0] != 'M' || b[1] != 'Z') return std::nullopt;
  const uint32_t pe = u32(b, 0x3c);
  if (pe < 0x40 || pe > b.size() - 4 || b.compare(pe, 4, std::string_view("PE\0\0", 4)) != 0) return std::nullopt;
  const std::size_t opt = std::size_t(pe) + 24;  // after the signature and the file header
  if (opt + 2 > b.size()) return std::nullopt;
  const uint16_t magic = u16(b, opt);
  if (magic != 0x10b && magic != 0x20b) return std::nullopt;
  const std::size_t count = magic == 0x20b ? opt + 108 : opt + 92;  // number of directories
  if (count + 4 > b.size()) return std::nullopt;
  PE r{.checksumAt = opt + 64};
  const std::size_t optEnd = opt + u16(b, pe + 20);
  const std::size_t sec = count + 4 + 4 * 8;  // directory 4: the certificate table
  if (u32(b, count) > 4 && sec + 8 <= b.size() && optEnd >= sec + 8) r.securityAt = sec;
  const std::size_t res = count + 4 + 2 * 8;  // directory 2: the resources
  if (u32(b, count) > 2 && res + 8 <= b.size() && optEnd >= res + 8) r.resourceRVA = u32(b, res);
  r.sectionsAt = optEnd;
  r.sections = u16(b, pe + 6);
  return r;
}

// The file offset of n bytes at rva, if a section holds them in the file.
std::optional<std::size_t> fileOffset(std::string_view b, const PE& pe, uint64_t rva, uint64_t n) {
  for (std::size_t i = 0; i < pe.sections; ++i) {
    const std::size_t at = pe.sectionsAt + 40 * i;
    if (at + 40 > b.size()) return std::nullopt;
    const uint64_t va = u32(b, at + 12), raw = u32(b, at + 16), ptr = u32(b, at + 20);
    if (rva < va || rva + n > va + raw) continue;
    if (ptr + (rva - va) + n > b.size()) return std::nullopt;
    return std::size_t(ptr + (rva - va));
  }
  return std::nullopt;
}

// The version information's data: resource type 16, its first name and
// first language.
std::optional<std::string_view> versionData(std::string_view b, const PE& pe) {
  if (pe.resourceRVA == 0) return std::nullopt;
  const auto root = fileOffset(b, pe, pe.resourceRVA, 16);
  if (!root) return std::nullopt;
  // The entry of a directory at dir (relative to the root): the one of id, or
  // the first of all with id 0; its target, relative to the root again.
  auto entry = [&](uint32_t dir, uint32_t id, bool wantDir) -> std::optional<uint32_t> {
    const auto d = fileOffset(b, pe, uint64_t(pe.resourceRVA) + dir, 16);
    if (!d) return std::nullopt;
    const std::size_t n = std::size_t(u16(b, *d + 12)) + u16(b, *d + 14);
    for (std::size_t i = 0; i < n; ++i) {
      const auto e = fileOffset(b, pe, uint64_t(pe.resourceRVA) + dir + 16 + 8 * i, 8);
      if (!e) return std::nullopt;
      const uint32_t name = u32(b, *e), to = u32(b, *e + 4);
      if (id != 0 && name != id) continue;
      if (bool(to & 0x80000000u) != wantDir) return std::nullopt;
      return to & 0x7fffffffu;
    }
    return std::nullopt;
  };
  const auto names = entry(0, 16, true);
  const auto langs = names ? entry(*names, 0, true) : std::nullopt;
  const auto data = langs ? entry(*langs, 0, false) : std::nullopt;
  const auto d = data ? fileOffset(b, pe, uint64_t(pe.resourceRVA) + *data, 8) : std::nullopt;
  if (!d) return std::nullopt;
  const uint32_t rva = u32(b, *d), size = u32(b, *d + 4);
  const auto at = fileOffset(b, pe, rva, size);
  if (!at) return std::nullopt;
  return b.substr(*at, size);
}

// The texts of version information v ("ProductName" and the like): every
// node of text type with a value, walked as the tree of nodes it is.
void versionTexts(std::string_view v, std::vector<std::pair<std::u16string, std::u16string>>& out, int depth = 0) {
  auto text = [&](std::size_t at, std::size_t end, std::size_t& next) {
    std::u16string t;
    for (; at + 2 <= end; at += 2) {
      const char16_t c = u16(v, at);
      if (c == 0) {
        next = at + 2;
        return t;
      }
      t += c;
    }
    next = end;
    return t;
  };
  for (std::size_t at = 0; at + 6 <= v.size() && depth < 4;) {
    const std::size_t len = u16(v, at), valueLen = u16(v, at + 2), type = u16(v, at + 4);
    if (len < 6 || len > v.size() - at) return;
    const std::size_t end = at + len;
    std::size_t p;
    const std::u16string key = text(at + 6, end, p);
    p = (p + 3) & ~std::size_t(3);
    if (type == 1 && valueLen > 0 && p < end) {
      std::size_t q;
      out.emplace_back(key, text(p, std::min(end, p + 2 * valueLen), q));
    } else {
      // A binary value (type 0) is valueLen bytes long; the children follow.
      const std::size_t children = type == 0 ? (p + valueLen + 3) & ~std::size_t(3) : p;
      if (children < end) versionTexts(v.substr(children, end - children), out, depth + 1);
    }
    at = (end + 3) & ~std::size_t(3);
  }
}

// The customer program names itself in its version information.
bool isCustomerProgram(std::string_view b, const PE& pe) {
  const auto v = versionData(b, pe);
  if (!v) return false;
  std::vector<std::pair<std::u16string, std::u16string>> texts;
  versionTexts(*v, texts);
  auto has = [&](std::u16string_view k, std::u16string_view want) {
    for (const auto& [key, value] : texts)
      if (key == k && value == want) return true;
    return false;
  };
  return has(u"ProductName", u"Quazeno\u00AE Remote") && has(u"OriginalFilename", u"kunde.exe");
}

// The PE checksum of a file whose checksum field is zero: 16-bit words
// summed with end-around carry, plus the length. The carries are folded in
// at the end, which gives the same sum.
uint32_t checksum(std::string_view b) {
  const auto* p = reinterpret_cast<const uint8_t*>(b.data());
  const std::size_t n = b.size();
  uint64_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i]) | uint32_t(p[i + 1]) << 8;
  if (n % 2) sum += p[n - 1];
  while (sum > 0xffff) sum = (sum & 0xffff) + (sum >> 16);
  return uint32_t(sum + n);
}

// The end of the DER value at the front of der (a signature's SignedData),
// or 0 when it is not one with a definite length.
std::size_t derEnd(std::string_view der) {
  if (der.size() < 2 || uint8_t(der[0]) != 0x30) return 0;
  const uint8_t l = uint8_t(der[1]);
  std::size_t head = 2, len = l;
  if (l >= 0x80) {
    const std::size_t n = l & 0x7f;
    if (n == 0 || n > 4 || der.size() < 2 + n) return 0;
    len = 0;
    for (std::size_t i = 0; i < n; ++i) len = len << 8 | uint8_t(der[2 + i]);
    head += n;
  }
  return head + len <= der.size() ? head + len : 0;
}

bool allZero(std::string_view b) { return b.find_first_not_of('\0') == std::string_view::npos; }

std::string quoted(std::string_view name) { return "„" + std::string(name) + "“"; }

Copy refuse(std::string why) { return Copy{.fehler = std::move(why)}; }

// A signed program: the key goes inside the last certificate entry.
Copy placeSigned(std::string_view b, const PE& pe, std::string_view key, std::string_view name) {
  const std::string broken = "Die Signatur von " + quoted(name) +
                             " ist beschädigt oder unbekannt. Bitte das unveränderte Kundenprogramm nehmen.";
  const std::size_t off = u32(b, pe.securityAt), size = u32(b, pe.securityAt + 4);
  if (off < pe.securityAt || size < 8 || off > b.size() || size > b.size() - off) return refuse(broken);
  if (off + size != b.size()) {
    return refuse(quoted(name) + " ist signiert, hat aber hinter der Signatur noch weitere Daten. Ein Schlüssel "
                  "würde die Signatur ungültig machen. Bitte das unveränderte Kundenprogramm nehmen.");
  }
  // The entries follow each other at multiples of 8 bytes.
  std::size_t last = off;
  for (std::size_t p = off; p < b.size(); p += align8(u32(b, p))) {
    if (b.size() - p < 8 || u32(b, p) < 8 || u32(b, p) > b.size() - p) return refuse(broken);
    last = p;
  }
  if (u16(b, last + 6) != kSignedData) return refuse(broken);
  const std::size_t der = derEnd(b.substr(last + 8));
  if (der == 0) return refuse(broken);
  const std::size_t sigEnd = last + 8 + der;
  // Behind the signature: zeros, and the key of an earlier copy.
  const std::size_t keep = trailerStart(b).value_or(b.size());
  if (keep < sigEnd || !allZero(b.substr(sigEnd, keep - sigEnd))) return refuse(broken);

  const std::string t = trailer(key);
  // The signature's own padding, then enough zeros that the table stays a
  // multiple of 8 bytes long.
  const std::size_t entry = align8(sigEnd - last) + align8(t.size()) - t.size();
  Copy c{.bytes = std::string(b.substr(0, sigEnd)), .isSigned = true};
  c.bytes.resize(last + entry);
  c.bytes += t;
  put32(c.bytes, last, uint32_t(c.bytes.size() - last));
  put32(c.bytes, pe.securityAt + 4, uint32_t(c.bytes.size() - off));
  put32(c.bytes, pe.checksumAt, 0);
  put32(c.bytes, pe.checksumAt, checksum(c.bytes));
  return c;
}

}  // namespace

std::string_view TrimKey(std::string_view key) {
  constexpr std::string_view blank = " \t\n\v\f\r";
  const auto from = key.find_first_not_of(blank);
  if (from == std::string_view::npos) return {};
  return key.substr(from, key.find_last_not_of(blank) - from + 1);
}

std::string CheckKey(std::string_view key, std::string_view prefix) {
  if (key.empty()) return "Bitte den Zugangsschlüssel eingeben.";
  if (key.find_first_of(" \t\n\v\f\r") != std::string_view::npos) {
    return "Der Schlüssel enthält Leerzeichen oder Zeilenumbrüche. Bitte ihn ohne diese einfügen.";
  }
  for (char ch : key) {
    if (uint8_t(ch) < 0x21 || uint8_t(ch) > 0x7e) {
      return "Der Schlüssel enthält Zeichen, die in keinem Zugangsschlüssel vorkommen (etwa Umlaute). "
             "Bitte ihn genau so einfügen, wie er angezeigt wird.";
    }
  }
  if (key.size() > kMaxKey) return "Der Schlüssel ist zu lang (höchstens 4096 Zeichen). Bitte nur den einen Schlüssel einfügen.";
  if (!key.starts_with(prefix)) return "Der Schlüssel muss mit „" + std::string(prefix) + "“ beginnen.";
  // The prefix alone, or with only the kind of key after it ("tskey-auth-").
  static const std::regex kindOnly("([a-z]+-)?");
  const auto rest = key.substr(prefix.size());
  if (std::regex_match(rest.begin(), rest.end(), kindOnly)) {
    return "Der Schlüssel ist unvollständig: nach „" + std::string(key) + "“ fehlt der Rest. Bitte den ganzen Schlüssel einfügen.";
  }
  return "";
}

bool NormaliseCode(std::string_view in, std::string& code, std::string& why) {
  code.clear();
  for (char ch : in)
    if (ch != ' ') code += ch;
  if (code.empty() || jobcode::Valid(code)) return true;
  why = "Der Auftragscode muss genau sechs Ziffern haben – oder leer bleiben.";
  return false;
}

std::string CopyName(std::string_view code) {
  return code.empty() ? "Quazeno-Remote.exe" : "Quazeno-Remote-" + std::string(code) + ".exe";
}

std::string CheckHeaders(std::string_view head, std::string_view name) {
  if (parsePE(head)) return "";
  return quoted(name) + " ist kein Windows-Programm. Bitte das Kundenprogramm (.exe) auswählen.";
}

Copy Place(std::string_view program, std::string_view key, std::string_view name) {
  const auto pe = parsePE(program);
  if (!pe) return refuse(CheckHeaders(program, name));
  if (!isCustomerProgram(program, *pe)) {
    return refuse(quoted(name) + " ist nicht das Kundenprogramm von Quazeno® Remote. Bitte kunde.exe oder eine "
                  "schon erstellte Kopie auswählen.");
  }
  if (pe->securityAt != 0 && u32(program, pe->securityAt + 4) != 0) return placeSigned(program, *pe, key, name);
  // Unsigned: the key behind the image, in place of an earlier one.
  const std::size_t image = trailerStart(program).value_or(program.size());
  return Copy{.bytes = std::string(program.substr(0, image)) + trailer(key)};
}

std::string SignatureNote(bool isSigned) {
  return isSigned ? "Das Programm ist signiert; die Signatur bleibt gültig." : "Das Programm ist nicht signiert.";
}

}  // namespace keytrailer
