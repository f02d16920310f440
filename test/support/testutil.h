// Test helpers for the agent: a workshop client that speaks the wire format
// over blocking loopback sockets, and an agent run on a thread of its own.
#pragma once

#include "kunde/agent.h"

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <optional>
#include <thread>

namespace kunde::testing {

inline uint16_t freePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

struct Frame {
  uint8_t type = 0;
  std::string payload;
};

class WorkshopClient {
 public:
  // Connects from the given local address; reads give up after readLimit.
  WorkshopClient(uint16_t port, const std::string& from = "127.0.0.1",
                 std::chrono::milliseconds readLimit = std::chrono::milliseconds(5000))
      : sock_(io_), limit_(readLimit) {
    sock_.open(asio::ip::tcp::v4());
    sock_.bind({asio::ip::make_address(from), 0});
    sock_.connect({asio::ip::make_address("127.0.0.1"), port});
  }

  void Send(std::string_view bytes) { asio::write(sock_, asio::buffer(bytes)); }

  void SendFrame(uint8_t type, std::string_view payload) {
    std::string f(4, '\0');
    uint32_t n = static_cast<uint32_t>(payload.size() + 1);
    f[0] = static_cast<char>(n >> 24); f[1] = static_cast<char>(n >> 16);
    f[2] = static_cast<char>(n >> 8); f[3] = static_cast<char>(n);
    f.push_back(static_cast<char>(type));
    f.append(payload);
    Send(f);
  }

  // The answer line with its LF, or what came before the stream ended.
  std::string ReadLine() {
    std::string line;
    char c;
    while (readExactly(&c, 1)) {
      line.push_back(c);
      if (c == '\n') break;
    }
    return line;
  }

  std::optional<Frame> ReadFrame() {
    uint8_t h[5];
    if (!readExactly(h, 5)) return std::nullopt;
    uint32_t n = (uint32_t(h[0]) << 24) | (uint32_t(h[1]) << 16) | (uint32_t(h[2]) << 8) | h[3];
    if (n == 0) return std::nullopt;
    Frame f{h[4], std::string(n - 1, '\0')};
    if (n > 1 && !readExactly(f.payload.data(), n - 1)) return std::nullopt;
    return f;
  }

  // Reads frames until one of the type arrives (others are skipped).
  std::optional<Frame> WaitFrame(uint8_t type) {
    for (;;) {
      auto f = ReadFrame();
      if (!f || f->type == type) return f;
    }
  }

  // True when the agent closed the connection without sending anything more.
  bool ClosedSilently() {
    char c;
    if (!waitReadable()) return false;
    ssize_t n = ::recv(sock_.native_handle(), &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

  uint16_t localPort() const { return sock_.local_endpoint().port(); }

  // Ends the connection in order, as a workshop that is done: its end first,
  // then whatever the agent still sends, up to the agent's end (a close with
  // unread data would be a reset).
  void Close() {
    std::error_code ignored;
    sock_.shutdown(asio::socket_base::shutdown_send, ignored);
    char buf[4096];
    while (waitReadable() && ::recv(sock_.native_handle(), buf, sizeof buf, 0) > 0) {
    }
    sock_.close(ignored);
  }
  // Ends it with a reset, as a broken link does.
  void Reset() {
    std::error_code ignored;
    sock_.set_option(asio::socket_base::linger(true, 0), ignored);
    sock_.close(ignored);
  }

 private:
  // Waits until the socket can be read (data or end), at most the read limit.
  bool waitReadable() {
    pollfd p{sock_.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit_.count())) == 1;
  }
  bool readExactly(void* buf, size_t n) {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
      if (!waitReadable()) return false;
      ssize_t got = ::recv(sock_.native_handle(), p, n, 0);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }

  asio::io_context io_;
  asio::ip::tcp::socket sock_;
  std::chrono::milliseconds limit_;
};

// The descriptors of this process, counted in /proc/self/fd.
inline std::vector<int> openDescriptors() {
  std::vector<int> fds;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return fds;
  int own = ::dirfd(d);
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.' && std::atoi(e->d_name) != own) fds.push_back(std::atoi(e->d_name));
  ::closedir(d);
  return fds;
}

// Runs this process out of descriptors, as a machine with a low limit and
// many connections would: the soft limit goes down to just above the highest
// open descriptor, and the gaps below it are filled. Everything that needs a
// new descriptor then fails with "Too many open files" until this ends.
class DescriptorsUsedUp {
 public:
  DescriptorsUsedUp() {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    // Let connections that are closing settle first, so that no descriptor
    // is freed behind the limit.
    auto fds = openDescriptors();
    for (int same = 0, tries = 0; same < 3 && tries < 100; ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      auto now = openDescriptors();
      same = now == fds ? same + 1 : 0;
      fds = std::move(now);
    }
    int highest = fds.empty() ? 2 : *std::max_element(fds.begin(), fds.end());
    rlimit low = old_;
    low.rlim_cur = static_cast<rlim_t>(highest + 1);
    ok_ = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers_.push_back(fd);
  }
  ~DescriptorsUsedUp() {
    for (int fd : fillers_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old_);
  }
  DescriptorsUsedUp(const DescriptorsUsedUp&) = delete;
  DescriptorsUsedUp& operator=(const DescriptorsUsedUp&) = delete;
  bool ok() const { return ok_; }

 private:
  rlimit old_{};
  bool ok_ = false;
  std::vector<int> fillers_;
};

// Records what the agent asks of the system's sleep blocker.
class SleepRecorder : public platform::SleepBlocker {
 public:
  void KeepAwake(bool on) override {
    std::lock_guard lk(mu_);
    calls_.push_back(on);
    cv_.notify_all();
  }
  // The calls once there are n of them (or after 5 s).
  std::vector<bool> WaitCalls(size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 5s, [&] { return calls_.size() >= n; });
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<bool> calls_;
};

// An agent on the direct node at 127.0.0.1:port, with 127.0.0.1 as workshop.
class RunningAgent {
 public:
  explicit RunningAgent(Config cfg = {}, std::function<void(Timing&)> tune = nullptr) {
    port = freePort();
    if (cfg.Code.empty()) cfg.Code = "123456";
    if (cfg.ControlURL.empty())
      cfg.ControlURL = "direct://127.0.0.1:" + std::to_string(port) + "?werkstatt=127.0.0.1";
    cfg.Logf = [this](const std::string& line) {
      std::lock_guard lk(mu_);
      lines_.push_back(line);
      cv_.notify_all();
    };
    agent = Agent::New(cfg);
    Timing t;
    if (tune) tune(t);
    agent->setTiming(t);
    ctx = base::Context::WithCancel(base::Context::Background());
    thread_ = std::thread([this] { result = agent->Run(ctx); });
    WaitLog("Mit Quazeno® verbunden");
    // The line comes just before the listener opens: wait for it to answer.
    asio::io_context io;
    for (int i = 0; i < 500; ++i) {
      asio::ip::tcp::socket probe(io);
      std::error_code ec;
      probe.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
      if (!ec) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~RunningAgent() {
    Stop();
    agent.reset();  // joins the agent's io thread, which may still log from a session
  }

  void Stop() {
    ctx->Cancel();
    if (thread_.joinable()) thread_.join();
  }

  // Waits until a log line contains text; true when it came.
  bool WaitLog(const std::string& text, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      for (const auto& l : lines_)
        if (l.find(text) != std::string::npos) return true;
      return false;
    });
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  int CountLog(const std::string& text) {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }

  uint16_t port = 0;
  std::shared_ptr<Agent> agent;
  base::ContextPtr ctx;
  base::Error result;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

}  // namespace kunde::testing
