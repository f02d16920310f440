#include "wire/wire.h"

#include <cstring>

#include <string>

namespace wire {

namespace {

void putU16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

void putU32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

uint16_t getU16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

uint32_t getU32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

}  // namespace

std::vector<uint8_t> EncodeFrame(uint8_t type, std::span<const uint8_t> payload) {
  std::vector<uint8_t> f;
  f.reserve(5 + payload.size());
  f.resize(5);
  putU32(f.data(), uint32_t(payload.size() + 1));
  f[4] = type;
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

base::Result<uint32_t> DecodeFrameLength(std::span<const uint8_t, 4> header) {
  uint32_t n = getU32(header.data());
  if (n == 0 || n > kMaxFrame) return base::Error("ungültige Rahmenlänge " + std::to_string(n));
  return n;
}

std::string_view TrimCR(std::string_view line) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

base::Error ErrZeileZuLang() {
  // One shared value, so callers may recognise it with Is().
  static const base::Error err("Zeile zu lang");
  return err;
}

base::Result<UDPToCar> ParseUDPToCar(std::span<const uint8_t> b) {
  if (b.size() < kUDPToCarHeader) return base::Error("UDPToCar zu kurz");
  UDPToCar r;
  r.SrcPort = getU16(&b[0]);
  r.Broadcast = b[2] == 1;
  r.DstIP = asio::ip::address_v4(getU32(&b[3]));
  r.DstPort = getU16(&b[7]);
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
  putU32(out, ip.to_uint());
  putU16(out + 4, r.SrcPort);
  putU16(out + 6, r.DstPort);
  out[8] = r.Main ? 1 : 0;
  if (!r.Payload.empty()) std::memcpy(out + kUDPFromCarHeader, r.Payload.data(), r.Payload.size());
}

}  // namespace

std::vector<uint8_t> UDPFromCar::Marshal() const {
  std::vector<uint8_t> out(kUDPFromCarHeader + Payload.size());
  putUDPFromCar(*this, out.data());
  return out;
}

std::vector<uint8_t> UDPFromCar::Frame() const {
  std::vector<uint8_t> f;
  AppendFrame(f);
  return f;
}

void UDPFromCar::AppendFrame(std::vector<uint8_t>& out) const {
  const std::size_t at = out.size();
  out.resize(at + 5 + kUDPFromCarHeader + Payload.size());
  uint8_t* f = out.data() + at;
  putU32(f, uint32_t(1 + kUDPFromCarHeader + Payload.size()));
  f[4] = kUDPFromCar;
  putUDPFromCar(*this, f + 5);
}

}  // namespace wire
