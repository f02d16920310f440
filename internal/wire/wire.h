// The session wire format between the workshop side and the agent: the
// greeting line, length-prefixed frames, and the two UDP records carried in
// frames. Encoders and decoders are pure functions over byte buffers; the
// stream readers and writers below are thin awaitables over any Asio stream.
//
// Thread rules: nothing here keeps state. A stream is read by one task at a
// time; writers serialise frames themselves (one WriteFrame at a time).
#pragma once

#include "base/error.h"

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wire {

inline constexpr std::size_t kMaxLine = 255;         // bytes before the LF
inline constexpr uint32_t kMaxFrame = 1u << 20;      // length field limit
inline constexpr std::size_t kUDPToCarHeader = 9;
inline constexpr std::size_t kUDPFromCarHeader = 9;

// Frame types.
inline constexpr uint8_t kChat = 'C';
inline constexpr uint8_t kPing = 'p';
inline constexpr uint8_t kPong = 'P';
inline constexpr uint8_t kStatus = 'S';
inline constexpr uint8_t kUDPToCar = 'u';
inline constexpr uint8_t kUDPFromCar = 'U';

// ---- pure codecs ----

// The whole frame in one buffer: length (type + payload) big-endian, type, payload.
std::vector<uint8_t> EncodeFrame(uint8_t type, std::span<const uint8_t> payload);

// The length field of a frame header, checked: 1 to kMaxFrame, else the
// error "ungültige Rahmenlänge %d".
base::Result<uint32_t> DecodeFrameLength(std::span<const uint8_t, 4> header);

// Removes the run of CRs at the end of a line (all of them).
std::string_view TrimCR(std::string_view line);

// A frame as read: one buffer holding type and payload.
struct Frame {
  std::vector<uint8_t> buf;  // buf[0] is the type
  uint8_t type() const { return buf[0]; }
  std::span<const uint8_t> payload() const { return std::span<const uint8_t>(buf).subspan(1); }
};

struct UDPToCar {
  uint16_t SrcPort = 0;
  bool Broadcast = false;
  asio::ip::address_v4 DstIP;
  uint16_t DstPort = 0;
  std::span<const uint8_t> Payload;  // refers to the frame's bytes
};
// Fewer than 9 bytes: "UDPToCar zu kurz".
base::Result<UDPToCar> ParseUDPToCar(std::span<const uint8_t> b);

struct UDPFromCar {
  asio::ip::address SrcIP;  // IPv4, or IPv4-mapped IPv6 (written as IPv4)
  uint16_t SrcPort = 0;
  uint16_t DstPort = 0;
  bool Main = false;
  std::span<const uint8_t> Payload;

  std::vector<uint8_t> Marshal() const;
  // The whole 'U' frame carrying the record, built in one buffer.
  std::vector<uint8_t> Frame() const;
};

// ---- stream operations ----

namespace detail {
// Completion condition that hands the stream everything still to transfer in
// each call. Asio's default cuts a transfer into steps of 64 KiB, which would
// split every larger frame into several writes.
struct WholeRest {
  std::size_t operator()(const std::error_code& ec, std::size_t) const {
    return ec ? 0 : std::numeric_limits<std::size_t>::max();
  }
};
}  // namespace detail

base::Error ErrZeileZuLang();

// Reads the greeting line one byte at a time, never past the LF. At most 255
// bytes before the LF; the 256th byte that is not LF fails with
// "Zeile zu lang". The stream's own errors pass through unchanged.
template <class Stream>
asio::awaitable<base::Result<std::string>> ReadLine(Stream& s) {
  std::string line;
  for (;;) {
    if (line.size() > kMaxLine) co_return ErrZeileZuLang();
    char c;
    std::error_code ec;
    co_await asio::async_read(s, asio::buffer(&c, 1), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return base::Error::From(ec);
    if (c == '\n') co_return std::string(TrimCR(line));
    line.push_back(c);
  }
}

// Writes one frame with one write call. A stream that takes only part of it
// (a full socket buffer) is given the rest until all is written or it fails.
template <class Stream>
asio::awaitable<base::Error> WriteFrame(Stream& s, uint8_t type, std::span<const uint8_t> payload) {
  std::vector<uint8_t> f = EncodeFrame(type, payload);
  std::error_code ec;
  co_await asio::async_write(s, asio::buffer(f), detail::WholeRest(), asio::redirect_error(asio::use_awaitable, ec));
  co_return base::Error::From(ec);
}

// Reads one whole frame. A bad length field fails before any further byte is
// read and before anything is allocated.
template <class Stream>
asio::awaitable<base::Result<Frame>> ReadFrame(Stream& s) {
  uint8_t hdr[4];
  std::error_code ec;
  co_await asio::async_read(s, asio::buffer(hdr), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return base::Error::From(ec);
  auto n = DecodeFrameLength(std::span<const uint8_t, 4>(hdr));
  if (n.err) co_return n.err;
  Frame f;
  f.buf.resize(n.value);
  co_await asio::async_read(s, asio::buffer(f.buf), detail::WholeRest(),
                            asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return base::Error::From(ec);
  co_return f;
}

}  // namespace wire
