// The copy of a tunnel's direction on Windows: through one buffer, each
// read and write tried at once before it waits on the completion port.
#include "kunde/tunnelcopy.h"

#include <asio/socket_base.hpp>

#include <winsock2.h>

namespace kunde::tunnel {
namespace {

// Windows copies through a buffer only (readyCopy).
constexpr size_t kWindowsCopyBuffer = 1024 * 1024;

// How a source that read an end of stream ended. Wine reports a reset by the
// peer as an end of stream once its server has taken the reset in; a send of
// nothing tells the two apart (it fails on a reset connection only, and sends
// nothing on a healthy one), so that a cut transfer is not passed on as a
// finished one. After this side's own half-close the send fails either way:
// then it stays an end of stream.
template <class S>
copyEnd endOfStream(S& s) {
  char none = 0;
  if (::send(s.native_handle(), &none, 0, 0) == SOCKET_ERROR) {
    int e = ::WSAGetLastError();
    if (e == WSAECONNRESET || e == WSAECONNABORTED) return copyEnd::readCut;
  }
  return copyEnd::eof;
}

// Copies through one buffer, tried at once: on Windows every overlapped
// operation is a round through the completion port (under Wine calls into
// its server as well), so reads and writes on the non-blocking sockets go
// straight to the system and wait through the port only where they must (a
// zero-byte receive until the source has data, an overlapped send of what
// the destination could not take at once). Under Wine a call costs about
// the same whatever it moves, hence the larger buffer.
template <class From, class To>
asio::awaitable<copyEnd> readyCopy(From& from, To& to, int64_t& written, Clock::time_point& moved, int& holding) {
  std::unique_ptr<uint8_t[]> buf(new uint8_t[kWindowsCopyBuffer]);
  std::error_code ec;
  for (;;) {
    std::size_t n = from.read_some(asio::buffer(buf.get(), kWindowsCopyBuffer), ec);
    if (wouldBlock(ec)) {
      auto [wec] = co_await from.async_wait(asio::socket_base::wait_read, tuple);
      if (wec) co_return failed(copyEnd::readCut, wec);
      continue;
    }
    if (ec == asio::error::eof) co_return endOfStream(from);
    if (ec) co_return failed(copyEnd::readCut, ec);
    const auto wrote = co_await writeNow(to, buf.get(), n, written, moved, holding);
    if (wrote.ec) co_return failed(copyEnd::writeFailed, wrote.ec);
  }
}
}  // namespace

template <class From, class To>
asio::awaitable<copyEnd> copyStream(From& from, To& to, int64_t& written, Clock::time_point& moved, int& holding) {
  std::error_code nb;
  from.non_blocking(true, nb);
  if (!nb) to.non_blocking(true, nb);
  if (!nb) co_return co_await readyCopy(from, to, written, moved, holding);
  co_return co_await bufferCopy(from, to, written, moved, holding);
}

template asio::awaitable<copyEnd> copyStream(mesh::Conn&, asio::ip::tcp::socket&, int64_t&, Clock::time_point&, int&);
template asio::awaitable<copyEnd> copyStream(asio::ip::tcp::socket&, mesh::Conn&, int64_t&, Clock::time_point&, int&);

}  // namespace kunde::tunnel
