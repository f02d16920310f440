// The tsnet node without a network: cancellation, closing and the bridge's
// error reporting. The data path and a real control server are covered by the
// bridge's Go tests and the end-to-end harness.
#include "mesh/node.h"

#include "tsnetbridge.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

namespace mesh {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class TsnetNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    SetLogUploadOff();
    char tmpl[] = "/tmp/tsnet_node_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A control URL on which nothing listens: a port that was just free.
  static std::string deadControlURL() {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    return "http://127.0.0.1:" + std::to_string(a.local_endpoint().port());
  }

  std::unique_ptr<Node> newNode(const std::string& control) {
    Settings s{(fs::path(dir_) / "netz").string(), "qzkunde-123456", "", control, true};
    auto n = NewTsnet(io_.get_executor(), s);
    EXPECT_FALSE(n.err) << n.err.message();
    return std::move(n.value);
  }

  // Runs the io_context until fn's coroutine is done, at most limit.
  template <class F>
  void run(F fn, std::chrono::seconds limit = 30s) {
    bool done = false;
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
      co_await fn();
      done = true;
    }, asio::detached);
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < until) io_.run_for(50ms);
    ASSERT_TRUE(done) << "did not finish within " << limit.count() << " s";
  }

  asio::io_context io_;
  std::string dir_;
};

TEST_F(TsnetNodeTest, ContextEndAbortsBringUpAtOnce) {
  auto node = newNode(deadControlURL());
  auto ctx = base::Context::WithCancel(base::Context::Background());
  asio::steady_timer t(io_, 300ms);
  t.async_wait([ctx](std::error_code) { ctx->Cancel(); });
  base::Error err;
  std::chrono::steady_clock::duration took{};
  run([&]() -> asio::awaitable<void> {
    auto start = std::chrono::steady_clock::now();
    err = co_await node->Up(ctx);
    took = std::chrono::steady_clock::now() - start;
  });
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("context canceled"), std::string::npos) << err.message();
  EXPECT_LT(took, 3s);
  // The state folder is the node's, owner-only.
  struct stat st {};
  ASSERT_EQ(::stat((fs::path(dir_) / "netz").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  node->Close();
}

TEST_F(TsnetNodeTest, DeadlineOfContextEndsBringUp) {
  auto node = newNode(deadControlURL());
  auto ctx = base::Context::WithTimeout(base::Context::Background(), io_.get_executor(), 500ms);
  base::Error err;
  run([&]() -> asio::awaitable<void> { err = co_await node->Up(ctx); });
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("context deadline exceeded"), std::string::npos) << err.message();
}

TEST_F(TsnetNodeTest, CloseAbortsBringUp) {
  auto node = newNode(deadControlURL());
  asio::steady_timer t(io_, 300ms);
  t.async_wait([&](std::error_code) { node->Close(); });
  base::Error err;
  run([&]() -> asio::awaitable<void> { err = co_await node->Up(base::Context::Background()); });
  EXPECT_TRUE(err);
}

TEST_F(TsnetNodeTest, LogoutAndCloseOnNodeThatNeverStarted) {
  auto node = newNode("");
  base::Error first, second;
  run([&]() -> asio::awaitable<void> {
    first = co_await node->Logout(base::Context::Background());
    second = co_await node->Logout(base::Context::Background());
  });
  EXPECT_FALSE(first) << first.message();
  EXPECT_FALSE(second) << second.message();
  EXPECT_EQ(node->IPv4(), "");
  node->Close();
  node->Close();
  node.reset();  // waits for the bridge's close
}

TEST_F(TsnetNodeTest, ClosingListenerEndsWaitingAccept) {
  auto node = newNode(deadControlURL());
  auto ln = node->Listen(7100);
  ASSERT_FALSE(ln.err) << ln.err.message();
  asio::steady_timer t(io_, 300ms);
  t.async_wait([&](std::error_code) { ln.value->Close(); });
  std::optional<base::Error> err;
  run([&]() -> asio::awaitable<void> {
    auto a = co_await ln.value->Accept();
    err = a.err;
    auto again = co_await ln.value->Accept();  // closed stays closed
    EXPECT_TRUE(again.err);
  });
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(*err);
  ln.value->Close();
}

TEST_F(TsnetNodeTest, ClosingNodeEndsWaitingAcceptAndListen) {
  auto node = newNode(deadControlURL());
  auto ln = node->Listen(7100);
  ASSERT_FALSE(ln.err) << ln.err.message();
  asio::steady_timer t(io_, 300ms);
  t.async_wait([&](std::error_code) { node->Close(); });
  base::Error err;
  run([&]() -> asio::awaitable<void> {
    auto a = co_await ln.value->Accept();  // (g++ 12 mishandles a temporary result here)
    err = a.err;
  });
  EXPECT_TRUE(err);
  EXPECT_TRUE(node->Listen(7101).err);
}

// The C interface on its own: handles that do not exist, errors per thread,
// buffers that are too small.
TEST(TsnetBridge, ErrorsAreValuesOfTheCallingThread) {
  EXPECT_EQ(qz_tsnet_up(987654, 0, 10), -1);
  std::string other;
  std::thread([&] {
    char buf[128];
    EXPECT_EQ(qz_tsnet_errmsg(buf, sizeof buf), 0);  // this thread has no failure
    other = buf;
  }).join();
  EXPECT_EQ(other, "");
  char small[8];
  int n = qz_tsnet_errmsg(small, sizeof small);
  EXPECT_EQ(n, int(std::string("tsnetbridge: unknown handle").size()));
  EXPECT_STREQ(small, "tsnetbr");  // cut to fit
  char buf[128];
  EXPECT_EQ(qz_tsnet_errmsg(buf, sizeof buf), 0);  // read once
  EXPECT_EQ(qz_tsnet_close(987654), 0);           // closing twice is harmless
  EXPECT_EQ(qz_tsnet_listener_close(987654), 0);
  EXPECT_EQ(qz_tsnet_new("", "h", "", "", 1), -1);  // a state folder is required
  EXPECT_GT(qz_tsnet_errmsg(buf, sizeof buf), 0);
}

}  // namespace
}  // namespace mesh
