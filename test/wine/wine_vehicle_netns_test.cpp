// The vehicle link of kunde.exe under Wine: the program and its whole Wine
// session in the laptop's network namespace, the simulated car behind the
// veth pair. The adapter comes from the Windows interface listing, the car
// answers a 'u' broadcast with a 'U' frame, and a tunnel to 13400 carries
// 64 MiB each way byte for byte. Several tunnels at once (they run on the
// program's tunnel threads) carry every byte both ways and end as the end
// rules say.
#include "wineproc.h"

#include "carsim.h"
#include "endrules.h"
#include "bursts.h"
#include "netns.h"
#include "workshop.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <clocale>
#include <cstring>
#include <future>
#include <random>

namespace {

using namespace winetest;
using carsim::Eventually;
using Clock = std::chrono::steady_clock;

const std::vector<uint8_t> kIdentRequest = {0xFF, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};

uint16_t freePortIn(const std::string& ns) {
  uint16_t port = 0;
  netns::In(ns, [&] {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = a.local_endpoint().port();
  });
  return port;
}

// The laptop's and the car's namespaces, the car, and the Wine session in the
// laptop's namespace; kunde.exe runs there with start().
class WineVehicleLink : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(netns::Usable(), "") << "the vehicle-link tests cannot run here";
    lap = lab.Add("wlap");
    carNs = lab.Add("wcar");
    lab.Link(lap, "enet0", "169.254.10.1/16", carNs, "car0", "169.254.20.2/16");
    ASSERT_EQ(lab.error(), "");
  }
  void TearDown() override {
    p.reset();
    stopWine();
    fs::remove_all(state);
    ::unsetenv("LC_ALL");
  }

  // Wine makes its sockets in its server and lists adapters in a service of
  // the session: both must start inside the laptop's namespace.
  void start(carsim::Options o = {}) {
    car = std::make_unique<carsim::Car>(carNs, std::move(o));
    ASSERT_TRUE(car->ok());
    stopWine();
    ASSERT_TRUE(startWine("ip netns exec " + lap));
    port = freePortIn(lap);
    p = std::make_unique<WineProc>(
        std::vector<std::string>{"-nogui", "-code", "123456", "-state", winPath(state), "-control",
                                 "direct://127.0.0.1:" + std::to_string(port) + "?werkstatt=127.0.0.1"},
        KUNDE_EXE, std::vector<std::string>{"ip", "netns", "exec", lap});
    ASSERT_TRUE(p->WaitOut("ENET-Kabel an \"enet0\"", 60s)) << p->Out();
  }

  // A workshop connection to the program, once its listener takes them.
  std::unique_ptr<netns::Workshop> connect() {
    std::unique_ptr<netns::Workshop> w;
    Eventually([&] {
      w = std::make_unique<netns::Workshop>(lap, "127.0.0.1", port);
      return w->connected();
    });
    return w;
  }

  netns::Lab lab;
  std::string lap, carNs;
  std::unique_ptr<carsim::Car> car;
  fs::path state = fs::temp_directory_path() / ("kunde-wine-vehicle-" + std::to_string(::getpid()));
  uint16_t port = 0;
  std::unique_ptr<WineProc> p;
};

// The car's side of tunnels to port 3496 under the test's own control: a
// listener in the car's namespace (the simulated car then serves 13400 only).
class CarPort {
 public:
  explicit CarPort(const std::string& ns) {
    netns::In(ns, [&] {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(3496);
      ::inet_pton(AF_INET, "169.254.20.2", &a.sin_addr);
      if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 16) == 0) fd_ = fd;
      else if (fd >= 0) ::close(fd);
    });
  }
  ~CarPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  CarPort(const CarPort&) = delete;
  CarPort& operator=(const CarPort&) = delete;
  bool ok() const { return fd_ >= 0; }
  // The next tunnel's connection at the car (the caller closes it), or -1.
  int Accept(std::chrono::milliseconds limit = 20s) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  int fd_ = -1;
};

std::vector<uint8_t> randomBytes(size_t n, uint64_t seed) {
  std::vector<uint8_t> d(n);
  std::mt19937_64 rng(seed);
  for (size_t k = 0; k + 8 <= n; k += 8) {
    uint64_t v = rng();
    std::memcpy(&d[k], &v, 8);
  }
  return d;
}

TEST_F(WineVehicleLink, AdapterCarBroadcastAndTunnel) {
  start();
  std::unique_ptr<netns::Workshop> w;
  ASSERT_TRUE(Eventually([&] {
    w = std::make_unique<netns::Workshop>(lap, "127.0.0.1", port);
    return w->connected();
  }));
  ASSERT_EQ(w->Greet("CTRL", "123456").value_or("none"), "OK");
  ASSERT_TRUE(w->SendUDP(13400, true, asio::ip::address_v4::broadcast(), 13400, kIdentRequest));
  ASSERT_TRUE(p->WaitOut("Techniker sucht das Auto", 20s)) << p->Out();
  // The program's own first search may bring an announcement too; any will do.
  auto u = w->NextU(20s);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->srcIP, asio::ip::make_address_v4("169.254.20.2"));
  EXPECT_EQ(u->dstPort, 13400);
  EXPECT_EQ(u->payload, car->Announcement());
  ASSERT_TRUE(p->WaitOut("Auto gefunden: FIN WBAJA9105KB123456 (169.254.20.2)", 20s)) << p->Out();

  netns::Workshop t(lap, "127.0.0.1", port);
  ASSERT_EQ(t.Greet("TCP", "169.254.20.2:13400").value_or("none"), "OK");
  const size_t n = 64u << 20;
  const auto data = randomBytes(n, 7);
  std::thread writer([&] {
    t.SendAll(data.data(), n);
    t.ShutdownWrite();
  });
  auto back = t.ReadToEnd(240s);
  writer.join();
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), n);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), back->begin()));

  p->Interrupt();
  EXPECT_EQ(p->Wait(), 0) << p->Out();
  if (std::getenv("KUNDE_WINE_SHOW")) std::fprintf(stderr, "%s", p->Out().c_str());
}

// The car's datagrams in bursts, to a per-port socket and to the main one:
// each burst queues behind the datagram that ends the socket's wait, and
// every datagram reaches the workshop whole, once and in order, the largest
// a UDP datagram can be among them. The workshop's datagrams reach the car
// in their order as well.
TEST_F(WineVehicleLink, CarDatagramsInBurstsArriveWholeAndInOrder) {
  start();
  auto w = connect();
  ASSERT_EQ(w->Greet("CTRL", "123456").value_or("none"), "OK");
  ASSERT_TRUE(p->WaitOut("Auto gefunden", 20s)) << p->Out();
  const auto carIP = asio::ip::make_address_v4("169.254.20.2");
  const auto laptop = asio::ip::make_address_v4("169.254.10.1");
  // The next 'U' frame from the car to the given socket; the car's
  // announcements (answers to the program's own searches) are passed over.
  auto next = [&](uint16_t dstPort, bool main) {
    std::optional<netns::UFrame> u;
    do {
      u = w->NextU(20s);
    } while (u && (u->main != main || u->dstPort != dstPort || u->payload == car->Announcement()));
    return u;
  };
  const std::vector<uint8_t> diag = {0x02, 0xFD, 0x80, 0x01, 0x00, 0x00, 0x00, 0x04, 0x0E, 0x80, 0x00, 0x10};
  ASSERT_TRUE(w->SendUDP(50000, false, carIP, 13400, diag));
  auto echo = next(50000, false);  // the car echoes it to the per-port socket
  ASSERT_TRUE(echo);
  ASSERT_EQ(echo->payload, diag);
  const asio::ip::udp::endpoint perPort(laptop, car->Received().back().from.port());

  constexpr int kCount = netns::kBurstCount;
  const auto datagram = netns::BurstDatagram;
  struct Target {
    asio::ip::udp::endpoint to;
    uint16_t dstPort;
    bool main;
  };
  for (const Target& t : {Target{perPort, 50000, false}, Target{{laptop, 13400}, 13400, true}}) {
    for (int from = 0; from < kCount; from += 16) {
      const int to = std::min(from + 16, kCount);
      for (int k = from; k < to; ++k) ASSERT_TRUE(car->SendFrom13400(t.to, datagram(k)));
      for (int k = from; k < to; ++k) {
        auto u = next(t.dstPort, t.main);
        ASSERT_TRUE(u) << "datagram " << k << " to " << t.dstPort << " missing";
        EXPECT_EQ(u->srcIP, carIP);
        EXPECT_EQ(u->srcPort, 13400);
        ASSERT_EQ(u->payload, datagram(k)) << "datagram " << k << " to " << t.dstPort;
      }
    }
  }

  // Toward the car: datagrams from one workshop port, sent back to back.
  const size_t before = car->Received().size();
  for (int k = 0; k < 40; ++k) ASSERT_TRUE(w->SendUDP(50001, false, carIP, 13400, datagram(k % 16)));
  std::vector<std::vector<uint8_t>> got;  // what reached the car since, the program's own searches aside
  ASSERT_TRUE(Eventually(
      [&] {
        got.clear();
        auto all = car->Received();
        for (size_t i = before; i < all.size(); ++i)
          if (all[i].bytes != kIdentRequest) got.push_back(all[i].bytes);
        return got.size() >= 40;
      },
      20s));
  ASSERT_EQ(got.size(), 40u);
  for (int k = 0; k < 40; ++k) ASSERT_EQ(got[k], datagram(k % 16)) << "datagram " << k;
  for (int k = 0; k < 40; ++k) {
    auto u = next(50001, false);
    ASSERT_TRUE(u) << "echo " << k << " missing";
    ASSERT_EQ(u->payload, datagram(k % 16)) << "echo " << k;
  }

  p->Interrupt();
  EXPECT_EQ(p->Wait(), 0) << p->Out();
}

// Tunnels at once, each on one of the program's tunnel threads: three to the
// car's echo on 13400 and one to 3496, where the car sends a stream of its
// own while it reads the workshop's, both of other sizes; every byte arrives
// in both directions and each side sees the other's end after the last.
TEST_F(WineVehicleLink, SeveralTunnelsAtOnceCarryEveryByteBothWays) {
  carsim::Options o;
  o.tcpPorts = {13400};
  start(o);
  CarPort carPort(carNs);
  ASSERT_TRUE(carPort.ok());

  std::vector<std::unique_ptr<netns::Workshop>> echoes;
  for (int i = 0; i < 3; ++i) {
    echoes.push_back(connect());
    ASSERT_EQ(echoes.back()->Greet("TCP", "169.254.20.2:13400").value_or("none"), "OK");
  }
  auto bothConn = connect();
  netns::Workshop& both = *bothConn;
  ASSERT_EQ(both.Greet("TCP", "169.254.20.2:3496").value_or("none"), "OK");
  const int carFd = carPort.Accept();
  ASSERT_GE(carFd, 0);

  std::vector<std::vector<uint8_t>> sent;
  for (int i = 0; i < 3; ++i) sent.push_back(randomBytes((12u << 20) + 4099u * i, 100 + i));
  const auto up = randomBytes((8u << 20) + 13, 200), down = randomBytes((20u << 20) + 7, 201);

  std::vector<std::future<std::optional<std::vector<uint8_t>>>> back;
  for (int i = 0; i < 3; ++i)
    back.push_back(std::async(std::launch::async, [&, i] {
      std::thread writer([&] {
        echoes[i]->SendAll(sent[i].data(), sent[i].size());
        echoes[i]->ShutdownWrite();
      });
      auto got = echoes[i]->ReadToEnd(240s);
      writer.join();
      return got;
    }));
  auto atCar = std::async(std::launch::async, [&] {
    std::thread writer([&] {
      tunneltest::SendAll(carFd, std::string_view(reinterpret_cast<const char*>(down.data()), down.size()));
      ::shutdown(carFd, SHUT_WR);
    });
    auto got = tunneltest::ReadToEnd(carFd, 240s);
    writer.join();
    return got;
  });
  std::thread upWriter([&] {
    both.SendAll(up.data(), up.size());
    both.ShutdownWrite();
  });
  auto atWorkshop = both.ReadToEnd(240s);
  upWriter.join();

  for (int i = 0; i < 3; ++i) {
    auto got = back[i].get();
    ASSERT_TRUE(got) << "echo tunnel " << i << " did not end";
    EXPECT_EQ(got->size(), sent[i].size()) << "echo tunnel " << i;
    EXPECT_TRUE(*got == sent[i]) << "echo tunnel " << i << ": other bytes came back";
  }
  auto car = atCar.get();
  ::close(carFd);
  EXPECT_EQ(car.how, "eof");
  EXPECT_EQ(car.got.size(), up.size());
  EXPECT_TRUE(car.got == up) << "the car got other bytes than the workshop sent";
  ASSERT_TRUE(atWorkshop);
  EXPECT_EQ(atWorkshop->size(), down.size());
  EXPECT_TRUE(*atWorkshop == down) << "the workshop got other bytes than the car sent";

  p->Interrupt();
  EXPECT_EQ(p->Wait(), 0) << p->Out();
}

// Every row of the end rules through kunde.exe, each after a few bytes and
// in the middle of a bulk transfer from the side that ends first, with the
// program's own grace (3 s); the run's end (the interrupt) cuts a tunnel
// that is still open with a reset on both sides.
TEST_F(WineVehicleLink, TunnelsEndAsTheEndRulesSay) {
  using namespace tunneltest;
  carsim::Options o;
  o.tcpPorts = {13400};
  start(o);
  CarPort carPort(carNs);
  ASSERT_TRUE(carPort.ok());
  const Clock::duration grace = 3s;
  const auto tick = 1s;  // four of them are more than one grace

  struct Open {
    std::unique_ptr<netns::Workshop> ws;
    int car = -1;
  };
  auto open = [&](Open& t) {
    t.ws = connect();
    ASSERT_EQ(t.ws->Greet("TCP", "169.254.20.2:3496").value_or("none"), "OK");
    t.car = carPort.Accept();
    ASSERT_GE(t.car, 0);
  };

  EndRule runRow;
  for (const EndRule& r : EndRules(KUNDE_SOURCE_DIR "/test/tunnel/end_rules.txt")) {
    if (r.first == "run") {
      runRow = r;
      continue;
    }
    for (bool bulk : {false, true}) {
      SCOPED_TRACE(r.first + " " + r.how + " " + r.other + (bulk ? ", in the middle of a bulk transfer" : ""));
      Open t;
      open(t);
      if (HasFatalFailure()) return;
      const int wsFd = t.ws->fd();
      auto e = PlayRow(
          r, bulk, wsFd, t.car,
          [&] {
            if (r.how == "fin") {
              ::shutdown(r.first == "car" ? t.car : wsFd, SHUT_WR);
            } else if (r.first == "car") {
              ResetFd(std::exchange(t.car, -1));
            } else {
              linger l{1, 0};
              ::setsockopt(wsFd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
              t.ws.reset();  // closes it: a reset
            }
          },
          tick, 20s);
      if (t.car >= 0) ::close(t.car);
      CheckEnds(r, e, grace);
    }
  }

  ASSERT_EQ(runRow.first, "run") << "the table has no row for the run's end";
  Open t;
  open(t);
  if (HasFatalFailure()) return;
  StreamEnd wsEnd, carEnd;
  std::thread wsReader([&] { wsEnd = ReadToEnd(t.ws->fd(), 30s); });
  std::thread carReader([&] { carEnd = ReadToEnd(t.car, 30s); });
  p->Interrupt();
  wsReader.join();
  carReader.join();
  ::close(t.car);
  EXPECT_EQ(wsEnd.how, runRow.workshop) << "the workshop's end";
  EXPECT_EQ(carEnd.how, runRow.car) << "the car's end";
  EXPECT_EQ(p->Wait(), 0) << p->Out();
}

// Sends into fd until nothing more is taken for a while: everything on the
// way is full. Gives the bytes sent.
size_t fillUp(int fd) {
  std::vector<uint8_t> chunk(1 << 16, 0x5A);
  size_t sent = 0;
  for (int idle = 0; idle < 5;) {
    ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      idle = 0;
    } else {
      ++idle;
      std::this_thread::sleep_for(50ms);
    }
  }
  return sent;
}

// Ctrl+C while tunnels hold data that the other side does not read: one
// toward a car that reads nothing, one from a car toward a workshop that
// reads nothing, whose connections close right after the interrupt. The
// program ends soon, with exit code 0 and without a fault.
TEST_F(WineVehicleLink, AnInterruptEndsTheProgramWhileTunnelsHoldUnreadData) {
  carsim::Options o;
  o.tcpPorts = {13400};
  start(o);
  if (HasFatalFailure()) return;
  CarPort carPort(carNs);
  ASSERT_TRUE(carPort.ok());
  auto toCar = connect();
  ASSERT_EQ(toCar->Greet("TCP", "169.254.20.2:3496").value_or("none"), "OK");
  const int carReadsNothing = carPort.Accept();
  ASSERT_GE(carReadsNothing, 0);
  auto fromCar = connect();
  ASSERT_EQ(fromCar->Greet("TCP", "169.254.20.2:3496").value_or("none"), "OK");
  const int carSends = carPort.Accept();
  ASSERT_GE(carSends, 0);
  EXPECT_GT(fillUp(toCar->fd()), 0u);
  EXPECT_GT(fillUp(carSends), 0u);

  p->Interrupt();
  const auto t0 = Clock::now();
  toCar.reset();
  fromCar.reset();
  EXPECT_EQ(p->Wait(30s), 0) << p->Out();
  const auto took = Clock::now() - t0;
  std::printf("ended %lld ms after Ctrl+C\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  for (const char* fault : {"corrupted", "ssertion"})
    EXPECT_EQ(p->Err().find(fault), std::string::npos) << p->Err();
  ::close(carReadsNothing);
  ::close(carSends);
}

// Windows' own error texts reach the workshop's "ERR" line, the log and
// protokoll.txt as UTF-8 whatever the user's code page. Here a French
// Windows (code page 1252, as a German one): its text for a refused
// connection is "Connexion refusée." ("é" is one byte in 1252, two in
// UTF-8). Wine's German texts for the errors a test can provoke here have no
// letter outside ASCII, so they could not tell.
TEST_F(WineVehicleLink, SystemErrorTextsAreUTF8InTheUsersCodePage) {
  locale_t fr = ::newlocale(LC_ALL_MASK, "fr_FR.UTF-8", nullptr);
  ASSERT_NE(fr, locale_t{}) << "the locale fr_FR.UTF-8 is missing (scripts/setup makes it)";
  ::freelocale(fr);
  ::setenv("LC_ALL", "fr_FR.UTF-8", 1);
  carsim::Options o;
  o.tcpPorts = {13400};  // 3496 is refused
  start(o);
  const std::string text = "Connexion refusée.";
  std::unique_ptr<netns::Workshop> t;
  ASSERT_TRUE(Eventually([&] {
    t = std::make_unique<netns::Workshop>(lap, "127.0.0.1", port);
    return t->connected();
  }));
  EXPECT_EQ(t->Greet("TCP", "169.254.20.2:3496").value_or("none"), "ERR " + text);
  const std::string line = "Auto nimmt Verbindung nicht an (169.254.20.2:3496): " + text;
  EXPECT_TRUE(p->WaitOut(line, 20s)) << p->Out();
  p->Interrupt();
  EXPECT_EQ(p->Wait(), 0) << p->Out();
  EXPECT_NE(readFile(state / "protokoll.txt").find(line), std::string::npos) << readFile(state / "protokoll.txt");
}

}  // namespace
