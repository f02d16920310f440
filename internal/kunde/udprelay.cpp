// UDP relay: the technician's datagrams into the car network, each from a
// socket that stands for its workshop-side source port, so that the car's
// answers find their way back; idle per-port sockets are closed.
#include "kunde/vehicle.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <tuple>

namespace kunde {

using asio::experimental::as_tuple;
using udp = asio::ip::udp;

int64_t Agent::unixSeconds() const {
  if (timing.unixNow) return timing.unixNow();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

asio::awaitable<void> Agent::udpToCar(wire::UDPToCar u) {
  std::shared_ptr<udp::socket> s;
  std::optional<asio::ip::address_v4> ip;
  {
    std::lock_guard lk(mu);
    if (ifName.empty() || !ifIP) co_return;  // no adapter: dropped
    ip = ifIP;
    if (u.SrcPort == kDoIPPort) {
      s = main;
    } else if (auto it = mapped.find(u.SrcPort); it != mapped.end()) {
      s = it->second.c;
      touchLocked(it->second);
    }
  }
  if (!s) {
    // At the limit, the oldest socket makes room before the new one is opened.
    std::optional<uint16_t> evicted;
    bool tell = false;
    {
      std::lock_guard lk(mu);
      if (!mapped.contains(u.SrcPort)) evicted = evictOldestLocked();
      tell = evicted && !std::exchange(mappedFull, true);
      if (!evicted && mapped.size() + 1 < timing.maxMapped) mappedFull = false;
    }
    if (tell)
      logf(fmt::format("Mehr als {} UDP-Anschlüsse – die am längsten unbenutzten werden geschlossen (zuerst {})",
                       timing.maxMapped, *evicted));
    auto fresh = std::make_shared<udp::socket>(io);
    if (auto ec = platform::OpenUDP(*fresh, *ip, 0)) {
      // Out of descriptors, every datagram would fail alike: one line per run.
      bool first;
      {
        std::lock_guard lk(mu);
        first = !std::exchange(udpOpenFailing, true);
      }
      if (first) logf(fmt::format("UDP-Anschluss: {}", ec.message()));
      co_return;
    }
    mappedSock m;
    m.c = fresh;
    {
      std::lock_guard lk(mu);
      udpOpenFailing = false;
      touchLocked(m);
      auto& slot = mapped[u.SrcPort];
      std::error_code ignored;
      if (slot.c) slot.c->close(ignored);
      slot = std::move(m);
    }
    asio::co_spawn(io, readCar(fresh, u.SrcPort, false), asio::detached);
    s = std::move(fresh);
  }

  asio::ip::address_v4 dst;
  if (u.Broadcast) {
    dst = u.DstIP == broadcastLinkLocal ? broadcastLinkLocal : broadcastAll;
  } else {
    if (!inLinkLocalNet(u.DstIP)) co_return;
    dst = u.DstIP;
  }
  // A datagram usually goes out at once; wait only when the socket is full.
  std::error_code ec;
  s->send_to(asio::buffer(u.Payload.data(), u.Payload.size()), udp::endpoint(dst, u.DstPort), 0, ec);
  if (ec == asio::error::would_block)
    std::tie(ec, std::ignore) = co_await s->async_send_to(asio::buffer(u.Payload.data(), u.Payload.size()),
                                                          udp::endpoint(dst, u.DstPort), as_tuple(asio::use_awaitable));
  if (!ec) bytesDown += static_cast<int64_t>(u.Payload.size());
  if (auto h = doip::ParseHeader(u.Payload); h && h->type <= 0x0003) logf("Techniker sucht das Auto");
}

void Agent::touchLocked(mappedSock& m) {
  m.last->store(unixSeconds());
  m.used = ++useCount;
}

std::optional<uint16_t> Agent::evictOldestLocked() {
  if (mapped.empty() || mapped.size() < timing.maxMapped) return std::nullopt;
  auto oldest = std::min_element(mapped.begin(), mapped.end(),
                                 [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
  uint16_t port = oldest->first;
  std::error_code ignored;
  oldest->second.c->close(ignored);
  mapped.erase(oldest);
  return port;
}

asio::awaitable<void> Agent::reapLoop(base::ContextPtr ctx) {
  while (co_await waitFor(ctx, timing.reapEvery)) {
    int64_t cutoff = unixSeconds() - timing.idleSeconds;
    std::lock_guard lk(mu);
    for (auto it = mapped.begin(); it != mapped.end();) {
      if (it->second.last->load() < cutoff) {
        std::error_code ignored;
        it->second.c->close(ignored);
        it = mapped.erase(it);
      } else {
        ++it;
      }
    }
  }
}

}  // namespace kunde
