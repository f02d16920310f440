// What the Wine benchmarks share: a program started in its own process
// group with its output in a file, and the Wine session of the prefix in
// WINEPREFIX started inside a network namespace.
//
// Thread rules: a Proc is used by one thread.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace winebench {

struct Proc {
  pid_t pid = -1;
  std::filesystem::path out;
  Proc(std::vector<std::string> args, std::filesystem::path outFile) : out(std::move(outFile)) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid, argv[0], &fa, &at, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
  }
  bool waitFor(const std::string& text, std::chrono::seconds limit) {
    using namespace std::chrono_literals;
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(50ms)) {
      std::ifstream f(out);
      std::string s((std::istreambuf_iterator<char>(f)), {});
      if (s.find(text) != std::string::npos) return true;
    }
    return false;
  }
  ~Proc() {
    if (pid > 0) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// Ends the prefix's Wine session.
inline void stopWine() { [[maybe_unused]] int rc = std::system("wineserver -k >/dev/null 2>&1"); }

// A new Wine session inside namespace ns: Wine makes its sockets in its
// server and lists adapters in a service of the session, so both must start
// there.
inline void startWineIn(const std::string& ns) {
  stopWine();
  [[maybe_unused]] int rc = std::system(("ip netns exec " + ns + " wineserver -p >/dev/null 2>&1 </dev/null; ip netns exec " +
                                          ns + " wine cmd /c exit >/dev/null 2>&1 </dev/null")
                                             .c_str());
}

}  // namespace winebench
