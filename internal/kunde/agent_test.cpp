#include "kunde/testutil.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace kunde {

class AgentTestPeer {
 public:
  static void addCar(Agent& a, const std::string& ip, doip::Vehicle v) {
    std::lock_guard lk(a.mu);
    auto addr = asio::ip::make_address_v4(ip);
    a.cars[addr] = car{addr, std::move(v), std::chrono::system_clock::now()};
  }
  static void setAdapter(Agent& a, const std::string& name, const std::string& ip) {
    std::lock_guard lk(a.mu);
    a.ifName = name;
    a.ifIP = asio::ip::make_address_v4(ip);
  }
};

namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path = fs::temp_directory_path() / ("kunde-test-" + std::to_string(::getpid()) + "-" +
                                               std::to_string(reinterpret_cast<uintptr_t>(this)));
  ~TempDir() { fs::remove_all(path); }
};

TEST(Status, EmptyAgentJSON) {
  auto a = Agent::New(Config{.Code = "123456"});
  EXPECT_EQ(StatusJSON(a->Status()),
            R"({"code":"123456","netz":false,"netzText":"","adapter":"","adapterIP":"","cars":null,)"
            R"("werkstatt":false,"tcp":0,"bytesUp":0,"bytesDown":0,"fehler":"","log":null,"chatOK":true})");
}

TEST(Status, CarsSortedByAddressTextWithTheirFields) {
  auto a = Agent::New(Config{});
  AgentTestPeer::addCar(*a, "169.254.9.1", {"WVWZZZ1JZXW000001", 0xE400, "001A37BC4D5E"});
  AgentTestPeer::addCar(*a, "169.254.10.1", {"", 16, "000000000000"});
  AgentTestPeer::setAdapter(*a, "eth1", "169.254.3.4");
  auto j = toJSON(a->Status());
  ASSERT_EQ(j["cars"].size(), 2u);
  EXPECT_EQ(j["cars"][0]["ip"], "169.254.10.1");
  EXPECT_EQ(j["cars"][0]["logical"], "0x0010");
  EXPECT_EQ(j["cars"][1]["ip"], "169.254.9.1");
  EXPECT_EQ(j["cars"][1]["logical"], "0xE400");
  EXPECT_EQ(j["cars"][1]["vin"], "WVWZZZ1JZXW000001");
  EXPECT_EQ(j["cars"][1]["eid"], "001A37BC4D5E");
  EXPECT_EQ(j["cars"][1]["lastSeen"].get<std::string>().size(), 8u);
  std::vector<std::string> keys;
  for (auto it = j["cars"][0].begin(); it != j["cars"][0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ip", "vin", "logical", "eid", "lastSeen"}));
  EXPECT_EQ(j["adapter"], "eth1");
  EXPECT_EQ(j["adapterIP"], "169.254.3.4");
}

TEST(Log, RingKeeps200AndStatusShowsTheLast60) {
  std::vector<std::string> seen;
  auto a = Agent::New(Config{.Logf = [&](const std::string& l) { seen.push_back(l); }});
  for (int i = 1; i <= 250; ++i) a->logf("Zeile " + std::to_string(i));
  ASSERT_EQ(seen.size(), 250u);
  EXPECT_EQ(seen[0].substr(8), "  Zeile 1");
  EXPECT_EQ(seen[0][2], ':');
  auto log = a->Status().Log;
  ASSERT_TRUE(log);
  ASSERT_EQ(log->size(), 60u);
  EXPECT_EQ(log->front().substr(10), "Zeile 191");
  EXPECT_EQ(log->back().substr(10), "Zeile 250");
}

TEST(New, WorkingFolderAndLogFileRightsAndEmptying) {
  TempDir tmp;
  auto dir = tmp.path / "a" / "b";
  {
    auto a = Agent::New(Config{.StateDir = dir.string()});
    a->logf("erster Agent");
  }
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto file = dir / "protokoll.txt";
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  {
    auto b = Agent::New(Config{.StateDir = dir.string()});
    b->logf("zweiter Agent");
  }
  std::ifstream in(file);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content.find("erster"), std::string::npos);
  EXPECT_NE(content.find("  zweiter Agent\n"), std::string::npos);
}

TEST(Run, FailedBringUpSetsFehlerAndLogs) {
  auto a = Agent::New(Config{.Code = "123456", .ControlURL = "direct://"});
  auto err = a->Run(base::Context::WithCancel(base::Context::Background()));
  ASSERT_TRUE(err);
  auto st = a->Status();
  EXPECT_EQ(st.Fehler, "Keine Verbindung zu Quazeno®. Internet prüfen. (" + err.message() + ")");
  EXPECT_FALSE(st.Netz);
  ASSERT_TRUE(st.Log);
  EXPECT_NE(st.Log->back().find("Netz: " + err.message()), std::string::npos);
  EXPECT_NE(st.Log->front().find("Quazeno® Remote startet, Auftrag 123456"), std::string::npos);
}

TEST(Run, ListenFailureIsAnInternalError) {
  asio::io_context io;
  asio::ip::tcp::acceptor taken(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto port = taken.local_endpoint().port();
  auto a = Agent::New(Config{.ControlURL = "direct://127.0.0.1:" + std::to_string(port)});
  auto err = a->Run(base::Context::WithCancel(base::Context::Background()));
  ASSERT_TRUE(err);
  EXPECT_EQ(a->Status().Fehler, "Interner Fehler: " + err.message());
  EXPECT_TRUE(a->Status().Netz);
}

TEST(Quote, LikeGo) {
  EXPECT_EQ(quoteGo("eth0"), "\"eth0\"");
  EXPECT_EQ(quoteGo("Ethernet \"2\"\\"), R"("Ethernet \"2\"\\")");
  EXPECT_EQ(quoteGo("a\tb\n\x01\xff"), R"("a\tb\n\x01\xff")");
  EXPECT_EQ(quoteGo("Verbindung über LAN"), "\"Verbindung über LAN\"");
}

}  // namespace
}  // namespace kunde
