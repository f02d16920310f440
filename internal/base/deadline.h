// A deadline as a race between an operation and a timer: the loser is
// cancelled. Used for every time limit of the agent (greeting, frame read and
// write, dial, probe).
//
// Thread rules: awaited on the executor of the calling coroutine.
#pragma once

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <optional>

namespace base {

// The operation's result, or nullopt when d passed first (the operation has
// then been cancelled and has finished).
template <class T>
asio::awaitable<std::optional<T>> WithTimeout(asio::awaitable<T> op, std::chrono::steady_clock::duration d) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto r = co_await (std::move(op) || timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

}  // namespace base
