// Tunnel and UDP relay figures of the agent against peers in the same run:
// a laptop namespace joined to a simulated car by a veth pair; the agent on
// the direct node in the laptop namespace; socat and a direct connection as
// the peers. Prints one table; exits non-zero only when a path fails.
//
//   tunnel throughput   1 GiB to the car (greeting, then bulk), agent vs socat vs direct
//   tunnel round trip   100-byte request and reply, 10,000 times, p50/p99
//   UDP relay           'u' frames -> car -> 'U' frames, datagrams/s, and the
//                       round trip added over a direct UDP exchange
#include "carsim.h"
#include "kunde/testutil.h"
#include "netns.h"
#include "workshop.h"
#include "wire/wire.h"

#include <asio/ip/udp.hpp>

#include <algorithm>
#include <map>
#include <cstdio>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clk = std::chrono::steady_clock;
using asio::ip::make_address_v4;

const auto kLaptop = make_address_v4("169.254.10.1");
const auto kCar = make_address_v4("169.254.20.2");
constexpr uint16_t kSocatPort = 19000;

double secs(Clk::duration d) { return std::chrono::duration<double>(d).count(); }

struct Path {
  std::string name;
  std::function<std::unique_ptr<netns::Workshop>()> open;  // a stream to the car's 13400
};

// Sends total bytes and waits for the car's end of stream; MiB/s or 0.
double throughput(const Path& p, size_t total) {
  auto w = p.open();
  if (!w) return 0;
  std::vector<uint8_t> chunk(1 << 20, 0x5A);
  auto t0 = Clk::now();
  for (size_t sent = 0; sent < total; sent += chunk.size())
    if (!w->SendAll(chunk.data(), std::min(chunk.size(), total - sent))) return 0;
  w->ShutdownWrite();
  if (!w->ReadToEnd(120s)) return 0;
  return static_cast<double>(total) / (1 << 20) / secs(Clk::now() - t0);
}

struct Percentiles {
  double p50 = 0, p99 = 0;  // microseconds
};

Percentiles percentiles(std::vector<double> us) {
  if (us.empty()) return {};
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

Percentiles roundTrips(const Path& p, int n) {
  auto w = p.open();
  if (!w) return {};
  std::vector<uint8_t> req(100, 0x33);
  std::vector<double> us;
  us.reserve(static_cast<size_t>(n));
  for (int k = 0; k < n; ++k) {
    auto t0 = Clk::now();
    if (!w->SendAll(req.data(), req.size()) || w->ReadN(req.size(), 5s).size() != req.size()) return {};
    us.push_back(secs(Clk::now() - t0) * 1e6);
  }
  return percentiles(std::move(us));
}

pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// A DoIP diagnostic message of 100 bytes in all: the car sends it back.
std::vector<uint8_t> diagnostic() {
  std::vector<uint8_t> d = {0x02, 0xFD, 0x80, 0x01, 0x00, 0x00, 0x00, 92};
  d.resize(100, 0x44);
  return d;
}

// 'u' frames in a window of `window` outstanding, written in batches as a
// busy workshop program would; datagrams/s that come back as 'U' frames.
double udpRate(netns::Workshop& w, int n, int window) {
  auto d = diagnostic();
  std::vector<uint8_t> record = {0x34, 0x58, 0, 169, 254, 20, 2, 0x34, 0x58};  // from 13400 to the car's 13400
  record.insert(record.end(), d.begin(), d.end());
  auto frame = wire::EncodeFrame(wire::kUDPToCar, record);
  std::vector<uint8_t> batch;
  int sent = 0, got = 0;
  auto t0 = Clk::now();
  while (got < n) {
    batch.clear();
    for (; sent < n && sent - got < window; ++sent) batch.insert(batch.end(), frame.begin(), frame.end());
    if (!batch.empty() && !w.SendAll(batch.data(), batch.size())) return 0;
    auto u = w.NextU(5s);
    if (!u) return 0;
    if (u->payload.size() == d.size()) ++got;
  }
  return n / secs(Clk::now() - t0);
}

Percentiles udpRoundTrips(netns::Workshop& w, int n) {
  auto d = diagnostic();
  std::vector<double> us;
  for (int k = 0; k < n; ++k) {
    auto t0 = Clk::now();
    if (!w.SendUDP(13400, false, kCar, 13400, d)) return {};
    for (;;) {
      auto u = w.NextU(5s);
      if (!u) return {};
      if (u->payload.size() == d.size()) break;
    }
    us.push_back(secs(Clk::now() - t0) * 1e6);
  }
  return percentiles(std::move(us));
}

// The same exchange straight from the laptop namespace.
struct DirectUDP {
  asio::io_context io;
  asio::ip::udp::socket s{io};
  DirectUDP() {
    s.open(asio::ip::udp::v4());
    s.bind({kLaptop, 0});
  }
  double rate(int n, int window) {
    auto d = diagnostic();
    std::vector<uint8_t> buf(2048);
    int sent = 0, got = 0;
    auto t0 = Clk::now();
    while (got < n) {
      while (sent < n && sent - got < window) {
        s.send_to(asio::buffer(d), {kCar, 13400});
        ++sent;
      }
      s.receive(asio::buffer(buf));
      ++got;
    }
    return n / secs(Clk::now() - t0);
  }
  Percentiles rtt(int n) {
    auto d = diagnostic();
    std::vector<uint8_t> buf(2048);
    std::vector<double> us;
    for (int k = 0; k < n; ++k) {
      auto t0 = Clk::now();
      s.send_to(asio::buffer(d), {kCar, 13400});
      s.receive(asio::buffer(buf));
      us.push_back(secs(Clk::now() - t0) * 1e6);
    }
    return percentiles(std::move(us));
  }
};

}  // namespace

int main(int argc, char** argv) {
  size_t bulk = 1ull << 30;
  if (argc > 1) bulk = std::stoull(argv[1]) << 20;  // MiB; 0: the UDP relay only
  if (auto why = netns::Usable(); !why.empty()) {
    std::fprintf(stderr, "tunnel bench: %s\n", why.c_str());
    return 1;
  }
  netns::Lab lab;
  std::string lap = lab.Add("blap"), carNs = lab.Add("bcar");
  lab.Link(lap, "enet0", "169.254.10.1/16", carNs, "car0", "169.254.20.2/16");
  if (!lab.error().empty()) {
    std::fprintf(stderr, "tunnel bench: %s\n", lab.error().c_str());
    return 1;
  }
  carsim::Options o;
  o.tcp = carsim::TcpMode::Sink;
  o.tcpPorts = {13400};
  carsim::Car car(carNs, o);
  netns::Enter inLap(lap);
  if (!car.ok() || !inLap.ok()) return 1;

  kunde::testing::RunningAgent agent({}, [](kunde::Timing& t) { t.discoveryEvery = 3600s; });
  if (!agent.WaitLog("ENET-Kabel an \"enet0\"", 10s)) {
    std::fprintf(stderr, "tunnel bench: the agent found no adapter\n");
    return 1;
  }
  pid_t socat = spawn({"socat", "TCP-LISTEN:" + std::to_string(kSocatPort) + ",bind=127.0.0.1,reuseaddr,fork",
                       "TCP:169.254.20.2:13400"});
  std::this_thread::sleep_for(300ms);

  std::vector<Path> paths = {
      {"agent", [&]() -> std::unique_ptr<netns::Workshop> {
         auto w = std::make_unique<netns::Workshop>("", "127.0.0.1", agent.port);
         if (w->Greet("TCP", "169.254.20.2:13400").value_or("") != "OK") return nullptr;
         return w;
       }},
      {"socat", [&] {
         auto w = std::make_unique<netns::Workshop>("", "127.0.0.1", kSocatPort);
         return w->connected() ? std::move(w) : nullptr;
       }},
      {"direct", [&] {
         auto w = std::make_unique<netns::Workshop>("", "169.254.20.2", 13400);
         return w->connected() ? std::move(w) : nullptr;
       }},
  };

  int failed = 0;
  if (bulk > 0) {
  std::printf("TCP tunnel throughput, %zu MiB to the car\n", bulk >> 20);
  std::map<std::string, double> mibs;
  for (auto& p : paths) {
    mibs[p.name] = throughput(p, bulk);
    failed += mibs[p.name] == 0;
    std::printf("  %-7s %9.0f MiB/s\n", p.name.c_str(), mibs[p.name]);
  }
  if (mibs["socat"] > 0 && mibs["direct"] > 0)
    std::printf("  agent/socat %.2fx (goal >= 1.0), agent/direct %.2fx (goal >= 0.7)\n",
                mibs["agent"] / mibs["socat"], mibs["agent"] / mibs["direct"]);

  car.SetTcp(carsim::TcpMode::Echo);
  std::printf("TCP tunnel round trip, 100 bytes, 10,000 times\n");
  for (auto& p : paths) {
    auto r = roundTrips(p, 10000);
    failed += r.p50 == 0;
    std::printf("  %-7s p50 %7.1f us   p99 %7.1f us\n", p.name.c_str(), r.p50, r.p99);
  }
  }

  std::printf("UDP relay, 100-byte datagrams ('u' -> car -> 'U')\n");
  netns::Workshop w("", "127.0.0.1", agent.port);
  if (w.Greet("CTRL", "123456").value_or("") != "OK") return 1;
  DirectUDP direct;
  double agentRate = udpRate(w, 200000, 64), directRate = direct.rate(200000, 64);
  auto agentRtt = udpRoundTrips(w, 10000);
  auto directRtt = direct.rtt(10000);
  failed += agentRate == 0 || agentRtt.p50 == 0;
  std::printf("  agent   %9.0f datagrams/s   round trip p50 %6.1f us  p99 %6.1f us\n", agentRate, agentRtt.p50,
              agentRtt.p99);
  std::printf("  direct  %9.0f datagrams/s   round trip p50 %6.1f us  p99 %6.1f us\n", directRate, directRtt.p50,
              directRtt.p99);
  std::printf("  added round trip p50 %.1f us (goal < 100), rate goal >= 50,000/s\n", agentRtt.p50 - directRtt.p50);

  if (socat > 0) {
    kill(socat, SIGTERM);
    waitpid(socat, nullptr, 0);
  }
  return failed ? 1 : 0;
}
