// A lock for coroutines on one executor: Lock() suspends until the lock is
// free, without blocking the thread, and may give up at a deadline. Used as a
// session's write lock, so that frames from several tasks go out whole and one
// at a time. Waiters get the lock in the order they asked for it; an unlock
// hands it straight to the first waiter.
//
// Thread rules: use from the owning executor only.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <deque>
#include <optional>

namespace kunde {

class AsyncMutex {
 public:
  explicit AsyncMutex(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  class Guard {
   public:
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (m_) m_->unlock();
    }

   private:
    AsyncMutex* m_;
  };

  // Waits as long as it takes.
  asio::awaitable<Guard> Lock() {
    auto g = co_await LockUntil(std::chrono::steady_clock::time_point::max());
    co_return std::move(*g);
  }

  // The lock, or none when the deadline passed first.
  asio::awaitable<std::optional<Guard>> LockUntil(std::chrono::steady_clock::time_point deadline) {
    if (!locked_) {  // free: take it without suspending
      locked_ = true;
      co_return Guard(this);
    }
    waiter w(this, ex_, deadline);
    waiters_.push_back(&w);
    // Woken by the deadline or by unlock, which cancels the timer after
    // handing over the lock; granted tells which came first.
    co_await w.timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (w.granted) co_return Guard(this);
    co_return std::nullopt;
  }

 private:
  struct waiter {
    waiter(AsyncMutex* m, const asio::any_io_executor& ex, std::chrono::steady_clock::time_point d)
        : m(m), timer(ex, d) {}
    ~waiter() {  // gave up (or its coroutine was destroyed): leave the queue
      if (!granted) std::erase(m->waiters_, this);
    }
    AsyncMutex* m;
    asio::steady_timer timer;
    bool granted = false;
  };

  void unlock() {
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    waiter* next = waiters_.front();
    waiters_.pop_front();
    next->granted = true;  // the lock stays taken, now on behalf of next
    next->timer.cancel();
  }

  asio::any_io_executor ex_;
  bool locked_ = false;
  std::deque<waiter*> waiters_;
};

}  // namespace kunde
