// Child processes for the window tests: start with a given environment and
// output file, wait with a limit, send signals.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace ptest {

// Starts argv[0] (looked up on PATH of env) with exactly env; stdout and
// stderr go to logPath. keepFd, when >= 0, stays open in the child.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& logPath,
            int keepFd = -1);

// The wait status once the child has ended, or nothing after limit.
std::optional<int> WaitFor(pid_t pid, std::chrono::milliseconds limit);

// The current environment without the named variables, plus extra.
std::vector<std::string> Environment(const std::vector<std::string>& drop, const std::vector<std::string>& extra);

std::string ReadFile(const std::string& path);

}  // namespace ptest
