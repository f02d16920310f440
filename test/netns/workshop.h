// The workshop side of the wire format for tests and benchmarks: a control
// session ('u' frames out, 'U' and 'S' frames in) or a tunnel, over a plain
// blocking TCP socket with time limits on every read.
//
// Thread rules: one Workshop per thread at a time. Connect may make the
// socket inside a network namespace; after that any thread may use it.
#pragma once

#include <asio/ip/address_v4.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace netns {

using namespace std::chrono_literals;

struct UFrame {  // a UDPFromCar record
  asio::ip::address_v4 srcIP;
  uint16_t srcPort = 0;
  uint16_t dstPort = 0;
  bool main = false;
  std::vector<uint8_t> payload;
};

struct Frame {
  uint8_t type = 0;
  std::vector<uint8_t> payload;
};

class Workshop {
 public:
  // Connects to host:port from inside ns (empty: the caller's namespace).
  Workshop(const std::string& ns, const std::string& host, uint16_t port);
  ~Workshop();
  Workshop(const Workshop&) = delete;
  Workshop& operator=(const Workshop&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  bool SendAll(const void* p, size_t n);
  bool Send(const std::string& s) { return SendAll(s.data(), s.size()); }
  // Reads up to the LF (not kept); nullopt on time-out or end of stream.
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit = 10s);
  // Reads exactly n bytes; fewer on end of stream or time-out.
  std::vector<uint8_t> ReadN(size_t n, std::chrono::milliseconds limit = 10s);
  // Reads until the peer's end of stream; nullopt on time-out.
  std::optional<std::vector<uint8_t>> ReadToEnd(std::chrono::milliseconds limit = 10s);
  void ShutdownWrite();

  // Control session: "QZR1 CTRL code" and its answer line.
  std::optional<std::string> Greet(const std::string& verb, const std::string& arg);
  bool SendFrame(uint8_t type, const std::vector<uint8_t>& payload);
  bool SendUDP(uint16_t srcPort, bool broadcast, asio::ip::address_v4 dst, uint16_t dstPort,
               const std::vector<uint8_t>& payload);
  std::optional<Frame> ReadFrame(std::chrono::milliseconds limit = 10s);
  // The next 'U' frame, skipping others (status frames); nullopt on time-out.
  std::optional<UFrame> NextU(std::chrono::milliseconds limit = 10s);
  // Whether a whole frame has been read already, so that the next ReadFrame
  // or NextU returns without a system call.
  bool FrameBuffered() const;

 private:
  bool waitReadable(std::chrono::steady_clock::time_point until);
  // Refills the read buffer with what the socket has; false at the end of
  // the stream, on an error or on time-out.
  bool fill(std::chrono::steady_clock::time_point until);
  int fd_ = -1;
  std::vector<uint8_t> rbuf_ = std::vector<uint8_t>(256 * 1024);
  size_t rpos_ = 0, rend_ = 0;
};

std::optional<UFrame> ParseU(const std::vector<uint8_t>& p);

}  // namespace netns
