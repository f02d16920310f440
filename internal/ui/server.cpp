#include "ui/ui.h"

#include "ui/assets.h"

#include <httplib.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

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
constexpr size_t kMaxHead = 16384;      // request line and header fields
constexpr size_t kMaxChunkLine = 1024;  // a chunk's size line or a trailer field
// Writing the answer takes at most this long; an action's own run time is
// not limited here.
constexpr auto kHoldLimit = std::chrono::seconds(10);
// Workers: requests are short; actions may wait on the network for a while.
constexpr size_t kWorkers = 16;

// The method as the client sent it, for a request handed to the router as GET
// (the router knows only a few methods); empty otherwise. Set per worker.
thread_local std::string tMethod;

const std::string& methodOf(const httplib::Request& req) { return tMethod.empty() ? req.method : tMethod; }

#ifdef _WIN32
using pollfd_t = WSAPOLLFD;
int pollFds(pollfd_t* p, size_t n, int ms) { return WSAPoll(p, static_cast<ULONG>(n), ms); }
void closeSock(socket_t s) { closesocket(s); }
bool setNonBlocking(socket_t s) {
  u_long on = 1;
  return ioctlsocket(s, FIONBIO, &on) == 0;
}
int lastError() { return WSAGetLastError(); }
bool wouldBlock(int e) { return e == WSAEWOULDBLOCK; }
bool interrupted(int e) { return e == WSAEINTR; }
bool outOfDescriptors(int e) { return e == WSAEMFILE || e == WSAENOBUFS; }
constexpr int kSendFlags = 0;
#else
using pollfd_t = pollfd;
int pollFds(pollfd_t* p, size_t n, int ms) { return ::poll(p, n, ms); }
void closeSock(socket_t s) { ::close(s); }
bool setNonBlocking(socket_t s) {
  int fl = ::fcntl(s, F_GETFL);
  return fl >= 0 && ::fcntl(s, F_SETFL, fl | O_NONBLOCK) == 0 && ::fcntl(s, F_SETFD, FD_CLOEXEC) == 0;
}
int lastError() { return errno; }
bool wouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK; }
bool interrupted(int e) { return e == EINTR; }
bool outOfDescriptors(int e) { return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM; }
constexpr int kSendFlags = MSG_NOSIGNAL;
#endif

// Milliseconds until t, at least 0, at most max.
int msUntil(Clock::time_point t, int max) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(ms, 0, max));
}

// Waits until s is ready for ev (POLLIN or POLLOUT) or the deadline passes.
bool waitReady(socket_t s, short ev, Clock::time_point deadline) {
  for (;;) {
    pollfd_t p{};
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
      auto r = ::send(sock_, p + done, static_cast<int>(std::min<size_t>(n - done, 1 << 20)), kSendFlags);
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

bool caseEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
  return v;
}

// The chunks of a body as they come: their data, of which the first kMaxBody
// bytes are kept, and the end after the last chunk and its trailer.
class Dechunker {
 public:
  enum Result { More, Done, Bad };

  // Takes the next bytes of the body; what lies behind its end is ignored.
  Result Feed(std::string_view in, std::string& body) {
    for (size_t at = 0; at < in.size();) {
      switch (st_) {
        case SizeLine:
        case DataEnd:
        case Trailer: {
          size_t e = in.find('\n', at);
          size_t take = (e == std::string_view::npos ? in.size() : e + 1) - at;
          line_.append(in.substr(at, take));
          at += take;
          if (line_.size() > kMaxChunkLine) return Bad;
          if (e == std::string_view::npos) return More;
          if (line_.size() < 2 || line_[line_.size() - 2] != '\r') return Bad;
          line_.resize(line_.size() - 2);
          if (auto r = lineDone(); r != More) return r;
          line_.clear();
          break;
        }
        case Data: {
          size_t take = std::min(left_, in.size() - at);
          if (body.size() < kMaxBody) body.append(in.substr(at, std::min(take, kMaxBody - body.size())));
          left_ -= take;
          at += take;
          if (left_ == 0) st_ = DataEnd;
          break;
        }
      }
    }
    return More;
  }

 private:
  enum State { SizeLine, Data, DataEnd, Trailer };

  Result lineDone() {
    if (st_ == DataEnd) {  // the line break behind a chunk's data
      if (!line_.empty()) return Bad;
      st_ = SizeLine;
      return More;
    }
    if (st_ == Trailer) return line_.empty() ? Done : More;
    // The size in hex, maybe followed by extensions after ';'.
    std::string_view v(line_);
    v = v.substr(0, v.find(';'));
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    if (v.empty() || v.size() > 15) return Bad;
    size_t n = 0;
    for (char c : v) {
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return Bad;
      n = n * 16 + static_cast<size_t>(d);
    }
    left_ = n;
    st_ = n == 0 ? Trailer : Data;
    return More;
  }

  State st_ = SizeLine;
  std::string line_;
  size_t left_ = 0;
};

// A request waiting in the intake.
struct Pending {
  socket_t sock;
  Clock::time_point deadline;
  std::string buf;     // the header as it comes in
  std::string head;    // once it is in: the request line and fields for the router
  bool haveHead = false;
  bool chunked = false;
  size_t left = 0;     // body bytes still to come (a body of known length)
  std::string body;    // its first kMaxBody bytes
  std::shared_ptr<Dechunker> chunks;
  std::string method;  // as sent, when the router gets GET in its place
};

// What the intake does with a request whose header is in.
struct Verdict {
  int status = 0;  // an answer to give at once, before any body is read; 0: go on
  bool continue100 = false;  // the client waits for a go-ahead before its body
};

// The parts of a request's header that the intake looks at.
struct Header {
  std::string_view line;    // the request line
  std::string_view method;
  std::string_view target;  // empty without one
  bool hasTarget = false;   // a space follows the method
  int lengths = 0, encodings = 0;  // Content-Length and Transfer-Encoding fields
  size_t length = 0;
  bool badLength = false, chunked = false, expectContinue = false, badExpect = false;
  std::string xToken;
  std::string fields;  // every other field, for the router
};

// Splits the request line: method, target and the rest.
void readRequestLine(std::string_view head, Header& h) {
  h.line = head.substr(0, head.find("\r\n"));
  size_t pathAt = h.line.find(' ');
  h.method = h.line.substr(0, pathAt);
  h.hasTarget = pathAt != std::string_view::npos;
  h.target = h.hasTarget ? h.line.substr(pathAt + 1) : std::string_view();
  h.target = h.target.substr(0, h.target.find(' '));
}

// A Content-Length field: digits only, within reason.
void readLength(std::string_view value, Header& h) {
  ++h.lengths;
  h.length = 0;
  if (value.empty()) h.badLength = true;
  for (char c : value) {
    if (c < '0' || c > '9' || h.length > (size_t(1) << 40)) {
      h.badLength = true;
      return;
    }
    h.length = h.length * 10 + static_cast<size_t>(c - '0');
  }
}

// The fields after the request line; those about the body's framing are
// taken apart, the others kept for the router.
void readFields(std::string_view head, Header& h) {
  for (size_t at = h.line.size() + 2; at < head.size();) {
    size_t e = head.find("\r\n", at);
    std::string_view field = head.substr(at, e - at);
    at = e + 2;
    size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = field.substr(0, colon), value = trim(field.substr(colon + 1));
    if (caseEqual(name, "Content-Length")) {
      readLength(value, h);
    } else if (caseEqual(name, "Transfer-Encoding")) {
      ++h.encodings;
      h.chunked = caseEqual(value, "chunked");
    } else if (caseEqual(name, "Expect")) {
      if (caseEqual(value, "100-continue")) {
        h.expectContinue = true;
      } else {
        h.badExpect = true;
      }
    } else {
      if (caseEqual(name, "X-Token")) h.xToken = value;
      h.fields.append(field).append("\r\n");
    }
  }
}

// The answer the intake gives at once, or 0 to go on.
int refusal(const Header& h, const std::string& token) {
  // The API answers only with its token: checked before any body is read.
  if (h.target.starts_with("/api/") && !detail::tokenEqual(h.xToken, token)) return 403;
  // Framing that is not plainly one body, or a body we cannot read.
  if (h.lengths > 1 || h.badLength || (h.lengths && h.encodings) || h.encodings > 1 || (h.encodings && !h.chunked))
    return 400;
  if (h.badExpect) return 417;
  return 0;
}

// The request line the router gets. It answers only its own few methods;
// every other one is handled as GET (which reads no body) with the method
// remembered for the API.
std::string routerLine(const Header& h, Pending& p) {
  std::string m(h.method);
  std::string requestLine(h.line);
  if (m != "GET" && m != "HEAD" && m != "POST" && !m.empty() && h.hasTarget &&
      m.find_first_of("\t") == std::string::npos) {
    requestLine.replace(0, m.size(), "GET");
    p.method = m;
  }
  return requestLine;
}

// Looks at the complete header: the API's token, and how the body is framed.
// Keeps the request line and the fields the router needs in p.head; the body
// goes to the router with a plain length.
Verdict headerReady(Pending& p, size_t end, const std::string& token) {
  std::string_view head(p.buf.data(), end + 2);
  Header h;
  readRequestLine(head, h);
  readFields(head, h);
  if (int status = refusal(h, token)) return {status};

  p.head = routerLine(h, p) + "\r\n" + h.fields;
  p.haveHead = true;
  p.chunked = h.chunked;
  if (h.chunked) p.chunks = std::make_shared<Dechunker>();
  p.left = h.chunked ? 0 : h.length;
  const bool bodyComes = h.chunked || h.length > 0;
  return {0, h.expectContinue && bodyComes};
}

constexpr char kNotFound[] = "404 page not found\n";
constexpr char kApiPrefix[] = "/api/";
constexpr char kAssetsPrefix[] = "/assets/";

void notFound(httplib::Response& res) {
  res.status = 404;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(kNotFound, "text/plain; charset=utf-8");
}

// Compact JSON plus one line break. Texts that are not valid UTF-8 are
// written with replacement characters rather than failing the answer.
std::string jsonLine(const JSON& v) {
  return v.dump(-1, ' ', false, JSON::error_handler_t::replace) + "\n";
}

// Everything the handlers need; fixed once Start returns.
struct State {
  std::string token;
  const Asset* page = nullptr;
  StatusProvider status;
  Actions actions;

  // "/" exactly, with the token in "t": the page; anything else outside the
  // API and the assets: 404.
  void servePage(const httplib::Request& req, httplib::Response& res) const {
    if (req.path != "/" || !detail::tokenEqual(req.get_param_value("t"), token)) {
      notFound(res);
      return;
    }
    res.set_header("Cache-Control", "no-store");
    res.set_content(page->data.data(), page->data.size(), "text/html; charset=utf-8");
  }

  static void serveAsset(const httplib::Request& req, httplib::Response& res) {
    const Asset* a = FindAsset(std::string_view(req.path).substr(sizeof(kAssetsPrefix) - 1));
    if (!a) {
      notFound(res);
      return;
    }
    res.set_content(a->data.data(), a->data.size(), std::string(a->contentType).c_str());
  }

  void serveAPI(const httplib::Request& req, httplib::Response& res, std::string_view body) const {
    if (!detail::tokenEqual(req.get_header_value("X-Token"), token)) {
      res.status = 403;
      res.set_header("X-Content-Type-Options", "nosniff");
      res.set_content("nein\n", "text/plain; charset=utf-8");
      return;
    }
    const std::string name = req.path.substr(sizeof(kApiPrefix) - 1);
    res.set_header("Cache-Control", "no-store");
    if (name == "status") {
      res.set_content(jsonLine(status()), "application/json");
      return;
    }
    auto it = actions.find(name);
    if (it == actions.end() || methodOf(req) != "POST") {
      notFound(res);
      return;
    }
    auto r = it->second(detail::decodeFields(body));
    if (r.err) {
      res.status = 400;
      res.set_content(jsonLine(JSON{{"fehler", r.err.message()}}), "application/json");
      return;
    }
    res.set_content(jsonLine(r.value), "application/json");
  }
};

// Servers are never stopped; they stay reachable here for the process's life.
std::mutex gServersMu;
class GatedServer;
std::vector<std::shared_ptr<GatedServer>> gServers;

void route(const std::shared_ptr<const State>& st, httplib::Server& srv) {
  // Page, assets and 404 for every method, before httplib reads any body.
  srv.set_pre_routing_handler([st](const httplib::Request& req, httplib::Response& res) {
    if (req.path.starts_with(kApiPrefix)) return httplib::Server::HandlerResponse::Unhandled;
    if (req.path.starts_with(kAssetsPrefix)) {
      State::serveAsset(req, res);
    } else {
      st->servePage(req, res);
    }
    return httplib::Server::HandlerResponse::Handled;
  });

  const std::string api = "/api/.*";
  auto plain = [st](const httplib::Request& req, httplib::Response& res) { st->serveAPI(req, res, req.body); };
  // Bodies are read through a reader so that no more than kMaxBody bytes are
  // kept; the rest is read and dropped so the connection stays usable.
  auto reading = [st](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    std::string body;
    bool whole = reader([&](const char* data, size_t n) {
      if (body.size() < kMaxBody) body.append(data, std::min(n, kMaxBody - body.size()));
      return true;
    });
    // A body cut off (the client gave up, or sent too slowly) runs nothing.
    if (!whole) {
      res.status = 400;
      return;
    }
    st->serveAPI(req, res, body);
  };
  srv.Get(api, plain);  // GET and HEAD, and every method the intake hands over as GET
  srv.Post(api, plain).Post(api, reading);
}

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
    for (auto& p : waiting_) fds_.push_back(pollfd_t{p.sock, POLLIN, 0});
    if (listening) fds_.push_back(pollfd_t{lsock_, POLLIN, 0});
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
          auto v = headerReady(p, end, token_);
          if (v.status) return answer(p, v.status);
          if (v.continue100) sendSome(p.sock, "HTTP/1.1 100 Continue\r\n\r\n");
          in = std::string_view(p.buf).substr(end + 4);
        }
        if (auto done = takeBody(p, in)) {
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

  // Takes bytes of the body: true once it is whole, false for broken chunks,
  // nothing while more is to come. Bytes behind the body are ignored.
  static std::optional<bool> takeBody(Pending& p, std::string_view in) {
    if (p.chunked) {
      switch (p.chunks->Feed(in, p.body)) {
        case Dechunker::More: return std::nullopt;
        case Dechunker::Done: return true;
        case Dechunker::Bad: return false;
      }
    }
    size_t take = std::min(p.left, in.size());
    if (p.body.size() < kMaxBody) p.body.append(in.substr(0, std::min(take, kMaxBody - p.body.size())));
    p.left -= take;
    if (p.left > 0) return std::nullopt;
    return true;
  }

  // Best effort on a fresh connection, whose buffer has room for a short text.
  static void sendSome(socket_t s, std::string_view text) {
    ::send(s, text.data(), static_cast<int>(text.size()), kSendFlags);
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
#ifdef _WIN32
    ::shutdown(p.sock, SD_SEND);
#else
    ::shutdown(p.sock, SHUT_WR);
#endif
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
      tMethod = job->method;
      BufferedStream strm(job->sock, std::move(job->buf));
      bool closed = false;
      process_request(strm, /*close_connection=*/true, closed, nullptr);
      tMethod.clear();
#ifdef _WIN32
      ::shutdown(job->sock, SD_SEND);
#else
      ::shutdown(job->sock, SHUT_WR);
#endif
      closeSock(job->sock);
      --busy_;
    });
    return false;
  }

  std::string token_;
  // The intake's own, used by the thread in serve() only.
  socket_t lsock_ = INVALID_SOCKET;
  std::deque<Pending> waiting_;
  std::vector<pollfd_t> fds_;  // waiting_ in order, then the listener while listening
  Clock::time_point pausedUntil_{};
  std::atomic<size_t> busy_{0};  // handed over, not yet answered
  httplib::ThreadPool workers_{kWorkers};
};

}  // namespace

base::Result<Server> Start(const std::string& page, StatusProvider status, Actions actions) {
  auto token = detail::newToken();
  if (token.err) return token.err;
  auto st = std::make_shared<State>();
  st->token = token.value;
  st->page = FindAsset(page);
  if (!st->page) return base::Error("Seite nicht gefunden: " + page);
  st->status = std::move(status);
  st->actions = std::move(actions);

  auto srv = std::make_shared<GatedServer>();
  srv->setToken(st->token);
  route(st, *srv);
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

namespace detail {

base::Result<std::string> newToken() {
  unsigned char b[16];
  if (auto err = randomBytes(b, sizeof b)) return err;
  static constexpr char hex[] = "0123456789abcdef";
  std::string t;
  for (unsigned char c : b) {
    t += hex[c >> 4];
    t += hex[c & 15];
  }
  return t;
}

bool tokenEqual(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Only the first JSON value counts: text behind it is ignored, as a stream
// decoder stops after one value. A value cut short gives the empty map.
Fields decodeFields(std::string_view body) {
  Fields out;
  JSON v;
  nlohmann::detail::json_sax_dom_parser<JSON> dom(v, /*allow_exceptions=*/false);
  if (!JSON::sax_parse(body, &dom, JSON::input_format_t::json, /*strict=*/false) || !v.is_object()) return out;
  for (auto& [k, m] : v.items()) {
    if (m.is_string()) out[k] = m.get<std::string>();
  }
  return out;
}

}  // namespace detail
}  // namespace ui
