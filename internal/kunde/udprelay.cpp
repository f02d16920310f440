// UDP relay: the technician's datagrams into the car network, each from a
// socket that stands for its workshop-side source port, so that the car's
// answers find their way back; idle per-port sockets are closed.
#include "kunde/vehicle.h"

#include "kunde/carsock.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>

namespace kunde {

using udp = asio::ip::udp;

int64_t Agent::unixSeconds() const {
  if (timing.unixNow) return timing.unixNow();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

asio::awaitable<std::shared_ptr<carSock>> Agent::carSocket(uint16_t srcPort) {
  std::shared_ptr<carSock> s;
  std::optional<asio::ip::address_v4> ip;
  {
    std::lock_guard lk(mu);
    if (ifName.empty() || !ifIP) co_return nullptr;  // no adapter: dropped
    ip = ifIP;
    if (srcPort == kDoIPPort) {
      s = main;
    } else if (auto it = mapped.find(srcPort); it != mapped.end()) {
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
      if (!mapped.contains(srcPort)) evicted = evictOldestLocked();
      tell = evicted && !std::exchange(mappedFull, true);
      if (!evicted && mapped.size() + 1 < timing.maxMapped) mappedFull = false;
    }
    if (tell)
      logf(fmt::format("Mehr als {} UDP-Anschlüsse – die am längsten unbenutzten werden geschlossen (zuerst {})",
                       timing.maxMapped, *evicted));
    auto fresh = newCarSock();
    if (auto ec = platform::OpenUDP(fresh->s, *ip, 0)) {
      // Out of descriptors, every datagram would fail alike: one line until
      // a socket opens again.
      bool first;
      {
        std::lock_guard lk(mu);
        first = !std::exchange(udpOpenFailing, true);
      }
      if (first) logf(fmt::format("UDP-Anschluss: {}", base::Text(ec)));
      co_return nullptr;
    }
    mappedSock m;
    m.c = fresh;
    {
      std::lock_guard lk(mu);
      udpOpenFailing = false;
      touchLocked(m);
      auto& slot = mapped[srcPort];
      if (slot.c) closeCar(slot.c);
      slot = std::move(m);
    }
    asio::co_spawn(carEx(), readCar(fresh, srcPort, false), asio::detached);
    s = std::move(fresh);
  }
  co_return s;
}

std::optional<udp::endpoint> Agent::carTarget(const wire::UDPToCar& u) {
  if (u.Broadcast) return udp::endpoint(u.DstIP == broadcastLinkLocal ? broadcastLinkLocal : broadcastAll, u.DstPort);
  if (!inLinkLocalNet(u.DstIP)) return std::nullopt;
  return udp::endpoint(u.DstIP, u.DstPort);
}

asio::awaitable<void> Agent::udpToCar(std::span<const wire::UDPToCar> batch) {
  // Runs of datagrams from one workshop port share their socket and go out
  // together; the socket of the next run is looked up (and maybe opened)
  // only after the run before it was sent.
  std::array<platform::Outgoing, platform::kReceiveBatch> out;
  for (size_t from = 0; from < batch.size();) {
    size_t to = from + 1;
    while (to < batch.size() && to - from < out.size() && batch[to].SrcPort == batch[from].SrcPort) ++to;
    auto s = co_await carSocket(batch[from].SrcPort);
    if (s) {
      size_t n = 0;
      int searches = 0;  // identification requests among the datagrams sent
      for (size_t i = from; i < to; ++i) {
        auto dst = carTarget(batch[i]);
        if (!dst) continue;  // dropped, and not logged
        out[n++] = {batch[i].Payload, *dst};
        if (auto h = doip::ParseHeader(batch[i].Payload); h && h->type <= 0x0003) ++searches;
      }
      bytesDown += co_await sendToCar(s, std::span<const platform::Outgoing>(out.data(), n));
      // After the send, whether it succeeded or not; a datagram dropped for
      // want of an adapter or a socket, or for its target, is not a search.
      for (int k = 0; k < searches; ++k) logf("Techniker sucht das Auto");
    }
    from = to;
  }
}

asio::awaitable<int64_t> Agent::sendToCar(std::shared_ptr<carSock> c, std::span<const platform::Outgoing> out) {
  // Datagrams usually go out at once; wait only when the socket is full. A
  // datagram that cannot be sent is dropped, the ones after it still go.
  // A socket that closes takes the rest with it.
  int64_t bytes = 0;
  while (!out.empty()) {
    std::error_code ec;
    size_t n = 0;
    {
      std::lock_guard lk(c->sendMu);
      if (c->closed) break;
      n = platform::SendMany(c->s, out, ec);
    }
    for (size_t i = 0; i < n; ++i) bytes += static_cast<int64_t>(out[i].data.size());
    out = out.subspan(n);
    if (!ec || out.empty()) continue;
    if (ec == asio::error::would_block) {
      // The wait belongs to the socket's own thread, which may close it.
      auto [wec, sent] = co_await asio::co_spawn(carEx(), sendWhenFull(c, out.front()), asio::use_awaitable);
      if (!wec && !sent) continue;  // room again: the same datagram once more
      if (sent) bytes += static_cast<int64_t>(out.front().data.size());
    }
    out = out.subspan(1);
  }
  co_return bytes;
}

std::shared_ptr<carSock> Agent::newCarSock() { return std::make_shared<carSock>(carEx()); }

void Agent::closeCar(const std::shared_ptr<carSock>& c) {
  {
    std::lock_guard lk(c->sendMu);
    if (std::exchange(c->closed, true)) return;
  }
  asio::post(carEx(), [c] {
    std::error_code ignored;
    c->s.close(ignored);
  });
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
  closeCar(oldest->second.c);
  mapped.erase(oldest);
  return port;
}

asio::awaitable<void> Agent::reapLoop(base::ContextPtr ctx) {
  while (co_await waitFor(ctx, timing.reapEvery)) {
    int64_t cutoff = unixSeconds() - timing.idleSeconds;
    std::lock_guard lk(mu);
    for (auto it = mapped.begin(); it != mapped.end();) {
      if (it->second.last->load() < cutoff) {
        closeCar(it->second.c);
        it = mapped.erase(it);
      } else {
        ++it;
      }
    }
  }
}

}  // namespace kunde
