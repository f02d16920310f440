// The tsnet node on Linux: a connection arrives as one end of a socketpair.
#include "tsnet_node_sys.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace mesh::sys {

std::error_code AdoptBridgeSocket(Conn& c, qz_tsnet_sock s) {
  std::error_code ec;
  c.assign(asio::generic::stream_protocol(AF_UNIX, 0), s, ec);
  if (ec) ::close(s);
  return ec;
}

bool JoinBridgeSocket(Conn& c, int car, std::chrono::milliseconds grace) {
  // Only the bridge's connections (socketpairs) can be; others stay here.
  std::error_code ec;
  if (c.local_endpoint(ec).protocol().family() != AF_UNIX || ec) return false;
  return qz_tsnet_join(c.native_handle(), car, static_cast<int>(grace.count())) == 0;
}

// The program hands its own car socket over (JoinBridgeSocket).
bool BridgeDialsCar() { return false; }

void SetNoLogsEnv() { ::setenv("TS_NO_LOGS_NO_SUPPORT", "true", 1); }

}  // namespace mesh::sys
