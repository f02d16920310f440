// Tunnel and UDP relay figures of the agent against peers in the same run:
// a laptop namespace joined to a bench car by a veth pair; the agent on the
// direct node in the laptop namespace; two socat relays (its default 8 KiB
// buffer and a fair 128 KiB one) and direct connections as the peers.
//
// Every transfer is verified: the data is random, the car hashes what it
// receives and answers with the hash and the byte count, echoes are compared
// byte for byte, datagrams carry a sequence number and are compared whole. A
// path that cuts or mangles data fails the benchmark.
//
// The paths take turns within every measurement and the order rotates from
// round to round, so that all of them see the same load; each ratio is given
// as min / median / max over the rounds.
//
//   throughput    1, 4 and 16 streams to the car (bulk MiB in all, each way split)
//   round trip    100-byte request and echo, 10,000 times, p50/p99
//   UDP relay     'u' frames -> car -> 'U' frames against plain UDP, both with
//                 64 datagrams in flight, against a batched echo on the car
//
// Usage: tunnel_bench [bulk MiB, default 1024] [rounds, default 3] [only]
// where only picks measurements for a profile: a comma list of tput1, tput4,
// tput16, rtt, udp (default: all).
#include "support/testutil.h"
#include "netns.h"
#include "workshop.h"
#include "wire/wire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clk = std::chrono::steady_clock;

constexpr const char* kCarIP = "169.254.20.2";
constexpr uint16_t kDoIP = 13400;
constexpr uint16_t kSocatBig = 19000, kSocatDefault = 19001;
constexpr size_t kChunk = 1 << 20;

double secs(Clk::duration d) { return std::chrono::duration<double>(d).count(); }

// ---- data: a pool of random bytes, streams cut from it at shifting offsets ----

const std::vector<uint8_t>& pool() {
  static const std::vector<uint8_t> p = [] {
    std::vector<uint8_t> v(64 << 20);
    std::mt19937_64 rng(20261217);
    for (size_t i = 0; i < v.size(); i += 8) {
      uint64_t x = rng();
      std::memcpy(v.data() + i, &x, 8);
    }
    return v;
  }();
  return p;
}

// Chunk k of stream s: 1 MiB of the pool, never the same offset twice in a row.
const uint8_t* chunkOf(uint32_t s, size_t k) {
  size_t span = pool().size() - kChunk;
  return pool().data() + ((s * 104729ull + k * 7919ull) * 4096 + s * 8) % span;
}

// A position-dependent hash, fast enough not to limit a relay (four
// independent 64-bit lanes; bytes may arrive cut anywhere).
class Hasher {
 public:
  void Update(const uint8_t* p, size_t n) {
    count_ += n;
    while (n > 0 && fill_ > 0) {
      carry_[fill_++] = *p++;
      --n;
      if (fill_ == 32) {
        block(carry_);
        fill_ = 0;
      }
    }
    if (fill_ == 0) {
      for (; n >= 32; p += 32, n -= 32) block(p);
      std::memcpy(carry_, p, n);
      fill_ = n;
    }
  }
  uint64_t Sum() const {
    uint64_t h = l_[0] ^ rot(l_[1], 17) ^ rot(l_[2], 31) ^ rot(l_[3], 47) ^ count_;
    for (size_t i = 0; i < fill_; ++i) h = (h ^ carry_[i]) * kMul;
    return h;
  }
  uint64_t count() const { return count_; }

 private:
  static constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
  static uint64_t rot(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
  void block(const uint8_t* p) {
    for (int i = 0; i < 4; ++i) {
      uint64_t w;
      std::memcpy(&w, p + 8 * i, 8);
      l_[i] = rot((l_[i] ^ w) * kMul, 29);
    }
  }
  uint64_t l_[4] = {1, 2, 3, 4};
  uint8_t carry_[32];
  size_t fill_ = 0;
  uint64_t count_ = 0;
};

uint64_t expectedHash(uint32_t s, size_t bytes) {
  Hasher h;
  for (size_t k = 0, done = 0; done < bytes; ++k, done += kChunk) h.Update(chunkOf(s, k), std::min(kChunk, bytes - done));
  return h.Sum();
}

// ---- the bench car: TCP on 13400 ('S' hash sink, 'E' echo), UDP echo on 13400 ----

bool readFull(int fd, void* p, size_t n) {
  auto* b = static_cast<uint8_t*>(p);
  while (n > 0) {
    ssize_t r = recv(fd, b, n, 0);
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool writeFull(int fd, const void* p, size_t n) {
  auto* b = static_cast<const uint8_t*>(p);
  while (n > 0) {
    ssize_t w = send(fd, b, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    b += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

void serveTcp(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{120, 0};  // a stuck peer cannot keep the thread forever
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char mode = 0;
  if (!readFull(fd, &mode, 1)) return;
  std::vector<uint8_t> buf(kChunk);
  if (mode == 'S') {
    Hasher h;
    for (;;) {
      ssize_t r = recv(fd, buf.data(), buf.size(), 0);
      if (r < 0) return;  // no answer: the sender sees the failure
      if (r == 0) break;
      h.Update(buf.data(), static_cast<size_t>(r));
    }
    uint64_t out[2] = {h.Sum(), h.count()};
    writeFull(fd, out, sizeof out);
  } else if (mode == 'E') {
    for (;;) {
      ssize_t r = recv(fd, buf.data(), buf.size(), 0);
      if (r <= 0 || !writeFull(fd, buf.data(), static_cast<size_t>(r))) return;
    }
  }
}

class BenchCar {
 public:
  explicit BenchCar(const std::string& ns) {
    netns::In(ns, [&] {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(kDoIP);
      inet_pton(AF_INET, kCarIP, &a.sin_addr);
      int one = 1;
      tcp_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      udp_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      int big = 4 << 20;
      setsockopt(udp_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
      ok_ = bind(tcp_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(tcp_, 64) == 0 &&
            bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    });
    if (!ok_) return;
    tcpThread_ = std::thread([this] { acceptLoop(); });
    udpThread_ = std::thread([this] { udpEcho(); });
  }
  ~BenchCar() {
    stop_ = true;
    if (tcpThread_.joinable()) tcpThread_.join();
    if (udpThread_.joinable()) udpThread_.join();
    for (auto& t : conns_) t.join();
    if (tcp_ >= 0) close(tcp_);
    if (udp_ >= 0) close(udp_);
  }
  bool ok() const { return ok_; }

 private:
  void acceptLoop() {
    while (!stop_) {
      pollfd p{tcp_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      int fd = accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      conns_.emplace_back([fd] {
        serveTcp(fd);
        close(fd);
      });
    }
  }
  // The batched echo: up to 64 datagrams per receive and per send.
  void udpEcho() {
    constexpr int kBatch = 64;
    std::vector<std::array<uint8_t, 2048>> bufs(kBatch);
    std::vector<sockaddr_in> from(kBatch);
    std::vector<iovec> iov(kBatch);
    std::vector<mmsghdr> msgs(kBatch);
    while (!stop_) {
      pollfd p{udp_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      for (int i = 0; i < kBatch; ++i) {
        iov[i] = {bufs[i].data(), bufs[i].size()};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      }
      int n = recvmmsg(udp_, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
      if (n <= 0) continue;
      for (int i = 0; i < n; ++i) iov[i].iov_len = msgs[i].msg_len;
      for (int sent = 0; sent < n;) {
        int w = sendmmsg(udp_, msgs.data() + sent, static_cast<unsigned>(n - sent), 0);
        if (w <= 0) break;
        sent += w;
      }
    }
  }
  int tcp_ = -1, udp_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread tcpThread_, udpThread_;
  std::vector<std::thread> conns_;  // only touched by the accept thread until the end
};

// ---- the paths ----

struct Path {
  std::string name;
  std::function<std::unique_ptr<netns::Workshop>()> open;  // a stream to the car's 13400
};

// Sends stream s (bytes long) and checks the car's hash against want.
bool sendVerified(const Path& p, uint32_t s, size_t bytes, uint64_t want, std::string& why) {
  auto w = p.open();
  if (!w) {
    why = p.name + ": no connection";
    return false;
  }
  if (!w->SendAll("S", 1)) return false;
  for (size_t k = 0, done = 0; done < bytes; ++k, done += kChunk)
    if (!w->SendAll(chunkOf(s, k), std::min(kChunk, bytes - done))) {
      why = p.name + ": send failed after " + std::to_string(done) + " bytes: " + std::strerror(errno);
      return false;
    }
  w->ShutdownWrite();
  auto r = w->ReadN(16, 120s);
  if (r.size() != 16) {
    why = p.name + ": no hash from the car";
    return false;
  }
  uint64_t got[2];
  std::memcpy(got, r.data(), 16);
  if (got[1] != bytes || got[0] != want) {
    why = p.name + ": the car received " + std::to_string(got[1]) + " bytes with another hash (sent " +
          std::to_string(bytes) + ")";
    return false;
  }
  return true;
}

// Aggregate MiB/s of n parallel streams of bytes/n each; 0 on any failure.
double throughput(const Path& p, int n, size_t bytes, std::string& why) {
  size_t each = bytes / static_cast<size_t>(n);
  std::vector<std::thread> ts;
  std::vector<std::string> whys(static_cast<size_t>(n));
  std::atomic<int> ok{0};
  static std::map<std::pair<int, size_t>, uint64_t> want;  // the expected hashes, made before the clock runs
  for (int i = 1; i <= n; ++i)
    if (!want.count({i, each})) want[{i, each}] = expectedHash(static_cast<uint32_t>(i), each);
  auto t0 = Clk::now();
  for (int i = 0; i < n; ++i)
    ts.emplace_back([&, i] {
      ok += sendVerified(p, static_cast<uint32_t>(i + 1), each, want.at({i + 1, each}), whys[static_cast<size_t>(i)]);
    });
  for (auto& t : ts) t.join();
  double s = secs(Clk::now() - t0);
  if (ok != n) {
    for (auto& w : whys)
      if (!w.empty()) why = w;
    return 0;
  }
  return static_cast<double>(each * static_cast<size_t>(n)) / (1 << 20) / s;
}

struct Percentiles {
  double p50 = 0, p99 = 0;  // microseconds
};

Percentiles percentiles(std::vector<double> us) {
  if (us.empty()) return {};
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

Percentiles roundTrips(const Path& p, int n, std::string& why) {
  auto w = p.open();
  if (!w || !w->SendAll("E", 1)) {
    why = p.name + ": no connection";
    return {};
  }
  std::vector<double> us;
  us.reserve(static_cast<size_t>(n));
  for (int k = 0; k < n; ++k) {
    const uint8_t* req = pool().data() + static_cast<size_t>(k) * 977;
    auto t0 = Clk::now();
    if (!w->SendAll(req, 100)) {
      why = p.name + ": send failed";
      return {};
    }
    auto got = w->ReadN(100, 5s);
    us.push_back(secs(Clk::now() - t0) * 1e6);
    if (got.size() != 100 || std::memcmp(got.data(), req, 100) != 0) {
      why = p.name + ": echo " + std::to_string(k) + " differs or is missing";
      return {};
    }
  }
  return percentiles(std::move(us));
}

// ---- UDP: 100-byte DoIP diagnostic messages with a sequence number ----

std::vector<uint8_t> datagram(uint32_t seq) {
  std::vector<uint8_t> d = {0x02, 0xFD, 0x80, 0x01, 0x00, 0x00, 0x00, 92};
  d.resize(100);
  std::memcpy(d.data() + 8, &seq, 4);
  std::memcpy(d.data() + 12, pool().data() + (seq % 100000) * 613, 88);
  return d;
}

// Checks an echoed datagram; its sequence number, or -1 when it is not one of ours.
int64_t checkEcho(const uint8_t* p, size_t n) {
  if (n != 100) return -1;
  uint32_t seq;
  std::memcpy(&seq, p + 8, 4);
  auto want = datagram(seq);
  return std::memcmp(want.data(), p, 100) == 0 ? seq : -1;
}

struct UdpResult {
  double rate = 0;  // datagrams/s
  Percentiles rtt;
};

// The agent: 'u' frames in batches with `window` outstanding, answers as 'U'.
UdpResult udpAgent(netns::Workshop& w, int n, int window, int rtts, std::string& why) {
  std::vector<uint8_t> batch;
  std::vector<bool> seen(static_cast<size_t>(n));
  auto frameOf = [](uint32_t seq) {
    std::vector<uint8_t> record = {0x34, 0x58, 0, 169, 254, 20, 2, 0x34, 0x58};  // 13400 -> car's 13400
    auto d = datagram(seq);
    record.insert(record.end(), d.begin(), d.end());
    return wire::EncodeFrame(wire::kUDPToCar, record);
  };
  int sent = 0, got = 0;
  UdpResult r;
  auto t0 = Clk::now();
  while (got < n) {
    batch.clear();
    for (; sent < n && sent - got < window; ++sent) {
      auto f = frameOf(static_cast<uint32_t>(sent));
      batch.insert(batch.end(), f.begin(), f.end());
    }
    if (!batch.empty() && !w.SendAll(batch.data(), batch.size())) {
      why = "agent: send failed";
      return {};
    }
    // Every answer that has arrived (at least one), as the direct side's
    // recvmmsg takes them, before the window is refilled with one write. A
    // buffered frame may be the agent's status push: with every datagram
    // back, the window is refilled first.
    do {
      auto u = w.NextU(2s);
      if (!u) {
        why = "agent: " + std::to_string(n - got) + " datagrams not back within 2 s";
        return {};
      }
      if (u->payload.size() != 100) continue;  // not one of ours (the car's answer to a search)
      int64_t seq = checkEcho(u->payload.data(), u->payload.size());
      if (seq < 0 || seq >= n || seen[static_cast<size_t>(seq)]) {
        why = "agent: a datagram came back changed or twice";
        return {};
      }
      seen[static_cast<size_t>(seq)] = true;
      ++got;
    } while (got < sent && w.FrameBuffered());
  }
  r.rate = n / secs(Clk::now() - t0);
  std::vector<double> us;
  for (int k = 0; k < rtts; ++k) {
    auto f = frameOf(static_cast<uint32_t>(n + k));
    auto t1 = Clk::now();
    if (!w.SendAll(f.data(), f.size())) return {};
    auto u = w.NextU(2s);
    if (!u || checkEcho(u->payload.data(), u->payload.size()) != n + k) {
      why = "agent: round trip " + std::to_string(k) + " lost or changed";
      return {};
    }
    us.push_back(secs(Clk::now() - t1) * 1e6);
  }
  r.rtt = percentiles(std::move(us));
  return r;
}

// Plain UDP from the laptop namespace, batched the same way (sendmmsg and
// recvmmsg), with a receive time-out.
UdpResult udpDirect(const std::string& ns, int n, int window, int rtts, std::string& why) {
  int fd = -1;
  netns::In(ns, [&] {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "169.254.10.1", &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      fd = -1;
    }
  });
  if (fd < 0) {
    why = "direct: no socket";
    return {};
  }
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in car{};
  car.sin_family = AF_INET;
  car.sin_port = htons(kDoIP);
  inet_pton(AF_INET, kCarIP, &car.sin_addr);

  std::vector<std::vector<uint8_t>> out(static_cast<size_t>(window));
  std::vector<std::array<uint8_t, 2048>> in(static_cast<size_t>(window));
  std::vector<iovec> iov(static_cast<size_t>(window));
  std::vector<mmsghdr> msgs(static_cast<size_t>(window));
  std::vector<bool> seen(static_cast<size_t>(n) + static_cast<size_t>(rtts));
  UdpResult r;
  auto fail = [&](const std::string& w) {
    why = "direct: " + w;
    close(fd);
    return UdpResult{};
  };
  auto exchange = [&](int& sent, int& got, int limit, int win) -> bool {
    int k = 0;
    for (; sent < limit && sent - got < win; ++sent, ++k) {
      out[static_cast<size_t>(k)] = datagram(static_cast<uint32_t>(sent));
      iov[static_cast<size_t>(k)] = {out[static_cast<size_t>(k)].data(), 100};
      msgs[static_cast<size_t>(k)] = {};
      msgs[static_cast<size_t>(k)].msg_hdr.msg_iov = &iov[static_cast<size_t>(k)];
      msgs[static_cast<size_t>(k)].msg_hdr.msg_iovlen = 1;
      msgs[static_cast<size_t>(k)].msg_hdr.msg_name = &car;
      msgs[static_cast<size_t>(k)].msg_hdr.msg_namelen = sizeof car;
    }
    for (int done = 0; done < k;) {
      int w = sendmmsg(fd, msgs.data() + done, static_cast<unsigned>(k - done), 0);
      if (w <= 0) return false;
      done += w;
    }
    for (int i = 0; i < win; ++i) {
      iov[static_cast<size_t>(i)] = {in[static_cast<size_t>(i)].data(), in[static_cast<size_t>(i)].size()};
      msgs[static_cast<size_t>(i)] = {};
      msgs[static_cast<size_t>(i)].msg_hdr.msg_iov = &iov[static_cast<size_t>(i)];
      msgs[static_cast<size_t>(i)].msg_hdr.msg_iovlen = 1;
    }
    int m = recvmmsg(fd, msgs.data(), static_cast<unsigned>(win), MSG_WAITFORONE, nullptr);
    if (m <= 0) return false;
    for (int i = 0; i < m; ++i) {
      int64_t seq = checkEcho(in[static_cast<size_t>(i)].data(), msgs[static_cast<size_t>(i)].msg_len);
      if (seq < 0 || seq >= limit || seen[static_cast<size_t>(seq)]) return false;
      seen[static_cast<size_t>(seq)] = true;
      ++got;
    }
    return true;
  };
  int sent = 0, got = 0;
  auto t0 = Clk::now();
  while (got < n)
    if (!exchange(sent, got, n, window)) return fail(std::to_string(n - got) + " datagrams lost, late or changed");
  r.rate = n / secs(Clk::now() - t0);
  std::vector<double> us;
  for (int k = 0; k < rtts; ++k) {
    auto t1 = Clk::now();
    if (!exchange(sent, got, n + k + 1, 1)) return fail("round trip lost or changed");
    us.push_back(secs(Clk::now() - t1) * 1e6);
  }
  r.rtt = percentiles(std::move(us));
  close(fd);
  return r;
}

// ---- report ----

struct Spread {
  double min = 0, med = 0, max = 0;
};

Spread spread(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

void printSpread(const char* what, const std::vector<double>& v, const char* fmt, const char* goal = "") {
  auto s = spread(v);
  std::string f = std::string("  %-44s ") + fmt + " / " + fmt + " / " + fmt + "  %s\n";
  std::printf(f.c_str(), what, s.min, s.med, s.max, goal);
}

// Starts a helper program that ends with this process, however it ends, and
// keeps its output away from ours.
pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) _exit(1);
  int null = open("/dev/null", O_RDWR);
  dup2(null, 1);
  dup2(null, 2);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execvp(argv[0], argv.data());
  _exit(127);
}

// Namespaces and socat children go on every way out: a signal is taken by
// this thread, which removes them and ends the process.
std::vector<std::string> gNamespaces;
std::vector<pid_t> gChildren;

void cleanupOnSignal(sigset_t set) {
  int sig = 0;
  sigwait(&set, &sig);
  for (pid_t p : gChildren) kill(p, SIGTERM);
  for (auto& n : gNamespaces) netns::Sh("ip netns del " + n);
  std::fprintf(stderr, "tunnel bench: stopped by signal %d, namespaces removed\n", sig);
  _exit(128 + sig);
}

}  // namespace

int main(int argc, char** argv) {
  size_t bulk = 1ull << 30;
  int rounds = 3;
  if (argc > 1) bulk = std::stoull(argv[1]) << 20;  // MiB; 0: the UDP relay only
  if (argc > 2) rounds = std::max(1, std::stoi(argv[2]));
  std::string only = argc > 3 ? "," + std::string(argv[3]) + "," : "";
  auto wanted = [&](const std::string& m) { return only.empty() || only.find("," + m + ",") != std::string::npos; };
  if (auto why = netns::Usable(); !why.empty()) {
    std::fprintf(stderr, "tunnel bench: %s\n", why.c_str());
    return 1;
  }
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);  // every later thread inherits it

  netns::Lab lab;
  std::string lap = lab.Add("blap"), carNs = lab.Add("bcar");
  gNamespaces = {lap, carNs};
  std::thread(cleanupOnSignal, sigs).detach();
  lab.Link(lap, "enet0", "169.254.10.1/16", carNs, "car0", "169.254.20.2/16");
  if (!lab.error().empty()) {
    std::fprintf(stderr, "tunnel bench: %s\n", lab.error().c_str());
    return 1;
  }
  pool();
  BenchCar car(carNs);
  netns::Enter inLap(lap);
  if (!car.ok() || !inLap.ok()) {
    std::fprintf(stderr, "tunnel bench: the bench car or the laptop namespace failed\n");
    return 1;
  }

  kunde::testing::RunningAgent agent({}, [](kunde::Timing& t) { t.discoveryEvery = 3600s; });
  if (!agent.WaitLog("ENET-Kabel an \"enet0\"", 10s)) {
    std::fprintf(stderr, "tunnel bench: the agent found no adapter\n");
    return 1;
  }
  std::string target = std::string("TCP:") + kCarIP + ":" + std::to_string(kDoIP);
  for (auto [port, opts] : {std::pair{kSocatBig, std::string("-b131072")}, std::pair{kSocatDefault, std::string()}}) {
    std::vector<std::string> args = {"socat"};
    if (!opts.empty()) args.push_back(opts);
    // A backlog for 16 connections at once (socat's default, 5, drops some).
    args.push_back("TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork,backlog=64");
    args.push_back(target);
    pid_t pid = spawn(args);
    if (pid < 0) {
      std::fprintf(stderr, "tunnel bench: cannot start socat\n");
      return 1;
    }
    gChildren.push_back(pid);
  }
  std::this_thread::sleep_for(300ms);

  auto plain = [](std::string host, uint16_t port) {
    return [host, port]() -> std::unique_ptr<netns::Workshop> {
      auto w = std::make_unique<netns::Workshop>("", host, port);
      return w->connected() ? std::move(w) : nullptr;
    };
  };
  std::vector<Path> paths = {
      {"agent",
       [&]() -> std::unique_ptr<netns::Workshop> {
         auto w = std::make_unique<netns::Workshop>("", "127.0.0.1", agent.port);
         if (w->Greet("TCP", std::string(kCarIP) + ":13400").value_or("") != "OK") return nullptr;
         return w;
       }},
      {"socat-b128k", plain("127.0.0.1", kSocatBig)},
      {"socat", plain("127.0.0.1", kSocatDefault)},
      {"direct", plain(kCarIP, kDoIP)},
  };

  // Results per round: name -> value.
  using Round = std::map<std::string, double>;
  std::map<std::string, std::vector<Round>> res;  // measure -> rounds
  std::string why;
  int failed = 0;
  auto record = [&](const std::string& measure, int round, const std::string& path, double v) {
    auto& rs = res[measure];
    if (rs.size() <= static_cast<size_t>(round)) rs.resize(static_cast<size_t>(round) + 1);
    rs[static_cast<size_t>(round)][path] = v;
    if (v == 0) {
      ++failed;
      std::fprintf(stderr, "tunnel bench: %s, round %d: %s\n", measure.c_str(), round + 1, why.c_str());
    }
  };

  netns::Workshop ctrl("", "127.0.0.1", agent.port);
  if (ctrl.Greet("CTRL", "123456").value_or("") != "OK") {
    std::fprintf(stderr, "tunnel bench: no control session\n");
    return 1;
  }
  for (int r = 0; r < rounds; ++r) {
    std::vector<Path> order(paths.begin() + r % static_cast<int>(paths.size()), paths.end());
    order.insert(order.end(), paths.begin(), paths.begin() + r % static_cast<int>(paths.size()));
    std::fprintf(stderr, "round %d of %d\n", r + 1, rounds);
    if (bulk > 0) {
      for (int n : {1, 4, 16}) {
        if (!wanted("tput" + std::to_string(n))) continue;
        for (auto& p : order) {
          why.clear();
          record("tput" + std::to_string(n), r, p.name, throughput(p, n, bulk, why));
        }
      }
      for (auto& p : order) {
        if (!wanted("rtt")) break;
        why.clear();
        auto rt = roundTrips(p, 10000, why);
        record("rtt50", r, p.name, rt.p50);
        record("rtt99", r, p.name, rt.p99);
      }
    }
    // UDP: the two sides in turns.
    for (int k = 0; k < 2 && wanted("udp"); ++k) {
      why.clear();
      UdpResult u = (k + r) % 2 == 0 ? udpAgent(ctrl, 200000, 64, 5000, why) : udpDirect(lap, 200000, 64, 5000, why);
      std::string who = (k + r) % 2 == 0 ? "agent" : "direct";
      record("udp", r, who, u.rate);
      record("udp50", r, who, u.rtt.p50);
      record("udp99", r, who, u.rtt.p99);
    }
  }

  auto col = [&](const std::string& m, const std::string& p) {
    std::vector<double> v;
    for (auto& rd : res[m]) v.push_back(rd[p]);
    return v;
  };
  auto ratio = [&](const std::string& m, const std::string& a, const std::string& b) {
    std::vector<double> v;
    for (auto& rd : res[m])
      if (rd[b] > 0) v.push_back(rd[a] / rd[b]);
    return v;
  };
  std::printf("Tunnel benchmark: %d rounds, paths interleaved; min / median / max\n", rounds);
  if (bulk > 0) {
    for (int n : {1, 4, 16}) {
      std::string m = "tput" + std::to_string(n);
      if (!res.count(m)) continue;
      std::printf("TCP throughput, %d stream%s, %zu MiB in all, verified (MiB/s)\n", n, n > 1 ? "s" : "", bulk >> 20);
      for (auto& p : paths) printSpread(p.name.c_str(), col(m, p.name), "%8.0f");
      printSpread("agent ÷ socat -b 131072", ratio(m, "agent", "socat-b128k"), "%8.2f",
                  n == 1 ? "(goal >= 1.5)" : "");
      printSpread("agent ÷ socat (8 KiB default)", ratio(m, "agent", "socat"), "%8.2f");
      printSpread("agent ÷ direct", ratio(m, "agent", "direct"), "%8.2f",
                  n == 4 ? "(goal >= 0.8)" : n == 16 ? "(goal >= 0.7)" : "");
    }
  }
  if (bulk > 0 && res.count("rtt50")) {
    std::printf("TCP round trip, 100 bytes, 10,000 times, verified (µs)\n");
    for (auto& p : paths) {
      printSpread((p.name + " p50").c_str(), col("rtt50", p.name), "%8.1f");
      printSpread((p.name + " p99").c_str(), col("rtt99", p.name), "%8.1f");
    }
    std::vector<double> added, addedSocat;
    for (auto& rd : res["rtt50"]) {
      double a = rd["agent"] - rd["direct"], s = rd["socat-b128k"] - rd["direct"];
      added.push_back(a);
      addedSocat.push_back(s);
    }
    printSpread("agent p50 added over direct (µs)", added, "%8.1f");
    printSpread("socat -b 131072 p50 added over direct (µs)", addedSocat, "%8.1f");
    std::vector<double> r;
    for (size_t i = 0; i < added.size(); ++i)
      if (addedSocat[i] > 0) r.push_back(added[i] / addedSocat[i]);
    printSpread("agent added ÷ socat added", r, "%8.2f", "(goal <= 0.8)");
  }
  if (res.count("udp")) {
  std::printf("UDP relay, 100-byte datagrams, 64 in flight, 200,000, verified\n");
  printSpread("agent datagrams/s", col("udp", "agent"), "%8.0f");
  printSpread("direct (batched echo) datagrams/s", col("udp", "direct"), "%8.0f");
  printSpread("agent ÷ direct", ratio("udp", "agent", "direct"), "%8.2f", "(goal >= 0.8)");
  printSpread("agent round trip p50 (µs)", col("udp50", "agent"), "%8.1f");
  printSpread("direct round trip p50 (µs)", col("udp50", "direct"), "%8.1f");
  }

  for (pid_t p : gChildren) {
    kill(p, SIGTERM);
    waitpid(p, nullptr, 0);
  }
  gChildren.clear();
  if (failed) std::printf("FAILED: %d measurements did not complete or were not byte-exact\n", failed);
  return failed ? 1 : 0;
}
