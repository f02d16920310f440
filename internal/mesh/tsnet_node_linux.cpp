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

void SetNoLogsEnv() { ::setenv("TS_NO_LOGS_NO_SUPPORT", "true", 1); }

}  // namespace mesh::sys
