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
#include <cstdint>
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

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>

#include <memory>

namespace base {

// A reusable deadline for one operation at a time on a hot path, where a timer
// race per operation would cost more than the operation: Arm() (or ArmAt())
// before the operation, bind Slot() to it, Disarm() after. When the time
// passes first, the operation is cancelled and Fired() is true. Arming for a
// later time only moves a time stamp; the timer is set again only when it
// expires, so a stream of quick operations costs no timer system calls. Arming
// for an earlier time than the timer waits for sets the timer again.
class OpDeadline {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  explicit OpDeadline(asio::any_io_executor ex) : st_(std::make_shared<State>(std::move(ex))) {}
  ~OpDeadline() {
    st_->armed = false;
    st_->timer.cancel();
  }
  OpDeadline(const OpDeadline&) = delete;
  OpDeadline& operator=(const OpDeadline&) = delete;

  void Arm(std::chrono::steady_clock::duration d) { ArmAt(std::chrono::steady_clock::now() + d); }
  void ArmAt(time_point t) {
    st_->deadline = t;
    st_->armed = true;
    st_->fired = false;
    if (!st_->waiting || t < st_->timer.expiry()) wait(st_);
  }
  void Disarm() { st_->armed = false; }
  bool Fired() const { return st_->fired; }
  asio::cancellation_slot Slot() { return st_->sig.slot(); }

 private:
  struct State {
    explicit State(asio::any_io_executor ex) : timer(std::move(ex)) {}
    asio::steady_timer timer;
    asio::cancellation_signal sig;
    time_point deadline;
    bool armed = false, waiting = false, fired = false;
    uint64_t waits = 0;  // numbers the waits: a replaced one ends silently
  };

  // The timer never waits past the deadline: a later deadline is taken up
  // when the timer expires, an earlier one replaces the wait at once.
  static void wait(const std::shared_ptr<State>& st) {
    st->waiting = true;
    const uint64_t mine = ++st->waits;
    st->timer.expires_at(st->deadline);  // cancels a wait under way
    st->timer.async_wait([st, mine](const std::error_code& ec) {
      if (mine != st->waits) return;  // replaced by a wait for an earlier deadline
      st->waiting = false;
      if (ec || !st->armed) return;
      if (std::chrono::steady_clock::now() < st->deadline) {
        wait(st);  // re-armed meanwhile for a later deadline
        return;
      }
      st->armed = false;
      st->fired = true;
      st->sig.emit(asio::cancellation_type::terminal);
    });
  }

  std::shared_ptr<State> st_;
};

}  // namespace base
