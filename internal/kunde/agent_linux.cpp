// The agent's part that differs on Linux: the car side has a thread of its
// own, a session ends by a shutdown of its socket, which the car thread may
// still write to, and a tunnel whose socket could not move runs where it is.
#include "kunde/agent.h"

#include "platform/thread.h"

#include <asio/executor_work_guard.hpp>

namespace kunde {

asio::any_io_executor Agent::carEx() { return carIo.get_executor(); }

void Agent::startCarThread() {
  // Serves the car sockets until the agent is destroyed; idle, it only waits.
  carThread = std::thread([this] {
    platform::NameThread("kunde-udp");  // shown by top and perf
    auto work = asio::make_work_guard(carIo);
    carIo.run();
  });
}

asio::awaitable<void> Agent::runUnmoved(base::ContextPtr ctx, std::shared_ptr<mesh::Conn> ws,
                                        asio::ip::tcp::endpoint to, std::optional<asio::ip::address_v4> local,
                                        asio::io_context&) {
  co_await runTunnel(ctx, std::move(ws), to, local);
}

void session::stop() {
  std::error_code ignored;
  conn.shutdown(asio::socket_base::shutdown_both, ignored);
}

}  // namespace kunde
