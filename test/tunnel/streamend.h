// How the reading of one outer end of a tunnel ends, for the tests of the
// tunnel's end rules (end_rules.txt beside this file): blocking calls on a
// plain descriptor, with a time limit.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tunneltest {

struct StreamEnd {
  std::vector<uint8_t> got;  // what came before the end (counted only, unless kept)
  size_t n = 0;
  std::string how = "open";  // eof, reset, another error's text, or open (nothing within the limit)
  std::chrono::steady_clock::time_point at;
};

// Reads fd until its end or until limit has passed.
inline StreamEnd ReadToEnd(int fd, std::chrono::steady_clock::duration limit, bool keep = true) {
  using Clock = std::chrono::steady_clock;
  StreamEnd e;
  const auto until = Clock::now() + limit;
  std::vector<uint8_t> buf(1 << 16);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1) return e;
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n > 0) {
      e.n += static_cast<size_t>(n);
      if (keep) e.got.insert(e.got.end(), buf.begin(), buf.begin() + n);
      continue;
    }
    e.at = Clock::now();
    e.how = n == 0 ? "eof" : errno == ECONNRESET ? "reset" : std::strerror(errno);
    return e;
  }
}

}  // namespace tunneltest
