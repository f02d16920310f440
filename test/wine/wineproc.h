// kunde.exe under Wine for the tests: the program started through
// "wine cmd /c" in a process group of its own, its output collected, and an
// interrupt that reaches it as Ctrl+C.
//
// Thread rules: a WineProc is used by one test thread.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace winetest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Wine starts a program in a second or two; on a loaded machine more.
constexpr auto kStart = 60s;

const fs::path& workDir() {
  static const fs::path dir = [] {
    char tmpl[] = "/tmp/kunde-wine-XXXXXX";
    return fs::path(::mkdtemp(tmpl));
  }();
  return dir;
}

// Z: is the whole Linux file system in every Wine prefix.
std::string winPath(const fs::path& p) {
  std::string s = "Z:" + p.string();
  for (auto& c : s)
    if (c == '/') c = '\\';
  return s;
}

std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

// A file of a process's /proc folder, or nothing when the process has gone
// meanwhile (reading a vanished process's file fails with ESRCH, which an
// ifstream throws from under its iterator).
std::string procFile(const fs::path& procDir, const char* name) {
  std::string s;
  int fd = ::open((procDir / name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return s;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return s;
}

std::string cmdlineOf(const fs::path& procDir) { return procFile(procDir, "cmdline"); }

// When a process started, in clock ticks since boot; 0 when it has gone
// meanwhile.
unsigned long long startOf(pid_t pid) {
  std::string stat = procFile(fs::path("/proc") / std::to_string(pid), "stat");
  size_t end = stat.rfind(')');  // the name in parentheses may hold anything
  if (end == std::string::npos) return 0;
  std::istringstream rest(stat.substr(end + 1));
  std::string field;
  for (int i = 3; i < 22 && rest >> field; ++i) {
  }
  unsigned long long ticks = 0;
  rest >> ticks;
  return ticks;
}

// The program's own process in the group: the first started of those whose
// command line starts with exe, 0 when there is none. Wine forks the
// program's process to start a helper (the desktop's explorer.exe at the
// program's first window class), and until a fork runs the helper it has the
// program's command line. A SIGINT there runs Wine's Ctrl+C handler in a
// half-made process, which can hang on a lock that the fork left taken; the
// program's process then never ends.
pid_t programProcess(pid_t group, const std::string& exe) {
  pid_t first = 0;
  unsigned long long firstStart = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(name);
    if (::getpgid(pid) != group || cmdlineOf(e.path()).rfind(exe, 0) != 0) continue;
    unsigned long long start = startOf(pid);
    if (start == 0) continue;
    if (first == 0 || start < firstStart || (start == firstStart && pid < first)) {
      first = pid;
      firstStart = start;
    }
  }
  return first;
}

// The C runtime's text mode writes CRLF; the lines themselves are compared.
std::string unCRLF(std::string s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i)
    if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) out += s[i];
  return out;
}

// kunde.exe started through "wine cmd /c" in a process group of its own:
// then an interrupt sent to the group reaches the program as Ctrl+C.
class WineProc {
 public:
  // launcher: a command that runs Wine elsewhere, e.g. {"ip", "netns", "exec", NS}.
  explicit WineProc(std::vector<std::string> args, const fs::path& exe = KUNDE_EXE,
                    std::vector<std::string> launcher = {}) {
    int out[2], err[2];
    EXPECT_EQ(::pipe(out), 0);
    EXPECT_EQ(::pipe(err), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addclose(&fa, err[0]);
    // Nothing else of the test: a socket it holds would live on in Wine's
    // processes (the program, cmd, the session's explorer) after the test
    // closed it, a listener still taking connections on its port.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    exe_ = winPath(exe);
    std::vector<std::string> all = launcher;
    for (const char* w : {"wine", "cmd", "/c"}) all.push_back(w);
    all.push_back(exe_);
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawnp(&pid_, argv[0], &fa, &attr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    ::close(err[1]);
    outReader_ = std::thread([this, fd = out[0]] { drain(fd, out_); });
    errReader_ = std::thread([this, fd = err[0]] { drain(fd, err_); });
  }
  ~WineProc() {
    if (pid_ > 0 && !exited_) {
      ::kill(-pid_, SIGKILL);
      Wait();
    }
  }
  // The exit code; after limit, the program is killed and the code is -1.
  int Wait(std::chrono::seconds limit = std::chrono::seconds(120)) {
    int st = 0;
    const auto end = std::chrono::steady_clock::now() + limit;
    pid_t r;
    while ((r = ::waitpid(pid_, &st, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const bool late = r == 0;
    if (late) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
    }
    exited_ = true;
    // Wine may leave a helper of the session in the group (the desktop
    // window's explorer.exe) holding the pipes open; the program is done.
    ::kill(-pid_, SIGKILL);
    outReader_.join();
    errReader_.join();
    if (late) {
      ADD_FAILURE() << exe_ << " still ran after " << limit.count() << " s; its output:\n" << Out() << Err();
      return -1;
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  // SIGINT to the program's own Wine process becomes its Ctrl+C. Not to the
  // whole group: cmd would take it too and end with an exit code of its own.
  void Interrupt() {
    if (pid_t pid = programProcess(pid_, exe_)) ::kill(pid, SIGINT);
  }
  bool WaitOut(const std::string& text, std::chrono::seconds limit = kStart) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Out().find(text) != std::string::npos) return true;
      if (exitedEarly()) return Out().find(text) != std::string::npos;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  std::string Out() {
    std::lock_guard lk(mu_);
    return unCRLF(out_);
  }
  std::string Err() {
    std::lock_guard lk(mu_);
    return unCRLF(err_);
  }

 private:
  bool exitedEarly() {
    std::lock_guard lk(mu_);
    return outClosed_;
  }
  void drain(int fd, std::string& into) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
      std::lock_guard lk(mu_);
      into.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    std::lock_guard lk(mu_);
    if (&into == &out_) outClosed_ = true;
  }
  pid_t pid_ = -1;
  std::string exe_;  // its Windows path, which its process shows as argv[0]
  bool exited_ = false;
  bool outClosed_ = false;
  std::mutex mu_;
  std::string out_, err_;
  std::thread outReader_, errReader_;
};


// A client of the program's control port once its listener answers (it opens
// right after the program's "verbunden" line); empty after tries × 50 ms.
template <class Client>
std::unique_ptr<Client> connectWhenListening(uint16_t port, int tries = 100) {
  for (int i = 0; i < tries; ++i) {
    try {
      return std::make_unique<Client>(port);
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  return nullptr;
}

// Points Wine at the prefix that the test run made (test/wine/prefix.sh), without
// a display, and starts its session. launcher as for WineProc.
inline bool startWine(const std::string& launcher = "") {
  // The prefix that the test run made (test/wine/prefix.sh), no display.
  ::setenv("WINEPREFIX", std::getenv("KUNDE_WINE_PREFIX") ? std::getenv("KUNDE_WINE_PREFIX") : KUNDE_WINE_PREFIX, 1);
  ::setenv("WINEARCH", "win64", 1);
  ::setenv("WINEDEBUG", "-all", 1);
  ::setenv("WINEDLLOVERRIDES", "mscoree,mshtml=;winemenubuilder.exe=d", 1);
  ::unsetenv("DISPLAY");
  // The Wine session (its server and the prefix's own Windows services)
  // starts once here, away from the tests' pipes: a service that inherited
  // a test's standard output would hold it open after that test's program
  // has ended.
  [[maybe_unused]] int running = std::system((launcher + " wineserver -p >/dev/null 2>&1 </dev/null").c_str());  // may run already
  if (std::system((launcher + " wine cmd /c exit >/dev/null 2>&1 </dev/null").c_str()) != 0) {
    std::fprintf(stderr, "cannot start Wine in %s\n", KUNDE_WINE_PREFIX);
    return false;
  }
  return true;
}

// Ends the prefix's Wine session and waits until its server is gone, so that
// the next session starts afresh instead of joining a dying one.
inline void stopWine() {
  [[maybe_unused]] int rc = std::system("wineserver -k >/dev/null 2>&1; wineserver -w >/dev/null 2>&1");
}

// The main of a Wine test program: the tests run in one Wine session of the
// prefix, and the tests' work folder goes afterwards. Listing the tests (the
// build does, to register them) needs no Wine.
inline int runWineTests(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  if (!startWine()) return 1;
  int rc = RUN_ALL_TESTS();
  fs::remove_all(workDir());
  stopWine();
  return rc;
}

}  // namespace winetest
