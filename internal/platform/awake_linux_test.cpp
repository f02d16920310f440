// The logind inhibitor through a stand-in systemd-inhibit first on PATH that
// records its arguments and its end, as the real one holds the inhibitor
// for as long as it runs.
#include "platform/awake.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readFile(const fs::path& p) {
  std::ifstream f(p);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

// A folder with a stand-in systemd-inhibit (body: the script after its
// first line), made first on PATH while it lives.
class StandIn {
 public:
  explicit StandIn(const std::string& body) {
    dir_ = fs::temp_directory_path() / ("kunde-awake-" + std::to_string(::getpid()) + "-" + std::to_string(n_++));
    fs::create_directories(dir_);
    if (!body.empty()) {
      std::ofstream f(dir_ / "systemd-inhibit");
      f << "#!/bin/sh\nrec='" << record().string() << "'\n" << body;
      f.close();
      fs::permissions(dir_ / "systemd-inhibit", fs::perms::owner_all, fs::perm_options::replace);
    }
    oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    // Without the stand-in the tool is missing: only the folder is on PATH.
    ::setenv("PATH", (body.empty() ? dir_.string() : dir_.string() + ":" + oldPath_).c_str(), 1);
  }
  ~StandIn() {
    ::setenv("PATH", oldPath_.c_str(), 1);
    fs::remove_all(dir_);
  }
  fs::path record() const { return dir_ / "record"; }
  // Waits until the record holds n lines; its text.
  std::string waitLines(size_t n) {
    std::string r;
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      r = readFile(record());
      if (static_cast<size_t>(std::count(r.begin(), r.end(), '\n')) >= n) break;
      std::this_thread::sleep_for(10ms);
    }
    return r;
  }

 private:
  fs::path dir_;
  std::string oldPath_;
  static inline int n_ = 0;
};

// Holds while its command runs (until its standard input ends).
constexpr char kHolding[] =
    "trap 'echo ende >>\"$rec\"; exit 0' TERM\n"
    "echo \"start $*\" >>\"$rec\"\n"
    "cat >/dev/null\n"
    "echo ende >>\"$rec\"\n";

TEST(SleepBlocker, HeldAsAnInhibitorWhileOnAndEndedWhenOffOrGone) {
  StandIn tool(kHolding);
  const std::string start =
      "start --what=sleep:idle --mode=block --who=Quazeno® Remote --why=Der Techniker arbeitet am Auto. cat\n";
  std::vector<std::string> notes;
  {
    auto b = platform::NewSleepBlocker([&](const std::string& l) { notes.push_back(l); });
    b->KeepAwake(true);
    EXPECT_EQ(tool.waitLines(1), start);
    b->KeepAwake(true);  // already held: no second inhibitor
    // Off has ended the inhibitor by the time it returns.
    b->KeepAwake(false);
    EXPECT_EQ(readFile(tool.record()), start + "ende\n");
    b->KeepAwake(true);
    EXPECT_EQ(tool.waitLines(3), start + "ende\n" + start);
  }
  EXPECT_EQ(readFile(tool.record()), start + "ende\n" + start + "ende\n") << "the blocker's end ends the inhibitor";
  EXPECT_TRUE(notes.empty()) << notes.front();
}

// The inhibitor outlives nothing of ours, but while it runs it must hold no
// descriptor but its standard input, output and error: a socket it held
// would keep that socket's port taken after the program closed it.
TEST(SleepBlocker, TheInhibitorGetsOnlyItsStandardDescriptors) {
  // An inheritable socket, as Asio opens them, at a number no shell uses.
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(s, 0);
  int fd = ::fcntl(s, F_DUPFD, 200);
  ::close(s);
  ASSERT_GE(fd, 200);
  StandIn tool("ls /proc/$$/fd | sort -n | tr '\\n' ' ' >>\"$rec\"\necho >>\"$rec\"\ncat >/dev/null\n");
  {
    auto b = platform::NewSleepBlocker([](const std::string&) {});
    b->KeepAwake(true);
    std::string seen = tool.waitLines(1);
    EXPECT_EQ(seen.find(" " + std::to_string(fd) + " "), std::string::npos) << "the inhibitor holds fd " << fd << ": " << seen;
    EXPECT_EQ(seen.rfind("0 1 2 ", 0), 0u) << seen;
  }
  ::close(fd);
}

// Without the tool, or without logind (the tool ends at once with an
// error), the run goes on and the log says once why the laptop may sleep.
TEST(SleepBlocker, WithoutAnInhibitorOneNoteSaysWhy) {
  struct Case {
    const char* name;
    std::string body;  // empty: no systemd-inhibit at all
    std::string why;
  } cases[] = {
      {"missing", "", "systemd-inhibit fehlt"},
      {"no logind", "echo \"start $*\" >>\"$rec\"\necho 'Failed to connect to bus' >&2\nexit 1\n",
       "keine Sitzungsverwaltung (logind) erreichbar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn tool(c.body);
    std::mutex mu;
    std::vector<std::string> notes;
    auto b = platform::NewSleepBlocker([&](const std::string& l) {
      std::lock_guard lk(mu);
      notes.push_back(l);
    });
    for (int i = 0; i < 2; ++i) {
      b->KeepAwake(true);
      if (!c.body.empty()) tool.waitLines(static_cast<size_t>(i + 1));
      // The tool's own end is seen by the blocker's watch: wait for the note.
      for (int k = 0; k < 500; ++k) {
        {
          std::lock_guard lk(mu);
          if (!notes.empty()) break;
        }
        std::this_thread::sleep_for(10ms);
      }
      b->KeepAwake(false);
    }
    std::lock_guard lk(mu);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].rfind("Hinweis: Der Laptop kann während der Diagnose in den Ruhezustand gehen – " + c.why, 0),
              0u)
        << notes[0];
  }
}

}  // namespace
