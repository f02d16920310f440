// A socket address of the system (IPv4 or IPv6) as an Asio address. Shared by
// the per-system interface listings; include it after the system's socket
// headers.
//
// Thread rules: no state.
#pragma once

#include <asio/ip/address.hpp>

#include <cstring>

namespace platform::detail {

inline bool addrOf(const sockaddr* sa, asio::ip::address& out) {
  if (!sa) return false;
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    out = asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
    return true;
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &in6->sin6_addr, b.size());
    out = asio::ip::address_v6(b, in6->sin6_scope_id);
    return true;
  }
  return false;
}

}  // namespace platform::detail
