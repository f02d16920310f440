// The window mode over real HTTP: a stand-in window plays the customer on the
// page's API while the real agent runs on the direct node (loopback only).
#include "../../cmd/kunde/gui.h"

#include "kunde/agent.h"
#include "mesh/node.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using JSON = nlohmann::ordered_json;

namespace {

constexpr char kBadCode[] = "Der Auftragscode hat 6 Ziffern.";

// The page's side of the API, from the URL the window was given.
struct Page {
  int port = 0;
  std::string token;
  explicit Page(const std::string& url) {
    std::smatch m;
    static const std::regex re(R"(^http://127\.0\.0\.1:(\d+)/\?t=([0-9a-f]{32})$)");
    if (std::regex_match(url, m, re)) {
      port = std::stoi(m[1]);
      token = m[2];
    }
  }
  std::pair<int, JSON> post(const std::string& action, const JSON& body) const {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(60, 0);
    auto r = c.Post("/api/" + action, {{"X-Token", token}}, body.dump(), "application/json");
    if (!r) return {0, JSON()};
    return {r->status, JSON::parse(r->body, nullptr, false)};
  }
  JSON status() const {
    httplib::Client c("127.0.0.1", port);
    auto r = c.Get("/api/status", {{"X-Token", token}});
    return r ? JSON::parse(r->body, nullptr, false) : JSON();
  }
  // Waits until the status reports what pred wants.
  bool waitStatus(const std::function<bool(const JSON&)>& pred, std::chrono::milliseconds limit = 10s) const {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (pred(status())) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
};

std::string readAll(const fs::path& p) {
  std::ifstream f(p);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

struct GuiRun {
  fs::path dir;
  kunde::Config cfg;
  std::string programFile;   // the program file's path runGUI is given
  ui::WindowHooks hooks;     // what the window mode gave the window
  base::ContextPtr winCtx;   // the context the window was given
  explicit GuiRun(const std::string& name) {
    dir = fs::temp_directory_path() / ("kunde-gui-" + name + "-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    cfg.StateDir = (dir / "state").string();
    cfg.ControlURL = "direct://127.0.0.1:0";
  }
  ~GuiRun() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Runs the window mode with the window played by customer; returns how
  // long runGUI took after the window closed.
  std::chrono::milliseconds play(const std::function<void(const Page&)>& customer,
                                 base::ContextPtr ctx = base::Context::Background()) {
    std::chrono::steady_clock::time_point closed;
    std::string title, dataDir;
    int w = 0, h = 0;
    kundeapp::runGUIWith(ctx, cfg, [&](base::ContextPtr ctx, const std::string& t, const std::string& url,
                                       const std::string& d, int width, int height, const ui::WindowHooks& hooks) {
      title = t;
      dataDir = d;
      w = width;
      h = height;
      Page page(url);
      EXPECT_NE(page.port, 0) << url;
      this->hooks = hooks;
      this->winCtx = ctx;
      customer(page);
      closed = std::chrono::steady_clock::now();
    }, programFile);
    EXPECT_EQ(title, "Quazeno® Remote");
    EXPECT_EQ(dataDir, (fs::path(cfg.StateDir) / "fenster").string());
    EXPECT_EQ(w, 480);
    EXPECT_EQ(h, 720);
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - closed);
  }
};

// A code in the program file's name reaches the page as an offer; a code on
// the command line wins, even one the page then asks again for.
TEST(WindowMode, CodeFromFileNameOfferedToThePage) {
  GuiRun r("name");
  r.programFile = (r.dir / "Quazeno-Remote-654321 (1).exe").string();
  r.play([](const Page& p) { EXPECT_EQ(p.status(), (JSON{{"code", ""}, {"vorschlag", "654321"}})); });

  GuiRun cli("namecli");
  cli.programFile = r.programFile;
  cli.cfg.Code = "24681";
  cli.play([](const Page& p) { EXPECT_EQ(p.status(), (JSON{{"code", ""}})); });
}

TEST(WindowMode, BadCodesAndChatBeforeStart) {
  GuiRun r("bad");
  auto waited = r.play([](const Page& p) {
    EXPECT_EQ(p.status(), (JSON{{"code", ""}}));
    for (std::string code : {"12345", "1234567", "12a456", ""}) {
      auto [st, body] = p.post("start", {{"code", code}});
      EXPECT_EQ(st, 400) << code;
      EXPECT_EQ(body, (JSON{{"fehler", kBadCode}})) << code;
    }
    auto [st, body] = p.post("start", JSON::object());
    EXPECT_EQ(st, 400) << "no code member";
    auto [cst, cbody] = p.post("chat", {{"text", "Hallo"}});
    EXPECT_EQ(cst, 400);
    EXPECT_EQ(cbody, (JSON{{"fehler", kunde::ErrNichtVerbunden().message()}}));
    EXPECT_EQ(p.status(), (JSON{{"code", ""}}));
  });
  EXPECT_LT(waited, 500ms) << "closing before any start does not wait";
}

TEST(WindowMode, OneAgentPerRunKeepsItsFirstCode) {
  GuiRun r("one");
  auto waited = r.play([](const Page& p) {
    // Two starts at the same moment: both are fine, one agent runs.
    auto a = std::async(std::launch::async, [&] { return p.post("start", {{"code", "123456"}}); });
    auto b = std::async(std::launch::async, [&] { return p.post("start", {{"code", "123456"}}); });
    for (auto* f : {&a, &b}) {
      auto [st, body] = f->get();
      EXPECT_EQ(st, 200);
      EXPECT_EQ(body, (JSON{{"ok", true}}));
    }
    EXPECT_TRUE(p.waitStatus([](const JSON& s) { return s.value("code", "") == "123456" && s.contains("netz"); }));
    auto [st, body] = p.post("start", {{"code", "654321"}});
    EXPECT_EQ(st, 200);
    EXPECT_EQ(p.status().value("code", ""), "123456");
    // Without a technician the agent's own answer comes back.
    auto [cst, cbody] = p.post("chat", {{"text", "Hallo"}});
    EXPECT_EQ(cst, 400);
    EXPECT_EQ(cbody, (JSON{{"fehler", kunde::ErrNichtVerbunden().message()}}));
    auto [est, ebody] = p.post("chat", {{"text", "   "}});
    EXPECT_EQ(est, 400);
    EXPECT_EQ(ebody.value("fehler", ""), "Bitte eine Nachricht eingeben.");
  });
  EXPECT_LT(waited, 4500ms) << "closing while the agent runs waits 4 s at most";
  // Exactly one agent wrote the log file, and it has stopped.
  std::ifstream f(fs::path(r.cfg.StateDir) / "protokoll.txt");
  std::string all((std::istreambuf_iterator<char>(f)), {});
  size_t starts = 0;
  for (size_t at = all.find("startet"); at != std::string::npos; at = all.find("startet", at + 1)) ++starts;
  EXPECT_EQ(starts, 1u) << all;
}

TEST(WindowMode, CodeFromCommandLineStartsBeforeTheWindow) {
  GuiRun r("cli");
  r.cfg.Code = "246810";
  r.play([](const Page& p) { EXPECT_EQ(p.status().value("code", "?"), "246810") << "first status"; });

  GuiRun bad("clibad");
  bad.cfg.Code = "24681";
  bad.play([](const Page& p) { EXPECT_EQ(p.status(), (JSON{{"code", ""}})); });
}

// The key service is asked once even when two starts come together, and its
// message reaches the page. A failing fake on loopback keeps the agent from
// being made, so nothing leaves the machine. The fake holds its first answer
// until the second start has been answered: no stopwatch decides the test.
TEST(WindowMode, KeyFetchOnceAndItsErrorShown) {
  httplib::Server keys;
  std::atomic<int> asked{0};
  std::promise<void> arrived, release;
  std::shared_future<void> released = release.get_future().share();
  keys.Post("/remote/api.php", [&](const httplib::Request&, httplib::Response& res) {
    if (++asked == 1) {
      arrived.set_value();
      released.wait();
    }
    res.set_content(R"({"ok":false,"fehler":"Dieser Auftrag ist nicht freigeschaltet."})", "application/json");
  });
  int port = keys.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread server([&] { keys.listen_after_bind(); });

  GuiRun r("keys");
  r.cfg.ControlURL = "";
  r.cfg.SchluesselServer = "http://127.0.0.1:" + std::to_string(port) + "/remote/api.php";
  r.play([&](const Page& p) {
    auto first = std::async(std::launch::async, [&] { return p.post("start", {{"code", "135790"}}); });
    ASSERT_EQ(arrived.get_future().wait_for(30s), std::future_status::ready) << "the key service was not asked";
    // While the key service holds its answer, a second start and the status
    // are answered; were they to wait for the fetch, they would wait for good.
    auto during = std::async(std::launch::async, [&] {
      auto second = p.post("start", {{"code", "135790"}});
      return std::make_pair(second.first, p.status());
    });
    bool answered = during.wait_for(20s) == std::future_status::ready;
    bool firstHeld = first.wait_for(0ms) == std::future_status::timeout;
    release.set_value();
    ASSERT_TRUE(answered) << "a start while one is under way waited for the key service";
    EXPECT_TRUE(firstHeld);
    auto [st, status] = during.get();
    EXPECT_EQ(st, 200);
    EXPECT_EQ(status, (JSON{{"code", ""}, {"vorschlag", "135790"}, {"startet", true}}))
        << "status answers during the fetch, and says that a start is under way";
    auto [fst, fbody] = first.get();
    EXPECT_EQ(fst, 400);
    EXPECT_EQ(fbody, (JSON{{"fehler", "Dieser Auftrag ist nicht freigeschaltet."}}));
    EXPECT_EQ(p.status().value("startFehler", ""), "Dieser Auftrag ist nicht freigeschaltet.");
    // The customer may try again.
    auto [again, abody] = p.post("start", {{"code", "135790"}});
    EXPECT_EQ(again, 400);
  });
  EXPECT_EQ(asked, 2);
  keys.stop();
  server.join();
}

TEST(WindowMode, ReviewOpensTheReviewPage) {
  GuiRun r("review");
  fs::create_directories(r.dir / "bin");
  std::string record = (r.dir / "xdg-open.args").string();
  {
    std::ofstream f(r.dir / "bin" / "xdg-open");
    f << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" << record << "'\n";
  }
  fs::permissions(r.dir / "bin" / "xdg-open", fs::perms::owner_all);
  std::string path = (r.dir / "bin").string() + ":" + getenv("PATH");
  setenv("PATH", path.c_str(), 1);
  r.play([](const Page& p) {
    auto [st, body] = p.post("bewerten", JSON::object());
    EXPECT_EQ(st, 200);
    EXPECT_EQ(body, (JSON{{"ok", true}}));
  });
  std::string got;
  for (int i = 0; i < 100 && got.empty(); ++i) {
    std::this_thread::sleep_for(20ms);
    std::ifstream f(record);
    got.assign(std::istreambuf_iterator<char>(f), {});
  }
  EXPECT_EQ(got, std::string(KUNDE_REVIEW_URL) + "\n");
}

TEST(WindowMode, InterruptEndsTheWindowContext) {
  GuiRun r("interrupt");
  r.cfg.Code = "112233";
  auto interrupt = base::Context::WithCancel(base::Context::Background());
  std::atomic<bool> sawEnd{false};
  auto t0 = std::chrono::steady_clock::now();
  kundeapp::runGUIWith(interrupt, r.cfg, [&](base::ContextPtr ctx, const std::string&, const std::string&,
                                             const std::string&, int, int, const ui::WindowHooks&) {
    std::thread([interrupt] {
      std::this_thread::sleep_for(300ms);
      interrupt->Cancel();
    }).detach();
    while (!ctx->Done()) std::this_thread::sleep_for(10ms);
    sawEnd = true;
  });
  EXPECT_TRUE(sawEnd);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

// A TCP socket on 127.0.0.1: listening on a port of the system's choice, or
// connected to port. Closed with the object.
struct Sock {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ~Sock() { ::close(fd); }
  static sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  int listen() {
    auto a = loopback(0);
    socklen_t n = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), n) != 0 || ::listen(fd, 4) != 0) return 0;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
  }
  bool connect(int port) {
    auto a = loopback(port);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  // What arrives until the peer closes, the time limit passes, or n bytes came.
  std::string read(size_t n) {
    std::string got;
    char buf[256];
    while (got.size() < n) {
      ssize_t k = ::recv(fd, buf, std::min(sizeof buf, n - got.size()), 0);
      if (k <= 0) break;
      got.append(buf, static_cast<size_t>(k));
    }
    return got;
  }
};

// A run that ended with an error is tried again from the page, without a
// restart: the first agent cannot listen for the workshop (its port is
// taken), the second, started by "wiederholen" once the port is free, takes
// the workshop's session. "beenden" then ends that agent with its session.
TEST(WindowMode, RetryAfterAFailedRunThenEnd) {
  GuiRun r("retry");
  auto taken = std::make_unique<Sock>();
  int port = taken->listen();
  ASSERT_GT(port, 0);
  r.cfg.ControlURL = "direct://127.0.0.1:" + std::to_string(port) + "?werkstatt=127.0.0.1";
  r.play([&](const Page& p) {
    EXPECT_EQ(p.post("wiederholen", JSON::object()).first, 200) << "nothing to try again yet";
    EXPECT_EQ(p.status(), (JSON{{"code", ""}}));
    ASSERT_EQ(p.post("start", {{"code", "123456"}}).first, 200);
    ASSERT_TRUE(p.waitStatus([](const JSON& s) { return s.value("wiederholen", false); })) << p.status().dump();
    JSON failed = p.status();
    EXPECT_NE(failed.value("fehler", ""), "");
    EXPECT_FALSE(failed.contains("aufbauRest")) << "no countdown once the run has ended";
    // Sending the code again still does nothing; trying again does.
    EXPECT_EQ(p.post("start", {{"code", "123456"}}).first, 200);
    EXPECT_TRUE(p.status().value("wiederholen", false));

    taken.reset();
    ASSERT_EQ(p.post("wiederholen", JSON::object()).first, 200);
    ASSERT_TRUE(p.waitStatus([](const JSON& s) {
      return s.value("netz", false) && !s.contains("wiederholen") && s.value("fehler", "?").empty();
    })) << p.status().dump();
    EXPECT_EQ(p.status().value("code", ""), "123456");
    EXPECT_FALSE(r.hooks.busy()) << "no session yet";

    Sock ws;
    ASSERT_TRUE(ws.connect(port));
    std::string hello = "QZR1 CTRL 123456\n";
    ASSERT_EQ(::send(ws.fd, hello.data(), hello.size(), 0), static_cast<ssize_t>(hello.size()));
    EXPECT_EQ(ws.read(3), "OK\n");
    ASSERT_TRUE(p.waitStatus([](const JSON& s) { return s.value("werkstatt", false); }));
    EXPECT_TRUE(r.hooks.busy()) << "a session is active";
    EXPECT_EQ(p.post("wiederholen", JSON::object()).first, 200);
    EXPECT_TRUE(p.status().value("werkstatt", false)) << "a running agent is not replaced";

    ASSERT_EQ(p.post("beenden", JSON::object()).first, 200);
    JSON end = p.status();
    EXPECT_TRUE(end.value("beendet", false)) << end.dump();
    EXPECT_EQ(end.value("code", ""), "123456");
    EXPECT_FALSE(end.value("werkstatt", true));
    EXPECT_FALSE(r.hooks.busy());
    ws.read(1 << 20);  // the workshop's connection ends (else the read runs into its limit)
    EXPECT_EQ(::recv(ws.fd, nullptr, 0, MSG_DONTWAIT), 0) << "session closed";
    EXPECT_EQ(p.post("wiederholen", JSON::object()).first, 200);
    EXPECT_TRUE(p.status().value("beendet", false)) << "an ended run is not tried again";

    // With a window the customer closes it; in the browser the program ends.
    EXPECT_EQ(p.post("schliessen", JSON::object()).first, 200);
    EXPECT_FALSE(r.winCtx->Done());
    r.hooks.noWindow();
    EXPECT_EQ(p.post("schliessen", JSON::object()).first, 200);
    EXPECT_TRUE(r.winCtx->Done());
  });
  // One log for both attempts: the failed one's reason stays; the end is
  // the customer's.
  std::ifstream f(fs::path(r.cfg.StateDir) / "protokoll.txt");
  std::string all((std::istreambuf_iterator<char>(f)), {});
  const auto failed = all.find("  Interner Fehler: ");
  const auto again = all.find("  Neuer Versuch\n");
  ASSERT_NE(failed, std::string::npos) << all;
  ASSERT_NE(again, std::string::npos) << all;
  EXPECT_LT(failed, again) << all;
  EXPECT_NE(all.find("startet", again), std::string::npos) << all;
  EXPECT_NE(all.find("  Kunde hat die Verbindung beendet\n"), std::string::npos) << all;
  EXPECT_EQ(all.find("Techniker hat die Sitzung beendet"), std::string::npos) << all;
}

// The customer closes the window while the technician works: the log says
// that the customer ended, not the technician.
TEST(WindowMode, ClosingTheWindowIsTheCustomersEnd) {
  GuiRun r("closed");
  int port = 0;
  {
    Sock probe;
    port = probe.listen();
  }
  ASSERT_GT(port, 0);
  r.cfg.ControlURL = "direct://127.0.0.1:" + std::to_string(port) + "?werkstatt=127.0.0.1";
  r.cfg.Code = "123456";
  Sock ws;
  r.play([&](const Page& p) {
    ASSERT_TRUE(p.waitStatus([](const JSON& s) { return s.value("netz", false); })) << p.status().dump();
    ASSERT_TRUE(ws.connect(port));
    std::string hello = "QZR1 CTRL 123456\n";
    ASSERT_EQ(::send(ws.fd, hello.data(), hello.size(), 0), static_cast<ssize_t>(hello.size()));
    EXPECT_EQ(ws.read(3), "OK\n");
    ASSERT_TRUE(p.waitStatus([](const JSON& s) { return s.value("werkstatt", false); }));
  });  // the window closes
  std::ifstream f(fs::path(r.cfg.StateDir) / "protokoll.txt");
  std::string all((std::istreambuf_iterator<char>(f)), {});
  EXPECT_NE(all.find("  Kunde hat die Verbindung beendet\n"), std::string::npos) << all;
  EXPECT_EQ(all.find("Techniker hat die Sitzung beendet"), std::string::npos) << all;
}

// The customer ends while the mesh node still comes up (its control server
// cannot be reached): the end view, with no failure shown and nothing to try
// again.
TEST(WindowMode, EndDuringTheBringUpIsNoFailure) {
  mesh::SetLogUploadOff();  // the node uploads nothing
  GuiRun r("endbringup");
  Sock dead;
  int port = dead.listen();  // taken, never answered: the bring-up waits
  ASSERT_GT(port, 0);
  r.cfg.ControlURL = "http://127.0.0.1:" + std::to_string(port);
  r.cfg.Code = "123456";
  r.play([](const Page& p) {
    ASSERT_TRUE(p.waitStatus([](const JSON& s) { return s.contains("aufbauRest"); })) << p.status().dump();
    ASSERT_EQ(p.post("beenden", JSON::object()).first, 200);
    JSON end = p.status();
    EXPECT_TRUE(end.value("beendet", false)) << end.dump();
    EXPECT_EQ(end.value("fehler", "?"), "") << end.dump();
    EXPECT_FALSE(end.contains("wiederholen")) << end.dump();
  });
}

// A key service on loopback that holds each answer until released (or 20 s
// have passed), then refuses the job.
struct HeldKeyService {
  httplib::Server srv;
  std::promise<void> arrived, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> asked{0};
  std::atomic<bool> answered{false};
  std::thread t;
  int port = 0;
  HeldKeyService() {
    srv.Post("/remote/api.php", [this](const httplib::Request&, httplib::Response& res) {
      if (++asked == 1) arrived.set_value();
      released.wait_for(20s);
      answered = true;
      res.set_content(R"({"ok":false,"fehler":"Dieser Auftrag ist nicht freigeschaltet."})", "application/json");
    });
    port = srv.bind_to_any_port("127.0.0.1");
    t = std::thread([this] { srv.listen_after_bind(); });
  }
  ~HeldKeyService() {
    if (released.wait_for(0s) != std::future_status::ready) release.set_value();
    srv.stop();
    t.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/remote/api.php"; }
};

// With a code on the command line and the key still to fetch, the window
// opens at once and its page shows the fetch under way, then its failure.
TEST(WindowMode, CommandLineKeyFetchShownInTheOpenWindow) {
  HeldKeyService keys;
  ASSERT_GT(keys.port, 0);
  GuiRun r("clikey");
  r.cfg.ControlURL = "";
  r.cfg.SchluesselServer = keys.url();
  r.cfg.Code = "135790";
  bool heldWhileShown = false;
  r.play([&](const Page& p) {
    // The window is here while the key service still holds its answer.
    heldWhileShown = keys.arrived.get_future().wait_for(30s) == std::future_status::ready && !keys.answered;
    EXPECT_EQ(p.status(), (JSON{{"code", ""}, {"vorschlag", "135790"}, {"startet", true}}));
    keys.release.set_value();
    EXPECT_TRUE(p.waitStatus([](const JSON& s) { return !s.contains("startet"); })) << p.status().dump();
    EXPECT_EQ(p.status(), (JSON{{"code", ""},
                                {"vorschlag", "135790"},
                                {"startFehler", "Dieser Auftrag ist nicht freigeschaltet."}}));
  });
  EXPECT_TRUE(heldWhileShown) << "the window waited for the key service";
  EXPECT_EQ(keys.asked, 1);
}

// Closing the window while a fetch from the command line is under way ends
// the fetch and starts no agent.
TEST(WindowMode, ClosingDuringTheCommandLineKeyFetchStartsNothing) {
  HeldKeyService keys;
  GuiRun r("clikeyclose");
  r.cfg.ControlURL = "";
  r.cfg.SchluesselServer = keys.url();
  r.cfg.Code = "135790";
  auto waited = r.play([&](const Page& p) {
    ASSERT_EQ(keys.arrived.get_future().wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(p.status().value("startet", false));
  });
  EXPECT_LT(waited, 4500ms);
  EXPECT_FALSE(fs::exists(fs::path(r.cfg.StateDir) / "protokoll.txt")) << "an agent was made after the close";
}

// Closing the window while "wiederholen" replaces a failed agent, or while
// "Verbindung beenden" ends the running one: the window mode waits for that
// to settle, and once it has returned no agent is left running or writing.
TEST(WindowMode, ClosingDuringARetryOrAnEndLeavesNothingRunning) {
  for (int round = 0; round < 10; ++round) {
    const bool retrying = round < 5;
    SCOPED_TRACE(std::string(retrying ? "wiederholen" : "beenden") + " round " + std::to_string(round));
    GuiRun r("actionclose" + std::to_string(round));
    auto taken = std::make_unique<Sock>();
    int port = taken->listen();
    ASSERT_GT(port, 0);
    if (!retrying) taken.reset();
    r.cfg.ControlURL = "direct://127.0.0.1:" + std::to_string(port) + "?werkstatt=127.0.0.1";
    r.cfg.Code = "123456";
    std::future<std::pair<int, JSON>> action;
    r.play([&](const Page& p) {
      if (retrying) {
        ASSERT_TRUE(p.waitStatus([](const JSON& s) { return s.value("wiederholen", false); })) << p.status().dump();
        taken.reset();
      } else {
        ASSERT_TRUE(p.waitStatus([](const JSON& s) { return s.value("netz", false); })) << p.status().dump();
      }
      action = std::async(std::launch::async,
                          [p, retrying] { return p.post(retrying ? "wiederholen" : "beenden", JSON::object()); });
      std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));  // the close at different points
    });
    const fs::path log = fs::path(r.cfg.StateDir) / "protokoll.txt";
    std::string atReturn = readAll(log);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(readAll(log), atReturn) << "an agent wrote after the window mode had ended";
    Sock probe;
    EXPECT_FALSE(probe.connect(port)) << "an agent listens after the window mode had ended";
    action.wait();
  }
}

// ---- in the browser, no window: a closed tab leaves no program behind ----

constexpr auto kWithoutPage = 300ms;

struct IdleCase {
  std::string name;
  bool inBrowser;                                   // else in a window of its own
  bool pageStaysOpen;                               // the page goes on asking
  std::function<void(GuiRun&)> prepare;             // before the start
  std::function<void(GuiRun&, const Page&)> play;   // what the customer does first
  bool ends;                                        // the program ends by itself
};

// The workshop's session on the direct node of r, once the agent listens.
std::unique_ptr<Sock> takeSession(int port, const Page& p) {
  EXPECT_TRUE(p.waitStatus([](const JSON& s) { return s.value("netz", false); })) << p.status().dump();
  auto ws = std::make_unique<Sock>();
  EXPECT_TRUE(ws->connect(port));
  std::string hello = "QZR1 CTRL 123456\n";
  EXPECT_EQ(::send(ws->fd, hello.data(), hello.size(), 0), static_cast<ssize_t>(hello.size()));
  EXPECT_EQ(ws->read(3), "OK\n");
  EXPECT_TRUE(p.waitStatus([](const JSON& s) { return s.value("werkstatt", false); }));
  return ws;
}

TEST(WindowMode, InTheBrowserEndsOnceThePageIsGoneAndNothingRuns) {
  int port = 0;                 // the workshop's port of the current case
  std::unique_ptr<Sock> held;   // a socket the current case keeps
  auto onPort = [&](GuiRun& r, bool taken) {
    held = std::make_unique<Sock>();
    port = held->listen();
    if (!taken) held.reset();
    r.cfg.ControlURL = "direct://127.0.0.1:" + std::to_string(port) + "?werkstatt=127.0.0.1";
    r.cfg.Code = "123456";
  };
  auto running = [](GuiRun&, const Page& p) {
    EXPECT_TRUE(p.waitStatus([](const JSON& s) { return s.value("netz", false); })) << p.status().dump();
  };
  const std::vector<IdleCase> cases = {
      {"code entry, tab closed", true, false, nullptr, nullptr, true},
      {"code entry, tab open", true, true, nullptr, nullptr, false},
      {"code entry, in a window", false, false, nullptr, nullptr, false},
      {"failed attempt, tab closed", true, false, [&](GuiRun& r) { onPort(r, true); },
       [](GuiRun&, const Page& p) {
         EXPECT_TRUE(p.waitStatus([](const JSON& s) { return s.value("wiederholen", false); }));
       },
       true},
      {"waiting for the technician, tab closed", true, false, [&](GuiRun& r) { onPort(r, false); }, running, false},
      {"session, tab closed", true, false, [&](GuiRun& r) { onPort(r, false); },
       [&](GuiRun&, const Page& p) { held = takeSession(port, p); }, false},
      {"ended by the workshop, tab closed", true, false, [&](GuiRun& r) { onPort(r, false); },
       [&](GuiRun&, const Page& p) {
         held = takeSession(port, p);
         // Closed in order: our end first, then what the agent still sent.
         ::shutdown(held->fd, SHUT_WR);
         held->read(1 << 20);
         held.reset();
         EXPECT_TRUE(p.waitStatus([](const JSON& s) { return s.value("ende", "") == "werkstatt"; }))
             << p.status().dump();
       },
       true},
      {"session lost, tab closed", true, false, [&](GuiRun& r) { onPort(r, false); },
       [&](GuiRun&, const Page& p) {
         held = takeSession(port, p);
         linger cut{1, 0};  // a reset, not an orderly close
         ::setsockopt(held->fd, SOL_SOCKET, SO_LINGER, &cut, sizeof cut);
         held.reset();
         EXPECT_TRUE(p.waitStatus([](const JSON& s) { return s.value("ende", "") == "verloren"; }))
             << p.status().dump();
       },
       false},
      {"ended by the customer, tab closed", true, false, [&](GuiRun& r) { onPort(r, false); },
       [&](GuiRun& r, const Page& p) {
         running(r, p);
         EXPECT_EQ(p.post("beenden", JSON::object()).first, 200);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GuiRun r("idle");
    held.reset();
    if (c.prepare) c.prepare(r);
    bool endedByItself = false;
    kundeapp::runGUIWith(
        base::Context::Background(), r.cfg,
        [&](base::ContextPtr ctx, const std::string&, const std::string& url, const std::string&, int, int,
            const ui::WindowHooks& hooks) {
          if (c.inBrowser) hooks.noWindow();
          Page page(url);
          if (c.play) c.play(r, page);
          // From here on the page asks only if it stays open.
          std::atomic<bool> stop{false};
          std::thread asking([&] {
            while (c.pageStaysOpen && !stop) {
              page.status();
              std::this_thread::sleep_for(50ms);
            }
          });
          auto limit = std::chrono::steady_clock::now() + (c.ends ? 10s : 2s);
          while (!ctx->Done() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(10ms);
          endedByItself = ctx->Done();
          stop = true;
          asking.join();
        },
        "", kWithoutPage);
    EXPECT_EQ(endedByItself, c.ends);
    held.reset();
  }
}

}  // namespace
