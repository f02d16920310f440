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

TEST(WineVehicleLink, AdapterCarBroadcastAndTunnel) {
  ASSERT_EQ(netns::Usable(), "") << "the vehicle-link tests cannot run here";
  netns::Lab lab;
  std::string lap = lab.Add("wlap"), carNs = lab.Add("wcar");
  lab.Link(lap, "enet0", "169.254.10.1/16", carNs, "car0", "169.254.20.2/16");
  ASSERT_EQ(lab.error(), "");
  carsim::Car car(carNs, {});
  ASSERT_TRUE(car.ok());

  // Wine makes its sockets in its server and lists adapters in a service of
  // the session: both must start inside the laptop's namespace.
  const std::vector<std::string> inLap = {"ip", "netns", "exec", lap};
  stopWine();
  ASSERT_TRUE(startWine("ip netns exec " + lap));

  fs::path state = fs::temp_directory_path() / ("kunde-wine-vehicle-" + std::to_string(::getpid()));
  uint16_t port = freePortIn(lap);
  WineProc p({"-nogui", "-code", "123456", "-state", winPath(state), "-control",
              "direct://127.0.0.1:" + std::to_string(port) + "?werkstatt=127.0.0.1"},
             KUNDE_EXE, inLap);
  ASSERT_TRUE(p.WaitOut("ENET-Kabel an \"enet0\"", 60s)) << p.Out();

  std::unique_ptr<netns::Workshop> w;
  ASSERT_TRUE(Eventually([&] {
    w = std::make_unique<netns::Workshop>(lap, "127.0.0.1", port);
    return w->connected();
  }));
  ASSERT_EQ(w->Greet("CTRL", "123456").value_or("none"), "OK");
  ASSERT_TRUE(w->SendUDP(13400, true, asio::ip::address_v4::broadcast(), 13400, kIdentRequest));
  ASSERT_TRUE(p.WaitOut("Techniker sucht das Auto", 20s)) << p.Out();
  // The program's own first search may bring an announcement too; any will do.
  auto u = w->NextU(20s);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->srcIP, asio::ip::make_address_v4("169.254.20.2"));
  EXPECT_EQ(u->dstPort, 13400);
  EXPECT_EQ(u->payload, car.Announcement());
  ASSERT_TRUE(p.WaitOut("Auto gefunden: FIN WBAJA9105KB123456 (169.254.20.2)", 20s)) << p.Out();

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

  p.Interrupt();
  EXPECT_EQ(p.Wait(), 0) << p.Out();
  if (std::getenv("KUNDE_WINE_SHOW")) std::fprintf(stderr, "%s", p.Out().c_str());
  stopWine();
  fs::remove_all(state);
}

}  // namespace
