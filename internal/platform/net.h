// The network calls that differ between Linux and Windows: the list of
// network interfaces with their flags and addresses, an IPv4 UDP socket bound
// to one address with broadcast allowed, the close of a bare socket handle,
// and the test for "address not available" (the adapter's address is not
// usable yet).
//
// Thread rules: no state; safe from any thread. A socket made by OpenUDP
// belongs to the executor it was made on.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace platform {

struct IfAddr {
  asio::ip::address addr;
  int prefixLen = 0;
};

struct Interface {
  // The name shown to people: on Windows the adapter's friendly name
  // ("Ethernet 2"), on Linux the interface name ("eth0").
  std::string name;
  bool up = false;
  bool running = false;
  bool loopback = false;
  std::vector<IfAddr> addrs;  // in the system's order
};

// The system's interfaces in its own order, each once. Never fails: an error
// of the listing gives an empty list, an unreadable address is left out.
std::vector<Interface> Interfaces();

namespace detail {
std::error_code notInherited(std::uintptr_t handle);
void keepAlive(std::uintptr_t handle, std::chrono::seconds idle, std::chrono::seconds interval);
}

// Switches TCP keepalive on for a connected socket s: the first probe after
// idle without traffic, then one every interval; a peer that misses 9 (the
// system's count on Windows) is taken as gone, one that answers with a
// reset ends the connection. Failures change nothing.
template <class Socket>
void KeepAlive(Socket& s, std::chrono::seconds idle, std::chrono::seconds interval) {
  detail::keepAlive(static_cast<std::uintptr_t>(s.native_handle()), idle, interval);
}

// Keeps an open socket out of every program this one starts: close-on-exec
// (Linux), not inheritable (Windows). Asio opens sockets inheritable, and a
// child that holds a copy keeps its port taken after the program closed its
// own; every socket is therefore passed here right after it is opened.
template <class Socket>
std::error_code NotInherited(Socket& s) {
  return detail::notInherited(static_cast<std::uintptr_t>(s.native_handle()));
}

// Closes a socket's handle that no asio socket holds (any more).
void CloseNative(std::uintptr_t handle);

// Opens an IPv4 UDP socket on s (not inherited by children), allows sending to broadcast addresses,
// (Windows) switches off connection-reset reports, and binds it to addr:port
// (port 0: any free port). On error s is left closed.
std::error_code OpenUDP(asio::ip::udp::socket& s, const asio::ip::address_v4& addr, uint16_t port);

// One datagram taken by ReceiveMany: its length and its sender.
struct Received {
  std::size_t size = 0;
  asio::ip::udp::endpoint from;
};

// The most datagrams ReceiveMany takes in one call, and the room each needs:
// the largest UDP payload, so that none is ever cut.
inline constexpr std::size_t kReceiveBatch = 16;
inline constexpr std::size_t kDatagramRoom = 65536;

// Takes up to got.size() (at most kReceiveBatch) datagrams that are already
// queued on s, in their order, without waiting: datagram i lands at
// buf + i * kDatagramRoom, buf holding got.size() * kDatagramRoom bytes.
// Gives how many; none and would_block when none is queued (s must be in
// non-blocking mode). Linux takes them in one system call.
std::size_t ReceiveMany(asio::ip::udp::socket& s, uint8_t* buf, std::span<Received> got, std::error_code& ec);

// One datagram for SendMany.
struct Outgoing {
  std::span<const uint8_t> data;
  asio::ip::udp::endpoint to;
};

// Sends the datagrams in their order without waiting (s in non-blocking
// mode), up to kReceiveBatch per call: gives how many went out before the
// first that failed, and that one's error (would_block: the socket is
// full). Linux sends them in one system call.
std::size_t SendMany(asio::ip::udp::socket& s, std::span<const Outgoing> out, std::error_code& ec);

// A copy between two stream sockets that stays in the kernel (Linux: splice
// through a pipe). The caller drives it with readiness waits on its sockets,
// which must be in non-blocking mode. Open gives none where the system has
// no such copy; the caller then copies through a buffer of its own.
class Splice {
 public:
  static std::unique_ptr<Splice> Open();
  ~Splice();
  Splice(const Splice&) = delete;
  Splice& operator=(const Splice&) = delete;

  // Moves what fd has ready into the pipe: bytes moved, 0 at the end of
  // the stream, or an error (would_block: wait until fd is readable).
  std::size_t In(int fd, std::error_code& ec);
  // Moves bytes from the pipe to fd: bytes moved or an error (would_block:
  // wait until fd is writable).
  std::size_t Out(int fd, std::error_code& ec);
  std::size_t pending() const { return pending_; }

 private:
  Splice() = default;
  int in_ = -1, out_ = -1;
  std::size_t pending_ = 0;
  std::size_t capacity_ = 0;
};

// True for the system's "address not available" error (EADDRNOTAVAIL,
// Winsock 10049), whichever category carries it.
bool isAddrNotAvail(const std::error_code& ec);

}  // namespace platform
