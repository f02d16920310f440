// Interfaces from GetAdaptersAddresses with the adapter's friendly name (the
// name Windows shows, "Ethernet 2"); UDP sockets, non-blocking and not
// inherited, with connection-reset reports off, so that an ICMP "port
// unreachable" for an earlier send never fails a later receive.
#include "platform/net.h"

#include <asio/socket_base.hpp>

#include <winsock2.h>
#include <iphlpapi.h>
#include <mstcpip.h>
#include <ws2tcpip.h>

#include "base/text_windows.h"
#include "platform/sockaddr.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace platform {
namespace {

using detail::addrOf;

constexpr int kWSAEADDRNOTAVAIL = 10049;



}  // namespace

std::vector<Interface> Interfaces() {
  std::vector<Interface> list;
  ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int tries = 0; tries < 4 && rc == ERROR_BUFFER_OVERFLOW; ++tries) {
    buf.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                              reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) return list;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    Interface i;
    i.name = a->FriendlyName ? base::Narrow(a->FriendlyName) : std::string();
    if (i.name.empty()) i.name = a->AdapterName ? a->AdapterName : "";
    // Windows has no separate "running" flag: an adapter that is up has its
    // link (a plugged-in cable) by definition.
    i.up = a->OperStatus == IfOperStatusUp;
    i.running = i.up;
    i.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      IfAddr ia;
      if (!addrOf(u->Address.lpSockaddr, ia.addr)) continue;
      ia.prefixLen = u->OnLinkPrefixLength;
      i.addrs.push_back(ia);
    }
    list.push_back(std::move(i));
  }
  return list;
}

std::error_code detail::notInherited(std::uintptr_t handle) {
  if (!SetHandleInformation(reinterpret_cast<HANDLE>(handle), HANDLE_FLAG_INHERIT, 0))
    return {int(GetLastError()), asio::error::get_system_category()};
  return {};
}

void detail::keepAlive(std::uintptr_t handle, std::chrono::seconds idle, std::chrono::seconds interval) {
  tcp_keepalive ka{};
  ka.onoff = 1;
  ka.keepalivetime = static_cast<ULONG>(std::chrono::milliseconds(idle).count());
  ka.keepaliveinterval = static_cast<ULONG>(std::chrono::milliseconds(interval).count());
  DWORD got = 0;
  ::WSAIoctl(static_cast<SOCKET>(handle), SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &got, nullptr, nullptr);
}

std::error_code OpenUDP(asio::ip::udp::socket& s, const asio::ip::address_v4& addr, uint16_t port) {
  std::error_code ec;
  s.open(asio::ip::udp::v4(), ec);
  if (!ec) s.set_option(asio::socket_base::broadcast(true), ec);
  if (!ec) {
    BOOL off = FALSE;
    DWORD got = 0;
    if (WSAIoctl(s.native_handle(), SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &got, nullptr,
                 nullptr) == SOCKET_ERROR)
      ec = std::error_code(WSAGetLastError(), asio::error::get_system_category());
  }
  if (!ec) s.bind(asio::ip::udp::endpoint(addr, port), ec);
  // Sends and receives are tried at once and wait only when they must: a
  // blocking receive would stall the agent's one thread.
  if (!ec) s.non_blocking(true, ec);
  // A program we start (the browser opener) must never hold the car's port.
  if (!ec) ec = NotInherited(s);
  if (ec) {
    std::error_code ignored;
    s.close(ignored);
  }
  return ec;
}

// Windows has no kernel copy between sockets that fits here.
std::unique_ptr<Splice> Splice::Open() { return nullptr; }
Splice::~Splice() = default;
std::size_t Splice::In(int, std::error_code& ec) {
  ec = asio::error::operation_not_supported;
  return 0;
}
std::size_t Splice::Out(int, std::error_code& ec) {
  ec = asio::error::operation_not_supported;
  return 0;
}

bool isAddrNotAvail(const std::error_code& ec) {
  return ec.value() == kWSAEADDRNOTAVAIL &&
         (ec.category() == asio::error::get_system_category() || ec.category() == std::system_category());
}

std::size_t ReceiveMany(asio::ip::udp::socket& s, uint8_t* buf, std::span<Received> got, std::error_code& ec) {
  ec.clear();
  const std::size_t n = std::min(got.size(), kReceiveBatch);
  std::size_t k = 0;
  while (k < n) {
    std::error_code one;
    got[k].size = s.receive_from(asio::buffer(buf + k * kDatagramRoom, kDatagramRoom), got[k].from, 0, one);
    if (one) {
      if (k == 0) ec = one;
      break;
    }
    ++k;
  }
  return k;
}

std::size_t SendMany(asio::ip::udp::socket& s, std::span<const Outgoing> out, std::error_code& ec) {
  ec.clear();
  const std::size_t n = std::min(out.size(), kReceiveBatch);
  std::size_t k = 0;
  for (; k < n; ++k) {
    s.send_to(asio::buffer(out[k].data.data(), out[k].data.size()), out[k].to, 0, ec);
    if (ec) break;
  }
  return k;
}

void CloseNative(std::uintptr_t handle) { ::closesocket(static_cast<SOCKET>(handle)); }

}  // namespace platform
