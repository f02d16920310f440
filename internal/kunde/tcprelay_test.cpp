// The byte pump of a tunnel on loopback: the workshop side as one end of a
// socket pair (as the mesh bridge gives it on Linux) or as a TCP connection
// (the direct node, the bridge's loopback connection on Windows), the car as
// a TCP connection.
#include "kunde/vehicle.h"
#include "endrules.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <random>
#include <thread>

namespace kunde {
namespace {

using tcp = asio::ip::tcp;
using tunneltest::ReadToEnd;
using tunneltest::StreamEnd;

// A running pipe and the two outer ends, used with blocking calls.
struct Tunnel {
  explicit Tunnel(Clock::duration grace, bool tcpWorkshop = false) : carPeer(peerIO) {
    tcp::acceptor acc(peerIO, {asio::ip::make_address("127.0.0.1"), 0});
    if (tcpWorkshop) {
      tcp::socket outer(peerIO), inner(peerIO);
      outer.connect(acc.local_endpoint());
      acc.accept(inner);
      wsPeer = outer.release();
      ws = std::make_shared<mesh::Conn>(io, asio::generic::stream_protocol(AF_INET, IPPROTO_TCP), inner.release());
    } else {
      int sv[2];
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
      wsPeer = sv[1];
      ws = std::make_shared<mesh::Conn>(io, asio::generic::stream_protocol(AF_UNIX, 0), sv[0]);
    }
    car = std::make_shared<tcp::socket>(io);
    car->connect(acc.local_endpoint());
    acc.accept(carPeer);
    // As handleTCP does: both connections close when pipe returns.
    done = asio::co_spawn(
        io,
        [this, grace, ws = ws, car = car]() -> asio::awaitable<void> {
          co_await pipe(ws, car, toCar, fromCar, grace);
          std::error_code ignored;
          ws->close(ignored);
          car->close(ignored);
        },
        asio::use_future);
    runner = std::thread([this] { io.run(); });
  }
  ~Tunnel() {
    if (wsPeer >= 0) ::close(wsPeer);
    std::error_code ignored;
    carPeer.close(ignored);
    if (done.wait_for(10s) != std::future_status::ready) ADD_FAILURE() << "pipe did not end";
    io.stop();
    runner.join();
  }

  // Everything up to the end of stream on the workshop side.
  std::vector<uint8_t> wsReadToEnd() {
    std::vector<uint8_t> got;
    uint8_t buf[65536];
    for (;;) {
      ssize_t n = ::recv(wsPeer, buf, sizeof buf, 0);
      if (n <= 0) return got;
      got.insert(got.end(), buf, buf + n);
    }
  }

  asio::io_context io, peerIO;
  int wsPeer = -1;
  tcp::socket carPeer;
  std::shared_ptr<mesh::Conn> ws;
  std::shared_ptr<tcp::socket> car;
  std::atomic<int64_t> toCar{0}, fromCar{0};
  std::future<void> done;
  std::thread runner;
};

std::vector<uint8_t> randomBytes(size_t n, unsigned seed) {
  std::vector<uint8_t> d(n);
  std::mt19937 rng(seed);
  for (auto& b : d) b = static_cast<uint8_t>(rng());
  return d;
}

// The workshop half-closes after its request; the car answers in chunks with
// pauses, then stays open. The tunnel must relay every byte that the car sends
// while it keeps sending within the grace, and end one grace after the later
// of the workshop's end and the car's last such byte.
//
// What the relay should do is worked out from when the car's writes really
// happened, not from when they were planned: on a busy machine the car's
// thread may get a core too late for a chunk, and then ending the tunnel
// before that chunk is right. Writes within kBoundary of the tunnel's deadline
// may go either way; the relay may take them or not, but never a wrong byte.
TEST(Pipe, TheTailIsRelayedWhileItMovesAndEndsAGraceAfterItsLastByte) {
  const auto grace = 300ms;
  const auto kBoundary = 150ms;
  struct Case {
    const char* name;
    int chunks;
    Clock::duration gap;
  };
  for (const Case& c : {Case{"silent car", 0, 0ms}, Case{"slow answer over 5 graces", 15, 100ms},
                        Case{"one answer, then silence", 1, 0ms}}) {
    SCOPED_TRACE(c.name);
    Tunnel t(grace);
    constexpr size_t kChunk = 65536;
    auto answer = randomBytes(static_cast<size_t>(c.chunks) * kChunk, 7);
    struct Write {
      Clock::time_point done;
      size_t upTo;  // bytes of the answer written when this write returned
    };
    std::vector<Write> writes;
    std::promise<void> carReading;
    std::thread car([&] {
      carReading.set_value();
      std::string req;
      char b[16];
      std::error_code ec;
      for (size_t n; (n = t.carPeer.read_some(asio::buffer(b), ec)) > 0 && !ec;) req.append(b, n);
      EXPECT_EQ(req, "req") << "the car sees the request and then the end";
      for (int k = 0; k < c.chunks; ++k) {
        if (k > 0) std::this_thread::sleep_for(c.gap);
        asio::write(t.carPeer, asio::buffer(answer.data() + k * kChunk, kChunk), ec);
        if (ec) break;  // the tunnel is gone
        writes.push_back({Clock::now(), (k + 1) * kChunk});
      }
    });
    carReading.get_future().wait();
    ASSERT_EQ(::send(t.wsPeer, "req", 3, 0), 3);
    ::shutdown(t.wsPeer, SHUT_WR);
    const auto wsEnd = Clock::now();
    auto got = t.wsReadToEnd();
    auto ended = Clock::now();
    car.join();

    // The deadline as the car's writes really moved it, and the bytes that
    // came clearly before it.
    auto deadline = wsEnd + grace;
    size_t mustArrive = 0;
    for (const Write& w : writes) {
      if (w.done + kBoundary > deadline) break;
      mustArrive = w.upTo;
      deadline = w.done + grace;
    }
    if (c.chunks > 0 && mustArrive < answer.size())
      std::printf("[ note ] %s: the car's writes came late (%zu of %zu bytes within the grace)\n", c.name,
                  mustArrive, answer.size());
    ASSERT_LE(got.size(), answer.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), answer.begin())) << "the answer must arrive byte for byte";
    EXPECT_GE(got.size(), mustArrive) << "bytes the car sent within the grace were lost";
    EXPECT_GE(ended - deadline, -50ms) << "ended before the car went quiet for the grace";
    const auto lastWrite = writes.empty() ? wsEnd : std::max(wsEnd, writes.back().done);
    EXPECT_LT(ended - lastWrite, grace + 2s);
    EXPECT_EQ(t.done.wait_for(5s), std::future_status::ready);
    // The direction still running when the tunnel closed counts as it fails.
    for (int i = 0; i < 500 && t.fromCar.load() != static_cast<int64_t>(got.size()); ++i)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(t.toCar.load(), 3);
    EXPECT_EQ(t.fromCar.load(), static_cast<int64_t>(got.size()));
  }
}

// Requests of every size, small ones copied and large ones spliced, in turns
// and with pauses so that each arrives on its own: the car echoes them and
// the workshop must get back exactly what it sent, in order, in both
// directions' counters too.
TEST(Pipe, SmallAndBulkTransfersInTurnsArriveWholeAndInOrder) {
  Tunnel t(1s);
  const std::vector<size_t> sizes = {1, 100, 16383, 16384, 70000, 1 << 20, 100, 3, 200000, 5, 65536, 16385, 2};
  std::vector<uint8_t> all;
  for (size_t i = 0; i < sizes.size(); ++i) {
    auto b = randomBytes(sizes[i], static_cast<unsigned>(i + 1));
    all.insert(all.end(), b.begin(), b.end());
  }
  std::thread car([&] {  // echoes until the workshop's end, then ends too
    std::vector<uint8_t> b(100000);
    std::error_code ec;
    for (size_t n; (n = t.carPeer.read_some(asio::buffer(b), ec)) > 0 && !ec;)
      if (asio::write(t.carPeer, asio::buffer(b.data(), n), ec); ec) break;
    t.carPeer.shutdown(tcp::socket::shutdown_send, ec);
  });
  std::thread ws([&] {
    size_t at = 0;
    for (size_t n : sizes) {
      for (size_t sent = 0; sent < n;) {
        ssize_t w = ::send(t.wsPeer, all.data() + at + sent, n - sent, MSG_NOSIGNAL);
        if (w <= 0) return;
        sent += static_cast<size_t>(w);
      }
      at += n;
      std::this_thread::sleep_for(5ms);
    }
    ::shutdown(t.wsPeer, SHUT_WR);
  });
  auto got = t.wsReadToEnd();
  ws.join();
  car.join();
  ASSERT_EQ(got.size(), all.size());
  EXPECT_TRUE(got == all) << "the echo differs from what was sent";
  EXPECT_EQ(t.done.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(t.toCar.load(), static_cast<int64_t>(all.size()));
  EXPECT_EQ(t.fromCar.load(), static_cast<int64_t>(all.size()));
}

// A short request whose end comes right behind it: reading the bytes leaves
// the end in the socket, and the relay must pass it on at once rather than
// wait for more bytes (the grace is long, so a missed end shows). Many
// rounds each way, as whether bytes and end come in one wake-up varies.
TEST(Pipe, AnEndRightBehindAFewBytesIsPassedOnAtOnce) {
  for (bool tcpWorkshop : {false, true}) {
    for (bool fromCar : {false, true}) {
      for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(std::string(fromCar ? "car" : "workshop") + " ends first, workshop over " +
                     (tcpWorkshop ? "TCP" : "a socket pair") + ", round " + std::to_string(round));
        Tunnel t(30s, tcpWorkshop);
        const int src = fromCar ? t.carPeer.native_handle() : t.wsPeer;
        const int dst = fromCar ? t.wsPeer : t.carPeer.native_handle();
        ASSERT_EQ(::send(src, "request", 7, MSG_NOSIGNAL), 7);
        ::shutdown(src, SHUT_WR);
        timeval limit{10, 0};
        ::setsockopt(dst, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::string got;
        char buf[64];
        ssize_t n;
        while ((n = ::recv(dst, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
        ASSERT_EQ(n, 0) << "no end within 10 s";
        ASSERT_EQ(got, "request");
      }
    }
  }
}

// ---- the end rules (test/tunnel/end_rules.txt) ----

// Every row of the table, each in two ways: after a few bytes (copied
// through the buffer) and in the middle of a bulk transfer from the side
// that ends first (moved by splice).
TEST(Pipe, EndsAsTheEndRulesSay) {
  using namespace tunneltest;
  const auto tick = 200ms;
  for (const EndRule& r : EndRules(KUNDE_SOURCE_DIR "/test/tunnel/end_rules.txt")) {
    for (bool bulk : {false, true}) {
      SCOPED_TRACE(r.first + " " + r.how + " " + r.other + (bulk ? ", in the middle of a bulk transfer" : ""));
      // An end that comes at once must not wait for a grace; the grace is
      // long there, so that a reader still taking in a bulk transfer's
      // backlog before it sees the reset is not taken for a wait.
      const Clock::duration grace = r.ends == "now" ? 5s : 600ms;
      Tunnel t(grace, true);
      const bool carFirst = r.first == "car";
      auto e = PlayRow(
          r, bulk, t.wsPeer, t.carPeer.native_handle(),
          [&] {
            if (r.how == "fin") {
              ::shutdown(carFirst ? t.carPeer.native_handle() : t.wsPeer, SHUT_WR);
            } else if (r.how == "reset" && carFirst) {
              t.carPeer.set_option(asio::socket_base::linger(true, 0));
              t.carPeer.close();
            } else if (r.how == "reset") {
              ResetFd(std::exchange(t.wsPeer, -1));
            } else {
              asio::post(t.io, [&] { cutTunnel(*t.ws, *t.car); });
            }
          },
          tick, 10s);
      CheckEnds(r, e, grace);
    }
  }
}

}  // namespace
}  // namespace kunde
