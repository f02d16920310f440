// The agent under load, as a new user's machine sees it when a workshop
// works hard: 200 tunnels of 4 MiB each way at once while the control session
// keeps its status pushes, 1,000 sessions that come and go in every way a
// connection can end, and 2,000 technician UDP source ports. The agent runs
// in a laptop namespace joined to a simulated car, as in the vehicle-link
// tests. Every case prints its figures (lines starting with "load:").
#include "carsim.h"
#include "support/testutil.h"
#include "netns.h"
#include "workshop.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read_until.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <sys/resource.h>

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime (its header is not installed with every compiler).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

namespace kunde {
namespace {

using namespace std::chrono_literals;
using asio::ip::make_address_v4;
using asio::ip::tcp;
using carsim::Eventually;
using Clk = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);
const auto kCar = make_address_v4("169.254.20.2");

// Bytes the process has allocated and not freed.
size_t liveHeap() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  auto m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

// The process's resident memory in bytes.
size_t residentBytes() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

double mib(double bytes) { return bytes / (1024.0 * 1024.0); }

class Load : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(netns::Usable(), "") << "the load tests need network namespaces (root)";
    // Agent, car and workshop side share this process: give it the hard limit.
    rlimit r{};
    ::getrlimit(RLIMIT_NOFILE, &r);
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
    lab = std::make_unique<netns::Lab>();
    lap = lab->Add("lap");
    carNs = lab->Add("car");
    lab->Link(lap, "enet0", "169.254.10.1/16", carNs, "car0", "169.254.20.2/16");
    ASSERT_EQ(lab->error(), "");
    car = std::make_unique<carsim::Car>(carNs, carsim::Options{});
    ASSERT_TRUE(car->ok());
    inLap = std::make_unique<netns::Enter>(lap);
    ASSERT_TRUE(inLap->ok());
  }
  void TearDown() override {
    if (HasFailure() && agent) {
      auto log = agent->agent->Status().Log;
      for (const auto& l : log.value_or(std::vector<std::string>{})) std::fprintf(stderr, "  agent: %s\n", l.c_str());
    }
    agent.reset();
    car.reset();
    inLap.reset();
    lab.reset();
  }

  void startAgent(std::function<void(Timing&)> tune = nullptr) {
    agent = std::make_unique<testing::RunningAgent>(Config{}, [tune](Timing& t) {
      t.adapterEvery = 200ms;
      t.discoveryEvery = 300ms;
      t.probe = 500ms;
      if (tune) tune(t);
    });
    ASSERT_TRUE(agent->WaitLog("Auto gefunden", 10s));
  }
  std::unique_ptr<netns::Workshop> session() {
    auto w = std::make_unique<netns::Workshop>("", "127.0.0.1", agent->port);
    EXPECT_TRUE(w->connected());
    EXPECT_EQ(w->Greet("CTRL", "123456").value_or("none"), "OK");
    return w;
  }

  std::unique_ptr<netns::Lab> lab;
  std::string lap, carNs;
  std::unique_ptr<netns::Enter> inLap;
  std::unique_ptr<carsim::Car> car;
  std::unique_ptr<testing::RunningAgent> agent;
};

// ---- tunnels ----

constexpr int kTunnels = 200;
constexpr size_t kTunnelBytes = 4u << 20;
constexpr size_t kChunk = 64 * 1024;

// The bytes of tunnel `seed`, eight at a time: word k covers bytes 8k..8k+7.
uint64_t patternWord(uint64_t seed, uint64_t k) {
  uint64_t x = (k + 1) * 0x9E3779B97F4A7C15ull ^ (seed + 1) * 0xD1B54A32D192ED03ull;
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9ull;
  return x ^ (x >> 29);
}

// n bytes of the pattern from offset on (offset a multiple of 8).
void fillPattern(uint64_t seed, size_t offset, uint8_t* p, size_t n) {
  for (size_t j = 0; j < n; j += 8) {
    uint64_t w = patternWord(seed, (offset + j) / 8);
    std::memcpy(p + j, &w, std::min<size_t>(8, n - j));
  }
}

struct TunnelResult {
  std::string err;
  size_t got = 0;
  bool mismatch = false;
};

asio::awaitable<void> sendPattern(tcp::socket& s, int idx, TunnelResult& r) {
  std::vector<uint8_t> buf(kChunk);
  for (size_t off = 0; off < kTunnelBytes; off += kChunk) {
    fillPattern(static_cast<uint64_t>(idx), off, buf.data(), kChunk);
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(buf), tuple);
    if (ec) {
      r.err = "write: " + ec.message();
      co_return;
    }
  }
  std::error_code ignored;
  s.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> checkPattern(tcp::socket& s, int idx, TunnelResult& r) {
  std::vector<uint8_t> buf(kChunk), want(kChunk + 16);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), tuple);
    if (n > 0 && !r.mismatch) {
      size_t start = r.got & ~size_t{7};
      size_t lead = r.got - start;
      fillPattern(static_cast<uint64_t>(idx), start, want.data(), (lead + n + 7) & ~size_t{7});
      r.mismatch = r.got + n > kTunnelBytes || std::memcmp(want.data() + lead, buf.data(), n) != 0;
    }
    r.got += n;
    if (ec) {
      if (ec != asio::error::eof) r.err = "read: " + ec.message();
      co_return;
    }
  }
}

asio::awaitable<void> runTunnel(tcp::endpoint agentAt, int idx, TunnelResult& r) {
  tcp::socket s(co_await asio::this_coro::executor);
  if (auto [ec] = co_await s.async_connect(agentAt, tuple); ec) {
    r.err = "connect: " + ec.message();
    co_return;
  }
  std::string greeting = "QZR1 TCP 169.254.20.2:13400\n";
  co_await asio::async_write(s, asio::buffer(greeting), tuple);
  std::string line;
  auto [ec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(line), '\n', tuple);
  if (ec || line != "OK\n") {
    r.err = "greeting answered with \"" + line + "\" " + ec.message();
    co_return;
  }
  co_await (sendPattern(s, idx, r) && checkPattern(s, idx, r));
}

TEST_F(Load, TwoHundredTunnelsOf4MiBEachWayWhileTheStatusPushGoesOn) {
  startAgent();
  auto ctl = session();
  // The control session's status frames, with their arrival times.
  std::atomic<bool> stop{false};
  std::vector<Clk::time_point> pushes;
  std::thread pushReader([&] {
    while (!stop) {
      auto f = ctl->ReadFrame(5s);
      if (!f) break;
      if (f->type == 'S') pushes.push_back(Clk::now());
    }
  });

  // Rounds of 200 tunnels at once, until the pushes have been watched for
  // a few periods (a fast machine moves one round in about a second).
  auto t0 = Clk::now();
  int rounds = 0, good = 0;
  tcp::endpoint agentAt(asio::ip::make_address("127.0.0.1"), agent->port);
  while (rounds < 6 && (rounds == 0 || Clk::now() - t0 < 6s)) {
    ++rounds;
    asio::io_context io;
    std::vector<TunnelResult> results(kTunnels);
    for (int k = 0; k < kTunnels; ++k)
      asio::co_spawn(asio::make_strand(io), runTunnel(agentAt, k, results[static_cast<size_t>(k)]), asio::detached);
    std::vector<std::thread> runners;
    for (int k = 0; k < 4; ++k) runners.emplace_back([&] { io.run(); });
    for (auto& t : runners) t.join();
    for (int k = 0; k < kTunnels; ++k) {
      const auto& r = results[static_cast<size_t>(k)];
      bool ok = r.err.empty() && !r.mismatch && r.got == kTunnelBytes;
      good += ok;
      if (!ok)
        ADD_FAILURE() << "round " << rounds << ", tunnel " << k << ": " << r.err << (r.mismatch ? " bytes differ" : "")
                      << ", " << r.got << " of " << kTunnelBytes << " bytes back";
    }
  }
  auto took = std::chrono::duration<double>(Clk::now() - t0).count();
  auto phaseEnd = Clk::now();

  stop = true;
  pushReader.join();
  Clk::duration largest{};
  int during = 0;
  for (size_t k = 1; k < pushes.size(); ++k) {
    if (pushes[k - 1] > phaseEnd) break;
    if (pushes[k] < t0) continue;
    largest = std::max(largest, pushes[k] - pushes[k - 1]);
    ++during;
  }
  auto largestMs = std::chrono::duration_cast<std::chrono::milliseconds>(largest).count();
  const double each = mib(double(rounds) * kTunnels * kTunnelBytes);
  std::printf("load: %d rounds of %d tunnels at once, %d of %d byte-exact, %.0f MiB each way in %.1f s (%.0f MiB/s each way)\n",
              rounds, kTunnels, good, rounds * kTunnels, each, took, each / took);
  std::printf("load: %d status pushes during the tunnels, largest gap %lld ms (period 2000 ms)\n", during,
              static_cast<long long>(largestMs));
  RecordProperty("largest_push_gap_ms", static_cast<int>(largestMs));
  EXPECT_EQ(good, rounds * kTunnels);
  EXPECT_GE(during, 2);
  // Each push follows the last one sent by the period; a gap of two periods
  // would be a push that was skipped.
  EXPECT_LT(largest, 4s);
  EXPECT_TRUE(Eventually([&] { return agent->agent->Status().TCP == 0; }));
}

// ---- flapping sessions ----

TEST_F(Load, ThousandFlappingSessionsLeaveNoDescriptorBehind) {
  startAgent();
  std::this_thread::sleep_for(500ms);  // the agent's own sockets are open
  const size_t before = testing::openDescriptors().size();
  const int kSessions = 1000;
  auto t0 = Clk::now();
  for (int k = 0; k < kSessions; ++k) {
    netns::Workshop w("", "127.0.0.1", agent->port);
    ASSERT_TRUE(w.connected()) << k;
    switch (k % 4) {
      case 0:  // a whole session: OK, its first status, then gone
        ASSERT_EQ(w.Greet("CTRL", "123456").value_or("none"), "OK") << k;
        ASSERT_TRUE(w.ReadFrame());
        break;
      case 1:  // a ping that is never read back, then gone
        ASSERT_TRUE(w.Send("QZR1 CTRL 123456\n"));
        ASSERT_TRUE(w.SendFrame('p', std::vector<uint8_t>(100000, 'x')));
        break;
      case 2: {  // greeting, then a reset
        ASSERT_TRUE(w.Send("QZR1 CTRL 123456\n"));
        linger l{1, 0};
        ::setsockopt(w.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
        break;
      }
      case 3:  // half a greeting
        ASSERT_TRUE(w.Send("QZR1 CT"));
        break;
    }
  }
  auto took = std::chrono::duration<double>(Clk::now() - t0).count();
  size_t after = 0;
  bool settled = Eventually(
      [&] {
        after = testing::openDescriptors().size();
        return after == before && !agent->agent->Status().Werkstatt &&
               agent->CountLog("Techniker von Quazeno® hat sich verbunden") ==
                   agent->CountLog("Techniker hat die Sitzung beendet") +
                       agent->CountLog("Verbindung zum Techniker unterbrochen");
      },
      20s);
  std::printf("load: %d sessions in %.1f s (%d started as sessions), descriptors before %zu, after %zu\n", kSessions,
              took, agent->CountLog("Techniker von Quazeno® hat sich verbunden"), before, after);
  EXPECT_TRUE(settled);
  EXPECT_EQ(after, before);
  EXPECT_GE(agent->CountLog("Techniker von Quazeno® hat sich verbunden"), kSessions / 4);
  // Still serving.
  auto w = session();
  EXPECT_TRUE(w->ReadFrame());
}

// ---- many UDP source ports ----

TEST_F(Load, TwoThousandUDPSourcePorts) {
  auto now = std::make_shared<std::atomic<int64_t>>(1'000'000);
  startAgent([now](Timing& t) {
    t.unixNow = [now] { return now->load(); };
    t.reapEvery = 100ms;
  });
  auto w = session();
  std::this_thread::sleep_for(300ms);
  const size_t fds0 = testing::openDescriptors().size();
  const size_t heap0 = liveHeap(), rss0 = residentBytes();

  // The car echoes every datagram to the socket it came from.
  const std::vector<uint8_t> diag = {0x02, 0xFD, 0x80, 0x01, 0, 0, 0, 4, 0x0E, 0x80, 0x10, 0x01};
  const int kPorts = 2000, kBatch = 100;
  for (int b = 0; b < kPorts / kBatch; ++b) {
    for (int i = 0; i < kBatch; ++i)
      ASSERT_TRUE(w->SendUDP(static_cast<uint16_t>(40000 + b * kBatch + i), false, kCar, 13400, diag));
    for (int i = 0; i < kBatch; ++i) ASSERT_TRUE(w->NextU(10s)) << "answer " << b * kBatch + i;
  }
  std::this_thread::sleep_for(300ms);
  const size_t fds1 = testing::openDescriptors().size();
  const size_t heap1 = liveHeap(), rss1 = residentBytes();
  const size_t open = fds1 - fds0;
  const double perSocket = open ? (double(heap1) - double(heap0)) / double(open) : 0;

  // All idle: the reap closes them.
  *now += 200;
  EXPECT_TRUE(Eventually([&] { return testing::openDescriptors().size() == fds0; }));
  const size_t heap2 = liveHeap(), rss2 = residentBytes();

  std::printf("load: %d source ports, %zu per-port sockets open at once\n", kPorts, open);
  std::printf("load: live heap %.1f MiB before, %.1f MiB with the sockets (%.0f bytes per idle socket), %.1f MiB after the reap\n",
              mib(double(heap0)), mib(double(heap1)), perSocket, mib(double(heap2)));
  std::printf("load: resident %.1f MiB before, %.1f MiB with the sockets, %.1f MiB after the reap\n", mib(double(rss0)),
              mib(double(rss1)), mib(double(rss2)));
  RecordProperty("bytes_per_idle_socket", static_cast<int>(perSocket));
  EXPECT_EQ(open, 1024u) << "the per-port sockets are bounded";
  EXPECT_EQ(agent->CountLog("Mehr als 1024 UDP-Anschlüsse"), 1);
  // A receive buffer of its own per socket would be 64 KiB each.
  EXPECT_LT(perSocket, 16 * 1024);
}

}  // namespace
}  // namespace kunde
