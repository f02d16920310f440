// A lock for coroutines on one executor: Lock() suspends until the lock is
// free, without blocking the thread. Used as a session's write lock, so that
// frames from several tasks go out whole and one at a time.
//
// Thread rules: use from the owning executor only.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace kunde {

class AsyncMutex {
 public:
  explicit AsyncMutex(asio::any_io_executor ex) : ch_(ex, 1) {}

  class Guard {
   public:
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (m_) m_->ch_.try_receive([](std::error_code, bool) {});
    }

   private:
    AsyncMutex* m_;
  };

  // Takes one slot of the one-slot channel; the Guard gives it back.
  asio::awaitable<Guard> Lock() {
    if (!ch_.try_send(std::error_code{}, true)) {  // free: take it without suspending
      std::error_code ec;
      co_await ch_.async_send(std::error_code{}, true, asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return Guard(this);
  }

 private:
  // (error_code, bool): Asio 1.22 cannot instantiate a channel of void(error_code).
  asio::experimental::channel<void(std::error_code, bool)> ch_;
};

}  // namespace kunde
