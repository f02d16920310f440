/*
 * Encodes frames as a 4-byte big-endian length (counting the type byte and the payload), then the
 * type byte, then the payload. It checks incoming length fields, parses the 9-byte UDPToCar
 * header, and writes UDPFromCar records either alone or straight into a 'U' frame. Both of those
 * paths share one record writer, so the two layouts agree byte for byte.
 */
#include "wire/wire.h"

#include "base/byteorder.h"

#include <cstring>

#include <string>

namespace wire {

using base::GetBE16;
using base::GetBE32;
using base::PutBE16;
using base::PutBE32;

std::vector<uint8_t> EncodeFrame(uint8_t type, std::span<const uint8_t> payload) {
  std::vector<uint8_t> f;
  f.reserve(5 + payload.size());
  f.resize(5);
  // The length counts the type byte, so EncodeFrame(kPong, {}) gives 00 00 00 01 'P'.
  PutBE32(f.data(), uint32_t(payload.size() + 1));
  f[4] = type;
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

base::Result<uint32_t> DecodeFrameLength(std::span<const uint8_t, 4> header) {
  uint32_t n = GetBE32(header.data());
  // Zero is rejected because every frame has at least its type byte; the upper bound lets
  // FrameReader refuse a length before sizing its buffer for it.
  if (n == 0 || n > kMaxFrame) return base::Error("ungültige Rahmenlänge " + std::to_string(n));
  return n;
}

// Only the trailing CRs go; "a\rb\r" becomes "a\rb".
std::string_view TrimCR(std::string_view line) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

base::Error ErrZeileZuLang() {
  // One shared value, so callers may recognise it with Is().
  static const base::Error err("Zeile zu lang");
  return err;
}

// Layout: source port at bytes 0..1, broadcast flag at 2, destination IPv4 at 3..6, destination
// port at 7..8, then the payload. Only a flag byte of 1 means broadcast; 0, 2 and FF all read as
// false. The payload is a view into b, which must outlive the result.
base::Result<UDPToCar> ParseUDPToCar(std::span<const uint8_t> b) {
  if (b.size() < kUDPToCarHeader) return base::Error("UDPToCar zu kurz");
  UDPToCar r;
  r.SrcPort = GetBE16(&b[0]);
  r.Broadcast = b[2] == 1;
  r.DstIP = asio::ip::address_v4(GetBE32(&b[3]));
  r.DstPort = GetBE16(&b[7]);
  r.Payload = b.subspan(kUDPToCarHeader);
  return r;
}

namespace {

// Writes the record (header and payload) at out, which has room for it.
void putUDPFromCar(const UDPFromCar& r, uint8_t* out) {
  // Senders are IPv4 link-local; an IPv4-mapped IPv6 address counts as its
  // IPv4 part. Anything else cannot be written in 4 bytes and stays 0.0.0.0.
  asio::ip::address_v4 ip;
  if (r.SrcIP.is_v4()) {
    ip = r.SrcIP.to_v4();
  } else if (r.SrcIP.is_v6() && r.SrcIP.to_v6().is_v4_mapped()) {
    auto b6 = r.SrcIP.to_v6().to_bytes();
    ip = asio::ip::address_v4({b6[12], b6[13], b6[14], b6[15]});
  }
  PutBE32(out, ip.to_uint());
  PutBE16(out + 4, r.SrcPort);
  PutBE16(out + 6, r.DstPort);
  out[8] = r.Main ? 1 : 0;
  // The guard keeps memcpy from being handed the data pointer of an empty span, which may be null.
  if (!r.Payload.empty()) std::memcpy(out + kUDPFromCarHeader, r.Payload.data(), r.Payload.size());
}

}  // namespace

std::vector<uint8_t> UDPFromCar::Marshal() const {
  // The vector is sized to exactly the header plus the payload, which is the room putUDPFromCar
  // writes into.
  std::vector<uint8_t> out(kUDPFromCarHeader + Payload.size());
  putUDPFromCar(*this, out.data());
  return out;
}

std::vector<uint8_t> UDPFromCar::Frame() const {
  std::vector<uint8_t> f;
  // Built through AppendFrame, so Frame and AppendFrame cannot produce different bytes.
  AppendFrame(f);
  return f;
}

void UDPFromCar::AppendFrame(std::vector<uint8_t>& out) const {
  const std::size_t at = out.size();
  // The resize comes before f is taken because it may reallocate. One resize makes room for the
  // whole frame, so the record is written in place with no separate copy of the payload.
  out.resize(at + 5 + kUDPFromCarHeader + Payload.size());
  uint8_t* f = out.data() + at;
  // Counts the type byte, matching EncodeFrame(kUDPFromCar, Marshal()); for example, a 3-byte
  // payload gives length 13 and a 17-byte frame.
  PutBE32(f, uint32_t(1 + kUDPFromCarHeader + Payload.size()));
  f[4] = kUDPFromCar;
  putUDPFromCar(*this, f + 5);
}

}  // namespace wire
