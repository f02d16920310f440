// TCP relay: one tunnel per workshop connection to port 13400 or 3496 of a
// car on the link-local network, dialled from the adapter's address, copied
// both ways with half-closes passed on.
#include "kunde/vehicle.h"

#include "base/byteorder.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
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

#ifdef _WIN32
#include <winsock2.h>
#else
#include <unistd.h>
#endif

namespace kunde {

using asio::experimental::as_tuple;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;

namespace {

constexpr auto tuple = as_tuple(asio::use_awaitable);
// Large enough that a bulk transfer needs few system calls per direction.
constexpr size_t kCopyBuffer = 256 * 1024;
// The buffer for copied reads, and the read size from which the next read
// splices instead (a bulk transfer, where copying would cost more than the
// pipe's extra system call).
constexpr size_t kSmallCopy = 64 * 1024;
constexpr size_t kBulkRead = 16 * 1024;
#ifdef _WIN32
// Windows copies through a buffer only (readyCopy).
constexpr size_t kWindowsCopyBuffer = 1024 * 1024;
#endif

// A connection that can shut its sending direction alone.
template <class C>
concept cw = requires(C& c, std::error_code& ec) { c.shutdown(asio::socket_base::shutdown_send, ec); };

template <class C>
void closeWrite(C& c) {
  std::error_code ignored;
  if constexpr (cw<C>) c.shutdown(asio::socket_base::shutdown_send, ignored);
  else c.close(ignored);
}

// Ends the connection with a reset instead of a clean end of stream, so that
// its peer cannot take a cut transfer for a finished one. (A socketpair's end
// has no reset: it closes, and the mesh bridge takes that for a cut.) Its
// operations under way are cancelled first: Wine keeps a closed socket
// with a send under way (its peer reading nothing) open until that send
// ends, and the task waiting for it with it.
template <class C>
void resetConn(C& c) {
  std::error_code ignored;
  c.cancel(ignored);
  c.set_option(asio::socket_base::linger(true, 0), ignored);
  c.close(ignored);
}

// How one direction of a tunnel ended: its source's end of stream, its
// source broken off (a reset or another read error), its destination gone,
// or its sockets closed by the tunnel's end.
enum class copyEnd { eof, readCut, writeFailed, closed };

copyEnd failed(copyEnd how, const std::error_code& ec) {
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return copyEnd::closed;
  return how;
}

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

// The two directions of a tunnel report their progress and their end here;
// pipe waits on it.
struct pipeState {
  pipeState(asio::any_io_executor ex, std::shared_ptr<pipeLoad> l)
      : wake(ex, asio::steady_timer::time_point::max()), load(std::move(l)) {}
  bool done[2] = {false, false};
  bool cut = false;  // a direction passed a reset on: the tunnel is over
  Clock::time_point moved[2];  // when each direction last wrote a byte
  asio::steady_timer wake;
  std::shared_ptr<pipeLoad> load;  // also counts the directions that have ended
};

// Counts a write that waits for its destination as bytes held in the tunnel.
struct Holding {
  int& n;
  explicit Holding(int& c) : n(c) { ++n; }
  ~Holding() { --n; }
  Holding(const Holding&) = delete;
  Holding& operator=(const Holding&) = delete;
};

bool wouldBlock(const std::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// Copies until from's end of stream (none) or an error. What a read finds
// goes on in one of two ways, chosen by the size of the previous read: small
// amounts (a request, its answer) through a buffer, two plain system calls;
// once a read finds kBulkRead or more, a bulk transfer is under way and the
// kernel moves the data through the pipe without copying it (splice), until
// a read finds less again. Sockets the kernel cannot splice stay with the
// buffer.
template <class From, class To>
asio::awaitable<copyEnd> adaptiveCopy(From& from, To& to, platform::Splice& sp, int64_t& written,
                                      Clock::time_point& moved, int& holding) {
  std::unique_ptr<uint8_t[]> buf(new uint8_t[kSmallCopy]);
  bool bulk = false, canSplice = true, drained = false;
  std::error_code ec;
  for (;;) {
    if (!bulk || !canSplice) {
      if (drained) {
        // The last read took less than the buffer holds, so it emptied the
        // socket of bytes: wait rather than ask again. The wait ends at
        // once when the socket is readable already (bytes that came
        // meanwhile, or its end, which a read of bytes leaves behind).
        drained = false;
        auto [wec] = co_await from.async_wait(asio::socket_base::wait_read, tuple);
        if (wec) co_return failed(copyEnd::readCut, wec);
      }
      std::size_t n = from.read_some(asio::buffer(buf.get(), kSmallCopy), ec);
      if (wouldBlock(ec)) {
        auto [wec] = co_await from.async_wait(asio::socket_base::wait_read, tuple);
        if (wec) co_return failed(copyEnd::readCut, wec);
        continue;
      }
      if (ec == asio::error::eof) co_return copyEnd::eof;
      if (ec) co_return failed(copyEnd::readCut, ec);
      // Written at once where the destination takes it, which a request or
      // its answer nearly always does: no round through the event loop
      // between the read and the next one.
      std::size_t w = to.write_some(asio::buffer(buf.get(), n), ec);
      if (wouldBlock(ec)) w = 0;
      else if (ec) co_return failed(copyEnd::writeFailed, ec);
      std::error_code wec;
      bool atOnce = w == n;
      if (!atOnce) {
        Holding held(holding);
        auto [rest_ec, rest] = co_await asio::async_write(to, asio::buffer(buf.get() + w, n - w), tuple);
        wec = rest_ec;
        w += rest;
      }
      written += static_cast<int64_t>(w);
      if (w > 0) moved = Clock::now();
      if (wec) co_return failed(copyEnd::writeFailed, wec);
      bulk = n >= kBulkRead;
      // After a write that had to wait, bytes have likely come: read again.
      drained = atOnce && n < kSmallCopy && !(bulk && canSplice);
      continue;
    }
    std::size_t n = sp.In(static_cast<int>(from.native_handle()), ec);
    if (wouldBlock(ec)) {
      auto [wec] = co_await from.async_wait(asio::socket_base::wait_read, tuple);
      if (wec) co_return failed(copyEnd::readCut, wec);
      continue;
    }
    if (ec == asio::error::invalid_argument) {  // nothing moved: on with the buffer
      canSplice = false;
      continue;
    }
    if (ec) co_return failed(copyEnd::readCut, ec);
    if (n == 0) co_return copyEnd::eof;
    bulk = n >= kBulkRead;
    while (sp.pending() > 0) {
      std::size_t m = sp.Out(static_cast<int>(to.native_handle()), ec);
      written += static_cast<int64_t>(m);
      if (m > 0) moved = Clock::now();
      if (wouldBlock(ec)) {
        Holding held(holding);
        auto [wec] = co_await to.async_wait(asio::socket_base::wait_write, tuple);
        if (wec) co_return failed(copyEnd::writeFailed, wec);
      } else if (ec) {
        co_return failed(copyEnd::writeFailed, ec);
      }
    }
  }
}

// Copies through one buffer, allocated once for the direction.
template <class From, class To>
asio::awaitable<copyEnd> bufferCopy(From& from, To& to, int64_t& written, Clock::time_point& moved, int& holding) {
  std::unique_ptr<uint8_t[]> buf(new uint8_t[kCopyBuffer]);
  for (;;) {
    auto [rec, n] = co_await from.async_read_some(asio::buffer(buf.get(), kCopyBuffer), tuple);
    if (n > 0) {
      Holding held(holding);
      auto [wec, w] = co_await asio::async_write(to, asio::buffer(buf.get(), n), tuple);
      written += static_cast<int64_t>(w);
      if (w > 0) moved = Clock::now();
      if (wec) co_return failed(copyEnd::writeFailed, wec);
    }
    if (rec == asio::error::eof) co_return copyEnd::eof;
    if (rec) co_return failed(copyEnd::readCut, rec);
  }
}

#ifdef _WIN32
// How a source that read an end of stream ended. Wine reports a reset by the
// peer as an end of stream once its server has taken the reset in; a send of
// nothing tells the two apart (it fails on a reset connection only, and sends
// nothing on a healthy one), so that a cut transfer is not passed on as a
// finished one. After this side's own half-close the send fails either way:
// then it stays an end of stream.
template <class S>
copyEnd endOfStream(S& s) {
  char none = 0;
  if (::send(s.native_handle(), &none, 0, 0) == SOCKET_ERROR) {
    int e = ::WSAGetLastError();
    if (e == WSAECONNRESET || e == WSAECONNABORTED) return copyEnd::readCut;
  }
  return copyEnd::eof;
}

// Copies through one buffer, tried at once: on Windows every overlapped
// operation is a round through the completion port (under Wine calls into
// its server as well), so reads and writes on the non-blocking sockets go
// straight to the system and wait through the port only where they must (a
// zero-byte receive until the source has data, an overlapped send of what
// the destination could not take at once). Under Wine a call costs about
// the same whatever it moves, hence the larger buffer.
template <class From, class To>
asio::awaitable<copyEnd> readyCopy(From& from, To& to, int64_t& written, Clock::time_point& moved, int& holding) {
  std::unique_ptr<uint8_t[]> buf(new uint8_t[kWindowsCopyBuffer]);
  std::error_code ec;
  for (;;) {
    std::size_t n = from.read_some(asio::buffer(buf.get(), kWindowsCopyBuffer), ec);
    if (wouldBlock(ec)) {
      auto [wec] = co_await from.async_wait(asio::socket_base::wait_read, tuple);
      if (wec) co_return failed(copyEnd::readCut, wec);
      continue;
    }
    if (ec == asio::error::eof) co_return endOfStream(from);
    if (ec) co_return failed(copyEnd::readCut, ec);
    std::size_t w = to.write_some(asio::buffer(buf.get(), n), ec);
    if (wouldBlock(ec)) w = 0;
    else if (ec) co_return failed(copyEnd::writeFailed, ec);
    std::error_code wec;
    if (w < n) {
      Holding held(holding);
      auto [rest_ec, rest] = co_await asio::async_write(to, asio::buffer(buf.get() + w, n - w), tuple);
      wec = rest_ec;
      w += rest;
    }
    written += static_cast<int64_t>(w);
    if (w > 0) moved = Clock::now();
    if (wec) co_return failed(copyEnd::writeFailed, wec);
  }
}
#endif

// One direction: copies, counts, and passes its end on. The source's end of
// stream becomes a half-close of the destination; a source broken off
// becomes a reset of the destination, and a destination that is gone a reset
// of the source, whose bytes did not all arrive.
template <class From, class To>
asio::awaitable<void> copyOneWay(std::shared_ptr<From> from, std::shared_ptr<To> to, std::atomic<int64_t>& counter,
                                 std::shared_ptr<pipeState> st, int dir) {
  int64_t written = 0;
  Clock::time_point& moved = st->moved[dir];
  int& holding = st->load->holding;
  copyEnd how;
#ifdef _WIN32
  std::error_code nb;
  from->non_blocking(true, nb);
  if (!nb) to->non_blocking(true, nb);
  if (!nb) how = co_await readyCopy(*from, *to, written, moved, holding);
  else how = co_await bufferCopy(*from, *to, written, moved, holding);
#else
  if (auto sp = platform::Splice::Open()) {
    std::error_code ignored;
    from->non_blocking(true, ignored);
    to->non_blocking(true, ignored);
    how = co_await adaptiveCopy(*from, *to, *sp, written, moved, holding);
  } else {
    how = co_await bufferCopy(*from, *to, written, moved, holding);
  }
#endif
  counter += written;
  switch (how) {
    case copyEnd::eof: closeWrite(*to); break;
    case copyEnd::readCut: resetConn(*to); st->cut = true; break;
    case copyEnd::writeFailed: resetConn(*from); st->cut = true; break;
    case copyEnd::closed: break;
  }
  st->done[dir] = true;
  ++st->load->ended;
  st->wake.cancel();
}

}  // namespace

std::string oneLine(std::string s) {
  std::replace(s.begin(), s.end(), '\n', ' ');
  return s;
}

asio::awaitable<void> pipe(std::shared_ptr<mesh::Conn> ws, std::shared_ptr<tcp::socket> car,
                           std::atomic<int64_t>& toCar, std::atomic<int64_t>& fromCar, Clock::duration grace,
                           std::shared_ptr<pipeLoad> load) {
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<pipeState>(ex, load ? std::move(load) : std::make_shared<pipeLoad>());
  asio::co_spawn(ex, copyOneWay(ws, car, toCar, st, 0), asio::detached);
  asio::co_spawn(ex, copyOneWay(car, ws, fromCar, st, 1), asio::detached);
  while (st->load->ended < 1) co_await st->wake.async_wait(tuple);
  if (st->cut) co_return;  // passed on as a reset: nothing more can arrive
  // The other direction may go on as long as it moves data: it ends grace
  // after the first end or after its own last byte, whichever is later.
  const int other = st->done[0] ? 1 : 0;
  const auto firstEnd = Clock::now();
  while (st->load->ended < 2) {
    auto until = std::max(firstEnd, st->moved[other]) + grace;
    if (Clock::now() >= until) break;  // silent for the whole grace
    st->wake.expires_at(until);
    co_await st->wake.async_wait(tuple);
  }
}

void cutTunnel(mesh::Conn& ws, tcp::socket& car) {
  resetConn(ws);
  resetConn(car);
}

namespace {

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
#ifdef _WIN32
    if (back) ::closesocket(fd);
#else
    if (back) ::close(fd);
#endif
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
    s.cancel(ignored);  // see resetConn
    s.close(ignored);
  }
};

}  // namespace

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
#ifdef _WIN32
  // Where the workshop's socket cannot leave the agent's completion port
  // (Wine), the tunnel still runs on the pool's thread with its car socket
  // made there: only the workshop side's completions pass through the
  // agent's thread, which is faster than the whole tunnel on it once
  // several tunnels run.
  if (ws->is_open()) co_await asio::co_spawn(there, runTunnel(ctx, ws, *to, local), asio::use_awaitable);
#else
  if (ws->is_open()) co_await runTunnel(ctx, ws, *to, local);
#endif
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
