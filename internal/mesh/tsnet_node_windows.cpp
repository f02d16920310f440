// The tsnet node on Windows: a connection arrives as an overlapped Winsock
// socket connected over loopback TCP (see tsnetbridge.h), which the node's
// I/O completion port takes over.
#include "tsnet_node_sys.h"

#include <winsock2.h>

#include <cstdlib>

namespace mesh::sys {

std::error_code AdoptBridgeSocket(Conn& c, qz_tsnet_sock s) {
  std::error_code ec;
  c.assign(asio::generic::stream_protocol(AF_INET, IPPROTO_TCP), static_cast<SOCKET>(s), ec);
  if (ec) ::closesocket(static_cast<SOCKET>(s));
  return ec;
}

// The program's car socket is tied to its completion port and cannot be
// handed over; the bridge dials the car itself instead (BridgeDialsCar).
bool JoinBridgeSocket(Conn&, int, std::chrono::milliseconds) { return false; }

bool BridgeDialsCar() { return true; }

// _putenv_s changes the process environment as well as the C runtime's copy.
void SetNoLogsEnv() { ::_putenv_s("TS_NO_LOGS_NO_SUPPORT", "true"); }

}  // namespace mesh::sys
