#include "base/deadline.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace base {
namespace {

using Clock = std::chrono::steady_clock;

// Waits on a timer that would run for an hour unless the deadline cancels it.
asio::awaitable<bool> cancelledBy(OpDeadline& d) {
  asio::steady_timer never(co_await asio::this_coro::executor, 1h);
  auto [ec] = co_await never.async_wait(asio::bind_cancellation_slot(
      d.Slot(), asio::experimental::as_tuple(asio::use_awaitable)));
  co_return ec == asio::error::operation_aborted;
}

// Deadlines of different lengths in turns on one OpDeadline, as a session's
// status pushes (long limit) and a customer's message (the time left of its
// own limit) share one write deadline: each operation ends by its own.
TEST(OpDeadline, EachOperationEndsByItsOwnDeadline) {
  struct Case {
    const char* name;
    Clock::duration first, second;  // the first operation completes; the second never does
  };
  for (const Case& c : {Case{"shorter after longer", 30s, 200ms}, Case{"longer after shorter", 50ms, 300ms}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    OpDeadline d(io.get_executor());
    d.Arm(c.first);
    d.Disarm();  // done in time
    const auto start = Clock::now();
    d.Arm(c.second);
    auto fut = asio::co_spawn(io, cancelledBy(d), asio::use_future);
    io.run_for(10s);
    ASSERT_EQ(fut.wait_for(0s), std::future_status::ready) << "not cancelled";
    EXPECT_TRUE(fut.get());
    EXPECT_TRUE(d.Fired());
    const auto took = Clock::now() - start;
    EXPECT_GE(took, c.second);
    EXPECT_LT(took, 10s) << "a pending wait for an earlier arming held the deadline back";
  }
}

}  // namespace
}  // namespace base
