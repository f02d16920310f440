// The vehicle link of kunde.exe under Wine: the program and its whole Wine
// session in the laptop's network namespace, the simulated car behind the
// veth pair. The adapter comes from the Windows interface listing, the car
// answers a 'u' broadcast with a 'U' frame, and a tunnel to 13400 carries
// 64 MiB each way byte for byte.
#include "wineproc.h"

#include "carsim.h"
#include "netns.h"
#include "workshop.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <clocale>
#include <cstring>
#include <random>

namespace {

using namespace winetest;
using carsim::Eventually;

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

  netns::Lab lab;
  std::string lap, carNs;
  std::unique_ptr<carsim::Car> car;
  fs::path state = fs::temp_directory_path() / ("kunde-wine-vehicle-" + std::to_string(::getpid()));
  uint16_t port = 0;
  std::unique_ptr<WineProc> p;
};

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
  std::vector<uint8_t> data(n);
  std::mt19937_64 rng(7);
  for (size_t k = 0; k < n; k += 8) {
    uint64_t v = rng();
    std::memcpy(&data[k], &v, 8);
  }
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
