// Fairness for tasks that take work without waiting: an operation that
// completes at once does not give the io_context back to other tasks, so a
// loop that keeps finding work yields now and then.
//
// Thread rules: one Budget per task; awaited on the task's executor.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace base {

class Budget {
 public:
  explicit Budget(int quantum = 16) : quantum_(quantum) {}
  // Call after items (one, or a batch of them) handled without waiting.
  asio::awaitable<void> Spend(int items = 1) {
    used_ += items;
    if (used_ < quantum_) co_return;
    used_ = 0;
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  // Call after a real wait: the task has just yielded anyway.
  void Reset() { used_ = 0; }

 private:
  int quantum_;
  int used_ = 0;
};

}  // namespace base
