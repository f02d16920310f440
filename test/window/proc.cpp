/*
 * Helpers that start child processes with an exact environment and log file, wait on them with a
 * limit, build environments and read files whole. Environment builds the list that Spawn then
 * hands to the child unchanged.
 */
#include "proc.h"

#include <spawn.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace ptest {

pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& logPath,
            int keepFd) {
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Stderr is duplicated onto the log opened as stdout, so both streams share one file.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  (void)keepFd;  // inherited: opened without O_CLOEXEC by the caller
  // PATH lookup in the child's environment, not ours.
  std::string prog = argv[0];
  // A bare name is searched in the PATH entries of env; if no entry holds an executable, prog
  // stays bare and posix_spawn resolves it against the working directory.
  if (prog.find('/') == std::string::npos) {
    for (auto& s : env) {
      if (s.rfind("PATH=", 0) != 0) continue;
      std::stringstream dirs(s.substr(5));
      std::string dir;
      while (std::getline(dirs, dir, ':')) {
        std::string cand = dir + "/" + prog;
        if (access(cand.c_str(), X_OK) == 0) {
          prog = cand;
          break;
        }
      }
    }
  }
  pid_t pid = -1;
  // Any spawn error becomes -1, which callers check with pid > 0.
  if (posix_spawn(&pid, prog.c_str(), &fa, nullptr, a.data(), e.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

std::optional<int> WaitFor(pid_t pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    // The raw wait status is returned, for WIFEXITED and its kin.
    if (r == pid) return status;
    // A waitpid error, such as a pid already reaped, also gives nothing, just like a timeout.
    if (r < 0) return std::nullopt;
    if (std::chrono::steady_clock::now() > end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::vector<std::string> Environment(const std::vector<std::string>& drop, const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  for (char** p = environ; *p; ++p) {
    std::string kv = *p;
    std::string key = kv.substr(0, kv.find('='));
    bool dropped = false;
    for (auto& d : drop) dropped |= key == d;
    // An extra with the same key also drops the inherited variable, so "PATH=/x" replaces PATH
    // rather than duplicating it.
    for (auto& x : extra) dropped |= x.substr(0, x.find('=')) == key;
    if (!dropped) out.push_back(kv);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace ptest
