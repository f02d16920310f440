// What the tsnet node does differently on each system: how a connection that
// the bridge hands over becomes a Conn, and the C environment.
// tsnet_node_linux.cpp and tsnet_node_windows.cpp implement it.
#pragma once

#include "mesh/node.h"
#include "tsnetbridge.h"

#include <chrono>
#include <system_error>

namespace mesh::sys {

// Makes c the owner of the bridge's socket s; closes s when that fails.
std::error_code AdoptBridgeSocket(Conn& c, qz_tsnet_sock s);

// Hands c's connection to the bridge joined to car (qz_tsnet_join); false
// where the system does not (Windows) or the bridge refuses.
bool JoinBridgeSocket(Conn& c, int car, std::chrono::milliseconds grace);

// Whether the bridge dials the car for a tunnel (qz_tsnet_join_dial) where
// the program cannot hand over its own socket (Windows).
bool BridgeDialsCar();

// Sets TS_NO_LOGS_NO_SUPPORT=true in the C runtime's environment.
void SetNoLogsEnv();

}  // namespace mesh::sys
