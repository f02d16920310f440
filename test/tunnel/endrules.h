// The tunnel's end rules (end_rules.txt beside this file) for the tests that
// drive a tunnel from its two outer ends: the table, the stream the side that
// ends first sends, and the checks of how and when each side's reading ended.
// Plain descriptors and blocking calls; the checks report through gtest.
#pragma once

#include "streamend.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tunneltest {

struct EndRule {
  std::string first, how, other, workshop, car, ends;
};

// The rows of the table at path.
inline std::vector<EndRule> EndRules(const std::string& path) {
  std::ifstream f(path);
  EXPECT_TRUE(f) << "the table of end rules is missing";
  std::vector<EndRule> rules;
  for (std::string line; std::getline(f, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream in(line);
    EndRule r;
    in >> r.first >> r.how >> r.other >> r.workshop >> r.car >> r.ends;
    EXPECT_TRUE(in) << "bad row: " << line;
    rules.push_back(r);
  }
  return rules;
}

inline bool SendAll(int fd, std::string_view b) {
  for (size_t at = 0; at < b.size();) {
    ssize_t n = ::send(fd, b.data() + at, b.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// Ends the connection with a reset instead of a clean end.
inline void ResetFd(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

// The bytes of a stream, by their offset, so that a reader can check what
// it got without a copy of what was sent.
inline uint8_t StreamByte(size_t i) { return static_cast<uint8_t>(i * 7 + (i >> 12)); }

// The few bytes a side sends before it ends, in the non-bulk case.
constexpr std::string_view kFewBytes("\x00\x07\x0e\x15\x1c", 5);

inline bool IsStreamStart(const std::vector<uint8_t>& got) {
  for (size_t i = 0; i < got.size(); ++i)
    if (got[i] != StreamByte(i)) return false;
  return true;
}

// Sends the stream on fd until stop is set or fd fails; how many bytes went.
inline size_t SendStream(int fd, const std::atomic<bool>& stop) {
  std::vector<uint8_t> chunk(1 << 16);
  size_t sent = 0;
  while (!stop) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 20) != 1) continue;
    for (size_t k = 0; k < chunk.size(); ++k) chunk[k] = StreamByte(sent + k);
    ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN) break;
    if (n > 0) sent += static_cast<size_t>(n);
  }
  return sent;
}

// What happened in one run of a row, seen from the outer ends.
struct EndRun {
  StreamEnd wsEnd, carEnd;
  size_t sent = 0;     // the stream's bytes the first side sent
  std::string talked;  // what the other side sent after the first end
  std::chrono::steady_clock::time_point firstEnd, lastByte, otherFin;
};

// Plays a row between a tunnel's outer ends (the workshop's wsFd, the car's
// carFd): readers on the sides the row looks at, a few bytes or a bulk
// stream from the side that ends first, its end (endFirst does it the row's
// way), and where the other side talks, four ticks a tick apart (more than
// one grace in all) and then its half-close. Returns when both readers have.
inline EndRun PlayRow(const EndRule& r, bool bulk, int wsFd, int carFd, const std::function<void()>& endFirst,
                      std::chrono::steady_clock::duration tick, std::chrono::steady_clock::duration readLimit) {
  using namespace std::chrono_literals;
  const bool carFirst = r.first == "car";
  const int firstFd = carFirst ? carFd : wsFd, otherFd = carFirst ? wsFd : carFd;
  EndRun e;
  // The side that resets its own connection is not read.
  std::thread wsReader, carReader;
  if (r.workshop != "-") wsReader = std::thread([&] { e.wsEnd = ReadToEnd(wsFd, readLimit); });
  if (r.car != "-") carReader = std::thread([&] { e.carEnd = ReadToEnd(carFd, readLimit); });

  e.sent = kFewBytes.size();
  if (bulk) {
    std::atomic<bool> stop{false};
    auto streamed = std::async(std::launch::async, [&] { return SendStream(firstFd, stop); });
    std::this_thread::sleep_for(150ms);
    stop = true;
    e.sent = streamed.get();
  } else {
    EXPECT_TRUE(SendAll(firstFd, kFewBytes));
  }
  e.firstEnd = e.lastByte = e.otherFin = std::chrono::steady_clock::now();
  endFirst();
  if (r.other == "talks") {
    for (int k = 0; k < 4; ++k) {
      std::this_thread::sleep_for(tick);
      EXPECT_TRUE(SendAll(otherFd, "tick"));
      e.talked += "tick";
      e.lastByte = std::chrono::steady_clock::now();
    }
    e.otherFin = std::chrono::steady_clock::now();
    ::shutdown(otherFd, SHUT_WR);
  }
  for (auto* th : {&wsReader, &carReader})
    if (th->joinable()) th->join();
  return e;
}

// Checks a run against its row: how each side's reading ended, that a clean
// end came after every byte, and when the tunnel was over.
inline void CheckEnds(const EndRule& r, const EndRun& e, std::chrono::steady_clock::duration grace) {
  using namespace std::chrono_literals;
  if (r.workshop != "-") {
    EXPECT_EQ(e.wsEnd.how, r.workshop) << "the workshop's end";
  }
  if (r.car != "-") {
    EXPECT_EQ(e.carEnd.how, r.car) << "the car's end";
  }
  // Whoever saw a clean end got everything that was sent to it.
  const bool carFirst = r.first == "car";
  const StreamEnd& firstGot = carFirst ? e.carEnd : e.wsEnd;
  const StreamEnd& otherGot = carFirst ? e.wsEnd : e.carEnd;
  if (otherGot.how == "eof") {
    EXPECT_EQ(otherGot.got.size(), e.sent);
    EXPECT_TRUE(IsStreamStart(otherGot.got)) << "other bytes than were sent";
  }
  if (firstGot.how == "eof") {
    EXPECT_EQ(std::string(firstGot.got.begin(), firstGot.got.end()), e.talked);
  }

  std::chrono::steady_clock::time_point ended{};
  for (const StreamEnd* s : {&e.wsEnd, &e.carEnd})
    if (s->how != "open") ended = std::max(ended, s->at);
  if (r.ends == "now") {
    EXPECT_LT(ended - e.firstEnd, grace / 2) << "not at once";
  } else if (r.ends == "other") {
    EXPECT_GE(ended, e.otherFin);
    EXPECT_LT(ended - e.otherFin, grace / 2) << "not with the other side's end";
  } else {
    EXPECT_GE(ended - std::max(e.firstEnd, e.lastByte), grace - 50ms) << "before a grace of silence";
    EXPECT_LT(ended - std::max(e.firstEnd, e.lastByte), grace + 2s);
  }
}

}  // namespace tunneltest
