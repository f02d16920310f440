// The local server's intake and workers: one thread accepts connections and
// reads each request whole without blocking (framing in request.cpp), a
// complete one goes to a worker, which runs the router (routes.cpp) and
// writes the answer within its limit.
#include "ui/ui.h"

#include "ui/assets.h"
#include "ui/request.h"
#include "ui/routes.h"
#include "ui/socket.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace ui {
namespace {

using Clock = std::chrono::steady_clock;
using namespace sock;
using http::Pending;
using http::kMaxHead;

// A connection waits in the intake until its request line, header and body
// (of which the first kMaxBody bytes are kept; chunks are joined here) have
// arrived, and only then takes a worker. The intake checks the API's token
// and the body's framing as soon as the header is in: a request it refuses is
// answered at once, before any of its body is read, and closed. Idle or slow
// connections therefore hold no worker, however many a local program opens:
// at most kMaxWaiting connections are held, waiting or handed over and not yet
// answered (the oldest waiting one is closed to make room), each waiting for
// at most kWaitLimit. One request per connection: the answer closes it.
constexpr size_t kMaxWaiting = 1024;
constexpr auto kWaitLimit = std::chrono::seconds(20);
// Writing the answer takes at most this long; an action's own run time is
// not limited here.
constexpr auto kHoldLimit = std::chrono::seconds(10);
// Workers: requests are short; actions may wait on the network for a while.
constexpr size_t kWorkers = 16;

// Milliseconds until t, at least 0, at most max.
int msUntil(Clock::time_point t, int max) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(ms, 0, max));
}

// Waits until s is ready for ev (POLLIN or POLLOUT) or the deadline passes.
bool waitReady(socket_t s, short ev, Clock::time_point deadline) {
  for (;;) {
    pollfd p{};
    p.fd = s;
    p.events = ev;
    int n = pollFds(&p, 1, msUntil(deadline, 1000));
    if (n > 0) return true;
    if (n < 0 && !interrupted(lastError())) return false;
    if (Clock::now() >= deadline) return false;
  }
}

// The request as the intake read it, whole, and nothing more; answers go to
// the socket.
class BufferedStream : public httplib::Stream {
 public:
  BufferedStream(socket_t s, std::string request) : sock_(s), buf_(std::move(request)) {}

  bool is_readable() const override { return pos_ < buf_.size(); }
  bool is_writable() const override { return waitReady(sock_, POLLOUT, writeBy()); }

  ssize_t read(char* p, size_t n) override {
    size_t k = std::min(n, buf_.size() - pos_);
    std::memcpy(p, buf_.data() + pos_, k);
    pos_ += k;
    return static_cast<ssize_t>(k);
  }

  ssize_t write(const char* p, size_t n) override {
    const auto by = writeBy();
    size_t done = 0;
    while (done < n) {
      if (!waitReady(sock_, POLLOUT, by)) return -1;
      auto r = sendBytes(sock_, p + done, static_cast<int>(std::min<size_t>(n - done, 1 << 20)));
      if (r > 0) {
        done += static_cast<size_t>(r);
        continue;
      }
      int e = lastError();
      if (r < 0 && (wouldBlock(e) || interrupted(e))) continue;
      return -1;
    }
    return static_cast<ssize_t>(n);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(false, ip, port); }
  socket_t socket() const override { return sock_; }

 private:
  Clock::time_point writeBy() const {
    if (!writeBy_) writeBy_ = Clock::now() + kHoldLimit;
    return *writeBy_;
  }
  void address(bool remote, std::string& ip, int& port) const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int rc = remote ? ::getpeername(sock_, reinterpret_cast<sockaddr*>(&a), &len)
                    : ::getsockname(sock_, reinterpret_cast<sockaddr*>(&a), &len);
    if (rc != 0 || a.sin_family != AF_INET) return;
    char b[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, b, sizeof b);
    ip = b;
    port = ntohs(a.sin_port);
  }

  socket_t sock_;
  std::string buf_;
  size_t pos_ = 0;
  mutable std::optional<Clock::time_point> writeBy_;
};

// Servers are never stopped; they stay reachable here for the process's life.
std::mutex gServersMu;
class GatedServer;
std::vector<std::shared_ptr<GatedServer>> gServers;

// The HTTP server with the intake above in front of its router: one thread
// accepts connections and reads requests without blocking; complete ones go
// to the workers.
class GatedServer : public httplib::Server {
 public:
  // Serves on the bound listener until the process ends.
  void serve() {
    lsock_ = svr_sock_;
    setNonBlocking(lsock_);
    // A longer queue of connections not yet accepted than the library's own,
    // so that a burst of connections waits here instead of being retried.
    ::listen(lsock_, 512);
    for (;;) {
      const auto now = Clock::now();
      closeExpired(now);
      const bool listening = now >= pausedUntil_;
      if (pollIntake(now, listening) <= 0) continue;
      readWaiting();
      if (listening && fds_.back().revents != 0) acceptSome();
    }
  }

 void setToken(std::string t) { token_ = std::move(t); }

 private:
  // Closes the connections whose time in the intake has run out.
  void closeExpired(Clock::time_point now) {
    while (!waiting_.empty() && waiting_.front().deadline <= now) dropOldest();
  }

  void dropOldest() {
    closeSock(waiting_.front().sock);
    waiting_.pop_front();
  }

  // Waits until a waiting connection or, while listening, the listener has
  // something, the next deadline passes, or the pause of the listener ends.
  int pollIntake(Clock::time_point now, bool listening) {
    // Deadlines are in arrival order: the first one is the next to pass.
    Clock::time_point wake = waiting_.empty() ? now + std::chrono::seconds(1) : waiting_.front().deadline;
    if (!listening) wake = std::min(wake, pausedUntil_);
    fds_.clear();
    for (auto& p : waiting_) fds_.push_back(pollfd{p.sock, POLLIN, 0});
    if (listening) fds_.push_back(pollfd{lsock_, POLLIN, 0});
    return pollFds(fds_.data(), fds_.size(), msUntil(wake, 1000));
  }

  // Reads first, by position in fds_; then drops what was handed over or
  // closed.
  void readWaiting() {
    std::vector<bool> gone(waiting_.size(), false);
    for (size_t i = 0; i < waiting_.size(); ++i) {
      if (fds_[i].revents == 0) continue;
      gone[i] = !readMore(waiting_[i]);
    }
    size_t k = 0;
    for (size_t i = 0; i < waiting_.size(); ++i) {
      if (gone[i]) continue;
      if (k != i) waiting_[k] = std::move(waiting_[i]);
      ++k;
    }
    waiting_.resize(k);
  }

  // Takes up to 64 new connections from the listener. Out of descriptors,
  // the longest waiting connection makes room; another failure pauses the
  // listener for a moment.
  void acceptSome() {
    for (int i = 0; i < 64; ++i) {
      socket_t s = ::accept(lsock_, nullptr, nullptr);
      if (s != INVALID_SOCKET) {
        admit(s);
        continue;
      }
      int e = lastError();
      if (interrupted(e)) continue;
      if (wouldBlock(e)) return;
      if (outOfDescriptors(e) && !waiting_.empty()) {
        dropOldest();
        continue;
      }
      pausedUntil_ = Clock::now() + std::chrono::milliseconds(100);
      return;
    }
  }

  // A new connection joins the waiting ones. Handed-over requests not yet
  // answered count too: room is made among the waiting ones, or the newcomer
  // is turned away.
  void admit(socket_t s) {
    if (!setNonBlocking(s)) {
      closeSock(s);
      return;
    }
    if (waiting_.size() + busy_.load() >= kMaxWaiting) {
      if (waiting_.empty()) {
        closeSock(s);
        return;
      }
      dropOldest();
    }
    Pending p;
    p.sock = s;
    p.deadline = Clock::now() + kWaitLimit;
    waiting_.push_back(std::move(p));
  }

  // Reads what has arrived. False once the connection left the intake:
  // answered, handed to a worker, or closed.
  bool readMore(Pending& p) {
    char b[4096];
    for (;;) {
      size_t room = p.haveHead ? sizeof b : std::min(sizeof b, kMaxHead - p.buf.size());
      auto r = ::recv(p.sock, b, static_cast<int>(room), 0);
      if (r > 0) {
        std::string_view in(b, static_cast<size_t>(r));
        if (!p.haveHead) {
          p.buf.append(in);
          size_t end = p.buf.find("\r\n\r\n");
          if (end == std::string::npos) {
            if (p.buf.size() < kMaxHead) continue;
            return answer(p, 431);
          }
          auto v = http::headerReady(p, end, token_);
          if (v.status) return answer(p, v.status);
          if (v.continue100) sendSome(p.sock, "HTTP/1.1 100 Continue\r\n\r\n");
          in = std::string_view(p.buf).substr(end + 4);
        }
        if (auto done = http::takeBody(p, in)) {
          if (*done) return handOver(std::move(p));
          return answer(p, 400);
        }
        continue;
      }
      int e = lastError();
      if (r < 0 && interrupted(e)) continue;
      if (r < 0 && wouldBlock(e)) return true;
      closeSock(p.sock);  // closed by the client, or broken
      return false;
    }
  }

  // Best effort on a fresh connection, whose buffer has room for a short text.
  static void sendSome(socket_t s, std::string_view text) {
    sendBytes(s, text.data(), static_cast<int>(text.size()));
  }

  // A refusal at once, from the intake, and the end of the connection.
  static bool answer(Pending& p, int status) {
    const char* reason = status == 403   ? "Forbidden"
                         : status == 417 ? "Expectation Failed"
                         : status == 431 ? "Request Header Fields Too Large"
                                         : "Bad Request";
    const std::string body = status == 403 ? "nein\n" : "";
    sendSome(p.sock, "HTTP/1.1 " + std::to_string(status) + " " + reason +
                         "\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
                         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    shutdownSend(p.sock);
    closeSock(p.sock);
    return false;
  }

  // The whole request, with its body and a plain length, goes to a worker.
  bool handOver(Pending&& p) {
    std::string request = p.head + "Content-Length: " + std::to_string(p.body.size()) + "\r\n\r\n" + p.body;
    auto job = std::make_shared<Pending>(std::move(p));
    job->buf = std::move(request);
    ++busy_;
    workers_.enqueue([this, job] {
      api::tMethod = job->method;
      BufferedStream strm(job->sock, std::move(job->buf));
      bool closed = false;
      process_request(strm, /*close_connection=*/true, closed, nullptr);
      api::tMethod.clear();
      shutdownSend(job->sock);
      closeSock(job->sock);
      --busy_;
    });
    return false;
  }

  std::string token_;
  // The intake's own, used by the thread in serve() only.
  socket_t lsock_ = INVALID_SOCKET;
  std::deque<Pending> waiting_;
  std::vector<pollfd> fds_;  // waiting_ in order, then the listener while listening
  Clock::time_point pausedUntil_{};
  std::atomic<size_t> busy_{0};  // handed over, not yet answered
  httplib::ThreadPool workers_{kWorkers};
};

}  // namespace

base::Result<Server> Start(const std::string& page, StatusProvider status, Actions actions) {
  auto token = detail::newToken();
  if (token.err) return token.err;
  auto st = std::make_shared<api::State>();
  st->token = token.value;
  st->page = FindAsset(page);
  if (!st->page) return base::Error("Seite nicht gefunden: " + page);
  st->status = std::move(status);
  st->actions = std::move(actions);

  auto srv = std::make_shared<GatedServer>();
  srv->setToken(st->token);
  api::route(st, *srv);
  int port = srv->bind_to_any_port("127.0.0.1");
  if (port <= 0) return base::Error("Der lokale Server konnte nicht starten (127.0.0.1).");
  {
    std::lock_guard lk(gServersMu);
    gServers.push_back(srv);
  }
  std::thread([srv] { srv->serve(); }).detach();

  Server s;
  s.token = st->token;
  s.URL = "http://127.0.0.1:" + std::to_string(port) + "/?t=" + s.token;
  return s;
}

}  // namespace ui
