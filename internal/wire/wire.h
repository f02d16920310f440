// The session wire format between the workshop side and the agent: the
// greeting line, length-prefixed frames, and the two UDP records carried in
// frames. Encoders and decoders are pure functions over byte buffers; the
// greeting line and the frames are read from any Asio stream by the readers
// below. A frame goes out as one buffer made by EncodeFrame (or
// UDPFromCar::Frame), written whole by its sender.
//
// Thread rules: the codecs keep no state. A stream is read by one task at a
// time (one FrameReader per stream); writers serialise frames themselves.
#pragma once

#include "base/deadline.h"
#include "base/error.h"
#include "base/fairness.h"

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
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
  // The same frame added at the end of out (frames one after another).
  void AppendFrame(std::vector<uint8_t>& out) const;
};

// ---- stream operations ----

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

// Reads the frames of one stream through one buffer, so that a stream of
// small frames costs one system call for many of them. Reads are tried at
// once and awaited only when nothing has arrived (the stream must be in
// non-blocking mode, or never block, as a MemStream); a stream that keeps
// delivering yields to other tasks now and then. The buffer grows to the
// largest frame read, at most 4 + kMaxFrame bytes: the length field is
// checked before anything is allocated for the frame.
template <class Stream>
class FrameReader {
 public:
  explicit FrameReader(Stream& s) : s_(s), deadline_(s.get_executor()), buf_(64 * 1024) {}

  // The next frame, its type byte first, then the payload: a view into the
  // buffer, valid until the next call. Otherwise the error that ends the
  // stream: its end, a failed read, "i/o timeout" when limit passed while
  // the frame was not yet buffered whole, or a bad length field. The limit
  // is for the whole frame, its length and its body together.
  asio::awaitable<base::Result<std::span<const uint8_t>>> Next(std::chrono::steady_clock::duration limit) {
    start_ += std::exchange(last_, 0);
    const auto until = std::chrono::steady_clock::now() + limit;
    if (auto err = co_await fill(4, until)) co_return err;
    auto n = DecodeFrameLength(std::span<const uint8_t, 4>(buf_.data() + start_, 4));
    if (n.err) co_return n.err;
    if (auto err = co_await fill(4 + std::size_t{n.value}, until)) co_return err;
    last_ = 4 + std::size_t{n.value};
    co_return std::span<const uint8_t>(buf_.data() + start_ + 4, n.value);
  }

  // The next frame, as Next gives it, if it is already buffered whole and
  // of the given type; otherwise nothing, and the frame stays for Next.
  // Never reads and never moves the buffer, so the views of frames taken
  // before stay valid as well.
  std::optional<std::span<const uint8_t>> NextBuffered(uint8_t type) {
    const std::size_t from = start_ + last_;
    if (end_ - from < 5) return std::nullopt;
    auto n = DecodeFrameLength(std::span<const uint8_t, 4>(buf_.data() + from, 4));
    if (n.err || end_ - from < 4 + std::size_t{n.value} || buf_[from + 4] != type) return std::nullopt;
    start_ = from;
    last_ = 4 + std::size_t{n.value};
    return std::span<const uint8_t>(buf_.data() + start_ + 4, n.value);
  }

 private:
  asio::awaitable<base::Error> fill(std::size_t need, std::chrono::steady_clock::time_point until) {
    if (end_ - start_ >= need) co_return base::Error();
    if (buf_.size() - start_ < need) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
      if (buf_.size() < need) buf_.resize(need);
    }
    // Try what has already arrived before waiting for more.
    std::error_code now;
    end_ += s_.read_some(asio::buffer(buf_.data() + end_, buf_.size() - end_), now);
    if (now && now != asio::error::would_block) co_return base::Error::From(now);
    if (end_ - start_ >= need) {
      co_await budget_.Spend();  // a busy peer must not starve the other tasks
      co_return base::Error();
    }
    budget_.Reset();
    deadline_.ArmAt(until);
    while (end_ - start_ < need) {
      auto [ec, n] = co_await s_.async_read_some(
          asio::buffer(buf_.data() + end_, buf_.size() - end_),
          asio::bind_cancellation_slot(deadline_.Slot(), asio::experimental::as_tuple(asio::use_awaitable)));
      if (ec) {
        deadline_.Disarm();
        co_return base::Error(deadline_.Fired() ? std::string("i/o timeout") : base::Text(ec));
      }
      end_ += n;
    }
    deadline_.Disarm();
    co_return base::Error();
  }

  Stream& s_;
  base::OpDeadline deadline_;
  base::Budget budget_;
  std::vector<uint8_t> buf_;
  std::size_t start_ = 0, end_ = 0, last_ = 0;
};

}  // namespace wire
