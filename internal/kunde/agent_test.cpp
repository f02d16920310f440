#include "support/agent_peer.h"
#include "support/testutil.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>

#include <filesystem>
#include <future>
#include <fstream>

namespace kunde {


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
            R"("werkstatt":false,"tcp":0,"bytesUp":0,"bytesDown":0,"fehler":"","log":null,"chatOK":true,)"
            R"("ende":"","hinweis":""})");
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

// A further attempt of the same run continues protokoll.txt behind a line
// that marks it, so the reason the attempt before failed stays; the size
// limit holds for the continued file as well.
TEST(Log, AFurtherAttemptContinuesTheFile) {
  TempDir tmp;
  auto file = tmp.path / "protokoll.txt";
  Agent::New(Config{.StateDir = tmp.path.string()})->logf("Netz: erster Versuch gescheitert");
  Agent::New(Config{.StateDir = tmp.path.string(), .LogWeiter = true})->logf("zweiter Versuch");
  std::ifstream in(file);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  const auto first = content.find("  Netz: erster Versuch gescheitert\n");
  const auto mark = content.find("  Neuer Versuch\n");
  const auto second = content.find("  zweiter Versuch\n");
  ASSERT_NE(first, std::string::npos) << content;
  ASSERT_NE(mark, std::string::npos) << content;
  ASSERT_NE(second, std::string::npos) << content;
  EXPECT_LT(first, mark);
  EXPECT_LT(mark, second);

  {
    std::ofstream full(file, std::ios::app);
    full << std::string((4u << 20) - fs::file_size(file) - 5, 'x') << "\n";
  }
  Agent::New(Config{.StateDir = tmp.path.string(), .LogWeiter = true})->logf("dritter Versuch");
  EXPECT_LT(fs::file_size(file), 1000u) << "a continued file starts over at 4 MB too";
}

// A stream of log lines (refused strangers, say) keeps protokoll.txt below
// 4 MB: the file starts over with a line that says so, and the newest lines
// are all there. The ring is untouched.
TEST(Log, FileStartsOverAt4MB) {
  TempDir tmp;
  auto a = Agent::New(Config{.StateDir = tmp.path.string()});
  const std::string filler(90, 'x');
  const int lines = 60000;  // about 6 MB of lines
  for (int i = 1; i <= lines; ++i) a->logf("Zeile " + std::to_string(i) + " " + filler);
  auto file = tmp.path / "protokoll.txt";
  EXPECT_LE(fs::file_size(file), 4u << 20);
  std::ifstream in(file);
  std::string first, line, last;
  std::getline(in, first);
  int count = 1, previous = 0;
  bool inOrder = true;
  while (std::getline(in, line)) {
    ++count;
    int n = std::atoi(line.c_str() + line.find("Zeile ") + 6);
    if (previous && n != previous + 1) inOrder = false;
    previous = n;
    last = line;
  }
  EXPECT_EQ(first.substr(8), "  Protokoll neu begonnen: die Datei hatte 4 MB erreicht.");
  EXPECT_TRUE(inOrder) << "no line lost or torn after the restart";
  EXPECT_EQ(previous, lines);
  EXPECT_GT(count, 1000);
  auto log = a->Status().Log;
  ASSERT_TRUE(log);
  EXPECT_EQ(log->back().substr(8), "  Zeile " + std::to_string(lines) + " " + filler);
}

TEST(Run, FailedBringUpSetsFehlerAndLogs) {
  auto a = Agent::New(Config{.Code = "123456", .ControlURL = "direct://"});
  auto err = a->Run(base::Context::WithCancel(base::Context::Background()));
  ASSERT_TRUE(err);
  auto st = a->Status();
  EXPECT_EQ(st.Fehler, "Keine Verbindung zu Quazeno®. Internet prüfen.") << "the reason goes to the log only";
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
  ASSERT_TRUE(a->Status().Log);
  EXPECT_NE(a->Status().Log->back().find("Interner Fehler: " + err.message()), std::string::npos)
      << "the reason is in the log too, for support";
}

TEST(Quote, LikeGo) {
  EXPECT_EQ(quoteGo("eth0"), "\"eth0\"");
  EXPECT_EQ(quoteGo("Ethernet \"2\"\\"), R"("Ethernet \"2\"\\")");
  EXPECT_EQ(quoteGo("a\tb\n\x01\xff"), R"("a\tb\n\x01\xff")");
  EXPECT_EQ(quoteGo("Verbindung über LAN"), "\"Verbindung über LAN\"");
}

// ---- writes held up by a full connection ----

// A control session that has had its first status frame.
std::unique_ptr<testing::WorkshopClient> controlSession(testing::RunningAgent& ra) {
  auto w = std::make_unique<testing::WorkshopClient>(ra.port);
  w->Send("QZR1 CTRL 123456\n");
  EXPECT_EQ(w->ReadLine(), "OK\n");
  EXPECT_TRUE(w->WaitFrame('S'));
  return w;
}

// The frames up to the pong of a ping sent now; false if a chat frame is among them.
bool noChatBeforePong(testing::WorkshopClient& w, const std::string& text) {
  w.SendFrame('p', "sync");
  for (;;) {
    auto f = w.ReadFrame();
    if (!f) return false;
    if (f->type == 'C') {
      ADD_FAILURE() << "chat frame arrived: " << f->payload << " (sent " << text << ")";
      return false;
    }
    if (f->type == 'P') return true;
  }
}

TEST(Chat, OneLimitCoversTheWaitForTheWriteLockAndTheWrite) {
  testing::RunningAgent ra({}, [](Timing& t) { t.frameWrite = 600ms; });
  auto w = controlSession(ra);

  // Held longer than the limit: reported as failed in time, and never sent.
  auto hold = AgentTestPeer::holdWriteLock(*ra.agent, 1800ms);
  hold.taken.wait();
  auto t0 = Clock::now();
  auto err = ra.agent->SendChat("Hallo, sind Sie da?");
  auto took = Clock::now() - t0;
  EXPECT_TRUE(err.Is(ErrNichtVerbunden())) << err.message();
  EXPECT_LT(took, 1500ms) << "the wait for the lock must count in the limit";
  while (hold.releasedAt->load() == 0) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(noChatBeforePong(*w, "Hallo, sind Sie da?"));
  EXPECT_TRUE(ra.agent->Status().Chat.empty()) << "a failed message must not enter the history";

  // Held for less than the limit: sent once, and in the history once.
  hold = AgentTestPeer::holdWriteLock(*ra.agent, 200ms);
  hold.taken.wait();
  EXPECT_FALSE(ra.agent->SendChat("Jetzt aber"));
  auto c = w->WaitFrame('C');
  ASSERT_TRUE(c);
  EXPECT_EQ(c->payload, "Jetzt aber");
  auto chat = ra.agent->Status().Chat;
  ASSERT_EQ(chat.size(), 1u);
  EXPECT_EQ(chat[0].Text, "Jetzt aber");
}

TEST(Session, StatusPushAfterAHeldUpWriteDoesNotBurst) {
  const auto every = 200ms;
  testing::RunningAgent ra({}, [every](Timing& t) { t.statusEvery = every; });
  auto w = controlSession(ra);
  auto hold = AgentTestPeer::holdWriteLock(*ra.agent, 10 * every);
  hold.taken.wait();

  // Status frames from the end of the hold on, with their arrival times.
  std::vector<Clock::time_point> arrived;
  Clock::time_point released{};
  for (;;) {
    auto f = w->ReadFrame();
    ASSERT_TRUE(f);
    auto now = Clock::now();
    if (released == Clock::time_point{}) {
      if (auto r = hold.releasedAt->load()) released = Clock::time_point(Clock::duration(r));
    }
    if (released != Clock::time_point{} && now > released + 8 * every) break;
    if (f->type == 'S' && released != Clock::time_point{}) arrived.push_back(now);
  }
  // The push that waited goes out at once, then one per period: at most 9
  // in 8 periods (a burst of the delayed ones would add 10). Arrival times
  // are taken by this thread, so a pause of it may bunch up two or three.
  ASSERT_GE(arrived.size(), 3u);
  int bunched = 0;
  for (size_t k = 1; k < arrived.size(); ++k) bunched += arrived[k] - arrived[k - 1] < every / 2;
  EXPECT_LE(bunched, 2) << arrived.size() << " pushes, " << bunched << " of them in a burst";
  EXPECT_LE(arrived.size(), 11u);
}

// A frame that the write limit cut short would leave the stream unreadable:
// the connection closes, and what the workshop got is whole frames up to
// that point.
// The system stays awake from the first technician session to the end of
// the last: a second connection that takes over changes nothing, and a
// session still open when the run ends lets go at that end, not later.
TEST(Awake, HeldFromTheFirstSessionToTheEndOfTheLast) {
  auto rec = std::make_shared<testing::SleepRecorder>();
  testing::RunningAgent ra(Config{.Awake = rec});
  auto connect = [&] {
    auto w = std::make_unique<testing::WorkshopClient>(ra.port);
    w->Send("QZR1 CTRL 123456\n");
    EXPECT_EQ(w->ReadLine(), "OK\n");
    return w;
  };
  // A connection closed with unread frames ends with a reset: lost, not ended.
  auto ended = [&] {
    return ra.CountLog("Techniker hat die Sitzung beendet") + ra.CountLog("Verbindung zum Techniker unterbrochen");
  };
  auto sessionsEnded = [&](int n) {
    for (int i = 0; i < 500 && ended() < n; ++i) std::this_thread::sleep_for(10ms);
    return ended() == n;
  };
  auto w1 = connect();
  EXPECT_EQ(rec->WaitCalls(1), std::vector<bool>{true});
  auto w2 = connect();
  ASSERT_TRUE(sessionsEnded(1)) << "the second connection takes over";
  w2.reset();
  ASSERT_TRUE(sessionsEnded(2));
  EXPECT_EQ(rec->WaitCalls(2), (std::vector<bool>{true, false}));

  auto w3 = connect();
  EXPECT_EQ(rec->WaitCalls(3), (std::vector<bool>{true, false, true}));
  ra.Stop();
  EXPECT_EQ(rec->WaitCalls(4), (std::vector<bool>{true, false, true, false})) << "when the run has ended";
  w3.reset();
  ASSERT_TRUE(sessionsEnded(3));
  ra.agent.reset();  // its last task done
  EXPECT_EQ(rec->WaitCalls(4).size(), 4u) << "nothing after the run";
}

#ifdef __linux__
// When the system refuses to stay awake, the customer must keep the laptop
// awake: the warning is in the status, not in the log alone. Here logind's
// tool cannot be found.
TEST(Awake, AWarningTheCustomerMustActOnIsInTheStatus) {
  const std::string path = getenv("PATH") ? getenv("PATH") : "";
  TempDir empty;
  setenv("PATH", empty.path.c_str(), 1);
  testing::RunningAgent ra;
  EXPECT_EQ(ra.agent->Status().Hinweis, "");
  auto w = controlSession(ra);
  EXPECT_TRUE(ra.WaitLog("Hinweis: Der Laptop kann während der Diagnose in den Ruhezustand gehen"));
  setenv("PATH", path.c_str(), 1);
  const auto j = toJSON(ra.agent->Status());
  EXPECT_EQ(j["hinweis"].get<std::string>().rfind("Der Laptop kann während der Diagnose in den Ruhezustand gehen.", 0), 0u);
  EXPECT_EQ(j["hinweis"].get<std::string>().find("systemd"), std::string::npos) << "no technical reason for the customer";
}
#endif

TEST(Session, AFrameCutShortByTheWriteLimitEndsTheSession) {
  testing::RunningAgent ra({}, [](Timing& t) { t.frameWrite = 300ms; });
  auto w = controlSession(ra);
  const std::string big((1 << 20) - 1, 'x');
  // Pings whose pongs the workshop does not read: the agent's writes fill
  // the connection until one of them runs into its limit.
  std::thread pinger([&] {
    try {
      for (int k = 0; k < 32; ++k) w->SendFrame('p', big);
    } catch (const std::exception&) {  // the agent closed the connection
    }
  });
  // The reading side then sees only the end of the stream: the link broke,
  // the workshop did not end the session.
  EXPECT_TRUE(ra.WaitLog("Verbindung zum Techniker unterbrochen (1 s lang nichts angenommen)", 5000ms))
      << [&] { std::string all; for (auto& l : ra.Lines()) all += l + "\n"; return all; }();
  pinger.join();
  int pongs = 0;
  while (auto f = w->ReadFrame()) {
    ASSERT_TRUE(f->type == 'S' || f->type == 'P') << "frame type " << int(f->type);
    if (f->type == 'P') {
      ASSERT_EQ(f->payload, big) << "pong " << pongs;
      ++pongs;
    }
  }
  EXPECT_FALSE(ra.agent->Status().Werkstatt);
  EXPECT_EQ(ra.agent->Status().Ende, "verloren");
  EXPECT_EQ(ra.CountLog("Techniker hat die Sitzung beendet"), 0);
}

// ---- out of descriptors ----

TEST(Intake, OutOfDescriptorsTheIntakeWaitsAndGoesOn) {
  // No adapter scans meanwhile: they open descriptors of their own.
  testing::RunningAgent ra({}, [](Timing& t) { t.adapterEvery = t.discoveryEvery = 1h; });
  // Client sockets made before the limit: connecting needs no new descriptor.
  asio::io_context io;
  std::vector<asio::ip::tcp::socket> clients;
  for (int k = 0; k < 3; ++k) clients.emplace_back(io).open(asio::ip::tcp::v4());
  bool told = false;
  int lines = 0;
  std::error_code connectErr;
  {
    // Nothing that needs a descriptor (a failure's message included) in here.
    // Meaningful under the sanitizers too: their build leaves out UBSan's
    // vptr check, which needs a descriptor and would fail every object here.
    testing::DescriptorsUsedUp full;
    ASSERT_TRUE(full.ok());
    for (auto& c : clients)
      if (!connectErr) c.connect({asio::ip::make_address("127.0.0.1"), ra.port}, connectErr);
    told = ra.WaitLog("Neue Verbindung kann gerade nicht angenommen werden (Too many open files)");
    std::this_thread::sleep_for(500ms);  // many accepts fail meanwhile
    lines = ra.CountLog("Neue Verbindung kann gerade nicht angenommen werden");
  }
  ASSERT_FALSE(connectErr) << connectErr.message();
  ASSERT_TRUE(told);
  EXPECT_EQ(lines, 1) << "one line per run of failures";
  // Room again: the waiting connections are served, and so is a new one.
  for (auto& c : clients) {
    asio::write(c, asio::buffer(std::string_view("QZR1 CTRL 000000\n")));
    std::string answer;
    std::error_code ec;
    asio::read(c, asio::dynamic_buffer(answer), asio::transfer_exactly(26), ec);
    EXPECT_EQ(answer, "ERR falscher Auftragscode\n") << ec.message();
  }
  testing::WorkshopClient w(ra.port);
  w.Send("QZR1 CTRL 123456\n");
  EXPECT_EQ(w.ReadLine(), "OK\n");
}

}  // namespace
}  // namespace kunde
