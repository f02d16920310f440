// The agent's part that differs on Windows: a socket stays with the
// completion port of the context that opened it, so the io thread serves the
// car side as well, everything of a session stays on the io thread, and a
// tunnel whose socket could not move still runs on a pool thread.
#include "kunde/agent.h"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

namespace kunde {

asio::any_io_executor Agent::carEx() { return io.get_executor(); }

void Agent::startCarThread() {}

asio::awaitable<void> Agent::runUnmoved(base::ContextPtr ctx, std::shared_ptr<mesh::Conn> ws,
                                        asio::ip::tcp::endpoint to, std::optional<asio::ip::address_v4> local,
                                        asio::io_context& there) {
  // Where the workshop's socket cannot leave the agent's completion port
  // (Wine), the tunnel still runs on the pool's thread with its car socket
  // made there: only the workshop side's completions pass through the
  // agent's thread, which is faster than the whole tunnel on it once
  // several tunnels run.
  co_await asio::co_spawn(there, runTunnel(ctx, std::move(ws), to, local), asio::use_awaitable);
}

void session::stop() {
  // A shutdown would not end a pending read here.
  std::error_code ignored;
  conn.close(ignored);
}

}  // namespace kunde
