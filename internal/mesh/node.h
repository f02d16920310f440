// The mesh network node: what the agent needs of the service's mesh VPN,
// behind one small interface, with two implementations. The tsnet node joins
// the real mesh through our Go bridge; the direct node is a stand-in for tests
// and a plain LAN (control URL "direct://HOST[:PORT][?werkstatt=IP,...]").
//
// Thread rules: a Node and its Listeners are used from the agent's
// io_context only. Operations that may block (bring-up, accept, peer lookup,
// logout, the tsnet node's close) run on threads of the node's own and are
// awaited, or only started (Close), so they never block that thread; Close
// may be called more than once. Destroying a tsnet node waits for its bridge
// calls still under way, which a Close makes return soon. The connections a
// Node gives may move to another io_context (a tunnel thread) and are then
// used there only; JoinToCar may be called from any thread, and the bridge
// copies a joined tunnel on the Go runtime's threads.
#pragma once

#include "base/context.h"
#include "base/error.h"

#include <asio/awaitable.hpp>
#include <asio/generic/stream_protocol.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace mesh {

// A connection on the mesh. For the direct node a TCP socket, for the tsnet
// node one end of a socketpair whose other end the bridge copies to the mesh.
using Conn = asio::generic::stream_protocol::socket;

struct Settings {
  std::string dir;         // state folder (created by the caller, 0700)
  std::string hostname;    // "qzkunde-" + job code
  std::string authKey;     // may be empty
  std::string controlURL;  // empty: the mesh's own default control server
  bool ephemeral = true;
};

struct Accepted {
  Conn conn;
  std::string remote;  // the peer's mesh address and port, "ip:port" ("[ip6]:port")
};

class Listener {
 public:
  virtual ~Listener() = default;
  // Waits for the next connection; fails once the listener is closed.
  virtual asio::awaitable<base::Result<Accepted>> Accept() = 0;
  // Makes a waiting Accept fail. Safe to call twice.
  virtual void Close() = 0;
};

class Node {
 public:
  virtual ~Node() = default;
  // Starts the node and waits until it is logged in and running, or ctx ends.
  virtual asio::awaitable<base::Error> Up(base::ContextPtr ctx) = 0;
  // The node's own mesh addresses as text (empty when unknown).
  virtual std::string IPv4() = 0;
  virtual std::string IPv6() = 0;
  // A TCP listener on port of the node's mesh addresses only.
  virtual base::Result<std::unique_ptr<Listener>> Listen(uint16_t port) = 0;
  // The node's local client; starts the node first when needed.
  virtual base::Error LocalClient() = 0;
  // The tags of the peer node behind remote ("ip:port"). A lookup that finds
  // no node record is an error.
  virtual asio::awaitable<base::Result<std::vector<std::string>>> WhoIsTags(base::ContextPtr ctx,
                                                                            std::string remote) = 0;
  // Ends the node's login at the control server. The result is for logging only.
  virtual asio::awaitable<base::Error> Logout(base::ContextPtr ctx) = 0;
  // Stops the node and its listeners.
  virtual void Close() = 0;
};

// Lets the mesh bridge carry the rest of a tunnel by itself: from now on it
// copies between c's mesh connection and the TCP connection car (the
// caller's descriptor, which it duplicates; the caller closes its own), as a
// relay would, without this program in between. The caller has read from c
// no more than it needed and written all it had; it writes nothing more and
// only waits for the end: when both directions have ended, c carries 16
// bytes, the little-endian counts of bytes written to car and of car's bytes
// written to the mesh; closing c before that ends both connections. Half-
// closes pass through; once one direction has ended, the other ends grace
// after that or after its own last byte, whichever is later. False, with
// nothing changed, where this cannot be done (a direct-node connection,
// Windows, a mesh peer that has already ended its sending): then the caller
// copies as before. May be called from any thread.
bool JoinToCar(Conn& c, int car, std::chrono::milliseconds grace);

// Whether the bridge carries c's tunnel (after JoinToCar or DialCarAndJoin)
// and no byte is on its way through it: both directions wait for their
// sources and neither has ended, so that cutting it loses nothing in flight.
// False for a tunnel with bytes on their way and for a connection that the
// bridge does not carry. May be called from any thread while c is open.
bool JoinedIdle(Conn& c);

// What DialCarAndJoin did: joined, the bridge carries the tunnel and c
// carries only the counts at its end (as after JoinToCar); dialError, the
// bridge's dial of the car failed as the caller's own connect would have
// (the same code, for the same text), and nothing changed; neither, the
// caller dials and copies itself.
struct BridgedDial {
  bool joined = false;
  std::error_code dialError;
};

// Where this program cannot hand its own car socket to the mesh bridge
// (Windows: a socket belongs to the program's completion port), the bridge
// dials the car for it: to target ("a.b.c.d:port", checked by the caller)
// from local (empty: any) within limit, and joins that connection to c as
// JoinToCar does, with answer written to the workshop before the car's
// bytes. The caller has read c's first line up to its LF and nothing more,
// and written nothing. ctx ending aborts the dial. Elsewhere, and for
// connections that are not the bridge's, it does nothing.
asio::awaitable<BridgedDial> DialCarAndJoin(base::ContextPtr ctx, Conn& c, std::string local, std::string target,
                                            std::chrono::milliseconds limit, std::string answer,
                                            std::chrono::milliseconds grace);

// Switches off the mesh node library's upload of its own logs, process-wide.
// Called at start-up before anything touches a node.
void SetLogUploadOff();

// Picks the node for the control URL: "direct://..." gives the direct node,
// anything else (the empty URL too) the tsnet node.
base::Result<std::unique_ptr<Node>> New(asio::any_io_executor ex, const Settings& s);

// The direct node alone (also used by tests).
base::Result<std::unique_ptr<Node>> NewDirect(asio::any_io_executor ex, const Settings& s);
// The tsnet node alone; an error when this build has no mesh bridge.
base::Result<std::unique_ptr<Node>> NewTsnet(asio::any_io_executor ex, const Settings& s);

}  // namespace mesh
