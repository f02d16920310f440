// Temporary: the vehicle link (adapter watch, discovery, relays) is not built
// yet. The loops only wait for the end of the run; 'u' frames are dropped and
// tunnel requests are closed.
#include "kunde/agent.h"

namespace kunde {

asio::awaitable<void> Agent::adapterLoop(base::ContextPtr ctx) { co_await ctx->Wait(); }
asio::awaitable<void> Agent::discoveryLoop(base::ContextPtr ctx) { co_await ctx->Wait(); }
asio::awaitable<void> Agent::reapLoop(base::ContextPtr ctx) { co_await ctx->Wait(); }
asio::awaitable<void> Agent::udpToCar(wire::UDPToCar) { co_return; }
asio::awaitable<void> Agent::handleTCP(base::ContextPtr, mesh::Conn conn, std::string) {
  std::error_code ec;
  conn.close(ec);
  co_return;
}

}  // namespace kunde
