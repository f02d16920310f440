// The car socket's waits on Windows, all through the completion port: a
// receive into the socket's own buffer when nothing is queued, then the
// datagrams queued behind it without waiting; a send that found the socket
// full goes out as an overlapped send. Nothing here may wait for readiness
// (see carsock.h).
#include "kunde/carsock.h"

#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <mutex>

namespace kunde {

namespace {
constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);
}

asio::awaitable<carReceiver::Taken> carReceiver::Receive(asio::ip::udp::socket& s,
                                                         std::span<platform::Received> got) {
  // A socket that had more than one batch queued is asked again at once: no
  // round through the completion port while datagrams wait.
  if (!drained_) {
    std::error_code ec;
    std::size_t k = platform::ReceiveMany(s, batch_, got, ec);
    ownFirst_ = false;
    if (!ec) {
      drained_ = k < got.size();
      co_return Taken{k, false};
    }
    if (ec != asio::error::would_block) co_return Taken{};
  }
  if (!own_) own_.reset(new uint8_t[platform::kDatagramRoom]);
  ownFirst_ = false;
  auto [ec, n] = co_await s.async_receive_from(asio::buffer(own_.get(), platform::kDatagramRoom), got[0].from, tuple);
  if (ec) co_return Taken{0, true};
  got[0].size = n;
  ownFirst_ = true;
  // The datagrams that came with it, behind it in the batch buffer: slot i
  // for datagram i, as ReceiveMany places them.
  std::error_code more;
  std::size_t k = 1 + platform::ReceiveMany(s, batch_ + platform::kDatagramRoom, got.subspan(1), more);
  drained_ = k < got.size();
  co_return Taken{k, true};
}

asio::awaitable<std::pair<std::error_code, bool>> sendWhenFull(std::shared_ptr<carSock> c, platform::Outgoing d) {
  {
    std::lock_guard lk(c->sendMu);
    if (c->closed) co_return std::pair{std::error_code(asio::error::operation_aborted), false};
  }
  auto [ec, n] = co_await c->s.async_send_to(asio::buffer(d.data.data(), d.data.size()), d.to, tuple);
  co_return std::pair{ec, !ec};
}

}  // namespace kunde
