// The vehicle link against a simulated car: a laptop namespace joined to the
// car's namespace by a veth pair, the agent running inside the laptop
// namespace on the direct node, and a workshop client speaking the wire
// format. These tests need root; without it they fail, they never skip.
#include "carsim.h"
#include "support/agent_peer.h"
#include "support/testutil.h"
#include "bursts.h"
#include "netns.h"
#include "streamend.h"
#include "workshop.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_future.hpp>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <random>
#include <thread>

namespace kunde {


namespace {

using asio::ip::make_address_v4;
using carsim::Eventually;
using namespace std::chrono_literals;
using Clk = std::chrono::steady_clock;

const auto kLaptop = make_address_v4("169.254.10.1");
const auto kCar = make_address_v4("169.254.20.2");
const std::vector<uint8_t> kIdentRequest = {0xFF, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};

// A DoIP message of the given payload type and payload size (zero bytes).
std::vector<uint8_t> doipMsg(uint16_t type, size_t n, uint32_t lengthField = UINT32_MAX) {
  uint32_t len = lengthField == UINT32_MAX ? static_cast<uint32_t>(n) : lengthField;
  std::vector<uint8_t> d = {0x02, 0xFD, static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type),
                            static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16),
                            static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
  d.resize(8 + n, 0x41);
  return d;
}

asio::ip::udp::endpoint ep(asio::ip::address_v4 a, uint16_t port) { return {a, port}; }

class VehicleLink : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = netns::Usable();
    ASSERT_EQ(why, "") << "the vehicle-link tests cannot run here";
    lab = std::make_unique<netns::Lab>();
    lap = lab->Add("lap");
    carNs = lab->Add("car");
    ASSERT_EQ(lab->error(), "");
  }
  void TearDown() override {
    if (HasFailure() && agent) {
      auto log = st().Log;
      for (const auto& l : log.value_or(std::vector<std::string>{})) std::fprintf(stderr, "  agent: %s\n", l.c_str());
    }
    agent.reset();
    car.reset();
    inLap.reset();
    lab.reset();
  }

  // The usual cable: enet0 (laptop) to car0 (car).
  void cable() {
    lab->Link(lap, "enet0", "169.254.10.1/16", carNs, "car0", "169.254.20.2/16");
    ASSERT_EQ(lab->error(), "");
  }
  void startCar(carsim::Options o = {}) {
    car = std::make_unique<carsim::Car>(carNs, std::move(o));
    ASSERT_TRUE(car->ok());
  }
  // The agent runs inside the laptop namespace; so does this thread from here on.
  void startAgent(std::function<void(Timing&)> tune = nullptr, Config cfg = {}) {
    if (!inLap) inLap = std::make_unique<netns::Enter>(lap);
    ASSERT_TRUE(inLap->ok());
    agent = std::make_unique<testing::RunningAgent>(cfg, [tune](Timing& t) {
      t.adapterEvery = 200ms;
      t.discoveryEvery = 300ms;
      t.probe = 500ms;
      if (tune) tune(t);
    });
  }
  // A control session that has begun: the car's datagrams go to it (the
  // greeting's answer may reach the workshop a moment before that).
  std::unique_ptr<netns::Workshop> session() {
    auto w = std::make_unique<netns::Workshop>("", "127.0.0.1", agent->port);
    EXPECT_TRUE(w->connected());
    EXPECT_EQ(w->Greet("CTRL", "123456").value_or("none"), "OK");
    EXPECT_TRUE(Eventually([&] { return st().Werkstatt; }));
    return w;
  }
  std::unique_ptr<netns::Workshop> tunnel(const std::string& target, std::string* answer) {
    auto w = std::make_unique<netns::Workshop>("", "127.0.0.1", agent->port);
    *answer = w->Greet("TCP", target).value_or("none");
    return w;
  }
  Status st() { return agent->agent->Status(); }
  bool carKnown(const std::string& ip) {
    auto s = st();
    if (!s.Cars) return false;
    for (auto& c : *s.Cars)
      if (c.IP == ip) return true;
    return false;
  }

  std::unique_ptr<netns::Lab> lab;
  std::string lap, carNs;
  std::unique_ptr<netns::Enter> inLap;
  std::unique_ptr<carsim::Car> car;
  std::unique_ptr<testing::RunningAgent> agent;
};

// ---- adapter selection ----

TEST_F(VehicleLink, CableUpAddressChangeAndGone) {
  lab->Link(lap, "enet0", "169.254.10.1/16", carNs, "car0", "169.254.20.2/16");
  ASSERT_TRUE(lab->Ip(lap, "link set enet0 down"));
  startAgent();
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(agent->CountLog("ENET-Kabel"), 0) << "nothing is logged while there is no candidate";
  EXPECT_EQ(agent->CountLog("Kein ENET-Kabel erkannt"), 0);

  ASSERT_TRUE(lab->Ip(lap, "link set enet0 up"));
  ASSERT_TRUE(agent->WaitLog("ENET-Kabel an \"enet0\" erkannt (169.254.10.1)"));
  EXPECT_EQ(st().Adapter, "enet0");
  EXPECT_EQ(st().AdapterIP, "169.254.10.1");

  // The new address first; it takes over when the old one goes.
  ASSERT_EQ(netns::Sh("ip netns exec " + lap + " sysctl -qw net.ipv4.conf.enet0.promote_secondaries=1"), 0);
  ASSERT_TRUE(lab->Ip(lap, "addr add 169.254.10.9/16 brd + dev enet0"));
  ASSERT_TRUE(lab->Ip(lap, "addr del 169.254.10.1/16 dev enet0"));
  ASSERT_TRUE(agent->WaitLog("ENET-Kabel an \"enet0\" erkannt (169.254.10.9)"));
  EXPECT_EQ(agent->CountLog("Kein ENET-Kabel erkannt"), 0);
  EXPECT_TRUE(Eventually([&] { return st().AdapterIP == "169.254.10.9"; }));

  ASSERT_TRUE(lab->Ip(lap, "link del enet0"));
  ASSERT_TRUE(agent->WaitLog("Kein ENET-Kabel erkannt"));
  EXPECT_EQ(st().Adapter, "");
  EXPECT_EQ(st().AdapterIP, "");
}

TEST_F(VehicleLink, MovesToTheAdapterWhereTheCarAnswersAndStays) {
  std::string empty = lab->Add("empty");
  lab->Link(lap, "enet0", "169.254.11.1/16", empty, "x0", "169.254.30.3/16");
  lab->Link(lap, "enet1", "169.254.12.1/16", carNs, "car0", "169.254.20.2/16");
  ASSERT_EQ(lab->error(), "");
  startCar();
  startAgent();
  ASSERT_TRUE(agent->WaitLog("ENET-Kabel an \"enet0\" erkannt (169.254.11.1)"));
  ASSERT_TRUE(agent->WaitLog("Auto antwortet an \"enet1\" – wechsle dorthin"));
  ASSERT_TRUE(agent->WaitLog("ENET-Kabel an \"enet1\" erkannt (169.254.12.1)"));
  ASSERT_TRUE(agent->WaitLog("Auto gefunden: FIN WBAJA9105KB123456 (169.254.20.2)"));
  std::this_thread::sleep_for(1500ms);  // several passes of the adapter watch
  EXPECT_EQ(st().Adapter, "enet1");
  EXPECT_EQ(agent->CountLog("ENET-Kabel an \"enet0\""), 1);
  EXPECT_EQ(agent->CountLog("wechsle dorthin"), 1);
}

TEST_F(VehicleLink, NoSwitchAfterTheRunHasEnded) {
  std::string empty = lab->Add("empty");
  lab->Link(lap, "enet0", "169.254.11.1/16", empty, "x0", "169.254.30.3/16");
  lab->Link(lap, "enet1", "169.254.12.1/16", carNs, "car0", "169.254.20.2/16");
  std::string quiet = lab->Add("quiet");
  lab->Link(lap, "enet2", "169.254.13.1/16", quiet, "q0", "169.254.40.4/16");
  ASSERT_EQ(lab->error(), "");
  startCar();
  inLap = std::make_unique<netns::Enter>(lap);
  ASSERT_TRUE(inLap->ok());
  auto a = Agent::New({});
  AgentTestPeer::setAdapter(*a, "enet0", "169.254.11.1");
  // The car answers on enet1 at once; the probe on enet2 waits for its
  // deadline, so the scan is still running when the run ends.
  AgentTestPeer::scanCancelledMidway(*a, 600ms);
  auto heard = car->Broadcasts();
  ASSERT_TRUE(std::any_of(heard.begin(), heard.end(),
                          [](const carsim::Datagram& d) { return d.from.address() == make_address_v4("169.254.12.1"); }))
      << "the probe on enet1 must have reached the car";
  EXPECT_EQ(AgentTestPeer::ifName(*a), "") << "switched after the run had ended";
  EXPECT_FALSE(AgentTestPeer::hasMain(*a)) << "a socket was bound after the run had ended";
}

// An announcement that reached the old adapter's main socket just before a
// switch is read by the car thread only after the switch (its close is still
// queued there): it must not make a car on the new adapter, where none
// answered, nor stop the search there.
TEST_F(VehicleLink, AnAnswerToTheOldAdapterIsNotACarOnTheNewOne) {
  cable();
  std::string other = lab->Add("other");
  lab->Link(lap, "enet1", "169.254.12.1/16", other, "o0", "169.254.30.3/16");
  ASSERT_EQ(lab->error(), "");
  startCar({.silent = true});
  inLap = std::make_unique<netns::Enter>(lap);
  ASSERT_TRUE(inLap->ok());
  auto a = Agent::New({});
  AgentTestPeer::setAdapter(*a, "enet0", "169.254.10.1");
  AgentTestPeer::openMain(*a, false);
  ASSERT_TRUE(AgentTestPeer::hasMain(*a));
  ASSERT_TRUE(car->SendFrom13400(ep(kLaptop, 13400), car->Announcement()));
  ASSERT_TRUE(AgentTestPeer::mainReadable(*a, 5000ms)) << "the announcement did not arrive";

  AgentTestPeer::switchAdapter(*a, "enet1", "169.254.12.1");
  AgentTestPeer::runCarThread(*a);  // the old socket's receive, then its close
  EXPECT_EQ(AgentTestPeer::ifName(*a), "enet1");
  EXPECT_EQ(AgentTestPeer::carCount(*a), 0u) << "the car behind enet0 was recorded on enet1";
}

// A stand-in systemd-inhibit first on PATH while it lives: it holds the
// inhibitor until its standard input ends, as the real one does.
class HoldingInhibitor {
 public:
  HoldingInhibitor() {
    char tmpl[] = "/tmp/kunde-inhibit-XXXXXX";
    dir_ = ::mkdtemp(tmpl) ? tmpl : "";
    std::ofstream f(dir_ + "/systemd-inhibit");
    f << "#!/bin/sh\necho start >>'" << dir_ << "/record'\ncat >/dev/null\n";
    f.close();
    std::filesystem::permissions(dir_ + "/systemd-inhibit", std::filesystem::perms::owner_all);
    old_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir_ + ":" + old_).c_str(), 1);
  }
  ~HoldingInhibitor() {
    ::setenv("PATH", old_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }
  bool started() { return std::filesystem::exists(dir_ + "/record"); }

 private:
  std::string dir_, old_;
};

// The keep-awake's inhibitor starts while the car's sockets are open; after
// the cable is pulled and plugged in again, the main socket takes 13400
// again, as no copy of the old one is left in that program.
TEST_F(VehicleLink, ACableReplugDuringASessionWithTheKeepAwakeRebinds13400) {
  cable();
  startCar();
  HoldingInhibitor inhibitor;
  startAgent();  // the system's own keep-awake
  ASSERT_TRUE(agent->WaitLog("Auto gefunden"));
  auto s = session();
  ASSERT_TRUE(Eventually([&] { return inhibitor.started(); })) << "the keep-awake did not start its inhibitor";

  ASSERT_TRUE(lab->Ip(lap, "link set enet0 down"));
  ASSERT_TRUE(agent->WaitLog("Kein ENET-Kabel erkannt"));
  const size_t before = car->Broadcasts().size();
  ASSERT_TRUE(lab->Ip(lap, "link set enet0 up"));
  ASSERT_TRUE(Eventually([&] { return agent->CountLog("ENET-Kabel an \"enet0\" erkannt") >= 2; }));
  // (A scan of the other adapters may probe from a free port meanwhile.)
  EXPECT_TRUE(Eventually([&] {
    auto b = car->Broadcasts();
    return std::any_of(b.begin() + static_cast<std::ptrdiff_t>(before), b.end(),
                       [](const carsim::Datagram& d) { return d.from == ep(kLaptop, 13400); });
  })) << "no request from port 13400 after the replug";
  EXPECT_EQ(agent->CountLog("Port 13400 nicht verfügbar"), 0);
  EXPECT_TRUE(Eventually([&] { return carKnown("169.254.20.2"); }));
  if (HasFailure()) return;  // the log is printed at the tear-down
  // The stand-in leaves PATH only once nothing may start it any more.
  s.reset();
  agent.reset();
}

// ---- discovery ----

TEST_F(VehicleLink, RequestsAlternateAndAnnouncementsAreLoggedOncePerVIN) {
  cable();
  startCar();
  startAgent();
  ASSERT_TRUE(agent->WaitLog("Auto gefunden: FIN WBAJA9105KB123456 (169.254.20.2)"));
  ASSERT_TRUE(Eventually([&] { return car->Broadcasts().size() >= 4; }));
  auto b = car->Broadcasts();
  EXPECT_EQ(b[0].to, asio::ip::address_v4::broadcast());
  EXPECT_EQ(b[1].to, make_address_v4("169.254.255.255"));
  EXPECT_EQ(b[2].to, asio::ip::address_v4::broadcast());
  EXPECT_EQ(b[3].to, make_address_v4("169.254.255.255"));
  for (auto& d : b) {
    EXPECT_EQ(d.bytes, kIdentRequest);
    EXPECT_EQ(d.from, ep(kLaptop, 13400));
  }
  auto s = st();
  ASSERT_TRUE(s.Cars);
  ASSERT_EQ(s.Cars->size(), 1u);
  EXPECT_EQ((*s.Cars)[0].VIN, "WBAJA9105KB123456");
  EXPECT_EQ((*s.Cars)[0].Logical, "0x0010");
  EXPECT_EQ((*s.Cars)[0].EID, "001A37BC4D5E");
  // Without a session the agent keeps asking; the car keeps announcing.
  ASSERT_TRUE(Eventually([&] { return car->Received().size() >= 3; }));
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(agent->CountLog("Auto gefunden"), 1);

  car->SetVIN("WBAJA9105KB654321");
  ASSERT_TRUE(agent->WaitLog("Auto gefunden: FIN WBAJA9105KB654321 (169.254.20.2)"));
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(agent->CountLog("Auto gefunden"), 2);
}

TEST_F(VehicleLink, WhatIsRecordedAndWhatIsForwarded) {
  cable();
  for (auto a : {"169.254.20.3/16", "169.254.20.4/16", "192.0.2.2/24"})
    ASSERT_TRUE(lab->Ip(carNs, std::string("addr add ") + a + " dev car0"));
  ASSERT_EQ(netns::Sh("ip netns exec " + lap + " sysctl -qw net.ipv4.conf.all.rp_filter=0 "
                      "net.ipv4.conf.enet0.rp_filter=0"), 0);
  carsim::Options o;
  o.silent = true;  // the datagrams of this test come one by one, by hand
  startCar(o);
  startAgent();
  ASSERT_TRUE(agent->WaitLog("ENET-Kabel an \"enet0\""));
  ASSERT_TRUE(Eventually([&] { return !car->Received().empty(); }));  // the main socket is bound

  // No session: recorded, not forwarded, not counted.
  ASSERT_TRUE(car->SendUDP(ep(make_address_v4("169.254.20.3"), 13400), ep(kLaptop, 13400), car->Announcement()));
  ASSERT_TRUE(agent->WaitLog("Auto gefunden: FIN WBAJA9105KB123456 (169.254.20.3)"));
  EXPECT_EQ(st().BytesUp, 0);

  auto w = session();
  // A payload of 31 bytes: the car without identity.
  auto short31 = doipMsg(0x0004, 31);
  ASSERT_TRUE(car->SendUDP(ep(make_address_v4("169.254.20.2"), 13400), ep(kLaptop, 13400), short31));
  auto u = w->NextU();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->srcIP, kCar);
  EXPECT_EQ(u->srcPort, 13400);
  EXPECT_EQ(u->dstPort, 13400);
  EXPECT_TRUE(u->main);
  EXPECT_EQ(u->payload, short31);
  EXPECT_TRUE(agent->WaitLog("Auto antwortet (169.254.20.2)"));
  EXPECT_TRUE(Eventually([&] { return st().BytesUp == static_cast<int64_t>(short31.size()); }));

  // A sender outside 169.254/16 reaches the laptop (the control socket sees
  // it) but the agent drops it.
  asio::io_context io;
  asio::ip::udp::socket control(io, ep(kLaptop, 40000));
  ASSERT_TRUE(car->SendUDP(ep(make_address_v4("192.0.2.2"), 0), ep(kLaptop, 40000), {1, 2, 3}));
  ASSERT_TRUE(car->SendUDP(ep(make_address_v4("192.0.2.2"), 13400), ep(kLaptop, 13400), car->Announcement()));
  std::array<uint8_t, 16> buf;
  asio::ip::udp::endpoint from;
  EXPECT_EQ(control.receive_from(asio::buffer(buf), from), 3u);
  EXPECT_EQ(from.address(), make_address_v4("192.0.2.2"));
  // A bad header is forwarded but not recorded.
  auto bad = doipMsg(0x0004, 40, 1000);
  ASSERT_TRUE(car->SendUDP(ep(make_address_v4("169.254.20.4"), 13400), ep(kLaptop, 13400), bad));
  u = w->NextU();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->srcIP, make_address_v4("169.254.20.4")) << "the datagram from 192.0.2.2 was forwarded";
  EXPECT_EQ(u->payload, bad);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(carKnown("169.254.20.4"));
  EXPECT_FALSE(carKnown("192.0.2.2"));
  EXPECT_TRUE(carKnown("169.254.20.2"));
  EXPECT_EQ(st().BytesUp, static_cast<int64_t>(short31.size() + bad.size()));
  EXPECT_EQ(agent->CountLog("192.0.2.2"), 0);
}

TEST_F(VehicleLink, Port13400TakenStillLooksLikeTheMainSocket) {
  cable();
  startCar();
  inLap = std::make_unique<netns::Enter>(lap);
  asio::io_context io;
  asio::ip::udp::socket squatter(io, ep(kLaptop, 13400));
  startAgent();
  ASSERT_TRUE(agent->WaitLog("Port 13400 nicht verfügbar (Address already in use) – nutze einen freien Port"));
  ASSERT_TRUE(agent->WaitLog("Auto gefunden: FIN WBAJA9105KB123456"));
  EXPECT_EQ(st().Fehler, "");
  auto w = session();
  ASSERT_TRUE(w->SendUDP(13400, false, kCar, 13400, doipMsg(0x4001, 0)));
  auto u = w->NextU();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->dstPort, 13400);
  EXPECT_TRUE(u->main);
  EXPECT_EQ(u->payload, doipMsg(0x4001, 0));
  EXPECT_NE(car->Received().back().from.port(), 13400) << "the agent's socket sits on a free port";
}

TEST_F(VehicleLink, AdapterAddressNotReadyYet) {
  cable();
  inLap = std::make_unique<netns::Enter>(lap);
  std::vector<std::string> lines;
  Config cfg;
  cfg.Logf = [&](const std::string& l) { lines.push_back(l); };
  auto a = Agent::New(cfg);
  auto count = [&](const std::string& text) {
    return std::count_if(lines.begin(), lines.end(), [&](auto& l) { return l.find(text) != std::string::npos; });
  };
  const std::string notReady =
      "Die Netzwerkkarte „enet0“ wird nicht bereit. Bitte das ENET-Kabel kurz abziehen und wieder einstecken.";
  // 169.254.10.77 is not on enet0 yet: every bind fails as "not available".
  AgentTestPeer::setAdapter(*a, "enet0", "169.254.10.77");
  AgentTestPeer::openMain(*a, true);
  EXPECT_EQ(count("Netzwerkkarte \"enet0\" noch nicht bereit (Cannot assign requested address) – versuche es weiter"), 1);
  for (int k = 2; k <= 14; ++k) AgentTestPeer::openMain(*a, false);
  EXPECT_EQ(a->Status().Fehler, "") << "shown before the 15th attempt";
  AgentTestPeer::openMain(*a, false);
  EXPECT_EQ(a->Status().Fehler, notReady);
  EXPECT_EQ(count("noch nicht bereit"), 1) << "only the first attempt is logged";
  EXPECT_FALSE(AgentTestPeer::hasMain(*a));

  ASSERT_TRUE(lab->Ip(lap, "addr add 169.254.10.77/16 dev enet0"));
  AgentTestPeer::openMain(*a, false);
  EXPECT_TRUE(AgentTestPeer::hasMain(*a));
  EXPECT_EQ(a->Status().Fehler, "");
  EXPECT_EQ(count("Netzwerkkarte \"enet0\" bereit"), 1);
}

TEST_F(VehicleLink, IndependentDoIPPeerScapy) {
  cable();
  std::string ready = "/tmp/qzt-scapy-" + std::to_string(getpid());
  std::remove(ready.c_str());
  std::string cmd = "timeout 30 ip netns exec " + carNs + " /usr/bin/python3 " SCAPY_CAR
                    " --vin WDD2050461A123456 --logical 0x1234 --eid 0A0B0C0D0E0F --timeout 20 --ready " + ready;
  FILE* peer = popen(cmd.c_str(), "r");
  ASSERT_NE(peer, nullptr);
  ASSERT_TRUE(Eventually([&] { return access(ready.c_str(), F_OK) == 0; }, 15s)) << "scapy peer did not start";
  startAgent();
  ASSERT_TRUE(agent->WaitLog("Auto gefunden: FIN WDD2050461A123456 (169.254.20.2)", 10s));
  std::string out;
  char line[512];
  while (fgets(line, sizeof line, peer)) out += line;
  int rc = pclose(peer);
  std::remove(ready.c_str());
  EXPECT_EQ(WEXITSTATUS(rc), 0) << out;
  EXPECT_NE(out.find("request from 169.254.10.1:13400 version=0xFF inverse=0x00 type=0x0001 length=0 bytes=8"),
            std::string::npos)
      << out;
  auto s = st();
  ASSERT_TRUE(s.Cars);
  EXPECT_EQ((*s.Cars)[0].Logical, "0x1234");
  EXPECT_EQ((*s.Cars)[0].EID, "0A0B0C0D0E0F");
}

// ---- UDP relay ----

TEST_F(VehicleLink, MainAndPerPortSocketsAndBroadcastRules) {
  cable();
  startCar();
  startAgent();
  ASSERT_TRUE(agent->WaitLog("Auto gefunden"));
  auto w = session();
  int64_t down0 = st().BytesDown;

  // From technician port 13400: the main socket.
  auto status = doipMsg(0x4001, 0);
  ASSERT_TRUE(w->SendUDP(13400, false, kCar, 13400, status));
  auto u = w->NextU();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->srcIP, kCar);
  EXPECT_EQ(u->dstPort, 13400);
  EXPECT_TRUE(u->main);
  EXPECT_EQ(u->payload, status);
  EXPECT_EQ(car->Received().back().from, ep(kLaptop, 13400));
  EXPECT_TRUE(Eventually([&] { return st().BytesDown == down0 + 8; }));

  // From technician port 50000: a socket of its own, kept for later records.
  auto diag = doipMsg(0x8001, 12);
  ASSERT_TRUE(w->SendUDP(50000, false, kCar, 13400, diag));
  u = w->NextU();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->dstPort, 50000);
  EXPECT_FALSE(u->main);
  uint16_t perPort = car->Received().back().from.port();
  EXPECT_NE(perPort, 13400);
  ASSERT_TRUE(w->SendUDP(50000, false, kCar, 13400, diag));
  ASSERT_TRUE(w->NextU());
  EXPECT_EQ(car->Received().back().from.port(), perPort);
  EXPECT_EQ(agent->CountLog("Techniker sucht das Auto"), 0) << "0x8001 and 0x4001 are no search";

  // Broadcasts: 169.254.255.255 only when asked for exactly, else 255.255.255.255.
  size_t before = car->Broadcasts().size();
  ASSERT_TRUE(w->SendUDP(13400, true, make_address_v4("169.254.10.20"), 13400, kIdentRequest));
  ASSERT_TRUE(w->SendUDP(13400, true, make_address_v4("169.254.255.255"), 13400, kIdentRequest));
  ASSERT_TRUE(Eventually([&] { return car->Broadcasts().size() >= before + 2; }));
  auto b = car->Broadcasts();
  std::vector<asio::ip::address_v4> got;
  for (size_t k = before; k < b.size(); ++k)
    if (b[k].from == ep(kLaptop, 13400)) got.push_back(b[k].to);
  EXPECT_NE(std::find(got.begin(), got.end(), asio::ip::address_v4::broadcast()), got.end());
  EXPECT_NE(std::find(got.begin(), got.end(), make_address_v4("169.254.255.255")), got.end());
  EXPECT_TRUE(agent->WaitLog("Techniker sucht das Auto"));

  // A unicast outside 169.254/16 is not sent and not counted.
  ASSERT_TRUE(Eventually([&] { return agent->CountLog("Techniker sucht das Auto") == 2; }));
  auto diags = [&] {
    auto r = car->Received();
    return std::count_if(r.begin(), r.end(), [&](const carsim::Datagram& d) { return d.bytes == diag; });
  };
  auto seen = diags();
  int64_t down1 = st().BytesDown;
  ASSERT_TRUE(w->SendUDP(50000, false, make_address_v4("192.168.0.1"), 13400, diag));
  // Nor is a search there: it is dropped, and not logged as a search.
  ASSERT_TRUE(w->SendUDP(13400, false, make_address_v4("192.168.0.1"), 13400, kIdentRequest));
  ASSERT_TRUE(w->SendUDP(50000, false, kCar, 13400, diag));  // a marker behind it
  for (u = w->NextU(); u && u->payload != diag;) u = w->NextU();
  ASSERT_TRUE(u);
  // The count follows the send into the car network, which the car's echo
  // may overtake: wait for it (a dropped datagram counted would overshoot).
  EXPECT_TRUE(Eventually([&] { return st().BytesDown == down1 + static_cast<int64_t>(diag.size()); }));
  EXPECT_EQ(diags(), seen + 1);
  EXPECT_EQ(agent->CountLog("Techniker sucht das Auto"), 2);
}

// Bursts of datagrams from the car, small and large (up to the largest a
// car may send), are taken several at a time: each reaches the workshop
// whole, as its own 'U' frame, in the order the car sent them.
TEST_F(VehicleLink, BurstsFromTheCarArriveWholeAndInOrder) {
  cable();
  startCar();
  startAgent();
  ASSERT_TRUE(agent->WaitLog("Auto gefunden"));
  auto w = session();
  auto diag = doipMsg(0x8001, 12);
  auto next = [&] {
    std::optional<netns::UFrame> u;
    do {
      u = w->NextU();
    } while (u && (u->main || u->dstPort != 50000));
    return u;
  };
  ASSERT_TRUE(w->SendUDP(50000, false, kCar, 13400, diag));
  auto echo = next();  // the car echoes it
  ASSERT_TRUE(echo);
  ASSERT_EQ(echo->payload, diag);
  const auto perPort = ep(kLaptop, car->Received().back().from.port());
  int64_t up0 = st().BytesUp;

  constexpr int kCount = netns::kBurstCount;
  const auto datagram = netns::BurstDatagram;
  int64_t sent = 0;
  for (int from = 0; from < kCount; from += 16) {
    const int to = std::min(from + 16, kCount);
    for (int k = from; k < to; ++k) {
      ASSERT_TRUE(car->SendFrom13400(perPort, datagram(k)));
      sent += static_cast<int64_t>(datagram(k).size());
    }
    for (int k = from; k < to; ++k) {
      auto u = next();
      ASSERT_TRUE(u) << "datagram " << k << " missing";
      EXPECT_EQ(u->srcIP, kCar);
      EXPECT_EQ(u->srcPort, 13400);
      ASSERT_EQ(u->payload, datagram(k)) << "datagram " << k;
    }
  }
  // The car's answers to the agent's own probes count too.
  EXPECT_TRUE(Eventually([&] { return st().BytesUp >= up0 + sent; }));
}

// Many 'u' frames in one write, from several workshop ports, with a ping
// and a datagram that may not go out among them: the car gets every allowed
// datagram once, in order, each workshop port from its own socket, and the
// ping is answered.
TEST_F(VehicleLink, UFramesInOneWriteReachTheCarInOrder) {
  cable();
  startCar();
  startAgent();
  ASSERT_TRUE(agent->WaitLog("Auto gefunden"));
  auto w = session();
  auto encode = [](uint8_t type, const std::vector<uint8_t>& p) {
    std::vector<uint8_t> f = {static_cast<uint8_t>((p.size() + 1) >> 24), static_cast<uint8_t>((p.size() + 1) >> 16),
                              static_cast<uint8_t>((p.size() + 1) >> 8), static_cast<uint8_t>(p.size() + 1), type};
    f.insert(f.end(), p.begin(), p.end());
    return f;
  };
  auto u = [&](uint16_t srcPort, asio::ip::address_v4 dst, const std::vector<uint8_t>& payload) {
    auto ip = dst.to_bytes();
    std::vector<uint8_t> r = {static_cast<uint8_t>(srcPort >> 8), static_cast<uint8_t>(srcPort), 0, ip[0], ip[1],
                              ip[2], ip[3], 13400 >> 8, 13400 & 0xFF};
    r.insert(r.end(), payload.begin(), payload.end());
    return encode(wire::kUDPToCar, r);
  };
  const uint16_t ports[] = {50000, 50000, 50000, 50001, 50001, 13400, 50000, 50002};
  constexpr int kCount = 40;
  std::vector<uint8_t> all;
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> expected;
  for (int k = 0; k < kCount; ++k) {
    auto d = doipMsg(0x8001, 4 + k);
    if (k == 20) {
      const std::vector<uint8_t> ping = {'p', 'i', 'n', 'g'};
      auto f = encode(wire::kPing, ping);
      all.insert(all.end(), f.begin(), f.end());
    }
    auto dst = k == 9 ? make_address_v4("192.168.0.1") : kCar;  // not sent, the rest still goes
    auto f = u(ports[k % 8], dst, d);
    all.insert(all.end(), f.begin(), f.end());
    if (k != 9) expected.emplace_back(ports[k % 8], d);
  }
  const size_t before = car->Received().size();
  ASSERT_TRUE(w->SendAll(all.data(), all.size()));

  bool pong = false;
  while (!pong) {
    auto f = w->ReadFrame();
    if (!f) break;
    pong = f->type == wire::kPong && f->payload == std::vector<uint8_t>{'p', 'i', 'n', 'g'};
  }
  EXPECT_TRUE(pong);
  ASSERT_TRUE(Eventually([&] { return car->Received().size() >= before + expected.size(); }));
  auto got = car->Received();
  std::vector<carsim::Datagram> ours;
  for (size_t i = before; i < got.size(); ++i)
    if (got[i].bytes.size() >= 12 && got[i].bytes[2] == 0x80 && got[i].bytes[3] == 0x01) ours.push_back(got[i]);
  ASSERT_EQ(ours.size(), expected.size());
  std::map<uint16_t, uint16_t> seenPort;  // workshop port -> the port the car saw
  for (size_t i = 0; i < ours.size(); ++i) {
    EXPECT_EQ(ours[i].bytes, expected[i].second) << "datagram " << i;
    auto [it, fresh] = seenPort.emplace(expected[i].first, ours[i].from.port());
    EXPECT_EQ(it->second, ours[i].from.port()) << "workshop port " << expected[i].first << " changed its socket";
  }
  EXPECT_EQ(seenPort[13400], 13400);
  std::set<uint16_t> distinct;
  for (auto& [wp, cp] : seenPort) distinct.insert(cp);
  EXPECT_EQ(distinct.size(), seenPort.size()) << "two workshop ports share a socket";
}

// The two directions run on two threads: the workshop's datagrams go out
// on the agent's thread while the car thread reads the car's and writes
// them into the session, and per-port sockets are opened, closed for newer
// ones and reaped as idle in between, and a session ends in mid-traffic.
// The car gets every workshop datagram once, in order per workshop port;
// the workshop gets every datagram through the main socket (the car's own
// and the echoes of port 13400) once and in order, and the echoes through
// per-port sockets in order (one that comes back to a socket closed just
// then is gone, as on any closed port).
TEST_F(VehicleLink, BothDirectionsStayWholeAndInOrderWhileSocketsComeAndGo) {
  cable();
  startCar();
  auto now = std::make_shared<std::atomic<int64_t>>(1'000'000);
  startAgent([now](Timing& t) {
    t.maxMapped = 3;
    t.reapEvery = 20ms;
    t.unixNow = [now] { return now->load(); };
  });
  ASSERT_TRUE(agent->WaitLog("Auto gefunden"));
  auto w = session();

  // A tagged diagnostic message: origin ('w' workshop, 'c' car), workshop
  // port, number, then a pattern of a length that varies with the number.
  auto msg = [](uint8_t origin, uint16_t port, uint32_t seq) {
    std::vector<uint8_t> body = {origin, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port),
                                 static_cast<uint8_t>(seq >> 24), static_cast<uint8_t>(seq >> 16),
                                 static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)};
    for (uint32_t i = 0; i < seq % 300; ++i) body.push_back(static_cast<uint8_t>(seq * 13 + i));
    auto d = doipMsg(0x8001, 0);
    d[7] = static_cast<uint8_t>(body.size());
    d[6] = static_cast<uint8_t>(body.size() >> 8);
    d.insert(d.end(), body.begin(), body.end());
    return d;
  };
  struct tag {
    uint8_t origin;
    uint16_t port;
    uint32_t seq;
  };
  auto parse = [&](const std::vector<uint8_t>& d) -> std::optional<tag> {
    if (d.size() < 15 || d[2] != 0x80 || d[3] != 0x01 || (d[8] != 'w' && d[8] != 'c')) return std::nullopt;
    tag t{d[8], static_cast<uint16_t>(d[9] << 8 | d[10]),
          static_cast<uint32_t>(d[11] << 24 | d[12] << 16 | d[13] << 8 | d[14])};
    if (d != msg(t.origin, t.port, t.seq)) return tag{0, 0, 0};  // changed on the way
    return t;
  };

  const std::vector<uint16_t> ports = {50000, 50001, 13400, 50002, 50003, 50004};
  constexpr int kRounds = 24, kPerRound = 48, kFromCar = 16, kSessionEnds = 12;
  uint32_t seq = 0;
  std::map<uint16_t, std::vector<uint32_t>> sentTo;  // workshop port -> numbers sent
  std::map<uint16_t, uint32_t> lastBack;              // workshop port -> last echo number seen
  uint32_t carSeq = 0;
  std::vector<uint32_t> gotFromCar, wantFromCar;
  std::vector<uint32_t> mainEchoes, wantMainEchoes;
  bool changed = false, reordered = false;
  // The datagrams of the round in which the session ends may come to the
  // next session or not at all.
  const uint32_t cutFrom = kSessionEnds * kPerRound, cutTo = cutFrom + kPerRound;
  const uint32_t carCutFrom = kSessionEnds * kFromCar, carCutTo = carCutFrom + kFromCar;
  // Takes what the workshop reads until every datagram through the main
  // socket so far is there.
  auto drain = [&](size_t mainWanted, size_t echoesWanted) {
    while (gotFromCar.size() < mainWanted || mainEchoes.size() < echoesWanted) {
      auto u = w->NextU(5s);
      if (!u) return;
      auto t = parse(u->payload);
      if (!t) continue;  // the car's answer to a probe
      if (t->origin == 0) {
        changed = true;
        continue;
      }
      if (t->origin == 'c') {
        if (t->seq < carCutFrom || t->seq >= carCutTo) gotFromCar.push_back(t->seq);
        continue;
      }
      EXPECT_EQ(u->dstPort, t->port) << "an echo went to another workshop port";
      if (t->port == 13400 && (t->seq < cutFrom || t->seq >= cutTo)) mainEchoes.push_back(t->seq);
      auto [it, fresh] = lastBack.emplace(t->port, t->seq);
      if (!fresh && t->seq <= it->second) reordered = true;
      it->second = t->seq;
    }
  };
  for (int r = 0; r < kRounds; ++r) {
    if (r % 6 == 5) *now += 91;  // every per-port socket is idle now: the reaper closes them
    std::vector<uint8_t> all;
    for (int k = 0; k < kPerRound; ++k) {
      uint16_t port = ports[static_cast<size_t>(k + r) % ports.size()];
      auto d = msg('w', port, seq);
      sentTo[port].push_back(seq);
      if (port == 13400 && r != kSessionEnds) wantMainEchoes.push_back(seq);
      ++seq;
      auto ip = kCar.to_bytes();
      std::vector<uint8_t> rec = {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port), 0, ip[0], ip[1],
                                  ip[2], ip[3], 13400 >> 8, 13400 & 0xFF};
      rec.insert(rec.end(), d.begin(), d.end());
      std::vector<uint8_t> f = {0, 0, static_cast<uint8_t>((rec.size() + 1) >> 8),
                                static_cast<uint8_t>(rec.size() + 1), wire::kUDPToCar};
      f.insert(f.end(), rec.begin(), rec.end());
      all.insert(all.end(), f.begin(), f.end());
    }
    ASSERT_TRUE(w->SendAll(all.data(), all.size()));
    // The car's own datagrams meet the workshop's in the agent.
    for (int k = 0; k < kFromCar; ++k) {
      if (r != kSessionEnds) wantFromCar.push_back(carSeq);
      ASSERT_TRUE(car->SendFrom13400(ep(kLaptop, 13400), msg('c', 0, carSeq++)));
    }
    if (r == kSessionEnds) {
      // The session ends while both directions are under way; the next one
      // carries on.
      w.reset();
      ASSERT_TRUE(Eventually([&] { return !st().Werkstatt; }));
      w = session();
      continue;
    }
    drain(wantFromCar.size(), wantMainEchoes.size());
    ASSERT_EQ(gotFromCar, wantFromCar) << "round " << r;
    ASSERT_EQ(mainEchoes, wantMainEchoes) << "round " << r;
  }
  EXPECT_FALSE(changed) << "a datagram came back changed";
  EXPECT_FALSE(reordered) << "echoes of one workshop port came back out of order";
  for (uint16_t p : ports) EXPECT_TRUE(lastBack.contains(p)) << "no echo ever came back to " << p;

  // The car: every workshop datagram, in order per workshop port (those of
  // the round in which the session ended may be cut at its end).
  std::map<uint16_t, std::vector<uint32_t>> atCar, want, got;
  for (auto& [p, v] : sentTo)
    for (uint32_t x : v)
      if (x < cutFrom || x >= cutTo) want[p].push_back(x);
  Eventually([&] {
    atCar.clear();
    got.clear();
    for (const auto& d : car->Received())
      if (auto t = parse(d.bytes); t && t->origin == 'w') atCar[t->port].push_back(t->seq);
    for (auto& [p, v] : atCar)
      for (uint32_t x : v)
        if (x < cutFrom || x >= cutTo) got[p].push_back(x);
    return got == want;
  });
  for (uint16_t p : ports) {
    EXPECT_EQ(got[p], want[p]) << "workshop port " << p << ": " << got[p].size() << " of " << want[p].size();
    EXPECT_TRUE(std::is_sorted(atCar[p].begin(), atCar[p].end())) << "workshop port " << p;
  }
  EXPECT_GT(agent->CountLog("Mehr als 3 UDP-Anschlüsse"), 0) << "no socket was closed for a newer one";
}

TEST_F(VehicleLink, IdlePerPortSocketsCloseAfterNinetySeconds) {
  cable();
  startCar();
  auto now = std::make_shared<std::atomic<int64_t>>(1'000'000);
  startAgent([now](Timing& t) {
    t.unixNow = [now] { return now->load(); };
    t.reapEvery = 50ms;
  });
  ASSERT_TRUE(agent->WaitLog("Auto gefunden"));
  auto w = session();
  auto diag = doipMsg(0x8001, 4);
  ASSERT_TRUE(w->SendUDP(50000, false, kCar, 13400, diag));  // last = T
  ASSERT_TRUE(w->NextU());
  uint16_t perPort = car->Received().back().from.port();
  auto fromCar = [&] {  // the car writes to the per-port socket by itself
    bool relayed = car->SendFrom13400(ep(kLaptop, perPort), diag) && w->NextU(1s).has_value();
    std::this_thread::sleep_for(100ms);  // the agent notes the use just after relaying it
    return relayed;
  };
  // 90 seconds after the last use the socket is still there (and the car's
  // datagram is a use); 180 seconds after the technician's last record it
  // still is, thanks to the car; 91 seconds after the car's last datagram it
  // has gone.
  *now += 90;
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(fromCar()) << "closed at exactly 90 seconds";
  *now += 90;
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(fromCar()) << "traffic from the car did not keep the socket";
  *now += 91;
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fromCar()) << "idle socket still open";
  // The next record from the same port opens a new socket.
  ASSERT_TRUE(w->SendUDP(50000, false, kCar, 13400, diag));
  ASSERT_TRUE(w->NextU());
  EXPECT_NE(car->Received().back().from.port(), perPort);
}

TEST_F(VehicleLink, PerPortSocketsAreBoundedLeastRecentlyUsedFirst) {
  cable();
  startCar();
  startAgent([](Timing& t) { t.maxMapped = 4; });
  ASSERT_TRUE(agent->WaitLog("Auto gefunden"));
  auto w = session();
  auto diag = doipMsg(0x8001, 4);
  auto use = [&](uint16_t port) {
    ASSERT_TRUE(w->SendUDP(port, false, kCar, 13400, diag));
    auto u = w->NextU();
    ASSERT_TRUE(u);
    EXPECT_EQ(u->dstPort, port);
  };
  for (uint16_t p : {50001, 50002, 50003, 50004}) use(p);
  use(50001);  // now 50002 is the least recently used
  use(50005);
  use(50006);
  auto ports = AgentTestPeer::mappedPorts(*agent->agent);
  EXPECT_EQ(ports, (std::vector<uint16_t>{50001, 50004, 50005, 50006}));
  EXPECT_EQ(agent->CountLog("Mehr als 4 UDP-Anschlüsse"), 1) << "one line for the run of closings";
  EXPECT_TRUE(agent->WaitLog("(zuerst 50002)"));
}

TEST_F(VehicleLink, OutOfDescriptorsDatagramsAreDroppedAndTheCableStays) {
  cable();
  startCar();
  startAgent();
  ASSERT_TRUE(agent->WaitLog("Auto gefunden"));
  auto w = session();
  auto diag = doipMsg(0x8001, 4);
  bool relayed = false, pong = false;
  int openLines = 0, cableLines = 0;
  std::string adapter;
  bool known = false;
  {
    // Nothing that needs a descriptor (a failure's message included) in here.
    // Meaningful under the sanitizers too: their build leaves out UBSan's
    // vptr check, which needs a descriptor and would fail every object here.
    testing::DescriptorsUsedUp full;
    ASSERT_TRUE(full.ok());
    for (uint16_t p = 51000; p < 51020; ++p) w->SendUDP(p, false, kCar, 13400, diag);
    w->SendFrame('p', {'s'});  // the records before it have been handled when it comes back
    std::optional<netns::Frame> f;
    while ((f = w->ReadFrame()) && f->type != 'P') relayed = relayed || f->type == 'U';
    pong = f.has_value();
    std::this_thread::sleep_for(1s);  // five passes of the adapter watch
    openLines = agent->CountLog("UDP-Anschluss: Too many open files");
    cableLines = agent->CountLog("Kein ENET-Kabel erkannt");
    adapter = st().Adapter;
    known = carKnown("169.254.20.2");
  }
  ASSERT_TRUE(pong);
  EXPECT_FALSE(relayed) << "a datagram without a socket was relayed";
  EXPECT_EQ(openLines, 1) << "one line per run of failures";
  EXPECT_EQ(cableLines, 0) << "the limit is no missing cable";
  EXPECT_EQ(adapter, "enet0");
  EXPECT_TRUE(known);
  // Room again: the next datagram gets its socket and its answer.
  ASSERT_TRUE(w->SendUDP(51020, false, kCar, 13400, diag));
  auto u = w->NextU();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->dstPort, 51020);
  EXPECT_EQ(agent->CountLog("ENET-Kabel an \"enet0\""), 1);
}

// A tunnel asked for while no descriptor is free: the first tunnel of a run
// would move to a tunnel thread, whose first socket needs descriptors of its
// own. The connection stays with the agent, the workshop side gets its "ERR"
// line and the end, and nothing of it stays open. The tunnel thread serves
// the next tunnel once there is room again.
TEST_F(VehicleLink, OutOfDescriptorsATunnelIsRefusedAndLeavesNothingOpen) {
  cable();
  startCar();  // echo
  // Nothing that opens descriptors runs on its own meanwhile.
  startAgent([](Timing& t) {
    t.adapterEvery = t.discoveryEvery = 1h;
    t.tunnelThreads = 1;
  });
  ASSERT_TRUE(agent->WaitLog("ENET-Kabel an \"enet0\""));
  ASSERT_TRUE(Eventually([&] { return AgentTestPeer::hasMain(*agent->agent); }));
  // The agent's ends of connections to its port (its listener aside, told
  // by its state: the number of a connection that closed meanwhile, such as
  // the start's readiness probe, may be taken by the next one).
  const uint16_t port = agent->port;
  auto agentEnds = [port] {
    int n = 0;
    for (int fd : testing::openDescriptors()) {
      sockaddr_in a{};
      socklen_t len = sizeof a;
      int listening = 0;
      socklen_t optLen = sizeof listening;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.sin_family == AF_INET &&
          ntohs(a.sin_port) == port && ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optLen) == 0 &&
          !listening)
        ++n;
    }
    return n;
  };
  auto w = std::make_unique<netns::Workshop>("", "127.0.0.1", agent->port);
  ASSERT_TRUE(w->connected());
  ASSERT_TRUE(Eventually([&] { return agentEnds() == 1; })) << "not accepted";
  std::optional<std::string> answer;
  std::optional<std::vector<uint8_t>> rest;
  {
    // Nothing that needs a descriptor (a failure's message included) in here.
    // Meaningful under the sanitizers too: their build leaves out UBSan's
    // vptr check, which needs a descriptor and would fail every object here.
    testing::DescriptorsUsedUp full;
    ASSERT_TRUE(full.ok());
    answer = w->Greet("TCP", "169.254.20.2:13400");
    rest = w->ReadToEnd(5s);
  }
  EXPECT_EQ(answer.value_or("none"), "ERR Too many open files");
  EXPECT_TRUE(rest && rest->empty()) << "the refused tunnel was not closed";
  EXPECT_TRUE(agent->WaitLog("Auto nimmt Verbindung nicht an (169.254.20.2:13400): Too many open files"));
  w.reset();
  EXPECT_TRUE(Eventually([&] { return agentEnds() == 0; })) << "the agent's end of the refused tunnel stayed open";
  EXPECT_EQ(st().TCP, 0);

  std::string ok;
  auto t = tunnel("169.254.20.2:13400", &ok);
  ASSERT_EQ(ok, "OK");
  ASSERT_TRUE(t->Send("danach"));
  auto echo = t->ReadN(6);
  EXPECT_EQ(std::string(echo.begin(), echo.end()), "danach");
}

// ---- TCP relay ----

TEST_F(VehicleLink, TunnelTargetsAndNoAdapter) {
  startAgent();  // no cable at all
  struct Case {
    std::string target, answer;
  };
  const std::vector<Case> cases = {
      {"169.254.10.20:80", "ERR Ziel nicht erlaubt"},   {"192.168.0.10:13400", "ERR Ziel nicht erlaubt"},
      {"127.0.0.1:13400", "ERR Ziel nicht erlaubt"},    {"[fe80::1]:13400", "ERR Ziel nicht erlaubt"},
      {"[::ffff:169.254.10.20]:13400", "ERR Ziel nicht erlaubt"},
      {"auto.local:13400", "ERR Ziel nicht erlaubt"},   {"169.254.10.20", "ERR Ziel nicht erlaubt"},
      {"169.254.10.20:", "ERR Ziel nicht erlaubt"},     {"169.254.10.20:+13400", "ERR Ziel nicht erlaubt"},
      {"169.254.10.20:13400", "ERR kein ENET-Kabel"},   {"169.254.10.20:3496", "ERR kein ENET-Kabel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    std::string answer;
    auto w = tunnel(c.target, &answer);
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(w->ReadToEnd(2s).value_or(std::vector<uint8_t>{9}).size(), 0u) << "closed after the answer";
  }
  EXPECT_EQ(st().TCP, 0);

  // Searches for the car while there is no cable go nowhere: nothing is
  // logged for them (a ping answered behind them shows they were handled).
  auto w = session();
  for (int k = 0; k < 3; ++k)
    ASSERT_TRUE(w->SendUDP(13400, true, make_address_v4("169.254.255.255"), 13400, kIdentRequest));
  ASSERT_TRUE(w->SendFrame('p', {'s', 'y', 'n', 'c'}));
  std::optional<netns::Frame> f;
  while ((f = w->ReadFrame()) && f->type != 'P') {
  }
  ASSERT_TRUE(f) << "no pong";
  EXPECT_EQ(agent->CountLog("Techniker sucht das Auto"), 0);
}

TEST_F(VehicleLink, RefusingAndSilentCars) {
  cable();
  carsim::Options o;
  o.tcpPorts = {13400};
  startCar(o);
  // 169.254.20.99 has a fixed neighbour entry that no one answers for.
  ASSERT_TRUE(lab->Ip(lap, "neigh add 169.254.20.99 lladdr 02:00:00:00:00:99 dev enet0 nud permanent"));
  startAgent();
  ASSERT_TRUE(agent->WaitLog("ENET-Kabel an \"enet0\""));

  std::string answer;
  auto w = tunnel("169.254.20.2:3496", &answer);
  EXPECT_EQ(answer, "ERR Connection refused");
  EXPECT_TRUE(agent->WaitLog("Auto nimmt Verbindung nicht an (169.254.20.2:3496): Connection refused"));
  EXPECT_EQ(st().TCP, 0);

  auto t0 = Clk::now();
  w = tunnel("169.254.20.99:13400", &answer);
  auto took = Clk::now() - t0;
  EXPECT_EQ(answer, "ERR Connection timed out");
  EXPECT_GE(took, 4800ms);
  EXPECT_LE(took, 7s);
  EXPECT_EQ(st().TCP, 0);
}

TEST_F(VehicleLink, HalfClosePassesOnAndCountsAtTheEnd) {
  cable();
  carsim::Options o;
  o.tcp = carsim::TcpMode::Answer;
  o.answer = std::string(2000, 'a');
  startCar(o);
  startAgent();
  ASSERT_TRUE(agent->WaitLog("ENET-Kabel an \"enet0\""));
  auto s0 = st();

  // Workshop side ends first: the car sees the end, its answer still comes.
  std::string answer;
  auto w = tunnel("169.254.20.2:13400", &answer);
  ASSERT_EQ(answer, "OK");
  EXPECT_TRUE(agent->WaitLog("Diagnoseverbindung zum Auto geöffnet (169.254.20.2:13400)"));
  EXPECT_EQ(st().TCP, s0.TCP + 1);
  ASSERT_TRUE(w->Send(std::string(100, 'q')));
  ASSERT_TRUE(Eventually([&] { return !car->Sessions().empty() && car->Sessions()[0].bytes == 100; }));
  EXPECT_EQ(st().BytesDown, s0.BytesDown) << "counted before the direction ended";
  w->ShutdownWrite();
  auto back = w->ReadToEnd(5s);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size(), 2000u);
  EXPECT_TRUE(car->Sessions()[0].sawEnd);
  ASSERT_TRUE(agent->WaitLog("Diagnoseverbindung geschlossen (169.254.20.2:13400)"));
  EXPECT_TRUE(Eventually([&] {
    auto s = st();
    return s.BytesDown == s0.BytesDown + 100 && s.BytesUp == s0.BytesUp + 2000 && s.TCP == s0.TCP;
  }));

  // The car ends first: the workshop side sees the end and may still send.
  car->SetTcp(carsim::TcpMode::First, "hello");
  w = tunnel("169.254.20.2:3496", &answer);
  ASSERT_EQ(answer, "OK");
  auto hello = w->ReadToEnd(5s);
  ASSERT_TRUE(hello);
  EXPECT_EQ(std::string(hello->begin(), hello->end()), "hello");
  ASSERT_TRUE(w->Send("late"));
  ASSERT_TRUE(Eventually([&] { return car->Sessions().size() == 2 && car->Sessions()[1].received == "late"; }));

  // A car that never closes: the tunnel ends 3 s after the workshop's end.
  car->SetTcp(carsim::TcpMode::Hold, "held");
  w = tunnel("169.254.20.2:13400", &answer);
  ASSERT_EQ(answer, "OK");
  ASSERT_TRUE(w->Send("x"));
  w->ShutdownWrite();
  auto t0 = Clk::now();
  auto held = w->ReadToEnd(10s);
  auto took = Clk::now() - t0;
  ASSERT_TRUE(held);
  EXPECT_EQ(std::string(held->begin(), held->end()), "held");
  EXPECT_GE(took, 2500ms);
  EXPECT_LE(took, 5s);
}

TEST_F(VehicleLink, TwoTunnelsAndBulkDataBothWays) {
  cable();
  startCar();  // echo
  startAgent();
  ASSERT_TRUE(agent->WaitLog("ENET-Kabel an \"enet0\""));
  std::string a1, a2;
  auto t1 = tunnel("169.254.20.2:13400", &a1);
  auto t2 = tunnel("169.254.20.2:13400", &a2);
  ASSERT_EQ(a1, "OK");
  ASSERT_EQ(a2, "OK");
  EXPECT_TRUE(Eventually([&] { return st().TCP == 2; }));
  ASSERT_TRUE(t1->Send("eins"));
  ASSERT_TRUE(t2->Send("zwei"));
  auto r2 = t2->ReadN(4);
  auto r1 = t1->ReadN(4);
  EXPECT_EQ(std::string(r1.begin(), r1.end()), "eins");
  EXPECT_EQ(std::string(r2.begin(), r2.end()), "zwei");
  t2.reset();
  EXPECT_TRUE(Eventually([&] { return st().TCP == 1; }));

  // 64 MiB of random bytes down and back up, byte for byte.
  const size_t n = 64u << 20;
  std::vector<uint8_t> data(n);
  std::mt19937_64 rng(42);
  for (size_t k = 0; k < n; k += 8) {
    uint64_t v = rng();
    std::memcpy(&data[k], &v, 8);
  }
  int64_t down0 = st().BytesDown, up0 = st().BytesUp;
  std::thread writer([&] {
    t1->SendAll(data.data(), n);
    t1->ShutdownWrite();
  });
  auto back = t1->ReadToEnd(120s);
  writer.join();
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), n);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), back->begin()));
  EXPECT_TRUE(Eventually([&] {
    auto s = st();
    return s.BytesDown == down0 + static_cast<int64_t>(n) + 4 && s.BytesUp == up0 + static_cast<int64_t>(n) + 4;
  }));
}

// A tunnel is the technician's work too: the system stays awake while one
// is open, also after the session that came with it has ended.
TEST_F(VehicleLink, AnOpenTunnelKeepsTheSystemAwakeBeyondTheSession) {
  cable();
  startCar();  // echo
  auto rec = std::make_shared<testing::SleepRecorder>();
  startAgent(nullptr, Config{.Awake = rec});
  ASSERT_TRUE(agent->WaitLog("ENET-Kabel an \"enet0\""));
  auto s = session();
  EXPECT_EQ(rec->WaitCalls(1), std::vector<bool>{true});
  std::string answer;
  auto t = tunnel("169.254.20.2:13400", &answer);
  ASSERT_EQ(answer, "OK");
  ASSERT_TRUE(Eventually([&] { return st().TCP == 1; }));
  s.reset();
  // The line comes once the session no longer counts (a reset, when the
  // workshop left frames unread).
  ASSERT_TRUE(Eventually([&] {
    return agent->CountLog("Techniker hat die Sitzung beendet") + agent->CountLog("Verbindung zum Techniker unterbrochen") > 0;
  }));
  EXPECT_EQ(rec->WaitCalls(1), std::vector<bool>{true}) << "released while the tunnel is open";
  t.reset();
  // The tunnel counts until just before it leaves the open count.
  ASSERT_TRUE(Eventually([&] { return st().TCP == 0; }));
  EXPECT_EQ(rec->WaitCalls(2), (std::vector<bool>{true, false}));
}

// More tunnels than the agent has tunnel threads, all busy at once, each with
// its own random data both ways: nothing crosses between tunnels, nothing is
// lost, the counters add up. Tunnels still open when the agent stops are
// cut: their workshop side sees a reset.
TEST_F(VehicleLink, ManyTunnelsAtOnceAcrossTheTunnelThreads) {
  cable();
  startCar();  // echo
  startAgent([](Timing& t) { t.tunnelThreads = 3; });
  ASSERT_TRUE(agent->WaitLog("ENET-Kabel an \"enet0\""));
  constexpr int kTunnels = 10;
  const size_t n = 3u << 20;
  std::vector<std::unique_ptr<netns::Workshop>> ws;
  for (int i = 0; i < kTunnels; ++i) {
    std::string answer;
    ws.push_back(tunnel("169.254.20.2:13400", &answer));
    ASSERT_EQ(answer, "OK") << "tunnel " << i;
  }
  ASSERT_TRUE(Eventually([&] { return st().TCP == kTunnels; }));
  auto s0 = st();

  std::vector<std::vector<uint8_t>> data(kTunnels, std::vector<uint8_t>(n));
  for (int i = 0; i < kTunnels; ++i) {
    std::mt19937_64 rng(1000 + i);
    for (size_t k = 0; k < n; k += 8) {
      uint64_t v = rng();
      std::memcpy(&data[i][k], &v, 8);
    }
  }
  std::vector<std::optional<std::vector<uint8_t>>> back(kTunnels);
  std::vector<std::thread> threads;
  for (int i = 0; i < kTunnels; ++i) {
    threads.emplace_back([&, i] {
      ws[i]->SendAll(data[i].data(), n);
      ws[i]->ShutdownWrite();
    });
    threads.emplace_back([&, i] { back[i] = ws[i]->ReadToEnd(120s); });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kTunnels; ++i) {
    ASSERT_TRUE(back[i]) << "tunnel " << i;
    ASSERT_EQ(back[i]->size(), n) << "tunnel " << i;
    EXPECT_TRUE(*back[i] == data[i]) << "tunnel " << i << " got other bytes";
  }
  EXPECT_TRUE(Eventually([&] {
    auto s = st();
    const int64_t all = static_cast<int64_t>(n) * kTunnels;
    return s.TCP == 0 && s.BytesDown == s0.BytesDown + all && s.BytesUp == s0.BytesUp + all;
  }));

  // Left open at the stop.
  ws.clear();
  for (int i = 0; i < 4; ++i) {
    std::string answer;
    ws.push_back(tunnel("169.254.20.2:13400", &answer));
    ASSERT_EQ(answer, "OK");
    ASSERT_TRUE(ws.back()->Send("offen"));
    auto echo = ws.back()->ReadN(5);
    ASSERT_EQ(std::string(echo.begin(), echo.end()), "offen");
  }
  agent.reset();
  for (auto& w : ws) EXPECT_EQ(tunneltest::ReadToEnd(w->fd(), 10s).how, "reset");
}

// ---- the end of the run ----

// Writes into the tunnel until every buffer on the way is full; gives how
// many bytes went.
size_t fillTunnel(int fd) {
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

// The run ends (Ctrl+C, window closed, "beenden") while 20 tunnels are in
// the middle of a transfer toward a car that reads slowly. Bytes that the
// agent took from the workshop are either delivered before the car sees a
// clean end, or the car sees a reset: never a clean end with bytes missing.
// A transfer the workshop has finished gets through in the drain; one that
// is still going when the drain is over is cut with a reset.
TEST_F(VehicleLink, AtTheRunsEndTunnelsDrainOrAreCut) {
  cable();
  struct Case {
    const char* name;
    bool workshopDone;   // the workshop has sent everything and ended its sending
    bool carReadsAtEnd;  // the car reads from the moment the run ends
    const char* want;    // how the car's reading must end
  };
  for (const Case& c : {Case{"finished transfers, car reading", true, true, "eof"},
                        Case{"transfers still going, car not reading", false, false, "reset"}}) {
    SCOPED_TRACE(c.name);
    // The car: a listener of its own that takes the tunnels and reads only
    // when told to.
    asio::io_context carIO;
    std::optional<asio::ip::tcp::acceptor> acc;
    netns::In(carNs, [&] { acc.emplace(carIO, asio::ip::tcp::endpoint(kCar, 13400)); });
    startAgent();
    ASSERT_TRUE(agent->WaitLog("ENET-Kabel an \"enet0\""));
    constexpr int kTunnels = 20;
    std::vector<std::unique_ptr<netns::Workshop>> ws;
    std::vector<asio::ip::tcp::socket> cars;
    for (int i = 0; i < kTunnels; ++i) {
      std::string answer;
      ws.push_back(tunnel("169.254.20.2:13400", &answer));
      ASSERT_EQ(answer, "OK") << "tunnel " << i;
      cars.push_back(acc->accept());
    }
    // Each workshop writes until everything on the way is full, then waits
    // until the agent has acknowledged what it can take.
    std::vector<size_t> sent(kTunnels), acked(kTunnels);
    {
      std::vector<std::thread> fill;
      for (int i = 0; i < kTunnels; ++i) fill.emplace_back([&, i] { sent[i] = fillTunnel(ws[i]->fd()); });
      for (auto& f : fill) f.join();
    }
    for (int i = 0; i < kTunnels; ++i) {
      int unacked = 0;
      ::ioctl(ws[i]->fd(), SIOCOUTQ, &unacked);
      acked[i] = sent[i] - static_cast<size_t>(unacked);
      if (c.workshopDone) ws[i]->ShutdownWrite();
    }

    std::vector<tunneltest::StreamEnd> ends(kTunnels);
    std::vector<std::thread> readers;
    auto readCars = [&] {
      for (int i = 0; i < kTunnels; ++i)
        readers.emplace_back([&, i] { ends[i] = tunneltest::ReadToEnd(cars[i].native_handle(), 20s, false); });
    };
    if (c.carReadsAtEnd) readCars();
    const auto t0 = Clk::now();
    agent->Stop();
    const auto took = Clk::now() - t0;
    agent.reset();
    if (!c.carReadsAtEnd) readCars();
    for (auto& r : readers) r.join();

    size_t silentlyLost = 0, delivered = 0, ackedAll = 0;
    int resets = 0;
    for (int i = 0; i < kTunnels; ++i) {
      SCOPED_TRACE("tunnel " + std::to_string(i));
      EXPECT_EQ(ends[i].how, c.want);
      if (ends[i].how == "eof") {
        EXPECT_GE(ends[i].n, acked[i]) << "a clean end with acknowledged bytes missing";
        silentlyLost += acked[i] > ends[i].n ? acked[i] - ends[i].n : 0;
      }
      resets += ends[i].how == "reset";
      delivered += ends[i].n;
      ackedAll += acked[i];
    }
    std::printf("end of run: %s: %d tunnels, %.1f MiB acknowledged to the workshop, %.1f MiB delivered, "
                "%d reset, %.1f MiB lost behind a clean end; the run took %lld ms to end\n",
                c.name, kTunnels, ackedAll / 1048576.0, delivered / 1048576.0, resets, silentlyLost / 1048576.0,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_LT(took, 5s) << "the end of the run is bounded";
  }
}

// The logout has its whole 3 s at every end (here against a control server
// that never answers it), and the whole end stays within the 4 s that the
// window waits: an idle tunnel (a diagnosis connection between requests) is
// cut at once, one in the middle of a transfer passes on what is on its way
// for the drain at most and is cut then.
TEST_F(VehicleLink, TheLogoutHasItsWholeTimeWhateverTunnelsAreOpen) {
  cable();
  for (const bool moving : {false, true}) {
    SCOPED_TRACE(moving ? "a tunnel mid-transfer" : "an idle tunnel");
    asio::io_context carIO;
    std::optional<asio::ip::tcp::acceptor> acc;
    netns::In(carNs, [&] { acc.emplace(carIO, asio::ip::tcp::endpoint(kCar, 13400)); });
    Config cfg;
    cfg.ControlURL = "?logout=wait";
    Timing want;
    startAgent(nullptr, cfg);
    ASSERT_TRUE(agent->WaitLog("ENET-Kabel an \"enet0\""));
    std::string answer;
    auto w = tunnel("169.254.20.2:13400", &answer);
    ASSERT_EQ(answer, "OK");
    auto carConn = acc->accept();
    tunneltest::StreamEnd carEnd;
    std::thread carReads([&] { carEnd = tunneltest::ReadToEnd(carConn.native_handle(), 15s, false); });
    std::atomic<bool> stopWriting{false};
    std::atomic<size_t> sent{0};
    std::thread workshopWrites([&] {
      std::vector<uint8_t> chunk(1 << 16, 0x5A);
      for (ssize_t n; moving && !stopWriting && (n = ::send(w->fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL)) > 0;)
        sent += static_cast<size_t>(n);
    });
    // More than every buffer on the way holds: the transfer is under way.
    if (moving) {
      EXPECT_TRUE(Eventually([&] { return sent > (64u << 20); }));
    }

    const auto t0 = Clk::now();
    agent->Stop();
    const auto took = Clk::now() - t0;
    stopWriting = true;
    carReads.join();
    workshopWrites.join();  // the cut's reset ends its last send
    w.reset();
    agent.reset();

    ASSERT_EQ(carEnd.how, "reset");
    const auto tunnelEnd = carEnd.at - t0;
    const auto logout = took - tunnelEnd;
    auto ms = [](Clk::duration d) {
      return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    };
    std::printf("end of run with %s: tunnel cut after %lld ms, logout %lld ms, whole end %lld ms\n",
                moving ? "a tunnel mid-transfer" : "an idle tunnel", ms(tunnelEnd), ms(logout), ms(took));
    EXPECT_GE(logout, want.logout - 100ms);
    EXPECT_LT(took, 4s) << "the window waits 4 s for the end";
    if (!moving) {
      EXPECT_LT(tunnelEnd, want.drain) << "an idle tunnel holds nothing to drain";
    }
  }
}

// A workshop whose reset is lost on the way (dropped here) leaves its tunnel
// and the car's connection open, until the keepalive's probe meets the
// workshop's reset again.
TEST_F(VehicleLink, ATunnelWhoseWorkshopResetWasLostEnds) {
  cable();
  asio::io_context carIO;
  std::optional<asio::ip::tcp::acceptor> acc;
  netns::In(carNs, [&] { acc.emplace(carIO, asio::ip::tcp::endpoint(kCar, 13400)); });
  startAgent([](Timing& t) {
    t.keepIdle = 1s;
    t.keepInterval = 1s;
  });
  ASSERT_TRUE(agent->WaitLog("ENET-Kabel an \"enet0\""));
  std::string answer;
  auto w = tunnel("169.254.20.2:13400", &answer);
  ASSERT_EQ(answer, "OK");
  auto carConn = acc->accept();
  ASSERT_TRUE(Eventually([&] { return st().TCP == 1; }));

  sockaddr_in me{};
  socklen_t len = sizeof me;
  ASSERT_EQ(::getsockname(w->fd(), reinterpret_cast<sockaddr*>(&me), &len), 0);
  const std::string rule =
      " OUTPUT -p tcp --tcp-flags RST RST --sport " + std::to_string(ntohs(me.sin_port)) + " -j DROP";
  ASSERT_EQ(netns::Sh("ip netns exec " + lap + " iptables -A" + rule), 0);
  linger hard{1, 0};
  ::setsockopt(w->fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  w.reset();  // its reset goes nowhere
  ASSERT_EQ(netns::Sh("ip netns exec " + lap + " iptables -D" + rule), 0);

  auto end = tunneltest::ReadToEnd(carConn.native_handle(), 15s, false);
  EXPECT_EQ(end.how, "reset") << "the car's connection must not stay open for a workshop that is gone";
  EXPECT_TRUE(Eventually([&] { return st().TCP == 0; }));
}

// ---- the whole road ----

TEST_F(VehicleLink, WholeRoadOverTheDirectNode) {
  cable();
  startCar();
  startAgent([](Timing& t) { t.discoveryEvery = 60s; });  // the technician does the searching here
  ASSERT_TRUE(agent->WaitLog("ENET-Kabel an \"enet0\""));
  auto w = session();
  ASSERT_TRUE(w->SendUDP(13400, true, asio::ip::address_v4::broadcast(), 13400, kIdentRequest));
  EXPECT_TRUE(agent->WaitLog("Techniker sucht das Auto"));
  std::optional<netns::UFrame> u;
  // The agent's own first request may bring an announcement too; any will do.
  u = w->NextU();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->srcIP, kCar);
  EXPECT_EQ(u->dstPort, 13400);
  EXPECT_TRUE(u->main);
  EXPECT_EQ(u->payload, car->Announcement());
  ASSERT_TRUE(agent->WaitLog("Auto gefunden: FIN WBAJA9105KB123456 (169.254.20.2)"));

  std::string answer;
  auto t = tunnel(u->srcIP.to_string() + ":13400", &answer);
  ASSERT_EQ(answer, "OK");
  ASSERT_TRUE(t->Send("diagnose"));
  auto r = t->ReadN(8);
  EXPECT_EQ(std::string(r.begin(), r.end()), "diagnose");

  // The end of the run closes the car-side sockets without a word: the
  // main socket's address and port are free again.
  agent->Stop();
  asio::io_context io;
  EXPECT_TRUE(Eventually([&] {
    asio::ip::udp::socket s(io);
    std::error_code ec;
    s.open(asio::ip::udp::v4(), ec);
    s.bind(ep(kLaptop, 13400), ec);
    return !ec;
  }));
  EXPECT_EQ(agent->CountLog("Kein ENET-Kabel erkannt"), 0);
}

}  // namespace
}  // namespace kunde
