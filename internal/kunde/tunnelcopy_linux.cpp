// The copy of a tunnel's direction on Linux: small reads through a buffer,
// bulk transfers spliced through a pipe in the kernel.
#include "kunde/tunnelcopy.h"

#include "platform/net.h"

#include <asio/socket_base.hpp>

namespace kunde::tunnel {
namespace {

// The buffer for copied reads, and the read size from which the next read
// splices instead (a bulk transfer, where copying would cost more than the
// pipe's extra system call).
constexpr size_t kSmallCopy = 64 * 1024;
constexpr size_t kBulkRead = 16 * 1024;

// Copies until from's end of stream (none) or an error. What a read finds
// goes on in one of two ways, chosen by the size of the previous read: small
// amounts (a request, its answer) through a buffer, two plain system calls;
// once a read finds kBulkRead or more, a bulk transfer is under way and the
// kernel moves the data through the pipe without copying it (splice), until
// a read finds less again. Sockets the kernel cannot splice stay with the
// buffer.
template <class From, class To>
asio::awaitable<copyEnd> adaptiveCopy(From& from, To& to, platform::Splice& sp, int64_t& written,
                                      Clock::time_point& moved, int& holding) {
  std::unique_ptr<uint8_t[]> buf(new uint8_t[kSmallCopy]);
  bool bulk = false, canSplice = true, drained = false;
  std::error_code ec;
  for (;;) {
    if (!bulk || !canSplice) {
      if (drained) {
        // The last read took less than the buffer holds, so it emptied the
        // socket of bytes: wait rather than ask again. The wait ends at
        // once when the socket is readable already (bytes that came
        // meanwhile, or its end, which a read of bytes leaves behind).
        drained = false;
        auto [wec] = co_await from.async_wait(asio::socket_base::wait_read, tuple);
        if (wec) co_return failed(copyEnd::readCut, wec);
      }
      std::size_t n = from.read_some(asio::buffer(buf.get(), kSmallCopy), ec);
      if (wouldBlock(ec)) {
        auto [wec] = co_await from.async_wait(asio::socket_base::wait_read, tuple);
        if (wec) co_return failed(copyEnd::readCut, wec);
        continue;
      }
      if (ec == asio::error::eof) co_return copyEnd::eof;
      if (ec) co_return failed(copyEnd::readCut, ec);
      // Written at once where the destination takes it, which a request or
      // its answer nearly always does: no round through the event loop
      // between the read and the next one.
      const auto wrote = co_await writeNow(to, buf.get(), n, written, moved, holding);
      if (wrote.ec) co_return failed(copyEnd::writeFailed, wrote.ec);
      bulk = n >= kBulkRead;
      // After a write that had to wait, bytes have likely come: read again.
      drained = wrote.atOnce && n < kSmallCopy && !(bulk && canSplice);
      continue;
    }
    std::size_t n = sp.In(static_cast<int>(from.native_handle()), ec);
    if (wouldBlock(ec)) {
      auto [wec] = co_await from.async_wait(asio::socket_base::wait_read, tuple);
      if (wec) co_return failed(copyEnd::readCut, wec);
      continue;
    }
    if (ec == asio::error::invalid_argument) {  // nothing moved: on with the buffer
      canSplice = false;
      continue;
    }
    if (ec) co_return failed(copyEnd::readCut, ec);
    if (n == 0) co_return copyEnd::eof;
    bulk = n >= kBulkRead;
    while (sp.pending() > 0) {
      std::size_t m = sp.Out(static_cast<int>(to.native_handle()), ec);
      written += static_cast<int64_t>(m);
      if (m > 0) moved = Clock::now();
      if (wouldBlock(ec)) {
        Holding held(holding);
        auto [wec] = co_await to.async_wait(asio::socket_base::wait_write, tuple);
        if (wec) co_return failed(copyEnd::writeFailed, wec);
      } else if (ec) {
        co_return failed(copyEnd::writeFailed, ec);
      }
    }
  }
}

}  // namespace

template <class From, class To>
asio::awaitable<copyEnd> copyStream(From& from, To& to, int64_t& written, Clock::time_point& moved, int& holding) {
  if (auto sp = platform::Splice::Open()) {
    std::error_code ignored;
    from.non_blocking(true, ignored);
    to.non_blocking(true, ignored);
    co_return co_await adaptiveCopy(from, to, *sp, written, moved, holding);
  }
  co_return co_await bufferCopy(from, to, written, moved, holding);
}

template asio::awaitable<copyEnd> copyStream(mesh::Conn&, asio::ip::tcp::socket&, int64_t&, Clock::time_point&, int&);
template asio::awaitable<copyEnd> copyStream(asio::ip::tcp::socket&, mesh::Conn&, int64_t&, Clock::time_point&, int&);

}  // namespace kunde::tunnel
