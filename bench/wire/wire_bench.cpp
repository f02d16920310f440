// The frame path as the program uses it, each beside a peer that does the
// same necessary work, in one run (random interleaving, repetitions with
// min/median/max, see run.sh):
//
//   UFrame / UFramePeer: the car's datagram as a 'U' frame, built the way the
//     UDP relay builds it (wire::UDPFromCar::Frame, one buffer, one copy of
//     the payload), against one allocation and one memcpy of the same bytes.
//   SessionPings / PlainPings: bursts of 64 ping frames through a control
//     session of the real agent on loopback (its buffered frame reader and
//     its frame encoder, what every 'u' frame passes), against a plain
//     blocking peer on loopback that reads through one buffer and answers
//     each frame with one encoded frame: the same reads, copies and writes
//     the job needs, without the agent. Bytes counted: the payloads, once.
//   ChatText / ChatTextCopyPeer: a 1,000-character German text with line
//     breaks, tabs and a few characters that are removed.
#include "support/testutil.h"
#include "wire/chat.h"
#include "wire/wire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/ip/address_v4.hpp>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

std::vector<uint8_t> Payload(std::size_t n) {
  std::vector<uint8_t> p(n);
  for (std::size_t i = 0; i < n; ++i) p[i] = uint8_t(i * 131 + 7);
  return p;
}

double minOf(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double maxOf(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

// Every benchmark reports min and max of its repetitions beside the median.
void spread(benchmark::internal::Benchmark* b) {
  b->ComputeStatistics("min", minOf)->ComputeStatistics("max", maxOf);
}

void UFrame(benchmark::State& state) {
  const auto payload = Payload(std::size_t(state.range(0)));
  wire::UDPFromCar r{asio::ip::make_address_v4("169.254.20.2"), 13400, 13400, true, payload};
  for (auto _ : state) {
    auto f = r.Frame();
    benchmark::DoNotOptimize(f.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(UFrame)->Apply(spread)->Arg(100)->Arg(1400)->Arg(64 << 10);

void UFramePeer(benchmark::State& state) {
  const auto payload = Payload(std::size_t(state.range(0)));
  for (auto _ : state) {
    std::vector<uint8_t> f(5 + wire::kUDPFromCarHeader + payload.size());
    std::memcpy(f.data() + 5 + wire::kUDPFromCarHeader, payload.data(), payload.size());
    benchmark::DoNotOptimize(f.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(UFramePeer)->Apply(spread)->Arg(100)->Arg(1400)->Arg(64 << 10);

// ---- ping bursts over loopback ----

constexpr int kBurst = 64;

bool readFull(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

bool writeFull(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

int connectTo(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends bursts of 64 'p' frames and reads the 64 'P' frames back, checking
// each payload; status frames in between are skipped.
void pingBursts(benchmark::State& state, int fd) {
  const auto payload = Payload(std::size_t(state.range(0)));
  std::vector<uint8_t> burst;
  for (int i = 0; i < kBurst; ++i) {
    auto f = wire::EncodeFrame(wire::kPing, payload);
    burst.insert(burst.end(), f.begin(), f.end());
  }
  std::vector<uint8_t> in(payload.size() + 1);
  for (auto _ : state) {
    if (!writeFull(fd, burst.data(), burst.size())) {
      state.SkipWithError("send failed");
      return;
    }
    for (int got = 0; got < kBurst;) {
      uint8_t hdr[4];
      if (!readFull(fd, hdr, 4)) {
        state.SkipWithError("no answer");
        return;
      }
      uint32_t n = uint32_t(hdr[0]) << 24 | uint32_t(hdr[1]) << 16 | uint32_t(hdr[2]) << 8 | hdr[3];
      if (n == 0 || n > wire::kMaxFrame) {
        state.SkipWithError("bad frame");
        return;
      }
      in.resize(n);
      if (!readFull(fd, in.data(), n)) {
        state.SkipWithError("frame cut");
        return;
      }
      if (in[0] != wire::kPong) continue;
      if (n != payload.size() + 1 || std::memcmp(in.data() + 1, payload.data(), payload.size()) != 0) {
        state.SkipWithError("the pong differs from the ping");
        return;
      }
      ++got;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kBurst * state.range(0));
}

void SessionPings(benchmark::State& state) {
  kunde::testing::RunningAgent agent;
  int fd = -1;
  for (int i = 0; i < 100 && fd < 0; ++i) {  // the listener opens right after the connected line
    fd = connectTo(agent.port);
    if (fd < 0) std::this_thread::sleep_for(20ms);
  }
  const char greet[] = "QZR1 CTRL 123456\n";
  uint8_t ok[3];
  if (fd < 0 || !writeFull(fd, reinterpret_cast<const uint8_t*>(greet), sizeof greet - 1) || !readFull(fd, ok, 3) ||
      std::memcmp(ok, "OK\n", 3) != 0) {
    state.SkipWithError("no control session");
    if (fd >= 0) close(fd);
    return;
  }
  pingBursts(state, fd);
  close(fd);
}
BENCHMARK(SessionPings)->Apply(spread)->Arg(100)->Arg(1400)->Arg(16 << 10)->UseRealTime();

// The peer: one thread, one 64 KiB read buffer, every ping answered by one
// encoded pong frame written at once.
class PlainPeer {
 public:
  PlainPeer() {
    ls_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(ls_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(ls_, 1);
    getsockname(ls_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    t_ = std::thread([this] { serve(); });
  }
  ~PlainPeer() {
    shutdown(ls_, SHUT_RDWR);
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
    t_.join();
    close(ls_);
    if (fd_ >= 0) close(fd_);
  }
  uint16_t port = 0;

 private:
  void serve() {
    fd_ = accept4(ls_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd_ < 0) return;
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<uint8_t> buf(64 * 1024);
    size_t start = 0, end = 0;
    for (;;) {
      // Frames whole in the buffer are answered; then the rest moves to the front.
      while (end - start >= 4) {
        auto n = wire::DecodeFrameLength(std::span<const uint8_t, 4>(buf.data() + start, 4));
        if (n.err) return;
        if (end - start < 4 + size_t{n.value}) {
          if (buf.size() < 4 + size_t{n.value}) buf.resize(4 + size_t{n.value});
          break;
        }
        auto out = wire::EncodeFrame(wire::kPong, std::span<const uint8_t>(buf.data() + start + 5, n.value - 1));
        if (!writeFull(fd_, out.data(), out.size())) return;
        start += 4 + n.value;
      }
      std::memmove(buf.data(), buf.data() + start, end - start);
      end -= start;
      start = 0;
      ssize_t r = recv(fd_, buf.data() + end, buf.size() - end, 0);
      if (r <= 0) return;
      end += size_t(r);
    }
  }
  int ls_ = -1, fd_ = -1;
  std::thread t_;
};

void PlainPings(benchmark::State& state) {
  PlainPeer peer;
  int fd = connectTo(peer.port);
  if (fd < 0) {
    state.SkipWithError("no connection");
    return;
  }
  pingBursts(state, fd);
  close(fd);
}
BENCHMARK(PlainPings)->Apply(spread)->Arg(100)->Arg(1400)->Arg(16 << 10)->UseRealTime();

// Exactly 1,000 characters (code points), repeating one line.
std::string ChatSample() {
  const std::string line = "Grüß Gott, der Wagen steht in der Garage.\r\n\tBitte Zündung an – danke! \u202E";
  std::string s;
  std::size_t chars = 0;
  for (std::size_t i = 0; chars < 1000; i = (i + 1) % line.size()) {
    if ((uint8_t(line[i]) & 0xC0) != 0x80) ++chars;  // a character starts here
    s += line[i];
    while ((uint8_t(line[(i + 1) % line.size()]) & 0xC0) == 0x80) s += line[++i];
  }
  return s;
}

void ChatText(benchmark::State& state) {
  const std::string in = ChatSample();
  for (auto _ : state) {
    std::string out = wire::ChatText(in);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
  state.counters["in_bytes"] = double(in.size());
}
BENCHMARK(ChatText)->Apply(spread);

void ChatTextCopyPeer(benchmark::State& state) {
  const std::string in = ChatSample();
  for (auto _ : state) {
    std::string out(in);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}
BENCHMARK(ChatTextCopyPeer)->Apply(spread);

}  // namespace

BENCHMARK_MAIN();
