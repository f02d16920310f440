// A few threads that carry the tunnels' data, each with an io_context of its
// own, so that many tunnels use several cores while the session and the
// agent's state stay on the agent's thread. A tunnel picks one context and
// lives there until its end (its state is touched by that thread only).
//
// Thread rules: Next and Size may be called from any thread (the agent calls
// them from its io thread). Each context is run by its own thread only.
// Destroy the pool from a thread outside it (the agent does so in its
// destructor, after its io thread has ended): the destructor stops every
// context and joins its thread.
#pragma once

#include "platform/thread.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace kunde {

class ioPool {
 public:
  // The number of threads for this machine: one per core, two to eight.
  static std::size_t DefaultSize() {
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8);
  }

  explicit ioPool(std::size_t n) {
    for (std::size_t i = 0; i < std::max<std::size_t>(n, 1); ++i) {
      auto w = std::make_unique<worker>();
      w->thread = std::thread([c = &w->io] {
        platform::NameThread("kunde-tunnel");  // shown by top and perf
        c->run();
      });
      workers_.push_back(std::move(w));
    }
  }
  ioPool(const ioPool&) = delete;
  ioPool& operator=(const ioPool&) = delete;

  // Stops every context and waits for its thread; what is still running
  // there is destroyed with the context (its sockets close).
  ~ioPool() {
    Stop();
    Shutdown();
  }

  // Stops every context and waits for its thread; the tasks stay, with
  // their sockets open. Safe twice.
  void Stop() {
    for (auto& w : workers_) {
      w->work.reset();
      w->io.stop();
    }
    for (auto& w : workers_) {
      if (!w->thread.joinable()) continue;
      if (w->thread.get_id() == std::this_thread::get_id()) w->thread.detach();
      else w->thread.join();
    }
  }

  // After Stop: destroys the tasks that are left, closing their sockets.
  // A task may hold sockets of another context (the agent's, where a
  // socket cannot move), and another context's tasks sockets of these: all
  // of them drop their tasks while every context still exists. Safe twice.
  void Shutdown() {
    for (auto& w : workers_) w->io.shutdown();
  }

  // The contexts in turn.
  asio::io_context& Next() {
    return workers_[next_.fetch_add(1, std::memory_order_relaxed) % workers_.size()]->io;
  }
  std::size_t Size() const { return workers_.size(); }

 private:
  // An io_context whose tasks can be dropped before it is destroyed.
  struct context : asio::io_context {
    using asio::io_context::io_context;
    using asio::execution_context::shutdown;
  };
  struct worker {
    context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::thread thread;
  };
  std::vector<std::unique_ptr<worker>> workers_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace kunde
