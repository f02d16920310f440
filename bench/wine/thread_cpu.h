// CPU time per thread of running processes, read from /proc: a snapshot
// before and one after a transfer give each thread's share of a core over
// it. Threads that started or ended in between are left out.
//
// Thread rules: plain functions, callable from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace winebench {

struct ThreadTime {
  pid_t tid = 0;
  std::string name;  // the process's name, '/', the thread's name
  uint64_t ns = 0;   // time on a CPU so far
};

// Every thread of the given processes (missing ones are skipped).
std::vector<ThreadTime> Snapshot(const std::vector<pid_t>& pids);

struct ThreadShare {
  std::string name;
  double cores = 0;  // CPU seconds over wall seconds
};

// Each thread's share of a core between two snapshots secs apart, busiest
// first; threads under atLeast are left out.
std::vector<ThreadShare> Shares(const std::vector<ThreadTime>& before, const std::vector<ThreadTime>& after,
                                double secs, double atLeast = 0);

// CPU seconds of the calling thread so far.
double ThisThreadCpu();

// The process whose name is name and whose environment holds entry
// ("WINEPREFIX=/tmp/x"); 0 when there is none.
pid_t FindProcess(const std::string& name, const std::string& entry);

}  // namespace winebench
