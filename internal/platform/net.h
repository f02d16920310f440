// The network calls that differ between Linux and Windows: the list of
// network interfaces with their flags and addresses, an IPv4 UDP socket bound
// to one address with broadcast allowed, and the test for "address not
// available" (the adapter's address is not usable yet).
//
// Thread rules: no state; safe from any thread. A socket made by OpenUDP
// belongs to the executor it was made on.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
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

// Opens an IPv4 UDP socket on s, allows sending to broadcast addresses,
// (Windows) switches off connection-reset reports, and binds it to addr:port
// (port 0: any free port). On error s is left closed.
std::error_code OpenUDP(asio::ip::udp::socket& s, const asio::ip::address_v4& addr, uint16_t port);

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
