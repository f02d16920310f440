// The car socket's waits on Linux: readiness, then one system call for
// everything queued (recvmmsg), into the shared batch buffer.
#include "kunde/carsock.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace kunde {

namespace {
constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);
}

asio::awaitable<carReceiver::Taken> carReceiver::Receive(asio::ip::udp::socket& s,
                                                         std::span<platform::Received> got) {
  Taken t;
  for (;;) {
    std::error_code ec;
    t.n = platform::ReceiveMany(s, batch_, got, ec);
    if (ec != asio::error::would_block) co_return t;
    auto [wec] = co_await s.async_wait(asio::ip::udp::socket::wait_read, tuple);
    t.waited = true;
    if (wec) co_return Taken{0, true};
  }
}

asio::awaitable<std::pair<std::error_code, bool>> sendWhenFull(std::shared_ptr<carSock> c, platform::Outgoing) {
  auto [ec] = co_await c->s.async_wait(asio::ip::udp::socket::wait_write, tuple);
  co_return std::pair{ec, false};
}

}  // namespace kunde
