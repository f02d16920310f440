/*
 * Reads per-thread CPU time from /proc. Snapshot lists each thread of the given processes with the
 * first schedstat field in nanoseconds. Shares pairs two snapshots by thread id and turns the
 * difference into cores, busiest first. ThisThreadCpu uses getrusage, and FindProcess matches a
 * process by its comm line and an exact environment entry.
 */
#include "thread_cpu.h"

#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

namespace winebench {

namespace fs = std::filesystem;

namespace {

std::string firstLine(const fs::path& p) {
  std::ifstream f(p);
  std::string s;
  std::getline(f, s);
  return s;
}

}  // namespace

std::vector<ThreadTime> Snapshot(const std::vector<pid_t>& pids) {
  std::vector<ThreadTime> out;
  for (pid_t pid : pids) {
    fs::path dir = "/proc/" + std::to_string(pid);
    std::error_code ec;
    std::string proc = firstLine(dir / "comm");
    // The error_code makes a process that has exited yield no threads instead of throwing.
    for (const auto& t : fs::directory_iterator(dir / "task", ec)) {
      // schedstat's first field: nanoseconds on a CPU, finer than stat's ticks.
      std::string sched = firstLine(t.path() / "schedstat");
      // An empty read means the thread ended between listing and reading.
      if (sched.empty()) continue;
      ThreadTime tt;
      tt.tid = static_cast<pid_t>(std::stol(t.path().filename().string()));
      tt.name = proc + "/" + firstLine(t.path() / "comm");
      // stoull stops at the first space, keeping only the leading field.
      tt.ns = std::stoull(sched);
      out.push_back(std::move(tt));
    }
  }
  return out;
}

std::vector<ThreadShare> Shares(const std::vector<ThreadTime>& before, const std::vector<ThreadTime>& after,
                                double secs, double atLeast) {
  std::map<pid_t, uint64_t> start;
  // Threads found only in after have no start and are skipped.
  for (const auto& t : before) start[t.tid] = t.ns;
  std::vector<ThreadShare> out;
  for (const auto& t : after) {
    auto it = start.find(t.tid);
    if (it == start.end() || secs <= 0) continue;
    // For example, 1.5e9 ns more over 2 s gives 0.75 cores.
    double cores = double(t.ns - it->second) / 1e9 / secs;
    if (cores >= atLeast) out.push_back({t.name, cores});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.cores > b.cores; });
  return out;
}

double ThisThreadCpu() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  // User and system time are added together.
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

pid_t FindProcess(const std::string& name, const std::string& entry) {
  std::error_code ec;
  for (const auto& d : fs::directory_iterator("/proc", ec)) {
    std::string pid = d.path().filename().string();
    // Only all-digit /proc entries are processes.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (firstLine(d.path() / "comm") != name) continue;
    std::ifstream f(d.path() / "environ");
    std::string env((std::istreambuf_iterator<char>(f)), {});
    for (size_t at = 0; at < env.size();) {
      size_t end = env.find('\0', at);
      if (end == std::string::npos) end = env.size();
      // The length must match too, so "WINEPREFIX=/tmp/x" does not match "WINEPREFIX=/tmp/xy".
      if (env.compare(at, end - at, entry) == 0) return static_cast<pid_t>(std::stol(pid));
      at = end + 1;
    }
  }
  return 0;
}

}  // namespace winebench
