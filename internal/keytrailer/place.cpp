#include "keytrailer/place.h"

#include "keytrailer/keytrailer.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <regex>

namespace keytrailer {

namespace {

constexpr std::size_t kTail = 12;  // length (4, little-endian) + magic (8)
constexpr uint16_t kSignedData = 2;  // WIN_CERT_TYPE_PKCS_SIGNED_DATA

uint32_t u32(std::string_view b, std::size_t at) {
  const auto* p = reinterpret_cast<const uint8_t*>(b.data() + at);
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t u16(std::string_view b, std::size_t at) {
  const auto* p = reinterpret_cast<const uint8_t*>(b.data() + at);
  return uint16_t(p[0] | p[1] << 8);
}
void put32(std::string& b, std::size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = char(v >> (8 * i));
}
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
  if (s < kTail || b.substr(s - 8) != kMagic) return std::nullopt;
  const uint32_t n = u32(b, s - kTail);
  if (n == 0 || n > kMaxKey || n > s - kTail) return std::nullopt;
  return s - kTail - n;
}

// Where the program's headers keep what the placement needs.
struct PE {
  std::size_t checksumAt = 0;  // the PE checksum field
  std::size_t securityAt = 0;  // the certificate table's entry (offset, size); 0: none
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
  const std::size_t sec = count + 4 + 4 * 8;  // directory 4: the certificate table
  if (u32(b, count) > 4 && sec + 8 <= b.size() && std::size_t(pe) + 24 + u16(b, pe + 20) >= sec + 8) {
    r.securityAt = sec;
  }
  return r;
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

std::string CheckKey(std::string_view key) {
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
  if (!key.starts_with(kKeyPrefix)) return "Der Schlüssel muss mit „tskey-“ beginnen.";
  // "tskey-" alone, or with only the kind of key after it ("tskey-auth-").
  static const std::regex prefixOnly("tskey-([a-z]+-)?");
  if (std::regex_match(key.begin(), key.end(), prefixOnly)) {
    return "Der Schlüssel ist unvollständig: nach „" + std::string(key) + "“ fehlt der Rest. Bitte den ganzen Schlüssel einfügen.";
  }
  return "";
}

bool NormaliseCode(std::string_view in, std::string& code, std::string& why) {
  code.clear();
  for (char ch : in)
    if (ch != ' ') code += ch;
  static const std::regex sixDigits("([0-9]{6})?");
  if (std::regex_match(code, sixDigits)) return true;
  why = "Der Auftragscode muss genau sechs Ziffern haben – oder leer bleiben.";
  return false;
}

std::string CopyName(std::string_view code) {
  return code.empty() ? "Quazeno-Remote.exe" : "Quazeno-Remote-" + std::string(code) + ".exe";
}

Copy Place(std::string_view program, std::string_view key, std::string_view name) {
  const auto pe = parsePE(program);
  if (!pe) return refuse(quoted(name) + " ist kein Windows-Programm. Bitte das Kundenprogramm (.exe) auswählen.");
  if (pe->securityAt != 0 && u32(program, pe->securityAt + 4) != 0) return placeSigned(program, *pe, key, name);
  // Unsigned: the key behind the image, in place of an earlier one.
  const std::size_t image = trailerStart(program).value_or(program.size());
  return Copy{.bytes = std::string(program.substr(0, image)) + trailer(key)};
}

std::string SignatureNote(bool isSigned) {
  return isSigned ? "Das Programm ist signiert; die Signatur bleibt gültig." : "Das Programm ist nicht signiert.";
}

}  // namespace keytrailer
