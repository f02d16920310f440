// The application window under Xvfb: the ui::Window backend in this process,
// and the real program in window mode, with and without a display.
#include "proc.h"
#include "ui/ui.h"
#include "ui/window.h"
#include "x11util.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <algorithm>
#include <regex>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// GTK and WebKit keep some allocations until exit; they are not ours.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\nleak:libwebkit2gtk-4.1.so\n"
         "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\nleak:libgtk-3.so\nleak:libgdk-3.so\n"
         "leak:libdbus-1.so\nleak:libX11.so\n";
}

namespace {

// One Xvfb per test process (GTK keeps its first display for the process).
// -noreset: by default the server resets itself whenever its last client
// disconnects, and drops the connections that arrive meanwhile. The tests'
// own short connections (looking for the window) would then race with the
// first connection of GTK, which fails or stalls, and the window never shows.
class Xvfb : public ::testing::Environment {
 public:
  static inline std::string display;
  void SetUp() override {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    // Only the write end goes to the server, and only to it.
    int keep = fcntl(p[1], F_DUPFD, 3);
    close(p[1]);
    pid_ = ptest::Spawn({"Xvfb", "-displayfd", std::to_string(keep), "-noreset", "-screen", "0", "1280x1024x24",
                         "-nolisten", "tcp"},
                        ptest::Environment({}, {}), tmpLog(), keep);
    close(keep);
    ASSERT_GT(pid_, 0) << "Xvfb not found";
    // The server writes its display number once it accepts connections.
    std::string n;
    pollfd pf{p[0], POLLIN, 0};
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
      if (poll(&pf, 1, 100) <= 0) continue;
      char c;
      if (read(p[0], &c, 1) != 1 || c == '\n') break;
      n += c;
    }
    close(p[0]);
    ASSERT_FALSE(n.empty()) << "Xvfb gave no display within 30 s\n" << ptest::ReadFile(tmpLog());
    display = ":" + n;
    setenv("DISPLAY", display.c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    // The server takes every local client without a cookie. Naming the
    // (empty) authority file also keeps libXau from building its default
    // path in a shared static buffer: the tests' own connections and GTK's
    // open at the same time from two threads, and that race leaks the buffer.
    setenv("XAUTHORITY", "/dev/null", 1);
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      ptest::WaitFor(pid_, 5s);
    }
  }

 private:
  static std::string tmpLog() { return (fs::temp_directory_path() / ("xvfb-" + std::to_string(getpid()) + ".log")).string(); }
  pid_t pid_ = -1;
};

[[maybe_unused]] auto* xvfb = ::testing::AddGlobalTestEnvironment(new Xvfb);

// Folders of this test process, removed when it ends.
class TempDirs : public ::testing::Environment {
 public:
  static inline std::vector<fs::path> made;
  void TearDown() override {
    std::error_code ec;
    for (const auto& d : made) fs::remove_all(d, ec);
  }
};
[[maybe_unused]] auto* tempDirs = ::testing::AddGlobalTestEnvironment(new TempDirs);

fs::path tempDir(const std::string& name) {
  fs::path d = fs::temp_directory_path() / ("kunde-window-" + name + "-" + std::to_string(getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  TempDirs::made.push_back(d);
  return d;
}

// The window once it is shown (mapped, so placed and complete), or 0.
unsigned long waitWindow(const std::string& title, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (unsigned long w = xtest::FindWindow(Xvfb::display, title, true)) return w;
    std::this_thread::sleep_for(50ms);
  }
  return 0;
}

std::string pageURL() {
  auto srv = ui::Start("kunde.html", [] { return ui::JSON{{"code", ""}}; }, {});
  EXPECT_FALSE(srv.err);
  return srv.value.URL;
}

// Pixels of the accent orange in a screenshot, or in a part of it (an
// ImageMagick geometry): the start view has the orange "Verbinden" button
// (thousands) and the logo's orange Q and road (hundreds); a blank or
// half-loaded page has none.
int orangePixels(const std::string& png, const std::string& crop = "") {
  std::string out = png + ".count";
  std::string cmd = "convert '" + png + "'" + (crop.empty() ? "" : " -crop " + crop) +
                    " -fill black +opaque '#f39200' -fill white -opaque '#f39200' " +
                    "-format '%[fx:round(mean*w*h)]' info: > '" + out + "'";
  if (std::system(cmd.c_str()) != 0) return 0;
  return std::atoi(ptest::ReadFile(out).c_str());
}

bool screenshot(unsigned long win, const std::string& png) {
  std::string cmd = "import -display " + Xvfb::display + " -window " + std::to_string(win) + " '" + png + "'";
  return std::system(cmd.c_str()) == 0;
}

// A picture of a part of the screen (an ImageMagick geometry) for a person to
// look at, kept in the artifacts folder under png's name.
void keepScreen(const std::string& png, const std::string& area) {
  std::this_thread::sleep_for(300ms);  // what was just mapped is drawn
  std::string cmd = "import -display " + Xvfb::display + " -window root -crop " + area + " +repage '" + png + "'";
  if (std::system(cmd.c_str()) != 0) return;
  std::error_code ec;
  fs::create_directories(ARTIFACTS_DIR, ec);
  fs::copy_file(png, fs::path(ARTIFACTS_DIR) / fs::path(png).filename(), fs::copy_options::overwrite_existing, ec);
}

TEST(Window, ShowsCentredWithIconAndClosesWhenContextEnds) {
  auto dir = tempDir("ctx");
  auto ctx = base::Context::WithCancel(base::Context::Background());
  const std::string title = "Fenster A – Quazeno®";
  unsigned long win = 0;
  std::optional<xtest::Geometry> g;
  std::pair<int, int> icon;
  std::thread watcher([&] {
    win = waitWindow(title, 30s);
    if (win) {
      g = xtest::WindowGeometry(Xvfb::display, win);
      icon = xtest::IconSize(Xvfb::display, win);
    }
    ctx->Cancel();
  });
  ui::Window(ctx, title, pageURL(), (dir / "fenster").string(), 480, 720);
  watcher.join();
  ASSERT_NE(win, 0u) << "no window titled " << title;
  ASSERT_TRUE(g);
  auto [sw, sh] = xtest::ScreenSize(Xvfb::display);
  EXPECT_EQ(g->width, 480);
  EXPECT_EQ(g->height, 720);
  EXPECT_EQ(g->x, (sw - 480) / 2);
  EXPECT_EQ(g->y, (sh - 720) / 2);
  EXPECT_EQ(icon, std::make_pair(256, 256));
  EXPECT_TRUE(fs::is_directory(dir / "fenster")) << "web view data folder";
  EXPECT_EQ(xtest::FindWindow(Xvfb::display, title), 0u) << "window still there after return";
}

TEST(Window, CloseButtonReturnsWhileContextLives) {
  auto dir = tempDir("close");
  auto ctx = base::Context::WithCancel(base::Context::Background());
  const std::string title = "Fenster B";
  std::atomic<bool> closed{false};
  std::atomic<bool> shown{false};
  std::thread closer([&] {
    unsigned long win = waitWindow(title, 30s);
    shown = win != 0;
    if (win) {
      closed = xtest::CloseWindow(Xvfb::display, win);
    } else {
      ctx->Cancel();  // no window to close: end the wait rather than hang
    }
  });
  ui::Window(ctx, title, pageURL(), (dir / "fenster").string(), 480, 720);
  closer.join();
  ASSERT_TRUE(shown) << "no window titled " << title;
  EXPECT_TRUE(closed);
  EXPECT_FALSE(ctx->Done());
  // Ending the context after the window is gone touches nothing.
  ctx->Cancel();
  std::this_thread::sleep_for(200ms);
}

// While the diagnosis runs, the close button asks first: "no" (here the
// question's own close) keeps the window; without work in progress the window
// closes at once.
TEST(Window, CloseAsksFirstWhileBusy) {
  auto dir = tempDir("ask");
  auto ctx = base::Context::WithCancel(base::Context::Background());
  const std::string title = "Fenster D";
  std::atomic<bool> busy{true}, returned{false};
  std::atomic<int> asked{0};
  bool shown = false, questionShown = false, questionGone = false, keptOpen = false, closed = false;
  std::thread customer([&] {
    unsigned long win = waitWindow(title, 30s);
    shown = win != 0;
    // The page drawn first, so that the picture of the question shows it as
    // the customer sees it.
    std::string page = (dir / "page.png").string();
    for (auto end = std::chrono::steady_clock::now() + 30s; win && std::chrono::steady_clock::now() < end &&
                                                            !(screenshot(win, page) && orangePixels(page) >= 3000);) {
      std::this_thread::sleep_for(200ms);
    }
    if (win && xtest::CloseWindow(Xvfb::display, win)) {
      unsigned long q = waitWindow("Verbindung beenden", 30s);
      questionShown = q != 0;
      if (q) keepScreen((dir / "window-endfrage.png").string(), "640x760+320+132");  // the window and its question
      if (q && xtest::CloseWindow(Xvfb::display, q)) {
        for (auto end = std::chrono::steady_clock::now() + 30s;
             !questionGone && std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(50ms)) {
          questionGone = xtest::FindWindow(Xvfb::display, "Verbindung beenden") == 0;
        }
        keptOpen = !returned && xtest::FindWindow(Xvfb::display, title) == win;
      }
      busy = false;
      closed = xtest::CloseWindow(Xvfb::display, win);
    }
    for (auto end = std::chrono::steady_clock::now() + 30s; !returned && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(50ms);
    }
    if (!returned) ctx->Cancel();  // end the wait rather than hang
  });
  ui::Window(ctx, title, pageURL(), (dir / "fenster").string(), 480, 720,
             {.busy = [&] {
               ++asked;
               return busy.load();
             }});
  returned = true;
  customer.join();
  ASSERT_TRUE(shown) << "no window titled " << title;
  EXPECT_TRUE(questionShown) << "no question before closing";
  EXPECT_TRUE(questionGone);
  EXPECT_TRUE(keptOpen) << "the window closed although the customer said no";
  EXPECT_TRUE(closed);
  EXPECT_EQ(asked, 2) << "asked at each close";
  EXPECT_FALSE(ctx->Done()) << "closed by the customer, not by the context";
}

// Pixels of one colour in a screenshot.
int pixelsOf(const std::string& png, const std::string& colour) {
  std::string out = png + ".count";
  std::string cmd = "convert '" + png + "' -fill black +opaque '" + colour + "' -fill white -opaque '" + colour +
                    "' -format '%[fx:round(mean*w*h)]' info: > '" + out + "'";
  if (std::system(cmd.c_str()) != 0) return -1;
  return std::atoi(ptest::ReadFile(out).c_str());
}

// Before the page has painted, the window shows the page's own dark
// background, not a light one: here the page never comes (its server takes
// the connection and never answers), so what shows is the first frame.
TEST(Window, DarkBeforeThePagePaints) {
  auto dir = tempDir("dark");
  auto ctx = base::Context::WithCancel(base::Context::Background());
  httplib::Server silent;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  silent.Get("/", [&](const httplib::Request&, httplib::Response& res) {
    released.wait_for(60s);
    res.set_content("", "text/html");
  });
  int port = silent.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { silent.listen_after_bind(); });
  const std::string title = "Fenster E";
  int dark = -1;
  std::thread watcher([&] {
    unsigned long win = waitWindow(title, 30s);
    std::string shot = (dir / "dark.png").string();
    // Drawn at least once: the view's own area is not blank black any more.
    for (auto end = std::chrono::steady_clock::now() + 10s; win && std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(200ms)) {
      if (!screenshot(win, shot)) continue;
      dark = pixelsOf(shot, "#121212");
      if (dark > 0) break;
    }
    ctx->Cancel();
  });
  ui::Window(ctx, title, "http://127.0.0.1:" + std::to_string(port) + "/", (dir / "fenster").string(), 480, 720);
  watcher.join();
  release.set_value();
  silent.stop();
  serving.join();
  EXPECT_GE(dark, 480 * 720 * 95 / 100) << "the window is not dark before the page paints: " << dir / "dark.png";
}

// A second start's request to show the window again is answered "shown"
// only while a window is there to show: not before, not after.
TEST(Window, ShowAgainOnlyWhileAWindowShows) {
  EXPECT_FALSE(ui::ShowAgain()) << "no window yet";
  auto dir = tempDir("again");
  auto ctx = base::Context::WithCancel(base::Context::Background());
  const std::string title = "Fenster F";
  bool shownAgain = false;
  std::thread customer([&] {
    if (waitWindow(title, 30s)) shownAgain = ui::ShowAgain();
    ctx->Cancel();
  });
  ui::Window(ctx, title, pageURL(), (dir / "fenster").string(), 480, 720);
  customer.join();
  EXPECT_TRUE(shownAgain);
  EXPECT_FALSE(ui::ShowAgain()) << "the window is gone";
}

TEST(Window, ContextEndedBeforeTheLoopRuns) {
  auto dir = tempDir("early");
  auto ctx = base::Context::WithCancel(base::Context::Background());
  ctx->Cancel();
  auto t0 = std::chrono::steady_clock::now();
  ui::Window(ctx, "Fenster C", pageURL(), (dir / "fenster").string(), 480, 720);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

// ---- the real program ----

// Expects pid to end within 15 s with exit code 0 (killed if it does not);
// stillRunning says what it should have ended after.
void expectEndsCleanly(pid_t pid, const std::string& log, const char* stillRunning = "did not end") {
  auto st = ptest::WaitFor(pid, 15s);
  if (!st) kill(pid, SIGKILL);
  ASSERT_TRUE(st) << stillRunning << "\n" << ptest::ReadFile(log);
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << "status " << *st << "\n" << ptest::ReadFile(log);
}

// An xdg-open in dir/bin that records its arguments in dir/xdg-open.args.
std::string fakeBrowser(const fs::path& dir) {
  fs::create_directories(dir / "bin");
  std::string record = (dir / "xdg-open.args").string();
  {
    std::ofstream f(dir / "bin" / "xdg-open");
    f << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" << record << "'\n";
  }
  fs::permissions(dir / "bin" / "xdg-open", fs::perms::owner_all);
  return record;
}

// What the fake browser recorded once it holds n lines, or after 30 s.
std::string browserOpened(const std::string& record, size_t n = 1) {
  std::string r;
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
    r = ptest::ReadFile(record);
    if (static_cast<size_t>(std::count(r.begin(), r.end(), '\n')) >= n) break;
    std::this_thread::sleep_for(50ms);
  }
  return r;
}

std::vector<std::string> programEnv(const fs::path& dir, std::vector<std::string> extra) {
  extra.push_back("HOME=" + dir.string());
  extra.push_back("XDG_CACHE_HOME=" + (dir / "cache").string());
  extra.push_back("LSAN_OPTIONS=suppressions=" LSAN_SUPP);
  return ptest::Environment({"DISPLAY", "WAYLAND_DISPLAY"}, extra);
}

TEST(Program, WindowModeShowsThePageAndEndsWhenClosed) {
  auto dir = tempDir("smoke");
  std::string browser = fakeBrowser(dir);
  std::string log = (dir / "kunde.log").string();
  const char* path = getenv("PATH");
  pid_t pid = ptest::Spawn({KUNDE_BIN, "-state", (dir / "state").string()},
                           programEnv(dir, {"DISPLAY=" + Xvfb::display,
                                            "PATH=" + (dir / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")}),
                           log);
  ASSERT_GT(pid, 0);
  unsigned long win = waitWindow("Quazeno® Remote", 60s);
  if (!win) kill(pid, SIGKILL);
  ASSERT_NE(win, 0u) << "browser fallback: " << ptest::ReadFile(browser) << "\n" << ptest::ReadFile(log);

  // Shots go to this run's folder (runs from other build folders share the
  // artifacts folder); the last one is kept there.
  std::string shot = (dir / "window-kunde.png").string();
  int page = 0, logo = 0;
  for (auto end = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < end && (page < 3000 || logo < 300);) {
    std::this_thread::sleep_for(300ms);
    if (screenshot(win, shot)) {
      page = orangePixels(shot);
      logo = orangePixels(shot, "480x110+0+0");
    }
  }
  std::error_code ec;
  fs::create_directories(ARTIFACTS_DIR, ec);
  fs::copy_file(shot, fs::path(ARTIFACTS_DIR) / "window-kunde.png", fs::copy_options::overwrite_existing, ec);
  EXPECT_GE(page, 3000) << "the start view did not appear: " << ARTIFACTS_DIR "/window-kunde.png";
  EXPECT_GE(logo, 300) << "the logo did not appear: " << ARTIFACTS_DIR "/window-kunde.png";
  EXPECT_TRUE(fs::is_directory(dir / "state" / "fenster"));

  ASSERT_TRUE(xtest::CloseWindow(Xvfb::display, win));
  expectEndsCleanly(pid, log, "still running after the window closed");
}

TEST(Program, WithoutDisplayOpensTheBrowserAndEndsOnInterrupt) {
  auto dir = tempDir("nodisplay");
  std::string record = fakeBrowser(dir);
  std::string log = (dir / "kunde.log").string();
  pid_t pid = ptest::Spawn({KUNDE_BIN, "-state", (dir / "state").string()},
                           programEnv(dir, {"PATH=" + (dir / "bin").string() + ":/usr/bin:/bin"}), log);
  ASSERT_GT(pid, 0);

  std::string args = browserOpened(record);
  std::smatch m;
  static const std::regex one(R"(^http://127\.0\.0\.1:(\d+)/\?t=[0-9a-f]{32}\n$)");
  EXPECT_TRUE(std::regex_match(args, m, one)) << "xdg-open got: " << args << "\n" << ptest::ReadFile(log);
  if (!m.empty()) {
    httplib::Client c("127.0.0.1", std::stoi(m[1]));
    std::string url = args.substr(0, args.size() - 1);
    auto r = c.Get(url.substr(url.find("/?t=")));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << "the page is served while the program waits";
  }
  EXPECT_FALSE(ptest::WaitFor(pid, 500ms)) << "ended before the interrupt";

  kill(pid, SIGINT);
  expectEndsCleanly(pid, log);
}

// In the browser there is no window to close: ending the connection from the
// page ends the program once the page has shown the end view.
TEST(Program, WithoutDisplayEndingFromThePageEndsTheProgram) {
  auto dir = tempDir("nodisplayend");
  std::string record = fakeBrowser(dir);
  std::string log = (dir / "kunde.log").string();
  pid_t pid = ptest::Spawn({KUNDE_BIN, "-state", (dir / "state").string(), "-code", "123456", "-control",
                            "direct://127.0.0.1:0"},
                           programEnv(dir, {"PATH=" + (dir / "bin").string() + ":/usr/bin:/bin"}), log);
  ASSERT_GT(pid, 0);
  std::string args = browserOpened(record);
  std::smatch m;
  static const std::regex one(R"(^http://127\.0\.0\.1:(\d+)/\?t=([0-9a-f]{32})\n$)");
  ASSERT_TRUE(std::regex_match(args, m, one)) << "xdg-open got: " << args << "\n" << ptest::ReadFile(log);
  httplib::Client c("127.0.0.1", std::stoi(m[1]));
  httplib::Headers token{{"X-Token", m[2]}};
  auto r = c.Post("/api/beenden", token, "{}", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  r = c.Get("/api/status", token);
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find(R"("beendet":true)"), std::string::npos) << r->body;
  EXPECT_FALSE(ptest::WaitFor(pid, 500ms)) << "ended before the page showed the end view";

  c.Post("/api/schliessen", token, "{}", "application/json");  // the answer may not come: the program ends
  ASSERT_NO_FATAL_FAILURE(expectEndsCleanly(pid, log, "still running after the end view"));
  EXPECT_NE(ptest::ReadFile((dir / "state" / "protokoll.txt").string()).find("startet"), std::string::npos);
}

// A second start with args: it hands over to the running program and ends at
// once with exit code 0, saying nothing.
void secondStartEndsQuietly(const std::vector<std::string>& args, const std::vector<std::string>& env,
                            const fs::path& dir) {
  std::string log = (dir / "kunde2.log").string();
  pid_t second = ptest::Spawn(args, env, log);
  ASSERT_GT(second, 0);
  auto st = ptest::WaitFor(second, 30s);
  if (!st) kill(second, SIGKILL);
  ASSERT_TRUE(st) << "the second start did not end\n" << ptest::ReadFile(log);
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << "status " << *st << "\n" << ptest::ReadFile(log);
  EXPECT_EQ(ptest::ReadFile(log), "");
}

// A second start on the folder of a running window mode opens the running
// program's page again (in the browser, as the first runs without a
// display) and ends with exit code 0; the first goes on.
TEST(Program, SecondStartShowsTheRunningProgramsPageAgain) {
  auto dir = tempDir("second");
  std::string record = fakeBrowser(dir);
  auto env = programEnv(dir, {"PATH=" + (dir / "bin").string() + ":/usr/bin:/bin"});
  const std::vector<std::string> args{KUNDE_BIN, "-state", (dir / "state").string()};
  std::string log = (dir / "kunde.log").string();
  pid_t first = ptest::Spawn(args, env, log);
  ASSERT_GT(first, 0);
  auto opened = [&](size_t n) { return browserOpened(record, n); };
  std::string url = opened(1);
  ASSERT_TRUE(std::regex_match(url, std::regex(R"(^http://127\.0\.0\.1:\d+/\?t=[0-9a-f]{32}\n$)")))
      << "xdg-open got: " << url << "\n" << ptest::ReadFile(log);

  secondStartEndsQuietly(args, env, dir);
  EXPECT_EQ(opened(2), url + url) << "the running program opens its own page again";

  EXPECT_FALSE(ptest::WaitFor(first, 0ms)) << "the first ended";
  kill(first, SIGINT);
  expectEndsCleanly(first, log);
}

// A second start on the folder of a running window brings that window to the
// front (without a window manager: raises it above the window that covered
// it) and ends with exit code 0.
TEST(Program, SecondStartRaisesTheRunningWindow) {
  auto dir = tempDir("raise");
  auto env = programEnv(dir, {"DISPLAY=" + Xvfb::display});
  const std::vector<std::string> args{KUNDE_BIN, "-state", (dir / "state").string()};
  std::string log = (dir / "kunde.log").string();
  pid_t first = ptest::Spawn(args, env, log);
  ASSERT_GT(first, 0);
  unsigned long win = waitWindow("Quazeno® Remote", 60s);
  if (!win) kill(first, SIGKILL);
  ASSERT_NE(win, 0u) << ptest::ReadFile(log);
  auto g = xtest::WindowGeometry(Xvfb::display, win);
  ASSERT_TRUE(g);
  xtest::Cover other(Xvfb::display, *g);
  ASSERT_NE(other.id(), 0u);
  ASSERT_TRUE(xtest::Above(Xvfb::display, other.id(), win)) << "the window is not covered";

  secondStartEndsQuietly(args, env, dir);
  bool raised = false;
  for (auto end = std::chrono::steady_clock::now() + 10s; !raised && std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(50ms)) {
    raised = xtest::Above(Xvfb::display, win, other.id());
  }
  EXPECT_TRUE(raised) << "the running window stayed behind";

  ASSERT_TRUE(xtest::CloseWindow(Xvfb::display, win));
  expectEndsCleanly(first, log);
}

// A TCP port on 127.0.0.1 that was free a moment ago.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), n) == 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// The page's side of a program in the browser fallback, from the URL that
// reached the browser.
struct BrowserPage {
  int port = 0;
  std::string token;
  explicit BrowserPage(const std::string& opened) {
    std::smatch m;
    static const std::regex re(R"(http://127\.0\.0\.1:(\d+)/\?t=([0-9a-f]{32}))");
    if (std::regex_search(opened, m, re)) {
      port = std::stoi(m[1]);
      token = m[2];
    }
  }
  std::string status() const {
    httplib::Client c("127.0.0.1", port);
    auto r = c.Get("/api/status", {{"X-Token", token}});
    return r ? r->body : std::string();
  }
};

// The workshop's session on the program's direct node: connected and
// greeted, or -1.
int workshopSession(int port) {
  for (int i = 0; i < 200; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      timeval tv{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string hello = "QZR1 CTRL 123456\n";
      char ok[3] = {};
      if (::send(fd, hello.data(), hello.size(), 0) == static_cast<ssize_t>(hello.size()) &&
          ::recv(fd, ok, 3, MSG_WAITALL) == 3 && std::string(ok, 3) == "OK\n")
        return fd;
    }
    ::close(fd);
    std::this_thread::sleep_for(50ms);
  }
  return -1;
}

// In the browser there is no window to close: once its page is closed (no
// status request any more) at the code entry, the program ends by itself.
TEST(Program, WithoutDisplayEndsOnceItsPageIsClosed) {
  auto dir = tempDir("tabclosed");
  std::string record = fakeBrowser(dir);
  std::string log = (dir / "kunde.log").string();
  pid_t pid = ptest::Spawn({KUNDE_BIN, "-state", (dir / "state").string()},
                           programEnv(dir, {"PATH=" + (dir / "bin").string() + ":/usr/bin:/bin",
                                            "KUNDE_OHNE_SEITE_MS=1000"}),
                           log);
  ASSERT_GT(pid, 0);
  BrowserPage page(browserOpened(record));
  ASSERT_NE(page.port, 0) << ptest::ReadFile(record) << "\n" << ptest::ReadFile(log);
  // While the page asks, the program stays.
  for (auto end = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(200ms)) {
    EXPECT_NE(page.status(), "") << "the program ended under its open page";
  }
  expectEndsCleanly(pid, log, "still running with its page closed");
}

// After the workshop has ended the session and the page has shown the end
// view, the customer closes the tab: the program ends by itself.
TEST(Program, WithoutDisplayEndsWhenThePageIsClosedAfterTheEndView) {
  auto dir = tempDir("endview");
  std::string record = fakeBrowser(dir);
  std::string log = (dir / "kunde.log").string();
  int wsPort = freePort();
  pid_t pid = ptest::Spawn({KUNDE_BIN, "-state", (dir / "state").string(), "-code", "123456", "-control",
                            "direct://127.0.0.1:" + std::to_string(wsPort) + "?werkstatt=127.0.0.1"},
                           programEnv(dir, {"PATH=" + (dir / "bin").string() + ":/usr/bin:/bin",
                                            "KUNDE_OHNE_SEITE_MS=1000"}),
                           log);
  ASSERT_GT(pid, 0);
  BrowserPage page(browserOpened(record));
  ASSERT_NE(page.port, 0) << ptest::ReadFile(record) << "\n" << ptest::ReadFile(log);
  int ws = workshopSession(wsPort);
  ASSERT_GE(ws, 0) << ptest::ReadFile(log);
  // A session with the page closed: the program stays for the technician.
  EXPECT_FALSE(ptest::WaitFor(pid, 3s)) << "ended during the session\n" << ptest::ReadFile(log);
  // The workshop ends the session in order: its end first, then it reads
  // what the program still sent until the program closes too.
  ::shutdown(ws, SHUT_WR);
  char buf[4096];
  while (::recv(ws, buf, sizeof buf, 0) > 0) {
  }
  ::close(ws);
  bool endView = false;
  for (auto end = std::chrono::steady_clock::now() + 15s; !endView && std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(200ms)) {
    endView = page.status().find(R"("ende":"werkstatt")") != std::string::npos;
  }
  ASSERT_TRUE(endView) << page.status();
  expectEndsCleanly(pid, log, "still running with its page closed after the end view");
}

// A second start while the running program is ending (it holds the folder
// but has nothing to show any more, and says so) is not swallowed: it waits
// for the folder and then starts, with a page of its own. The ending program
// is played by the test: it holds the folder's lock and answers "nein" on
// the folder's socket until it lets go.
TEST(Program, SecondStartWhileTheFirstEndsStartsAfterIt) {
  auto dir = tempDir("secondending");
  std::string record = fakeBrowser(dir);
  const fs::path state = dir / "state";
  fs::create_directories(state);
  int lock = ::open((state / "kunde.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  int lsn = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", (state / "kunde.sock").c_str());
  ASSERT_EQ(::bind(lsn, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lsn, 16), 0);
  std::atomic<int> asked{0};
  std::thread ending([&] {
    for (;;) {
      int c = ::accept4(lsn, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      char buf[16] = {};
      if (::read(c, buf, sizeof buf - 1) > 0 && std::string(buf) == "zeigen\n") {
        ++asked;
        [[maybe_unused]] auto n = ::write(c, "nein\n", 5);
      }
      ::close(c);
    }
  });

  std::string log = (dir / "kunde.log").string();
  pid_t second = ptest::Spawn({KUNDE_BIN, "-state", state.string()},
                              programEnv(dir, {"PATH=" + (dir / "bin").string() + ":/usr/bin:/bin"}), log);
  ASSERT_GT(second, 0);
  for (auto end = std::chrono::steady_clock::now() + 30s; asked < 2 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(20ms);
  EXPECT_GE(asked, 2) << "the second start did not keep asking\n" << ptest::ReadFile(log);
  EXPECT_FALSE(ptest::WaitFor(second, 0ms)) << "the second start gave up while the first was ending\n"
                                            << ptest::ReadFile(log);
  EXPECT_EQ(ptest::ReadFile(record), "") << "a page opened while the first still held the folder";

  // The first has ended.
  ::shutdown(lsn, SHUT_RDWR);
  ending.join();
  ::close(lsn);
  ::unlink(a.sun_path);
  ::close(lock);

  std::string opened = browserOpened(record);
  EXPECT_NE(BrowserPage(opened).port, 0) << "the second start opened no page of its own\n" << ptest::ReadFile(log);
  EXPECT_FALSE(ptest::WaitFor(second, 0ms)) << ptest::ReadFile(log);
  kill(second, SIGINT);
  expectEndsCleanly(second, log);
}

// The same with the window: closed by the customer, the first closes its
// window and ends its agent; a second start in that moment shows a window of
// its own rather than ending with none.
TEST(Program, SecondStartWhileTheWindowClosesShowsItsOwn) {
  auto dir = tempDir("secondclosing");
  auto env = programEnv(dir, {"DISPLAY=" + Xvfb::display});
  const std::vector<std::string> args{KUNDE_BIN, "-state", (dir / "state").string()};
  std::string log = (dir / "kunde.log").string();
  auto firstArgs = args;
  for (std::string a : {"-code", "123456", "-control"}) firstArgs.push_back(a);
  firstArgs.push_back("direct://127.0.0.1:" + std::to_string(freePort()) + "?werkstatt=127.0.0.1");
  pid_t first = ptest::Spawn(firstArgs, env, log);
  ASSERT_GT(first, 0);
  unsigned long win = waitWindow("Quazeno® Remote", 60s);
  if (!win) kill(first, SIGKILL);
  ASSERT_NE(win, 0u) << ptest::ReadFile(log);

  ASSERT_TRUE(xtest::CloseWindow(Xvfb::display, win));
  std::string log2 = (dir / "kunde2.log").string();
  pid_t second = ptest::Spawn(args, env, log2);
  ASSERT_GT(second, 0);
  expectEndsCleanly(first, log);

  unsigned long win2 = waitWindow("Quazeno® Remote", 60s);
  EXPECT_NE(win2, 0u) << "no window for the second start\n" << ptest::ReadFile(log2);
  EXPECT_FALSE(ptest::WaitFor(second, 0ms)) << "the second start ended instead of starting\n" << ptest::ReadFile(log2);
  if (win2) EXPECT_TRUE(xtest::CloseWindow(Xvfb::display, win2));
  else kill(second, SIGINT);
  expectEndsCleanly(second, log2);
}

// Connections to the hand-over socket that say nothing (here 20, opened
// again as soon as they are dropped) hold up no real second start: it is
// answered, and the running program opens its page once for it.
TEST(Program, IdleHandOverConnectionsHoldUpNoSecondStart) {
  auto dir = tempDir("idleconns");
  std::string record = fakeBrowser(dir);
  auto env = programEnv(dir, {"PATH=" + (dir / "bin").string() + ":/usr/bin:/bin"});
  const std::vector<std::string> args{KUNDE_BIN, "-state", (dir / "state").string()};
  std::string log = (dir / "kunde.log").string();
  pid_t first = ptest::Spawn(args, env, log);
  ASSERT_GT(first, 0);
  std::string url = browserOpened(record, 1);
  ASSERT_NE(BrowserPage(url).port, 0) << url << ptest::ReadFile(log);

  const std::string sock = (dir / "state" / "kunde.sock").string();
  std::atomic<bool> stop{false};
  std::thread idle([&] {
    std::vector<int> fds(20, -1);
    while (!stop) {
      for (int& fd : fds) {
        char b;
        if (fd >= 0 && ::recv(fd, &b, 1, MSG_DONTWAIT) != 0) continue;  // still open (no EOF)
        if (fd >= 0) ::close(fd);
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock.c_str());
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      }
      std::this_thread::sleep_for(20ms);
    }
    for (int fd : fds) ::close(fd);
  });
  std::this_thread::sleep_for(200ms);  // the idle ones are there first

  secondStartEndsQuietly(args, env, dir);
  std::string opened = browserOpened(record, 2);
  stop = true;
  idle.join();
  EXPECT_EQ(opened, url + url) << "the running program opens its own page again, once";

  kill(first, SIGINT);
  expectEndsCleanly(first, log);
  EXPECT_EQ(ptest::ReadFile(record), url + url) << "the page was opened more than once for one start";
}

}  // namespace
