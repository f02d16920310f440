// The open tunnels as the run sees them: counted while open, and cut at the
// run's end, idle ones at once and the others once they have passed on what
// was on its way or the drain is over.
#include "kunde/agent.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <vector>

namespace kunde {
namespace {

constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

uint64_t Agent::tunnelOpened(std::function<void(bool always)> cut) {
  ++tcpOpen;
  uint64_t id;
  bool cutNow;
  {
    std::lock_guard lk(mu);
    id = ++tunnelSeq;
    cutNow = tunnelsCut;
    tunnels.emplace(id, cut);
  }
  if (cutNow) cut(true);
  return id;
}

void Agent::tunnelClosed(uint64_t id) {
  bool last;
  {
    std::lock_guard lk(mu);
    tunnels.erase(id);
    last = tunnels.empty();
  }
  --tcpOpen;
  if (last) asio::post(io, [this] {
      if (tunnelsGone) tunnelsGone->cancel();
    });
}

asio::awaitable<void> Agent::endTunnels() {
  const auto start = Clock::now();
  asio::steady_timer wake(io);
  tunnelsGone = &wake;
  auto ends = [this] {
    std::vector<std::function<void(bool)>> v;
    std::lock_guard lk(mu);
    for (const auto& [id, end] : tunnels) v.push_back(end);
    return v;
  };
  auto waitGone = [&](Clock::time_point until) -> asio::awaitable<void> {
    wake.expires_at(until);
    co_await wake.async_wait(tuple);
  };
  // An idle tunnel (a diagnosis connection between requests) holds nothing
  // that a cut could lose: it is cut at once. A tunnel with bytes on their
  // way may pass them on until the drain is over, and is cut as soon as it
  // holds none; it is asked again every little while.
  const auto drainEnd = start + timing.drain;
  for (;;) {
    auto open = ends();
    if (open.empty()) break;
    const auto now = Clock::now();
    for (auto& end : open) end(now >= drainEnd);
    if (now >= drainEnd) break;
    co_await waitGone(std::min(drainEnd, now + 50ms));
  }
  // What is still open now is cut: a reset on both sides, never a clean end,
  // so that neither side takes the cut for a finished transfer.
  {
    std::lock_guard lk(mu);
    tunnelsCut = true;
  }
  for (auto& end : ends()) end(true);
  const auto cutWaitEnd = Clock::now() + timing.cutWait;
  while (!ends().empty() && Clock::now() < cutWaitEnd) co_await waitGone(cutWaitEnd);
  tunnelsGone = nullptr;
}

}  // namespace kunde
