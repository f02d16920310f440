// The session's write lock across threads: holders never overlap, waiters
// get it in their order, a deadline gives up, and a waiter that goes away
// leaves the lock usable.
#include "kunde/asyncmutex.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <functional>
#include <optional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace kunde {
namespace {

using namespace std::chrono_literals;
using Clk = std::chrono::steady_clock;

// An io_context served by a thread of its own until the end of the scope.
struct loop {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread t{[this] { io.run(); }};
  ~loop() {
    work.reset();
    t.join();
  }
};

asio::awaitable<void> yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

TEST(AsyncMutex, HoldersOnTwoThreadsNeverOverlap) {
  AsyncMutex m;
  std::atomic<int> inside{0}, overlaps{0};
  int count = 0;  // touched only under the lock: a race here is a fault the race detector shows
  auto task = [&](int rounds) -> asio::awaitable<void> {
    for (int i = 0; i < rounds; ++i) {
      auto g = co_await m.Lock();
      if (inside.fetch_add(1) != 0) overlaps++;
      co_await yield();  // the holder suspends, as a write that waits does
      ++count;
      inside.fetch_sub(1);
    }
  };
  std::vector<std::future<void>> done;
  {
    loop a, b;
    for (int k = 0; k < 4; ++k) {
      done.push_back(asio::co_spawn(a.io, task(200), asio::use_future));
      done.push_back(asio::co_spawn(b.io, task(200), asio::use_future));
    }
    for (auto& f : done) ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  }
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(count, 8 * 200);
}

// Takes the lock on l's thread and keeps it until release is called.
std::function<void()> holdOn(AsyncMutex& m, asio::io_context& io) {
  auto hold = std::make_shared<std::optional<AsyncMutex::Guard>>();
  asio::co_spawn(io, [&m, hold]() -> asio::awaitable<void> { hold->emplace(co_await m.Lock()); }, asio::use_future)
      .wait();
  return [&io, hold] {
    std::promise<void> done;
    asio::post(io, [&] {
      hold->reset();
      done.set_value();
    });
    done.get_future().wait();
  };
}

TEST(AsyncMutex, WaitersGetTheLockInTheirOrderFromAnotherThread) {
  AsyncMutex m;
  loop holderLoop, waiterLoop;
  auto release = holdOn(m, holderLoop.io);
  std::vector<int> order;  // under the lock
  std::vector<std::future<void>> done;
  for (int k = 0; k < 5; ++k)
    done.push_back(asio::co_spawn(waiterLoop.io, [&, k]() -> asio::awaitable<void> {
      auto g = co_await m.Lock();
      order.push_back(k);
    }, asio::use_future));
  // The five are queued once the loop has run what was posted before this.
  std::promise<void> queued;
  asio::post(waiterLoop.io, [&] { queued.set_value(); });
  queued.get_future().wait();
  release();
  for (auto& f : done) ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

// A waiter whose deadline passes gives up; one whose coroutine is destroyed
// while it waits, before or after the lock was handed to it, leaves no lock
// behind: the next Lock gets it.
TEST(AsyncMutex, AWaiterThatGoesAwayLeavesTheLockUsable) {
  enum { deadline, destroyedWaiting, destroyedGranted };
  for (int c : {deadline, destroyedWaiting, destroyedGranted}) {
    SCOPED_TRACE(c);
    AsyncMutex m;
    loop l;
    auto release = holdOn(m, l.io);
    if (c == deadline) {
      auto t0 = Clk::now();
      auto got = asio::co_spawn(l.io, [&]() -> asio::awaitable<bool> {
        co_return (co_await m.LockUntil(Clk::now() + 50ms)).has_value();
      }, asio::use_future).get();
      EXPECT_FALSE(got);
      EXPECT_GE(Clk::now() - t0, 50ms);
      release();
    } else {
      // The waiter's own context, never run after the waiter queued up.
      auto gone = std::make_unique<asio::io_context>(1);
      asio::co_spawn(*gone, [&]() -> asio::awaitable<void> { auto g = co_await m.Lock(); }, asio::detached);
      gone->run_for(10ms);  // queued, suspended
      if (c == destroyedGranted) release();  // handed over, the wake-up never runs
      gone.reset();  // the waiting coroutine is destroyed
      if (c == destroyedWaiting) release();
    }
    auto next = asio::co_spawn(l.io, [&]() -> asio::awaitable<bool> {
      co_return (co_await m.LockUntil(Clk::now() + 5s)).has_value();
    }, asio::use_future);
    ASSERT_EQ(next.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(next.get()) << "the lock stayed taken";
  }
}

}  // namespace
}  // namespace kunde
