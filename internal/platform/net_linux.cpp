// Interfaces from getifaddrs(3); one entry per interface name, addresses in
// the order the kernel lists them.
#include "platform/net.h"

#include <asio/socket_base.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "platform/sockaddr.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace platform {
namespace {

using detail::addrOf;

int prefixOf(const sockaddr* mask) {
  if (!mask) return 0;
  int n = 0;
  if (mask->sa_family == AF_INET) {
    n = std::popcount(ntohl(reinterpret_cast<const sockaddr_in*>(mask)->sin_addr.s_addr));
  } else if (mask->sa_family == AF_INET6) {
    for (uint8_t b : reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr) n += std::popcount(b);
  }
  return n;
}


}  // namespace

// getifaddrs yields one entry per interface and address, so entries are merged by name with a
// linear search, keeping the first appearance's position.
std::vector<Interface> Interfaces() {
  std::vector<Interface> list;
  ifaddrs* head = nullptr;
  // A listing error gives the empty list and nothing to free.
  if (getifaddrs(&head) != 0) return list;
  for (ifaddrs* it = head; it; it = it->ifa_next) {
    if (!it->ifa_name) continue;
    auto same = [&](const Interface& i) { return i.name == it->ifa_name; };
    auto pos = std::find_if(list.begin(), list.end(), same);
    if (pos == list.end()) {
      Interface i;
      i.name = it->ifa_name;
      // The flags come from the interface's first entry only; later entries with the same name add
      // addresses and nothing else.
      i.up = it->ifa_flags & IFF_UP;
      i.running = it->ifa_flags & IFF_RUNNING;
      i.loopback = it->ifa_flags & IFF_LOOPBACK;
      list.push_back(std::move(i));
      pos = list.end() - 1;
    }
    IfAddr a;
    // An entry whose address addrOf does not take still lists its interface, just with no address
    // from it.
    if (addrOf(it->ifa_addr, a.addr)) {
      a.prefixLen = prefixOf(it->ifa_netmask);
      pos->addrs.push_back(a);
    }
  }
  freeifaddrs(head);
  return list;
}

// Other descriptor flags are kept by OR-ing FD_CLOEXEC into the current set; errno is read right
// after the failing fcntl.
std::error_code detail::notInherited(std::uintptr_t handle) {
  const int fd = static_cast<int>(handle);
  const int fl = ::fcntl(fd, F_GETFD);
  if (fl < 0 || ::fcntl(fd, F_SETFD, fl | FD_CLOEXEC) != 0) return {errno, asio::error::get_system_category()};
  return {};
}

void detail::keepAlive(std::uintptr_t handle, std::chrono::seconds idle, std::chrono::seconds interval) {
  const int fd = static_cast<int>(handle);
  const int on = 1, probes = 9;
  // Zero or negative durations become 1 second, because the kernel takes whole seconds of at least
  // 1.
  const int idleS = std::max<int>(1, static_cast<int>(idle.count()));
  const int intvlS = std::max<int>(1, static_cast<int>(interval.count()));
  // Without SO_KEEPALIVE the timings are pointless, so nothing more is set; the three later
  // failures are ignored.
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) return;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleS, sizeof idleS);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvlS, sizeof intvlS);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

// The steps run in order and each runs only if all before succeeded; the first error stops the
// chain and is returned.
std::error_code OpenUDP(asio::ip::udp::socket& s, const asio::ip::address_v4& addr, uint16_t port) {
  std::error_code ec;
  s.open(asio::ip::udp::v4(), ec);
  if (!ec) ec = NotInherited(s);
  if (!ec) s.set_option(asio::socket_base::broadcast(true), ec);
  if (!ec) s.bind(asio::ip::udp::endpoint(addr, port), ec);
  // Sends and receives are tried at once and wait only when they must.
  if (!ec) s.non_blocking(true, ec);
  if (ec) {
    std::error_code ignored;
    s.close(ignored);
  }
  return ec;
}

std::unique_ptr<Splice> Splice::Open() {
  int p[2];
  // p[0] is the read end, used by Out, and p[1] the write end, used by In; both are non-blocking
  // and close-on-exec.
  if (pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) return nullptr;
  std::unique_ptr<Splice> s(new Splice);
  s->out_ = p[0];
  s->in_ = p[1];
  // A larger pipe moves more per call; the default (64 KiB) still works.
  int size = fcntl(s->in_, F_SETPIPE_SZ, 1 << 20);
  // F_SETPIPE_SZ returns the size actually granted, which may differ from 1 MiB; on failure it
  // returns -1 and the 64 KiB default is assumed.
  s->capacity_ = size > 0 ? static_cast<std::size_t>(size) : 65536;
  return s;
}

Splice::~Splice() {
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
}

std::size_t Splice::In(int fd, std::error_code& ec) {
  ec.clear();
  for (;;) {
    // Asking only for the pipe's free room (capacity_ - pending_) keeps pending_ within capacity_.
    ssize_t n = splice(fd, nullptr, in_, nullptr, capacity_ - pending_, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n >= 0) {
      pending_ += static_cast<std::size_t>(n);
      return static_cast<std::size_t>(n);
    }
    if (errno == EINTR) continue;
    ec = std::error_code(errno, asio::error::get_system_category());
    return 0;
  }
}

std::size_t Splice::Out(int fd, std::error_code& ec) {
  ec.clear();
  for (;;) {
    // Only bytes counted in pending_ are asked for, and each moved byte is subtracted, so pending_
    // tracks what is still in the pipe.
    ssize_t n = splice(out_, nullptr, fd, nullptr, pending_, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n >= 0) {
      pending_ -= static_cast<std::size_t>(n);
      return static_cast<std::size_t>(n);
    }
    if (errno == EINTR) continue;
    ec = std::error_code(errno, asio::error::get_system_category());
    return 0;
  }
}

bool isAddrNotAvail(const std::error_code& ec) {
  // The first test matches errors in the generic category, the second the raw errno value in
  // asio's system category.
  return ec == std::errc::address_not_available ||
         (ec.category() == asio::error::get_system_category() && ec.value() == EADDRNOTAVAIL);
}

std::size_t ReceiveMany(asio::ip::udp::socket& s, uint8_t* buf, std::span<Received> got, std::error_code& ec) {
  ec.clear();
  // The header arrays are fixed at kReceiveBatch, so a longer got is capped; with got.size() 20
  // only 16 are asked for.
  const std::size_t n = std::min(got.size(), kReceiveBatch);
  mmsghdr msgs[kReceiveBatch];
  iovec iov[kReceiveBatch];
  std::memset(msgs, 0, sizeof msgs);
  for (std::size_t i = 0; i < n; ++i) {
    iov[i] = {buf + i * kDatagramRoom, kDatagramRoom};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    // The kernel writes each sender straight into the endpoint's storage, and resize then sets the
    // length it reported.
    msgs[i].msg_hdr.msg_name = got[i].from.data();
    msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(got[i].from.capacity());
  }
  int r;
  do {
    // MSG_DONTWAIT keeps this call from waiting even if the socket itself is blocking.
    r = ::recvmmsg(s.native_handle(), msgs, static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    ec = std::error_code(errno, asio::error::get_system_category());
    // EAGAIN and EWOULDBLOCK both become asio's would_block, so callers test a single value.
    if (errno == EAGAIN || errno == EWOULDBLOCK) ec = asio::error::would_block;
    return 0;
  }
  for (int i = 0; i < r; ++i) {
    got[i].size = msgs[i].msg_len;
    got[i].from.resize(msgs[i].msg_hdr.msg_namelen);
  }
  return static_cast<std::size_t>(r);
}

std::size_t SendMany(asio::ip::udp::socket& s, std::span<const Outgoing> out, std::error_code& ec) {
  ec.clear();
  const std::size_t n = std::min(out.size(), kReceiveBatch);
  // An empty span returns at once without a system call.
  if (n == 0) return 0;
  mmsghdr msgs[kReceiveBatch];
  iovec iov[kReceiveBatch];
  std::memset(msgs, 0, sizeof msgs);
  for (std::size_t i = 0; i < n; ++i) {
    iov[i] = {const_cast<uint8_t*>(out[i].data.data()), out[i].data.size()};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = const_cast<void*>(static_cast<const void*>(out[i].to.data()));
    msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(out[i].to.size());
  }
  int r;
  do {
    r = ::sendmmsg(s.native_handle(), msgs, static_cast<unsigned>(n), MSG_DONTWAIT);
  } while (r < 0 && errno == EINTR);
  // sendmmsg fails as a whole only when the first datagram cannot go out; otherwise it returns the
  // count sent and ec stays clear.
  if (r < 0) {
    ec = std::error_code(errno, asio::error::get_system_category());
    if (errno == EAGAIN || errno == EWOULDBLOCK) ec = asio::error::would_block;
    return 0;
  }
  return static_cast<std::size_t>(r);
}

// The result of close is ignored.
void CloseNative(std::uintptr_t handle) { ::close(static_cast<int>(handle)); }

}  // namespace platform
