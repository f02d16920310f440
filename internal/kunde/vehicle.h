// Package-level pieces of the vehicle link: the choice of the adapters that
// may lead to the car, the "address not ready" test, and the byte pump of a
// TCP tunnel (tunnelcopy.cpp). The agent's own steps (adapter watch,
// discovery, relays) are methods of Agent in adapter.cpp, discovery.cpp,
// udprelay.cpp, tcprelay.cpp and tunnels.cpp.
//
// Thread rules: the adapter functions keep no state and may run anywhere;
// pipe runs on the executor of its two sockets.
#pragma once

#include "kunde/agent.h"
#include "platform/net.h"

#include <asio/awaitable.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/tcp.hpp>

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kunde {

// Adapters whose lower-cased name contains one of these are never candidates.
inline constexpr std::array<std::string_view, 14> skipNames = {
    "quazeno", "vethernet", "hyper-v", "virtualbox", "vmware",    "bluetooth", "loopback",
    "wsl",     "tap-windows", "openvpn", "wintun",   "tailscale", "zerotier",  "npcap"};

// Two parallel lists: adapter names and, at the same positions, each one's
// IPv4 link-local address.
struct Adapters {
  std::vector<std::string> names;
  std::vector<asio::ip::address_v4> ips;
};

// The candidates among the given interfaces, in their order.
Adapters adaptersFrom(const std::vector<platform::Interface>& ifs);
// The candidates among the system's interfaces.
Adapters FindAdapters();
// Only the entries named exactly iface (all when iface is empty).
Adapters onlyIface(Adapters all, const std::string& iface);
Adapters candidates(const std::string& iface);

// Waits d; false when ctx ended first.
asio::awaitable<bool> waitFor(base::ContextPtr ctx, Clock::duration d);

// True when a bind failed because the address is not usable yet.
bool adresseNichtBereit(const std::error_code& ec);

// True for an accept error that passes by itself (out of descriptors,
// buffers or memory; a connection aborted before it was taken), in the
// system's texts and in those that the tsnet node passes on from Go.
bool temporaryAcceptError(const base::Error& err);

// The text with every LF replaced by a space.
std::string oneLine(std::string s);

// What a tunnel's copy holds at a moment, kept by pipe and read on the
// executor of its sockets: the directions that hold bytes read from their
// source but not yet all written, and the directions that have ended.
struct pipeLoad {
  int holding = 0;
  int ended = 0;
};

// Copies both ways between the workshop side and the car until both
// directions have ended, or until the direction still open has moved no byte
// for grace (counted from the first end at the earliest). A direction that
// ended cleanly is passed on as a half-close, one that broke (a reset) as a
// reset; each direction adds its byte count to its counter once, when it
// ends. With load, keeps it current.
asio::awaitable<void> pipe(std::shared_ptr<mesh::Conn> ws, std::shared_ptr<asio::ip::tcp::socket> car,
                           std::atomic<int64_t>& toCar, std::atomic<int64_t>& fromCar,
                           Clock::duration grace, std::shared_ptr<pipeLoad> load = nullptr);

// Cuts a tunnel from inside: both connections end with a reset, never with a
// clean end, so that neither side takes the cut for a finished transfer. Call
// on the executor of the two sockets; a running pipe then returns soon.
void cutTunnel(mesh::Conn& ws, asio::ip::tcp::socket& car);

}  // namespace kunde
