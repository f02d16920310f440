/*
 * Tests the direct node without a mesh: which control URLs it accepts, that it listens on the
 * URL's host and port, and that WhoIsTags gives "tag:werkstatt" only to peers from the werkstatt
 * list.
 */
#include "mesh/node.h"

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <gtest/gtest.h>

namespace mesh {
namespace {

// Binding port 0 lets the system pick a free port; the acceptor closes on return, leaving the port
// free for the node.
uint16_t freePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

std::unique_ptr<Node> direct(asio::io_context& io, const std::string& url) {
  auto n = New(io.get_executor(), Settings{.controlURL = url});
  EXPECT_FALSE(n.err) << url << ": " << n.err.message();
  return std::move(n.value);
}

TEST(DirectNode, URLForms) {
  asio::io_context io;
  struct Case { std::string url; bool ok; };
  for (const auto& c : std::vector<Case>{
           {"direct://127.0.0.1", true},
           {"direct://127.0.0.1:7100", true},
           {"direct://127.0.0.1:0?werkstatt=127.0.0.1,10.0.0.2", true},
           {"direct://::1", false},  // IPv6 hosts are not supported
           {"direct://", false},
           {"direct://host.example:7100", false},
           {"direct://127.0.0.1:70000", false},
           {"direct://127.0.0.1?werkstatt=nope", false},
       }) {
    // NewDirect alone checks the direct node's own URL parsing; ok means no error.
    auto n = NewDirect(io.get_executor(), Settings{.controlURL = c.url});
    EXPECT_EQ(!n.err, c.ok) << c.url;
  }
}

TEST(DirectNode, ListensOnItsHostAndTagsOnlyListedPeers) {
  asio::io_context io;
  uint16_t port = freePort();
  auto node = direct(io, "direct://127.0.0.1:" + std::to_string(port) + "?werkstatt=127.0.0.1");
  EXPECT_EQ(node->IPv4(), "127.0.0.1");
  // The client below connects to the URL's port, not 7100.
  auto ln = node->Listen(7100);
  ASSERT_FALSE(ln.err) << ln.err.message();

  std::string remote;
  std::vector<std::string> tagsListed, tagsStranger;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto a = co_await ln.value->Accept();
    EXPECT_FALSE(a.err);
    remote = a.value.remote;
    auto t = co_await node->WhoIsTags(base::Context::Background(), remote);
    tagsListed = t.value;
    auto s = co_await node->WhoIsTags(base::Context::Background(), "127.0.0.2:4000");
    tagsStranger = s.value;
    EXPECT_FALSE(s.err);
    // A closed listener must make the next Accept fail.
    ln.value->Close();
    auto after = co_await ln.value->Accept();
    EXPECT_TRUE(after.err);
  }, asio::detached);

  asio::ip::tcp::socket client(io);
  // The connect completes before run_for starts, and the backlog holds it until Accept runs.
  client.connect({asio::ip::make_address("127.0.0.1"), port});
  // Bounds the test at five seconds if Accept never returns.
  io.run_for(std::chrono::seconds(5));
  EXPECT_EQ(remote, "127.0.0.1:" + std::to_string(client.local_endpoint().port()));
  EXPECT_EQ(tagsListed, std::vector<std::string>{"tag:werkstatt"});
  EXPECT_TRUE(tagsStranger.empty());
}

}  // namespace
}  // namespace mesh
