// Vehicle discovery: the main DoIP socket on the adapter, identification
// requests into the car network, and the receive task of every car-side
// socket, which records the cars and passes their datagrams to the workshop
// (on the car thread).
#include "kunde/vehicle.h"

#include "kunde/carsock.h"

#include "base/fairness.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <array>

namespace kunde {

using udp = asio::ip::udp;

namespace {

std::string nichtBereitText(const std::string& name) {
  return "Die Netzwerkkarte „" + name + "“ wird nicht bereit. Bitte das ENET-Kabel kurz abziehen und wieder einstecken.";
}

std::string unbenutzbarText(const std::string& name) {
  return "Die Netzwerkkarte „" + name +
         "“ lässt sich nicht benutzen. Bitte das ENET-Kabel kurz abziehen und wieder einstecken.";
}

asio::ip::address_v4 unmapped(const asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4();
  if (a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return {};  // 0.0.0.0 lies outside the link-local net and is dropped
}

}  // namespace

bool adresseNichtBereit(const std::error_code& ec) { return platform::isAddrNotAvail(ec); }

asio::awaitable<void> Agent::openMain(base::ContextPtr ctx, bool verbose) {
  std::string name;
  std::optional<asio::ip::address_v4> ip;
  {
    std::lock_guard lk(mu);
    if (ifName.empty() || main || !ifIP || ctx->Done()) co_return;
    name = ifName;
    ip = ifIP;
  }
  auto s = newCarSock();
  std::error_code ec = platform::OpenUDP(s->s, *ip, kDoIPPort);
  if (ec && adresseNichtBereit(ec)) {
    if (verbose)
      logf(fmt::format("Netzwerkkarte {} noch nicht bereit ({}) – versuche es weiter", quoteGo(name), base::Text(ec)));
    std::lock_guard lk(mu);
    if (++portWarten >= 15) {
      fehler = nichtBereitText(name);
      portFehler = true;
    }
    co_return;
  }
  if (ec) {
    logf(fmt::format("Port 13400 nicht verfügbar ({}) – nutze einen freien Port", base::Text(ec)));
    if (auto ec2 = platform::OpenUDP(s->s, *ip, 0)) {
      if (verbose) logf(fmt::format("Kein UDP-Anschluss an {}: {}", quoteGo(name), base::Text(ec2)));
      std::lock_guard lk(mu);
      fehler = unbenutzbarText(name);
      portFehler = true;
      co_return;
    }
  }
  int64_t warteten = 0;
  {
    std::lock_guard lk(mu);
    // The run may have ended during the bind; its final reset has then
    // already closed the sockets, and this one must not stay open.
    if (ifName != name || ifIP != ip || main || ctx->Done()) {
      std::error_code ignored;
      s->s.close(ignored);  // nothing else knows it yet
      co_return;
    }
    main = s;
    if (portFehler) {
      fehler.clear();
      portFehler = false;
    }
    warteten = portWarten;
    portWarten = 0;
  }
  if (warteten > 0) logf(fmt::format("Netzwerkkarte {} bereit", quoteGo(name)));
  // The workshop sees the main socket as 13400 even on a fallback port.
  asio::co_spawn(carEx(), readCar(s, kDoIPPort, true), asio::detached);
  co_await probe();
}

asio::awaitable<void> Agent::probe() {
  int64_t n;
  std::shared_ptr<carSock> s;
  {
    std::lock_guard lk(mu);
    n = probes++;
    s = main;
  }
  if (!s) co_return;
  const auto req = doip::VehicleIdentRequest();
  auto dst = n % 2 == 0 ? broadcastAll : broadcastLinkLocal;
  const platform::Outgoing out{req, udp::endpoint(dst, kDoIPPort)};
  co_await sendToCar(s, std::span(&out, 1));
}

asio::awaitable<void> Agent::discoveryLoop(base::ContextPtr ctx) {
  while (co_await waitFor(ctx, timing.discoveryEvery)) {
    bool rebind;
    {
      std::lock_guard lk(mu);
      rebind = !ifName.empty() && !main;
    }
    if (rebind) co_await openMain(ctx, false);
    bool ask;
    size_t known;
    {
      std::lock_guard lk(mu);
      ask = main && (!sess || cars.empty());
      known = cars.size();
    }
    if (ask) co_await probe();
    if (known == 0) co_await scanOthers(ctx);
  }
}

// The room of a car socket's frame buffer that stays between receives.
constexpr size_t kKeptFrameRoom = 64 * 1024;

asio::awaitable<void> Agent::readCar(std::shared_ptr<carSock> c, uint16_t port, bool isMain) {
  udp::socket& s = c->s;
  std::array<platform::Received, platform::kReceiveBatch> got;
  std::array<fromCar, platform::kReceiveBatch> cars;
  std::vector<uint8_t> frames;  // the 'U' frames of one receive; its room serves the next
  std::vector<std::string> news;
  base::Budget budget;
  carReceiver rx(rxBuf.get());
  for (;;) {
    // Takes what is queued at once, mostly into the agent's one receive
    // buffer (carsock.h).
    const auto [k, waited] = co_await rx.Receive(s, got);
    if (waited) budget.Reset();
    if (k == 0) co_return;

    // The datagrams go on as 'U' frames, one after another in one buffer,
    // made before the first wait, while rxBuf still holds them. The agent's
    // state is looked up once per receive: the own address, the cars that
    // answered, the socket's use and the session.
    std::shared_ptr<session> ss;
    size_t kept = 0;
    int64_t bytes = 0;
    frames.clear();
    news.clear();
    {
      std::lock_guard lk(mu);
      // A socket that left the tables (an adapter switch, the reaper) is
      // closed on this thread right after this receive: what it still got
      // belongs to the adapter before and is dropped, or the new adapter
      // would show a car it never heard.
      const auto entry = mapped.find(port);
      const bool current = isMain ? main == c : entry != mapped.end() && entry->second.c == c;
      const auto own = ifIP;
      for (size_t i = 0; current && i < k; ++i) {
        auto sender = unmapped(got[i].from.address());
        if ((own && sender == *own) || !inLinkLocalNet(sender)) continue;
        auto datagram = rx.Datagram(i, got[i]);
        wire::UDPFromCar{sender, got[i].from.port(), port, isMain, datagram}.AppendFrame(frames);
        cars[kept++] = {sender, datagram};
        bytes += static_cast<int64_t>(got[i].size);
      }
      if (kept > 0) {
        noteCarsLocked(std::span<const fromCar>(cars.data(), kept), news);
        if (!isMain) touchLocked(entry->second);
        ss = sess;
      }
    }
    // A new car, or a VIN that changed, is logged; the status follows once,
    // before the datagrams.
    if (!news.empty()) {
      for (const auto& line : news) logf(line);
      co_await sendStatus();
    }
    // The datagrams of one receive go to the workshop in one write, in
    // the order they came.
    if (ss) {
      co_await ss->sendFrame(frames, timing.frameWrite);
      bytesUp += bytes;
    }
    if (frames.capacity() > kKeptFrameRoom) std::vector<uint8_t>().swap(frames);  // a burst of large datagrams
    // A busy car must not starve the other tasks: counted per datagram.
    co_await budget.Spend(static_cast<int>(k));
  }
}

void Agent::noteCarsLocked(std::span<const fromCar> got, std::vector<std::string>& news) {
  const auto now = std::chrono::system_clock::now();
  car* c = nullptr;  // the sender of the datagram before: one look-up per run of datagrams from one car
  bool isNew = false;
  for (const auto& [from, datagram] : got) {
    auto h = doip::ParseHeader(datagram);
    if (!h) continue;
    if (!c || c->ip != from) {
      auto [it, fresh] = cars.try_emplace(from);
      c = &it->second;
      isNew = fresh;
      c->ip = from;
      c->seen = now;
    }
    std::optional<doip::Vehicle> parsed;
    if (h->type == doip::kVehicleAnnouncement) parsed = doip::ParseAnnouncement(datagram);
    const bool changed = parsed && parsed->VIN != c->v.VIN;
    if (parsed) c->v = *parsed;
    if (parsed && (isNew || changed)) news.push_back(fmt::format("Auto gefunden: FIN {} ({})", parsed->VIN, from.to_string()));
    else if (isNew) news.push_back(fmt::format("Auto antwortet ({})", from.to_string()));
    isNew = false;  // told once
  }
}

}  // namespace kunde
