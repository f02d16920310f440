// Adapter selection: which network adapter leads to the car. The agent keeps
// its adapter while it stays a candidate with the same address; while no car
// is known, discovery asks the other candidates and moves to the first one on
// which a car answers.
#include "kunde/vehicle.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace kunde {

using asio::experimental::as_tuple;
using namespace asio::experimental::awaitable_operators;
using udp = asio::ip::udp;

namespace {

constexpr auto tuple = as_tuple(asio::use_awaitable);

bool skipped(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  return std::any_of(skipNames.begin(), skipNames.end(),
                     [&](std::string_view f) { return name.find(f) != std::string::npos; });
}

// The first IPv4 link-local address of the interface, mapped form included.
std::optional<asio::ip::address_v4> linkLocalOf(const platform::Interface& i) {
  for (const auto& a : i.addrs) {
    asio::ip::address_v4 v4;
    if (a.addr.is_v4()) v4 = a.addr.to_v4();
    else if (a.addr.to_v6().is_v4_mapped()) v4 = asio::ip::make_address_v4(asio::ip::v4_mapped, a.addr.to_v6());
    else continue;
    if (inLinkLocalNet(v4)) return v4;
  }
  return std::nullopt;
}

}  // namespace

asio::awaitable<bool> waitFor(base::ContextPtr ctx, Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  auto r = co_await (t.async_wait(tuple) || ctx->Wait());
  co_return r.index() == 0 && !ctx->Done();
}

Adapters adaptersFrom(const std::vector<platform::Interface>& ifs) {
  Adapters out;
  for (const auto& i : ifs) {
    if (!i.up || !i.running || i.loopback || skipped(i.name)) continue;
    if (std::find(out.names.begin(), out.names.end(), i.name) != out.names.end()) continue;
    if (auto ip = linkLocalOf(i)) {
      out.names.push_back(i.name);
      out.ips.push_back(*ip);
    }
  }
  return out;
}

Adapters FindAdapters() { return adaptersFrom(platform::Interfaces()); }

Adapters onlyIface(Adapters all, const std::string& iface) {
  if (iface.empty()) return all;
  Adapters out;
  for (size_t k = 0; k < all.names.size(); ++k) {
    if (all.names[k] != iface) continue;
    out.names.push_back(all.names[k]);
    out.ips.push_back(all.ips[k]);
  }
  return out;
}

Adapters candidates(const std::string& iface) { return onlyIface(FindAdapters(), iface); }

asio::awaitable<void> Agent::adapterLoop(base::ContextPtr ctx) {
  for (;;) {
    // A system always lists its loopback adapter: an empty list means that
    // the listing itself failed (out of descriptors, for one), which says
    // nothing about the cable. The current adapter stays until the next pass.
    auto ifs = platform::Interfaces();
    if (ifs.empty()) {
      if (!co_await waitFor(ctx, timing.adapterEvery)) break;
      continue;
    }
    Adapters c = onlyIface(adaptersFrom(ifs), cfg.Iface);
    std::string curName;
    std::optional<asio::ip::address_v4> curIP;
    {
      std::lock_guard lk(mu);
      curName = ifName;
      curIP = ifIP;
    }
    std::string name;
    std::optional<asio::ip::address_v4> ip;
    auto cur = std::find(c.names.begin(), c.names.end(), curName);
    if (!curName.empty() && cur != c.names.end() && c.ips[cur - c.names.begin()] == curIP) {
      name = curName;
      ip = curIP;
    } else if (!c.names.empty()) {
      name = c.names[0];
      ip = c.ips[0];
    }
    if (name != curName || ip != curIP) co_await switchAdapter(ctx, name, ip);
    if (!co_await waitFor(ctx, timing.adapterEvery)) break;
  }
  co_await switchAdapter(ctx, "", std::nullopt);
}

void Agent::closeCarSocketsLocked() {
  if (main) closeCar(main);
  main.reset();
  for (auto& [port, m] : mapped) closeCar(m.c);
  mapped.clear();
}

asio::awaitable<void> Agent::switchAdapter(base::ContextPtr ctx, std::string name,
                                           std::optional<asio::ip::address_v4> ip) {
  // Once the run has ended, only the final reset to no adapter may happen: a
  // late switch would open sockets that nothing closes any more.
  if (!name.empty() && ctx->Done()) co_return;
  {
    std::lock_guard lk(mu);
    closeCarSocketsLocked();
    ifName = name;
    ifIP = ip;
    portWarten = 0;
    if (portFehler) {
      fehler.clear();
      portFehler = false;
    }
    cars.clear();
  }
  if (!name.empty()) {
    logf(fmt::format("ENET-Kabel an {} erkannt ({})", quoteGo(name), ip ? ip->to_string() : ""));
    co_await openMain(ctx, true);
  } else if (!ctx->Done()) {
    logf("Kein ENET-Kabel erkannt");
  }
}

// What the probe tasks of one scan share: the answers in the order they came
// and the count of tasks still running. Waking is a timer's cancel.
struct Agent::scanState {
  explicit scanState(asio::any_io_executor ex) : wake(ex, asio::steady_timer::time_point::max()) {}
  std::vector<hit> hits;
  int running = 0;
  asio::steady_timer wake;
};

asio::awaitable<void> Agent::scanOthers(base::ContextPtr ctx) {
  Adapters c = candidates(cfg.Iface);
  std::string cur;
  {
    std::lock_guard lk(mu);
    cur = ifName;
  }
  auto st = std::make_shared<scanState>(io.get_executor());
  st->hits.reserve(c.names.size());
  for (size_t k = 0; k < c.names.size(); ++k) {
    if (c.names[k] == cur) continue;
    ++st->running;
    asio::co_spawn(io, probeAdapter(ctx, hit{c.names[k], c.ips[k]}, st), asio::detached);
  }
  while (st->running > 0) co_await st->wake.async_wait(tuple);
  if (st->hits.empty() || ctx->Done()) co_return;
  hit first = st->hits.front();
  {
    // The adapter watch may have taken that adapter meanwhile (a cable
    // plugged in again while the probes ran): a switch to it would only
    // close its sockets and bind them anew.
    std::lock_guard lk(mu);
    if (ifName == first.name && ifIP == first.ip) co_return;
  }
  logf(fmt::format("Auto antwortet an {} – wechsle dorthin", quoteGo(first.name)));
  co_await switchAdapter(ctx, first.name, first.ip);
}

asio::awaitable<void> Agent::probeAdapter(base::ContextPtr ctx, hit h, std::shared_ptr<scanState> st) {
  struct Done {
    scanState* st;
    ~Done() {
      --st->running;
      st->wake.cancel();
    }
  } done{st.get()};
  if (ctx->Done()) co_return;
  udp::socket s(io);
  if (platform::OpenUDP(s, h.ip, 0)) co_return;
  const auto req = doip::VehicleIdentRequest();
  for (auto dst : {broadcastAll, broadcastLinkLocal})
    co_await s.async_send_to(asio::buffer(req), udp::endpoint(dst, kDoIPPort), tuple);

  asio::steady_timer deadline(io, timing.probe);
  std::array<uint8_t, 1500> buf;
  udp::endpoint from;
  for (;;) {
    auto r = co_await (s.async_receive_from(asio::buffer(buf), from, tuple) || deadline.async_wait(tuple) ||
                       ctx->Wait());
    if (r.index() != 0) break;
    auto [ec, n] = std::get<0>(r);
    if (ec) break;
    if (from.address() == asio::ip::address(h.ip)) continue;
    if (doip::ParseAnnouncement(std::span<const uint8_t>(buf.data(), n))) {
      st->hits.push_back(h);
      break;
    }
  }
  std::error_code ignored;
  s.close(ignored);
}

}  // namespace kunde
