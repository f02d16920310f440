// The agent's single steps and state for its tests: the agent_test's loopback
// tests and the vehicle link's namespace tests drive an agent through it,
// step by step, without running its loops. Agent names it as its one friend;
// the program never includes this file.
//
// Thread rules: the steps that run the agent's io_context (openMain,
// switchAdapter, runCarThread, scanCancelledMidway) are for an agent that
// does not run; they run its tasks on the calling thread. The others take
// the agent's mu and may be called from any thread, holdWriteLock also while
// the agent runs.
#pragma once

#include "kunde/agent.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace kunde {

class AgentTestPeer {
 public:
  static void addCar(Agent& a, const std::string& ip, doip::Vehicle v) {
    std::lock_guard lk(a.mu);
    auto addr = asio::ip::make_address_v4(ip);
    a.cars[addr] = car{addr, std::move(v), std::chrono::system_clock::now()};
  }
  static void setAdapter(Agent& a, const std::string& name, const std::string& ip) {
    std::lock_guard lk(a.mu);
    a.ifName = name;
    a.ifIP = asio::ip::make_address_v4(ip);
  }

  // Holds the current session's write lock for d, as a write that is stuck
  // on a full connection does.
  struct Hold {
    std::future<void> taken;
    std::shared_ptr<std::atomic<Clock::rep>> releasedAt;  // 0 until released
  };
  static Hold holdWriteLock(Agent& a, Clock::duration d) {
    auto taken = std::make_shared<std::promise<void>>();
    Hold h{taken->get_future(), std::make_shared<std::atomic<Clock::rep>>(0)};
    asio::co_spawn(
        a.io,
        [&a, d, taken, rel = h.releasedAt]() -> asio::awaitable<void> {
          auto s = a.currentSession();
          auto guard = co_await s->wmu.Lock();
          taken->set_value();
          asio::steady_timer t(a.io, d);
          co_await t.async_wait(asio::use_awaitable);
          rel->store(Clock::now().time_since_epoch().count());
        },
        asio::detached);
    return h;
  }
  static void openMain(Agent& a, bool verbose) {
    auto done = asio::co_spawn(a.io, a.openMain(base::Context::Background(), verbose), asio::use_future);
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      if (a.io.run_one() == 0) a.io.restart();
  }
  static void switchAdapter(Agent& a, const std::string& name, const std::string& ip) {
    auto done = asio::co_spawn(a.io, a.switchAdapter(base::Context::Background(), name, asio::ip::make_address_v4(ip)),
                               asio::use_future);
    a.io.restart();
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      if (a.io.run_one() == 0) a.io.restart();
  }
  // Runs what waits on the car thread (not started: the agent does not run).
  static void runCarThread(Agent& a) {
    a.carIo.restart();
    a.carIo.poll();
  }
  // Whether a datagram waits on the main socket, within limit.
  static bool mainReadable(Agent& a, std::chrono::milliseconds limit) {
    int fd;
    {
      std::lock_guard lk(a.mu);
      if (!a.main) return false;
      fd = a.main->s.native_handle();
    }
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
  }
  static size_t carCount(Agent& a) {
    std::lock_guard lk(a.mu);
    return a.cars.size();
  }
  static bool hasMain(Agent& a) {
    std::lock_guard lk(a.mu);
    return a.main != nullptr;
  }
  static std::string ifName(Agent& a) {
    std::lock_guard lk(a.mu);
    return a.ifName;
  }
  static std::vector<uint16_t> mappedPorts(Agent& a) {
    std::lock_guard lk(a.mu);
    std::vector<uint16_t> ports;
    for (const auto& [port, m] : a.mapped) ports.push_back(port);
    return ports;
  }
  // A scan of the other adapters during which the run ends: the probes run
  // for wait, then the context is cancelled and the adapter watch's final
  // reset runs, before the scan has seen its probes end.
  static void scanCancelledMidway(Agent& a, std::chrono::milliseconds wait) {
    auto ctx = base::Context::WithCancel(base::Context::Background());
    auto scan = asio::co_spawn(a.io, a.scanOthers(ctx), asio::use_future);
    a.io.restart();
    a.io.run_for(wait);
    ctx->Cancel();
    auto reset = asio::co_spawn(a.io, a.switchAdapter(ctx, "", std::nullopt), asio::use_future);
    for (auto* f : {&reset, &scan})
      while (f->wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        if (a.io.run_one_for(std::chrono::seconds(5)) == 0) a.io.restart();
    a.io.restart();
    a.io.run_for(std::chrono::milliseconds(200));  // whatever the scan may have started
  }
};

}  // namespace kunde
