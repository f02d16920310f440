// A cancellation context: the one way long-running work is told to stop.
// Contexts form a tree; cancelling one cancels all of its children. A context
// may carry a deadline, after which it cancels itself. Work that waits on the
// network registers a callback (OnDone) that closes what it waits on, or races
// its operation against Wait().
//
// Thread rules: Cancel, Done and Err may be called from any thread. Callbacks
// registered with an executor run on that executor; Wait() must be awaited on
// the executor it was created for.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace base {

class Context;
using ContextPtr = std::shared_ptr<Context>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  static constexpr const char* kCanceled = "context canceled";
  static constexpr const char* kDeadlineExceeded = "context deadline exceeded";

  // A root that is never cancelled by itself.
  static ContextPtr Background();
  // A child that is cancelled with its parent or by Cancel().
  static ContextPtr WithCancel(const ContextPtr& parent);
  // A child that also cancels itself after d, with the deadline error. The
  // timer runs on ex.
  static ContextPtr WithTimeout(const ContextPtr& parent, asio::any_io_executor ex,
                                std::chrono::steady_clock::duration d);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  void Cancel() { cancelWith(kCanceled); }
  bool Done() const;
  // Empty while live; "context canceled" or "context deadline exceeded" after.
  std::string Err() const;

  // Runs fn once on ex when the context ends (at once, posted, if it already
  // has). The returned handle removes the callback when destroyed or reset.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept = default;
    ~Registration() { reset(); }
    void reset();

   private:
    friend class Context;
    Registration(std::weak_ptr<Context> c, uint64_t id) : ctx_(std::move(c)), id_(id) {}
    std::weak_ptr<Context> ctx_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Registration OnDone(asio::any_io_executor ex, std::function<void()> fn);

  // Completes when the context ends. Cancelling the awaiting coroutine (for
  // example as the loser of an || race) ends the wait early.
  asio::awaitable<void> Wait();

 private:
  Context() = default;
  void cancelWith(const char* err);
  void remove(uint64_t id);

  mutable std::mutex mu_;
  const char* err_ = nullptr;
  uint64_t nextId_ = 1;
  std::map<uint64_t, std::function<void()>> callbacks_;
  ContextPtr parent_;                 // keeps the chain alive
  Registration parentReg_;            // our hook in the parent
  std::shared_ptr<asio::steady_timer> deadline_;
};

}  // namespace base
