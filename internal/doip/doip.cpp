#include "doip/doip.h"

#include "base/byteorder.h"

namespace doip {

namespace {

constexpr std::size_t kVINLen = 17;

// Trailing NULs and blanks are padding; then everything that is not printable
// ASCII goes, wherever it stands. Padding is cut first, so blanks in front of
// a stray control byte at the end are kept.
std::string cleanVIN(std::span<const uint8_t> field) {
  std::size_t n = field.size();
  while (n > 0 && (field[n - 1] == 0x00 || field[n - 1] == 0x20)) --n;
  std::string vin;
  for (uint8_t b : field.first(n)) {
    if (b >= 0x20 && b <= 0x7E) vin.push_back(char(b));
  }
  return vin;
}

std::string upperHex(std::span<const uint8_t> b) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(2 * b.size());
  for (uint8_t x : b) {
    s.push_back(digits[x >> 4]);
    s.push_back(digits[x & 0x0F]);
  }
  return s;
}

}  // namespace

std::optional<Header> ParseHeader(std::span<const uint8_t> d) {
  if (d.size() < kHeaderLen) return std::nullopt;
  if (d[1] != uint8_t(~d[0])) return std::nullopt;
  uint32_t len = base::GetBE32(&d[4]);
  if (len > d.size() - kHeaderLen) return std::nullopt;
  return Header{base::GetBE16(&d[2]), d.subspan(kHeaderLen, len)};
}

std::optional<Vehicle> ParseAnnouncement(std::span<const uint8_t> d) {
  auto h = ParseHeader(d);
  if (!h || h->type != kVehicleAnnouncement || h->payload.size() < kAnnouncementMin) return std::nullopt;
  const auto p = h->payload;
  Vehicle v;
  v.VIN = cleanVIN(p.first(kVINLen));
  v.LogicalAddr = base::GetBE16(&p[17]);
  v.EID = upperHex(p.subspan(19, 6));
  return v;
}

std::vector<uint8_t> Build(uint16_t type, std::span<const uint8_t> payload) {
  const auto len = uint32_t(payload.size());
  uint8_t head[kHeaderLen] = {0xFF, 0x00};
  base::PutBE16(head + 2, type);
  base::PutBE32(head + 4, len);
  // Sized once and filled in place: g++ 12 warns wrongly about inserting
  // into a reserved empty vector.
  std::vector<uint8_t> m(kHeaderLen + payload.size());
  std::copy(std::begin(head), std::end(head), m.begin());
  std::copy(payload.begin(), payload.end(), m.begin() + kHeaderLen);
  return m;
}

std::vector<uint8_t> VehicleIdentRequest() { return Build(kVehicleIdentRequest, {}); }

}  // namespace doip
