// The tsnet node: the mesh node embedded through the Go bridge (tsnetbridge.h).
// The bridge's blocking calls each run on a thread of their own and complete
// back on the node's executor; a context that ends cancels its call through
// the bridge at once. Accepted connections arrive as a socket of the system's
// kind (tsnet_node_sys.h).
#include "mesh/node.h"

#include "tsnet_node_sys.h"
#include "tsnetbridge.h"

#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

namespace mesh {
namespace {

// The text of the calling thread's last bridge failure.
std::string bridgeError() {
  char buf[512];
  int n = qz_tsnet_errmsg(buf, sizeof buf);
  if (n <= 0) return "tsnetbridge: unknown error";
  return buf;
}

// What a blocking bridge call hands back to the executor: its error text
// (empty on success) and whatever else it produced.
struct Outcome {
  std::string err;
  qz_tsnet_sock sock{};
  std::string text;
  int code = 0;  // a system error number that goes with err
};

// Threads that run blocking bridge calls. Threads that are done are joined as
// new ones start; the rest are joined when the last owner goes, after the
// owner has closed the handles they wait on.
class Workers {
 public:
  ~Workers() { JoinAll(); }

  template <class F>
  void Go(F&& fn) {
    std::lock_guard lock(mu_);
    reap();
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.emplace_back(std::thread([fn = std::forward<F>(fn), done]() mutable {
      fn();
      done->store(true);
    }), done);
  }

  void JoinAll() {
    std::list<Entry> all;
    {
      std::lock_guard lock(mu_);
      all.swap(threads_);
    }
    for (auto& e : all) e.first.join();
  }

 private:
  using Entry = std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>;
  void reap() {
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->second->load()) {
        it->first.join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::mutex mu_;
  std::list<Entry> threads_;
};

// Runs fn (returning an Outcome) on a worker thread and completes on ex with
// the result; ex counts the call as outstanding work meanwhile. Not a
// coroutine itself: the caller awaits what it returns.
template <class F>
asio::awaitable<Outcome> offThread(std::shared_ptr<Workers> workers, asio::any_io_executor ex, F fn) {
  auto init = [workers = std::move(workers), ex = std::move(ex), fn = std::move(fn)](auto handler) mutable {
    auto tracked = asio::prefer(ex, asio::execution::outstanding_work.tracked);
    workers->Go([fn = std::move(fn), h = std::move(handler), tracked]() mutable {
      Outcome out = fn();
      asio::post(tracked, [h = std::move(h), out = std::move(out)]() mutable { std::move(h)(std::move(out)); });
    });
  };
  return asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(std::move(init), asio::use_awaitable);
}

// Like offThread for a call that takes a bridge call handle: the context
// ending cancels the call.
template <class F>
asio::awaitable<Outcome> cancellable(std::shared_ptr<Workers> workers, asio::any_io_executor ex,
                                     base::ContextPtr ctx, F fn) {
  int call = qz_tsnet_call_new();
  auto reg = ctx->OnDone(ex, [call, weak = std::weak_ptr<base::Context>(ctx)] {
    auto c = weak.lock();
    qz_tsnet_call_cancel(call, c && c->Err() == base::Context::kDeadlineExceeded ? 1 : 0);
  });
  auto op = offThread(std::move(workers), ex, [fn = std::move(fn), call] { return fn(call); });
  Outcome out = co_await std::move(op);
  reg.reset();
  qz_tsnet_call_free(call);
  co_return out;
}

Outcome status(int rc) { return rc == 0 ? Outcome{} : Outcome{bridgeError()}; }

class TsnetListener final : public Listener {
 public:
  TsnetListener(asio::any_io_executor ex, int handle, std::shared_ptr<Workers> workers)
      : ex_(std::move(ex)), h_(handle), workers_(std::move(workers)) {}
  ~TsnetListener() override { Close(); }

  asio::awaitable<base::Result<Accepted>> Accept() override {
    auto ex = ex_;  // the listener may be gone when the call returns
    auto op = offThread(workers_, ex, [h = h_] {
      Outcome o;
      char remote[64];
      if (qz_tsnet_accept(h, &o.sock, remote, sizeof remote) != 0) return Outcome{bridgeError()};
      o.text = remote;
      return o;
    });
    Outcome out = co_await std::move(op);
    if (!out.err.empty()) co_return base::Error(std::move(out.err));
    Conn c(ex);
    if (auto ec = sys::AdoptBridgeSocket(c, out.sock)) co_return base::Error::From(ec);
    co_return Accepted{std::move(c), std::move(out.text)};
  }

  void Close() override { qz_tsnet_listener_close(h_); }

 private:
  asio::any_io_executor ex_;
  int h_;
  std::shared_ptr<Workers> workers_;
};

class TsnetNode final : public Node {
 public:
  TsnetNode(asio::any_io_executor ex, int handle)
      : ex_(std::move(ex)), h_(handle), workers_(std::make_shared<Workers>()) {}
  // Waits for the bridge's calls, which the close makes return soon.
  ~TsnetNode() override {
    Close();
    workers_->JoinAll();
  }

  asio::awaitable<base::Error> Up(base::ContextPtr ctx) override {
    auto op = cancellable(workers_, ex_, std::move(ctx), [h = h_](int call) { return status(qz_tsnet_up(h, call, 0)); });
    Outcome out = co_await std::move(op);
    co_return out.err.empty() ? base::Error() : base::Error(out.err);
  }

  std::string IPv4() override { return ips().first; }
  std::string IPv6() override { return ips().second; }

  base::Result<std::unique_ptr<Listener>> Listen(uint16_t port) override {
    int l = qz_tsnet_listen(h_, port);
    if (l < 0) return base::Error(bridgeError());
    return std::unique_ptr<Listener>(new TsnetListener(ex_, l, workers_));
  }

  base::Error LocalClient() override {
    if (qz_tsnet_local_client(h_) != 0) return base::Error(bridgeError());
    return {};
  }

  asio::awaitable<base::Result<std::vector<std::string>>> WhoIsTags(base::ContextPtr ctx,
                                                                    std::string remote) override {
    auto op = cancellable(workers_, ex_, std::move(ctx), [h = h_, remote = std::move(remote)](int call) {
      char tags[4096];
      if (qz_tsnet_whois_tags(h, call, 0, remote.c_str(), tags, sizeof tags) != 0) return Outcome{bridgeError()};
      return Outcome{{}, {}, tags};
    });
    Outcome out = co_await std::move(op);
    if (!out.err.empty()) co_return base::Error(out.err);
    std::vector<std::string> tags;
    for (size_t pos = 0, nl; (nl = out.text.find('\n', pos)) != std::string::npos; pos = nl + 1)
      tags.push_back(out.text.substr(pos, nl - pos));
    co_return tags;
  }

  asio::awaitable<base::Error> Logout(base::ContextPtr ctx) override {
    auto op = cancellable(workers_, ex_, std::move(ctx), [h = h_](int call) { return status(qz_tsnet_logout(h, call, 0)); });
    Outcome out = co_await std::move(op);
    co_return out.err.empty() ? base::Error() : base::Error(out.err);
  }

  // Stopping the node takes a moment; it runs on a worker so that the
  // executor goes on. The destructor waits for it.
  void Close() override {
    if (closed_.exchange(true)) return;
    workers_->Go([h = h_] { qz_tsnet_close(h); });
  }

 private:
  std::pair<std::string, std::string> ips() {
    char a4[64], a6[64];
    if (qz_tsnet_ips(h_, a4, sizeof a4, a6, sizeof a6) != 0) {
      bridgeError();  // a closed node has no addresses; the message is not needed
      return {};
    }
    return {a4, a6};
  }

  asio::any_io_executor ex_;
  int h_;
  std::shared_ptr<Workers> workers_;
  std::atomic<bool> closed_{false};
};

}  // namespace

void SetLogUploadOff() {
  sys::SetNoLogsEnv();                            // for anything that reads the C environment
  qz_tsnet_set_log_upload_off();                  // Go read its environment when it loaded
}

base::Result<std::unique_ptr<Node>> NewTsnet(asio::any_io_executor ex, const Settings& s) {
  int h = qz_tsnet_new(s.dir.c_str(), s.hostname.c_str(), s.authKey.c_str(), s.controlURL.c_str(),
                       s.ephemeral ? 1 : 0);
  if (h < 0) return base::Error(bridgeError());
  return std::unique_ptr<Node>(new TsnetNode(std::move(ex), h));
}

bool JoinToCar(Conn& c, int car, std::chrono::milliseconds grace) { return sys::JoinBridgeSocket(c, car, grace); }

bool JoinedIdle(Conn& c) {
  if (!c.is_open()) return false;
  const int r = qz_tsnet_joined_idle(static_cast<qz_tsnet_sock>(c.native_handle()));
  if (r < 0) bridgeError();  // not a joined connection; the message is not needed
  return r == 1;
}

asio::awaitable<BridgedDial> DialCarAndJoin(base::ContextPtr ctx, Conn& c, std::string local, std::string target,
                                            std::chrono::milliseconds limit, std::string answer,
                                            std::chrono::milliseconds grace) {
  if (!sys::BridgeDialsCar() || !c.is_open()) co_return BridgedDial{};
  // The dials of all tunnels share these threads; each ends with its dial.
  static const auto workers = std::make_shared<Workers>();
  auto ex = co_await asio::this_coro::executor;
  auto op = cancellable(workers, ex, std::move(ctx),
                        [sock = static_cast<qz_tsnet_sock>(c.native_handle()), local = std::move(local),
                         target = std::move(target), limit, answer = std::move(answer), grace](int call) {
                          int dialErr = 0;
                          if (qz_tsnet_join_dial(sock, call, static_cast<int>(limit.count()), local.c_str(),
                                                 target.c_str(), answer.c_str(), static_cast<int>(grace.count()),
                                                 &dialErr) == 0)
                            return Outcome{};
                          Outcome o{bridgeError()};
                          o.code = dialErr;
                          return o;
                        });
  Outcome out = co_await std::move(op);
  BridgedDial r;
  r.joined = out.err.empty();
  if (out.code != 0) r.dialError = std::error_code(out.code, asio::error::get_system_category());
  co_return r;
}

}  // namespace mesh
