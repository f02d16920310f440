/*
 * Tests the cancellation context and the Budget helper. The context cases check that cancelling
 * reaches children but not parents, and that a deadline ends with its own error and wakes Wait().
 * They also check that an OnDone callback runs on its executor when Cancel comes from another
 * thread, and that a dropped Registration never runs. The Budget case checks that a coroutine that
 * never waits still lets another one run early.
 */
#include "base/context.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/system_executor.hpp>
#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;

namespace base {

TEST(Context, CancelReachesChildrenButNotParent) {
  auto root = Context::Background();
  auto a = Context::WithCancel(root);
  auto b = Context::WithCancel(a);
  auto sibling = Context::WithCancel(root);
  a->Cancel();
  EXPECT_TRUE(a->Done());
  EXPECT_TRUE(b->Done());
  EXPECT_EQ(b->Err(), Context::kCanceled);
  EXPECT_FALSE(root->Done());
  EXPECT_FALSE(sibling->Done());
  // WithCancel copies the error of a parent that is already done, so no callback is registered in
  // it.
  auto late = Context::WithCancel(a);  // born cancelled
  EXPECT_TRUE(late->Done());
}

TEST(Context, DeadlineCancelsWithItsOwnErrorAndWakesWaiters) {
  asio::io_context io;
  auto c = Context::WithTimeout(Context::Background(), io.get_executor(), 30ms);
  bool woke = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await c->Wait();
    woke = true;
  }, asio::detached);
  auto start = std::chrono::steady_clock::now();
  // This returns once no work is left; the 1 s check below shows that the 30 ms deadline ended the
  // run, not this 2 s bound.
  io.run_for(2s);
  EXPECT_TRUE(woke);
  EXPECT_EQ(c->Err(), Context::kDeadlineExceeded);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(Context, CancelFromAnotherThreadRunsCallbackOnExecutor) {
  asio::io_context io;
  // Keeps run_for going until the callback arrives from the other thread; the callback drops the
  // guard so run_for can return.
  auto work = asio::make_work_guard(io);
  auto c = Context::WithCancel(Context::Background());
  std::thread::id ranOn;
  auto reg = c->OnDone(io.get_executor(), [&] { ranOn = std::this_thread::get_id(); work.reset(); });
  std::thread t([&] { c->Cancel(); });
  io.run_for(2s);
  t.join();
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(Context, RemovedRegistrationDoesNotRun) {
  asio::io_context io;
  auto c = Context::WithCancel(Context::Background());
  bool ran = false;
  {
    // The Registration dies here and removes its callback, so the later Cancel finds nothing to
    // post.
    auto reg = c->OnDone(io.get_executor(), [&] { ran = true; });
  }
  c->Cancel();
  io.run_for(50ms);
  EXPECT_FALSE(ran);
}

// A deadline on an executor with several threads (the system executor): the
// expiry, the cancel and the end of the context touch the one timer, never at
// the same time (the race shows in the ThreadSanitizer build).
TEST(Context, DeadlineOnAManyThreadedExecutor) {
  for (int i = 0; i < 200; ++i) {
    auto c = Context::WithTimeout(Context::Background(), asio::system_executor(), std::chrono::microseconds(i % 50));
    // Odd rounds sleep so that the short timer may expire near the Cancel; even rounds cancel at
    // once.
    if (i % 2) std::this_thread::sleep_for(std::chrono::microseconds(i % 40));
    c->Cancel();
  }
  auto c = Context::WithTimeout(Context::Background(), asio::system_executor(), 1ms);
  for (int i = 0; i < 500 && !c->Done(); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(c->Err(), Context::kDeadlineExceeded);
}

}  // namespace base

#include "base/fairness.h"

namespace base {

TEST(Budget, BusyLoopLetsOtherTasksRun) {
  asio::io_context io;
  int spins = 0, spinsWhenOtherRan = -1;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // With 16 here, the other task must have run by spin 16, as the last check requires.
    Budget b(16);
    for (; spins < 1000; ++spins) co_await b.Spend();  // work that never has to wait
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    spinsWhenOtherRan = spins;
    co_return;
  }, asio::detached);
  io.run();
  EXPECT_EQ(spins, 1000);
  EXPECT_GE(spinsWhenOtherRan, 0);
  EXPECT_LE(spinsWhenOtherRan, 16) << "the other task waited for the whole busy loop";
}

}  // namespace base
