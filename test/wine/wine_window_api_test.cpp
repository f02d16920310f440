// Window mode of kunde.exe under Wine, which has no WebView2 runtime: the
// page opens in the browser through rundll32 (a recording xdg-open stands in
// for the browser on this side), its API answers with the token and refuses
// without it, chat travels both ways between the page and the workshop, and
// a retry after a failed run takes the workshop's session; a closed tab
// leaves no program behind.
#include "support/testutil.h"
#include "wineproc.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <regex>

namespace {

using namespace winetest;
using kunde::testing::WorkshopClient;

// A folder for one test whose bin/xdg-open, first on PATH, records each URL
// that reaches the host's browser as a line of dir/opened.
fs::path browserRecorder() {
  char tmpl[] = "/tmp/kunde-wine-window-api-XXXXXX";
  fs::path dir(::mkdtemp(tmpl));
  fs::create_directories(dir / "bin");
  {
    std::ofstream f(dir / "bin/xdg-open");
    f << "#!/bin/sh\nprintf '%s\\n' \"$*\" >>'" << (dir / "opened").string() << "'\n";
  }
  fs::permissions(dir / "bin/xdg-open", fs::perms::owner_all);
  static const std::string path = std::getenv("PATH");
  ::setenv("PATH", ((dir / "bin").string() + ":" + path).c_str(), 1);
  return dir;
}

// The page's UI port and token from the URL that reached the host's browser;
// a port of 0 when none came within a minute.
struct OpenedPage {
  int port = 0;
  std::string token;
};
OpenedPage openedPage(const fs::path& dir) {
  std::smatch m;
  std::string opened;
  const std::regex url(R"(http://127\.0\.0\.1:(\d+)/\?t=([0-9a-f]+))");
  for (int i = 0; i < 1200 && !std::regex_search(opened, m, url); ++i) {
    std::this_thread::sleep_for(50ms);
    opened = readFile(dir / "opened");
  }
  if (!std::regex_search(opened, m, url)) return {};
  return {std::stoi(m[1]), m[2]};
}

TEST(WineWindowMode, BrowserFallbackPageAPIAndChat) {
  fs::path dir = browserRecorder();

  uint16_t port = kunde::testing::freePort();
  WineProc p({"-code", "123456", "-state", winPath(dir / "Jürgen Müller"), "-control",
              "direct://127.0.0.1:" + std::to_string(port) + "?werkstatt=127.0.0.1"});

  // The URL that reached the host's browser: the page with its token.
  const auto [uiPort, token] = openedPage(dir);
  ASSERT_NE(uiPort, 0) << "opened: " << readFile(dir / "opened") << "\nout: " << p.Out();

  httplib::Client page("127.0.0.1", uiPort);
  auto refused = page.Get("/api/status");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  auto wrong = page.Get("/api/status", {{"X-Token", std::string(token.size(), '0')}});
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 403);
  auto status = [&] {
    auto r = page.Get("/api/status", {{"X-Token", token}});
    EXPECT_TRUE(r && r->status == 200);
    return r ? nlohmann::json::parse(r->body, nullptr, false) : nlohmann::json();
  };
  EXPECT_EQ(status()["code"], "123456");

  auto w = connectWhenListening<WorkshopClient>(port, 600);
  ASSERT_TRUE(w);
  w->Send("QZR1 CTRL 123456\n");
  ASSERT_EQ(w->ReadLine(), "OK\n");

  const std::string fromWorkshop = "Grüß Gott, ich schaue mir das Steuergerät an.";
  w->SendFrame('C', fromWorkshop);
  bool seen = false;
  for (int i = 0; i < 200 && !seen; ++i) {
    auto chat = status()["chat"];
    if (chat.is_array())
      for (auto& c : chat) seen |= c["von"] == "werkstatt" && c["text"] == fromWorkshop;
    if (!seen) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(seen);

  auto sent = page.Post("/api/chat", {{"X-Token", token}}, R"({"text":"Danke, das Auto steht bereit."})",
                        "application/json");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->status, 200) << sent->body;
  auto c = w->WaitFrame('C');
  ASSERT_TRUE(c);
  EXPECT_EQ(c->payload, "Danke, das Auto steht bereit.");

  p.Interrupt();
  EXPECT_EQ(p.Wait(), 0) << p.Out();
  fs::remove_all(dir);
}

// The customer tries again after a failed run: the first agent cannot listen
// on the workshop's port (it is taken), its page offers "wiederholen"; once
// the port is free the second agent in the same process takes the session.
TEST(WineWindowMode, RetryAfterAFailedRunTakesTheSession) {
  fs::path dir = browserRecorder();
  asio::io_context io;
  auto taken = std::make_unique<asio::ip::tcp::acceptor>(
      io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t port = taken->local_endpoint().port();
  WineProc p({"-code", "123456", "-state", winPath(dir / "Jürgen Müller"), "-control",
              "direct://127.0.0.1:" + std::to_string(port) + "?werkstatt=127.0.0.1"});

  const auto opened = openedPage(dir);
  ASSERT_NE(opened.port, 0) << "opened: " << readFile(dir / "opened") << "\nerr: " << p.Err();
  httplib::Client page("127.0.0.1", opened.port);
  const httplib::Headers token{{"X-Token", opened.token}};
  // True once the page's status fulfils pred, within 30 s.
  auto waitStatus = [&](auto pred) {
    nlohmann::json s;
    for (int i = 0; i < 600; ++i) {
      auto r = page.Get("/api/status", token);
      s = r && r->status == 200 ? nlohmann::json::parse(r->body, nullptr, false) : nlohmann::json();
      if (s.is_object() && pred(s)) return true;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "status: " << s.dump() << "\nerr: " << p.Err();
    return false;
  };

  ASSERT_TRUE(waitStatus([](const nlohmann::json& s) { return s.value("wiederholen", false); }));
  taken.reset();
  auto again = page.Post("/api/wiederholen", token, "{}", "application/json");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200) << again->body;
  ASSERT_TRUE(waitStatus([](const nlohmann::json& s) { return s.value("netz", false) && !s.contains("wiederholen"); }));

  auto w = connectWhenListening<WorkshopClient>(port, 600);
  ASSERT_TRUE(w);
  w->Send("QZR1 CTRL 123456\n");
  EXPECT_EQ(w->ReadLine(), "OK\n") << p.Err();
  EXPECT_TRUE(waitStatus([](const nlohmann::json& s) { return s.value("werkstatt", false); }));

  p.Interrupt();
  EXPECT_EQ(p.Wait(), 0) << p.Out();
  fs::remove_all(dir);
}

// The customer ends the connection ("Verbindung beenden") while the
// technician is connected, against a control server that never answers the
// logout, and then closes the end view: the run ends within the 4 s that
// the window mode waits for it, and the program ends with exit code 0.
TEST(WineWindowMode, EndingTheConnectionThenClosingEndsTheProgram) {
  fs::path dir = browserRecorder();
  uint16_t port = kunde::testing::freePort();
  WineProc p({"-code", "123456", "-state", winPath(dir / "ende"), "-control",
              // "^&": an "&" that cmd passes on instead of starting a second command.
              "direct://127.0.0.1:" + std::to_string(port) + "?werkstatt=127.0.0.1^&logout=wait"});
  const auto opened = openedPage(dir);
  ASSERT_NE(opened.port, 0) << "opened: " << readFile(dir / "opened") << "\nout: " << p.Out();
  httplib::Client page("127.0.0.1", opened.port);
  page.set_read_timeout(30, 0);
  const httplib::Headers token{{"X-Token", opened.token}};
  auto w = connectWhenListening<WorkshopClient>(port, 600);
  ASSERT_TRUE(w);
  w->Send("QZR1 CTRL 123456\n");
  ASSERT_EQ(w->ReadLine(), "OK\n");

  auto t0 = std::chrono::steady_clock::now();
  auto ended = page.Post("/api/beenden", token, "{}", "application/json");
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->status, 200) << ended->body;
  std::printf("the run ended %lld ms after \"beenden\"\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_GE(took, 2900ms) << "the logout has its 3 s";
  EXPECT_LT(took, 4s) << "within the 4 s that the window waits";
  auto after = page.Get("/api/status", token);
  ASSERT_TRUE(after);
  EXPECT_EQ(nlohmann::json::parse(after->body, nullptr, false).value("beendet", false), true) << after->body;

  auto closed = page.Post("/api/schliessen", token, "{}", "application/json");
  ASSERT_TRUE(closed);
  EXPECT_EQ(p.Wait(20s), 0) << p.Out() << p.Err();
  fs::remove_all(dir);
}

// A second start on the folder of a running window mode: the running
// program (here in its browser fallback) opens its page again, told through
// its window of the session, and the second start ends with exit code 0.
TEST(WineWindowMode, SecondStartOpensTheRunningProgramsPageAgain) {
  fs::path dir = browserRecorder();
  const std::vector<std::string> args{"-state", winPath(dir / "Jürgen Müller")};
  auto opened = [&](size_t n) {
    std::string r;
    for (int i = 0; i < 1200; ++i) {
      r = readFile(dir / "opened");
      if (static_cast<size_t>(std::count(r.begin(), r.end(), '\n')) >= n) break;
      std::this_thread::sleep_for(50ms);
    }
    return r;
  };
  WineProc first(args);
  std::string url = opened(1);
  ASSERT_TRUE(std::regex_match(url, std::regex(R"(http://127\.0\.0\.1:\d+/\?t=[0-9a-f]{32}\n)")))
      << "opened: " << url << "\nerr: " << first.Err();

  WineProc second(args);
  EXPECT_EQ(second.Wait(), 0) << second.Out() << second.Err();
  EXPECT_EQ(opened(2), url + url) << "the running program opens its own page again";
  EXPECT_EQ(second.Out(), "");

  first.Interrupt();
  EXPECT_EQ(first.Wait(), 0) << first.Out();
  fs::remove_all(dir);
}

// In the browser there is no window to close: once the tab is closed (its
// page asks no more) at the code entry, kunde.exe ends by itself, exit code 0.
TEST(WineWindowMode, ClosedTabEndsTheProgram) {
  fs::path dir = browserRecorder();
  ::setenv("KUNDE_OHNE_SEITE_MS", "2000", 1);
  WineProc p({"-state", winPath(dir / "Jürgen Müller")});
  ::unsetenv("KUNDE_OHNE_SEITE_MS");
  const auto [uiPort, token] = openedPage(dir);
  ASSERT_NE(uiPort, 0) << "opened: " << readFile(dir / "opened") << "\nerr: " << p.Err();
  httplib::Client page("127.0.0.1", uiPort);
  // While the page asks, the program stays.
  for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(300ms)) {
    auto r = page.Get("/api/status", {{"X-Token", token}});
    ASSERT_TRUE(r && r->status == 200) << "the program ended under its open page\nerr: " << p.Err();
  }
  EXPECT_EQ(p.Wait(std::chrono::seconds(60)), 0) << p.Out() << p.Err();
  fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) { return winetest::runWineTests(argc, argv); }
