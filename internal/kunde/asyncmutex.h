// A lock for coroutines on one or several threads: Lock() suspends until the
// lock is free, without blocking the thread, and may give up at a deadline.
// Used as a session's write lock, so that frames from several tasks (on the
// agent's thread and on the car thread) go out whole and one at a time.
// Waiters get the lock in the order they asked for it; an unlock hands it
// straight to the first waiter, which is woken on its own executor.
//
// Thread rules: Lock, LockUntil and a guard's release may be called from any
// thread. A waiting coroutine's executor must be run by one thread at a time
// (an io_context with one thread, or a strand): its wake-up timer is touched
// only there. The internal mutex is held for a few instructions, never across
// a suspension.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace kunde {

class AsyncMutex {
 public:
  AsyncMutex() = default;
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
    const auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<waiter> w;
    {
      std::lock_guard lk(mu_);
      if (!locked_) {
        locked_ = true;  // free: taken without suspending
      } else {
        w = std::make_shared<waiter>(ex, deadline);
        waiters_.push_back(w);
      }
    }
    if (!w) co_return Guard(this);
    // Leaves the queue when this coroutine is destroyed while it waits, and
    // passes on a lock that was granted to it but never taken.
    struct settle {
      AsyncMutex* m;
      std::shared_ptr<waiter> w;
      ~settle() { m->settle(*w); }
    } s{this, w};
    // Woken by the deadline or by the unlock that granted the lock, which
    // has the timer cancelled on this coroutine's executor.
    co_await w->timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (take(*w)) co_return Guard(this);
    co_return std::nullopt;
  }

 private:
  struct waiter {
    waiter(const asio::any_io_executor& ex, std::chrono::steady_clock::time_point d) : ex(ex), timer(ex, d) {}
    const asio::any_io_executor ex;
    asio::steady_timer timer;  // touched on ex only
    bool granted = false;      // under mu_
    bool taken = false;        // under mu_
  };

  // After the wake-up: whether the lock was granted (it is now taken), else
  // the waiter leaves the queue.
  bool take(waiter& w) {
    std::lock_guard lk(mu_);
    if (w.granted) {
      w.taken = true;
      return true;
    }
    std::erase_if(waiters_, [&](const auto& p) { return p.get() == &w; });
    return false;
  }

  void settle(waiter& w) {
    bool passOn = false;
    {
      std::lock_guard lk(mu_);
      if (!w.granted) std::erase_if(waiters_, [&](const auto& p) { return p.get() == &w; });
      else passOn = !std::exchange(w.taken, true);
    }
    if (passOn) unlock();
  }

  void unlock() {
    std::shared_ptr<waiter> next;
    {
      std::lock_guard lk(mu_);
      if (waiters_.empty()) {
        locked_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
      next->granted = true;  // the lock stays taken, now on behalf of next
    }
    // The wait has begun before this runs: the waiter's executor runs the
    // cancel only after the coroutine suspended.
    asio::post(next->ex, [next] { next->timer.cancel(); });
  }

  std::mutex mu_;
  bool locked_ = false;  // under mu_
  std::deque<std::shared_ptr<waiter>> waiters_;  // under mu_
};

}  // namespace kunde
