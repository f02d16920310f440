// The tsnet node as the program uses it, on its own: brings the node up,
// listens on 7100 and serves a given number of connections on one thread
// (accepting on meanwhile, as the program does). When they are served it
// waits for a line (or the end) on standard input, then closes the listener,
// logs out and closes. Run under Wine by test/wine/mesh, which drives
// the mesh side and says when its peers have everything.
//
// Usage: tsnet_bridge_probe CONTROL-URL NODE-FOLDER CONNECTIONS
//
// Each connection: the peer's tags are looked up; a peer without
// tag:werkstatt is closed at once. A workshop peer's bytes are read up to its
// half-close, then sent back and the probe half-closes in turn. Lines on
// standard output:
//   up IP4 | conn REMOTE TAGS | refused REMOTE | echoed REMOTE BYTES |
//   served | logout ok | logout ERROR | closed | error TEXT
//
// Why the probe waits to be told: a write completes once the bytes are in
// the loopback connection's buffers, which under Wine are Linux's and take
// a MiB at once, while the bridge is still copying them into the mesh.
// Closing the node drops what has not reached the peer yet, and nothing on
// the socket tells the probe when the peer has it all; the peer knows.
#include "mesh/node.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

void say(const std::string& s) {
  std::printf("%s\n", s.c_str());
  std::fflush(stdout);
}

int failures = 0;

// Set once standard input has a line or ends.
std::atomic<bool> released{false};

// Reads standard input on a thread of its own until a line or the end. The
// thread is left behind (ExitProcess ends it); it uses no C runtime stream,
// whose lock the exit would wait for.
void watchInput() {
  std::thread([] {
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    char c = 0;
    DWORD n = 0;
    while (in != nullptr && in != INVALID_HANDLE_VALUE && ::ReadFile(in, &c, 1, &n, nullptr) && n == 1 && c != '\n') {
    }
    released = true;
  }).detach();
}

void fail(const std::string& s) {
  ++failures;
  say("error " + s);
}

asio::awaitable<void> serve(mesh::Node& node, mesh::Accepted a, int& pending) {
  auto ex = co_await asio::this_coro::executor;
  struct Done {
    int& n;
    ~Done() { --n; }
  } done{pending};
  auto ctx = base::Context::WithTimeout(base::Context::Background(), ex, 20s);
  auto tags = co_await node.WhoIsTags(ctx, a.remote);
  if (tags.err) {
    fail("whois " + a.remote + ": " + tags.err.message());
    co_return;
  }
  std::string list;
  bool werkstatt = false;
  for (const auto& t : tags.value) {
    list += (list.empty() ? "" : ",") + t;
    werkstatt = werkstatt || t == "tag:werkstatt";
  }
  say("conn " + a.remote + " " + (list.empty() ? "-" : list));
  if (!werkstatt) {
    std::error_code ec;
    a.conn.close(ec);
    say("refused " + a.remote);
    co_return;
  }
  std::vector<char> data;
  std::vector<char> buf(64 << 10);
  for (;;) {
    std::error_code ec;
    size_t n = co_await a.conn.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    data.insert(data.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    if (ec == asio::error::eof) break;
    if (ec) {
      fail("read " + a.remote + ": " + ec.message());
      co_return;
    }
  }
  std::error_code wec;
  size_t wn = co_await asio::async_write(a.conn, asio::buffer(data), asio::redirect_error(asio::use_awaitable, wec));
  if (wec) {
    fail("write " + a.remote + ": " + wec.message());
    co_return;
  }
  std::error_code ec;
  a.conn.shutdown(asio::socket_base::shutdown_send, ec);
  if (ec) fail("shutdown " + a.remote + ": " + ec.message());
  say("echoed " + a.remote + " " + std::to_string(wn));
}

asio::awaitable<void> run(std::string control, std::string dir, int conns) {
  auto ex = co_await asio::this_coro::executor;
  mesh::Settings s{dir, "qzprobe", "", control, true};
  auto node = mesh::NewTsnet(ex, s);
  if (node.err) {
    fail("new: " + node.err.message());
    co_return;
  }
  auto& n = *node.value;
  auto upCtx = base::Context::WithTimeout(base::Context::Background(), ex, 90s);
  if (auto err = co_await n.Up(upCtx)) {
    fail("up: " + err.message());
    n.Close();
    co_return;
  }
  say("up " + n.IPv4());
  auto ln = n.Listen(7100);
  if (ln.err) {
    fail("listen: " + ln.err.message());
    n.Close();
    co_return;
  }
  // Accepts go on while connections are served, as in the program; the
  // listener closes once the given number has been served.
  int pending = 0, accepted = 0;
  bool acceptEnded = false;
  asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
    for (;;) {
      auto a = co_await ln.value->Accept();
      if (a.err) break;
      if (++accepted > conns) {
        fail("connection beyond the expected " + std::to_string(conns));
        continue;
      }
      ++pending;
      asio::co_spawn(ex, serve(n, std::move(a.value), pending), asio::detached);
    }
    acceptEnded = true;
  }, asio::detached);
  // Waits without blocking the thread: up to 3 minutes for the connections.
  asio::steady_timer t(ex);
  for (int i = 0; (accepted < conns || pending > 0) && i < 3600; ++i) {
    t.expires_after(50ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  if (accepted < conns || pending > 0)
    fail(std::to_string(accepted) + " connections accepted, " + std::to_string(pending) + " still open");
  say("served");
  // The echoes may still be on their way; the driver says when they arrived.
  for (int i = 0; !released && i < 3600; ++i) {
    t.expires_after(50ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  if (!released) fail("no word on standard input");
  ln.value->Close();
  for (int i = 0; !acceptEnded && i < 200; ++i) {
    t.expires_after(50ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  auto outCtx = base::Context::WithTimeout(base::Context::Background(), ex, 10s);
  auto err = co_await n.Logout(outCtx);
  say(err ? "logout " + err.message() : "logout ok");
  if (err) ++failures;
  n.Close();
  say("closed");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: tsnet_bridge_probe CONTROL-URL NODE-FOLDER CONNECTIONS\n");
    return 2;
  }
  mesh::SetLogUploadOff();
  watchInput();
  asio::io_context io;
  asio::co_spawn(io, run(argv[1], argv[2], std::atoi(argv[3])), asio::detached);
  io.run();
  return failures == 0 ? 0 : 1;
}
