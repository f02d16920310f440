// TCP relay: one tunnel per workshop connection to port 13400 or 3496 of a
// car on the link-local network: the target checked, the car dialled from
// the adapter's address, the workshop answered ("OK" or "ERR …"), and the
// tunnel moved to a thread of the pool, where it is copied (tunnelcopy.cpp)
// or handed to the mesh bridge.
#include "kunde/vehicle.h"

#include "base/byteorder.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <system_error>

namespace kunde {

using asio::experimental::as_tuple;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;

namespace {

constexpr auto tuple = as_tuple(asio::use_awaitable);

// "a.b.c.d:port" with a link-local address and port 13400 or 3496.
std::optional<tcp::endpoint> allowedTarget(std::string_view t) {
  auto colon = t.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || t.front() == '[') return std::nullopt;
  std::error_code ec;
  auto ip = asio::ip::make_address_v4(std::string(t.substr(0, colon)), ec);
  if (ec || !inLinkLocalNet(ip)) return std::nullopt;
  auto ps = t.substr(colon + 1);
  unsigned port = 0;
  auto [end, perr] = std::from_chars(ps.data(), ps.data() + ps.size(), port);
  if (ps.empty() || perr != std::errc() || end != ps.data() + ps.size()) return std::nullopt;
  if (port != 13400 && port != 3496) return std::nullopt;
  return tcp::endpoint(ip, static_cast<uint16_t>(port));
}

asio::awaitable<void> answer(mesh::Conn& c, std::string_view line, std::error_code& ec) {
  auto [wec, n] = co_await asio::async_write(c, asio::buffer(line), tuple);
  ec = wec;
}

// Connects s to the target from the adapter's address within limit; the
// run's end cancels the attempt.
asio::awaitable<std::error_code> dial(base::ContextPtr ctx, tcp::socket& s,
                                      std::optional<asio::ip::address_v4> local, tcp::endpoint to,
                                      Clock::duration limit) {
  std::error_code ec;
  s.open(tcp::v4(), ec);
  if (!ec) ec = platform::NotInherited(s);
  if (!ec && local) s.bind(tcp::endpoint(*local, 0), ec);
  if (ec) co_return ec;
  asio::steady_timer t(s.get_executor(), limit);
  auto r = co_await (s.async_connect(to, tuple) || t.async_wait(tuple) || ctx->Wait());
  if (r.index() == 0) co_return std::get<0>(std::get<0>(r));
  if (r.index() == 1) co_return make_error_code(asio::error::timed_out);
  co_return make_error_code(asio::error::operation_aborted);
}

// Gives c's connection as a socket of io (the same connection, c is left
// closed), or nothing where it cannot move: then c keeps it. On Linux io's
// first socket sets up io's reactor, which needs descriptors of its own and
// throws without them. On Windows a socket is tied to the completion port of
// the context that opened or took it: Windows 8.1 and later can untie it
// (asio's release), Wine cannot, and a duplicate of the socket shares its
// port, so there c stays where it is.
std::optional<mesh::Conn> moveConn(mesh::Conn& c, asio::io_context& io) {
  std::error_code ec;
  auto proto = c.local_endpoint(ec).protocol();
  if (ec) return std::nullopt;
  std::optional<mesh::Conn> moved;
  try {
    moved.emplace(io);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  auto fd = c.release(ec);
  if (ec) return std::nullopt;
  moved->assign(proto, fd, ec);
  if (ec) {
    std::error_code back;
    c.assign(proto, fd, back);
    if (back) platform::CloseNative(static_cast<std::uintptr_t>(fd));
    return std::nullopt;
  }
  return moved;
}

// Closes a socket when the task that owns it leaves, on every way out.
template <class Socket>
struct CloseOnExit {
  Socket& s;
  ~CloseOnExit() {
    std::error_code ignored;
    s.cancel(ignored);  // see resetConn (tunnelcopy.cpp)
    s.close(ignored);
  }
};

}  // namespace

std::string oneLine(std::string s) {
  std::replace(s.begin(), s.end(), '\n', ' ');
  return s;
}

asio::awaitable<void> Agent::handleTCP(base::ContextPtr ctx, mesh::Conn conn, std::string target) {
  auto ws = std::make_shared<mesh::Conn>(std::move(conn));
  CloseOnExit<mesh::Conn> closeWS{*ws};
  std::error_code ec;

  auto to = allowedTarget(target);
  if (!to) {
    co_await answer(*ws, "ERR Ziel nicht erlaubt\n", ec);
    co_return;
  }
  std::string name;
  std::optional<asio::ip::address_v4> local;
  {
    std::lock_guard lk(mu);
    name = ifName;
    local = ifIP;
  }
  if (name.empty()) {
    co_await answer(*ws, "ERR kein ENET-Kabel\n", ec);
    co_return;
  }

  // The tunnel moves to a thread of the pool; this task waits for its end,
  // so that the agent's run ends only after its last tunnel.
  if (!tunnelPool) tunnelPool = std::make_unique<ioPool>(timing.tunnelThreads ? timing.tunnelThreads
                                                                              : ioPool::DefaultSize());
  auto& there = tunnelPool->Next();
  if (auto moved = moveConn(*ws, there)) {
    auto ws2 = std::make_shared<mesh::Conn>(std::move(*moved));
    co_await asio::co_spawn(there, runTunnel(ctx, std::move(ws2), *to, local), asio::use_awaitable);
    co_return;
  }
  if (ws->is_open()) co_await runUnmoved(ctx, ws, *to, local, there);
}

asio::awaitable<void> Agent::runTunnel(base::ContextPtr ctx, std::shared_ptr<mesh::Conn> ws, tcp::endpoint to,
                                       std::optional<asio::ip::address_v4> local) {
  CloseOnExit<mesh::Conn> closeWS{*ws};
  std::error_code ec;
  std::string where = to.address().to_string() + ":" + std::to_string(to.port());
  auto car = std::make_shared<tcp::socket>(co_await asio::this_coro::executor);
  CloseOnExit<tcp::socket> closeCar{*car};
  const auto grace = std::chrono::duration_cast<std::chrono::milliseconds>(timing.tunnelGrace);
  // Where this program cannot hand its car socket to the mesh bridge, the
  // bridge dials the car and carries the tunnel itself.
  // Named first: GCC 12 frees a conditional's temporary twice inside co_await.
  std::string from = local ? local->to_string() : std::string();
  const auto dialLimit = std::chrono::duration_cast<std::chrono::milliseconds>(timing.dial);
  auto bridged = co_await mesh::DialCarAndJoin(ctx, *ws, std::move(from), where, dialLimit, std::string("OK\n"), grace);
  auto dec = bridged.dialError;
  if (!bridged.joined && !dec) dec = co_await dial(ctx, *car, local, to, timing.dial);
  if (dec) {
    logf(fmt::format("Auto nimmt Verbindung nicht an ({}): {}", where, base::Text(dec)));
    co_await answer(*ws, "ERR " + oneLine(base::Text(dec)) + "\n", ec);
    co_return;
  }
  std::error_code ignored;
  if (!bridged.joined) {
    car->set_option(tcp::no_delay(true), ignored);
    car->set_option(asio::socket_base::keep_alive(true), ignored);
    co_await answer(*ws, "OK\n", ec);
    if (ec) co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  // What the tunnel holds, for the run's end: the bridge's copy when the
  // bridge carries it, else pipe's, with the bytes that wait unread at
  // either source. Both read on this executor.
  auto load = std::make_shared<pipeLoad>();
  auto carried = std::make_shared<bool>(bridged.joined);
  auto idle = [ws, car, load, carried] {
    if (*carried) return mesh::JoinedIdle(*ws);
    if (load->holding > 0 || load->ended > 0) return false;
    std::error_code ec1, ec2;
    return ws->available(ec1) == 0 && car->available(ec2) == 0;
  };
  struct Open {
    Agent& a;
    uint64_t id;
    ~Open() { a.tunnelClosed(id); }
  } open{*this, tunnelOpened([ex, ws, car, idle](bool always) {
           asio::post(ex, [ws, car, idle, always] {
             if (ws->is_open() && (always || idle())) cutTunnel(*ws, *car);
           });
         })};
  Activity working(*this);
  logf(fmt::format("Diagnoseverbindung zum Auto geöffnet ({})", where));
  if (bridged.joined || (*carried = mesh::JoinToCar(*ws, static_cast<int>(car->native_handle()), grace))) {
    // The mesh bridge copies between the workshop and the car from now on,
    // without a hop through this program; it reports the bytes at the end.
    car->close(ignored);
    std::array<uint8_t, 16> counts{};
    auto [rec, n] = co_await asio::async_read(*ws, asio::buffer(counts), tuple);
    if (!rec && n == counts.size()) {
      bytesDown += static_cast<int64_t>(base::GetLE64(counts.data()));
      bytesUp += static_cast<int64_t>(base::GetLE64(counts.data() + 8));
    }
  } else {
    co_await pipe(ws, car, bytesDown, bytesUp, timing.tunnelGrace, load);
  }
  logf(fmt::format("Diagnoseverbindung geschlossen ({})", where));
}

}  // namespace kunde
