// The copy of one direction of a tunnel, from one stream socket to another,
// and what the system's own copy (tunnelcopy_linux.cpp, tunnelcopy_windows.cpp)
// shares with the plain one: how a direction ended, the count of bytes held
// on their way, and the copy through a buffer that every system can do.
// pipe (tunnelcopy.cpp) joins two directions into a tunnel.
//
// Thread rules: a copy runs on the executor of its two sockets, which only
// that executor's thread touches; written, moved and holding belong to it.
#pragma once

#include "kunde/agent.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <system_error>

namespace kunde::tunnel {

inline constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);
// Large enough that a bulk transfer needs few system calls per direction.
inline constexpr std::size_t kCopyBuffer = 256 * 1024;

// How one direction of a tunnel ended: its source's end of stream, its
// source broken off (a reset or another read error), its destination gone,
// or its sockets closed by the tunnel's end.
enum class copyEnd { eof, readCut, writeFailed, closed };

inline copyEnd failed(copyEnd how, const std::error_code& ec) {
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return copyEnd::closed;
  return how;
}

// Counts a write that waits for its destination as bytes held in the tunnel.
struct Holding {
  int& n;
  explicit Holding(int& c) : n(c) { ++n; }
  ~Holding() { --n; }
  Holding(const Holding&) = delete;
  Holding& operator=(const Holding&) = delete;
};

inline bool wouldBlock(const std::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// How a write of writeNow ended: the error that ended it (none: all was
// written), and whether the destination took it all at once.
struct writeEnd {
  std::error_code ec;
  bool atOnce = false;
};

// Writes buf's n bytes to to: straight to the socket as far as it takes
// them, the rest through the event loop, counted in holding while it waits;
// adds what was written to written and sets moved. For the copies that try
// their sockets at once (non-blocking).
template <class To>
asio::awaitable<writeEnd> writeNow(To& to, const uint8_t* buf, std::size_t n, int64_t& written,
                                   Clock::time_point& moved, int& holding) {
  std::error_code ec;
  std::size_t w = to.write_some(asio::buffer(buf, n), ec);
  if (wouldBlock(ec)) w = 0;
  else if (ec) co_return writeEnd{ec, false};
  const bool atOnce = w == n;
  ec = {};
  if (!atOnce) {
    Holding held(holding);
    auto [rest_ec, rest] = co_await asio::async_write(to, asio::buffer(buf + w, n - w), tuple);
    ec = rest_ec;
    w += rest;
  }
  written += static_cast<int64_t>(w);
  if (w > 0) moved = Clock::now();
  co_return writeEnd{ec, atOnce};
}

// Copies through one buffer, allocated once for the direction.
template <class From, class To>
asio::awaitable<copyEnd> bufferCopy(From& from, To& to, int64_t& written, Clock::time_point& moved, int& holding) {
  std::unique_ptr<uint8_t[]> buf(new uint8_t[kCopyBuffer]);
  for (;;) {
    auto [rec, n] = co_await from.async_read_some(asio::buffer(buf.get(), kCopyBuffer), tuple);
    if (n > 0) {
      Holding held(holding);
      auto [wec, w] = co_await asio::async_write(to, asio::buffer(buf.get(), n), tuple);
      written += static_cast<int64_t>(w);
      if (w > 0) moved = Clock::now();
      if (wec) co_return failed(copyEnd::writeFailed, wec);
    }
    if (rec == asio::error::eof) co_return copyEnd::eof;
    if (rec) co_return failed(copyEnd::readCut, rec);
  }
}

// Copies from from to to with the system's best copy until from's end of
// stream (eof) or an error; adds the bytes written to written, sets moved at
// each write that moved bytes, and counts itself in holding while a write
// waits. Defined for the two directions between mesh::Conn and
// asio::ip::tcp::socket, one file per system.
template <class From, class To>
asio::awaitable<copyEnd> copyStream(From& from, To& to, int64_t& written, Clock::time_point& moved, int& holding);

}  // namespace kunde::tunnel
