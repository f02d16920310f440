/*
 * Speaks the relay's TCP wire format for tests: the constructor connects, optionally from inside a
 * network namespace. Every reader takes bytes from one shared window rbuf_[rpos_, rend_), so
 * lines, raw bytes and frames can be read in turn without losing data. fill refills the window
 * only once it is empty, first without blocking, then by polling against a deadline. An incoming
 * frame is a 4-byte length and a body whose first byte is its type.
 */
#include "workshop.h"

#include "netns.h"
#include "wire/wire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace netns {

Workshop::Workshop(const std::string& ns, const std::string& host, uint16_t port) {
  auto make = [&] {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return;
    }
    int one = 1;
    // Short frames go out at once instead of waiting on Nagle's delay.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fd_ = fd;
  };
  // Run through In, the socket is made inside ns and stays there; on any failure fd_ stays -1 and
  // connected() is false.
  if (ns.empty()) make();
  else In(ns, make);
}

Workshop::~Workshop() {
  if (fd_ >= 0) close(fd_);
}

bool Workshop::SendAll(const void* p, size_t n) {
  auto* c = static_cast<const char*>(p);
  while (n > 0) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; a short write
    // continues from where it stopped.
    ssize_t w = send(fd_, c, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    c += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool Workshop::waitReadable(std::chrono::steady_clock::time_point until) {
  for (;;) {
    // Recomputed on each pass so EINTR cannot stretch the deadline; truncation to whole
    // milliseconds means under 1 ms left gives a poll that returns at once.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

bool Workshop::fill(std::chrono::steady_clock::time_point until) {
  // Resetting the window drops unread bytes, so every caller first empties it (rpos_ == rend_).
  rpos_ = rend_ = 0;
  for (;;) {
    // A non-blocking try first, so data already queued needs no poll; 0 means the peer closed.
    ssize_t r = recv(fd_, rbuf_.data(), rbuf_.size(), MSG_DONTWAIT);
    if (r > 0) {
      rend_ = static_cast<size_t>(r);
      return true;
    }
    if (r == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (!waitReadable(until)) return false;
  }
}

std::vector<uint8_t> Workshop::ReadN(size_t n, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  std::vector<uint8_t> out;
  out.reserve(n);
  while (out.size() < n) {
    if (rpos_ == rend_ && !fill(until)) break;
    // One deadline covers the whole read; on failure the bytes gathered so far are returned.
    size_t take = std::min(n - out.size(), rend_ - rpos_);
    out.insert(out.end(), rbuf_.begin() + static_cast<std::ptrdiff_t>(rpos_),
               rbuf_.begin() + static_cast<std::ptrdiff_t>(rpos_ + take));
    rpos_ += take;
  }
  return out;
}

std::optional<std::vector<uint8_t>> Workshop::ReadToEnd(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  std::vector<uint8_t> out;
  for (;;) {
    out.insert(out.end(), rbuf_.begin() + static_cast<std::ptrdiff_t>(rpos_),
               rbuf_.begin() + static_cast<std::ptrdiff_t>(rend_));
    rpos_ = rend_;
    // fill fails at end of stream, on an error and at the deadline; only the clock tells them
    // apart, so an error before the deadline also returns what was read.
    if (!fill(until)) {
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      return out;
    }
  }
}

std::optional<std::string> Workshop::ReadLine(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  std::string line;
  for (;;) {
    if (rpos_ == rend_ && !fill(until)) return std::nullopt;
    // Bytes of a line cut off by time-out or end of stream are consumed and dropped.
    char c = static_cast<char>(rbuf_[rpos_++]);
    if (c == '\n') return line;
    line.push_back(c);
  }
}

void Workshop::ShutdownWrite() { shutdown(fd_, SHUT_WR); }

std::optional<std::string> Workshop::Greet(const std::string& verb, const std::string& arg) {
  if (!Send("QZR1 " + verb + " " + arg + "\n")) return std::nullopt;
  return ReadLine();
}

bool Workshop::SendFrame(uint8_t type, const std::vector<uint8_t>& payload) {
  auto f = wire::EncodeFrame(type, payload);
  return SendAll(f.data(), f.size());
}

bool Workshop::SendUDP(uint16_t srcPort, bool broadcast, asio::ip::address_v4 dst, uint16_t dstPort,
                       const std::vector<uint8_t>& payload) {
  auto ip = dst.to_bytes();
  // Record: source port big-endian (13400 gives 0x34 0x58), broadcast flag byte, four destination
  // address bytes, destination port, then the payload.
  std::vector<uint8_t> r = {static_cast<uint8_t>(srcPort >> 8), static_cast<uint8_t>(srcPort),
                            static_cast<uint8_t>(broadcast ? 1 : 0), ip[0], ip[1], ip[2], ip[3],
                            static_cast<uint8_t>(dstPort >> 8), static_cast<uint8_t>(dstPort)};
  r.insert(r.end(), payload.begin(), payload.end());
  return SendFrame(wire::kUDPToCar, r);
}

std::optional<Frame> Workshop::ReadFrame(std::chrono::milliseconds limit) {
  auto hdr = ReadN(4, limit);
  if (hdr.size() != 4) return std::nullopt;
  auto n = wire::DecodeFrameLength(std::span<const uint8_t, 4>(hdr.data(), 4));
  if (n.err) return std::nullopt;
  // Each of the two reads gets the full limit, so one frame may take up to twice it.
  auto body = ReadN(n.value, limit);
  if (body.size() != n.value) return std::nullopt;
  return Frame{body[0], std::vector<uint8_t>(body.begin() + 1, body.end())};
}

bool Workshop::FrameBuffered() const {
  // Ready needs the 4 length bytes plus that many body bytes in the window; a length the decoder
  // rejects counts as ready because ReadFrame then fails without reading more.
  if (rend_ - rpos_ < 4) return false;
  auto n = wire::DecodeFrameLength(std::span<const uint8_t, 4>(rbuf_.data() + rpos_, 4));
  return n.err || rend_ - rpos_ - 4 >= n.value;  // a bad length fails at once, too
}

std::optional<UFrame> ParseU(const std::vector<uint8_t>& p) {
  // The incoming layout differs from SendUDP's: source address, source port, destination port, a
  // byte where only 1 sets main, then the payload.
  if (p.size() < 9) return std::nullopt;
  UFrame u;
  u.srcIP = asio::ip::address_v4({p[0], p[1], p[2], p[3]});
  u.srcPort = static_cast<uint16_t>(p[4] << 8 | p[5]);
  u.dstPort = static_cast<uint16_t>(p[6] << 8 | p[7]);
  u.main = p[8] == 1;
  u.payload.assign(p.begin() + 9, p.end());
  return u;
}

std::optional<UFrame> Workshop::NextU(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Skipped frames spend the same deadline, so a stream of other frames cannot keep NextU
    // waiting past limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto f = ReadFrame(left);
    if (!f) return std::nullopt;
    if (f->type == wire::kUDPFromCar) return ParseU(f->payload);
  }
}

}  // namespace netns
