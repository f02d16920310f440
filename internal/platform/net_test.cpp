#include "platform/net.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <algorithm>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#endif

namespace platform {
namespace {

TEST(Interfaces, ListsLoopbackWithFlagsAndAddress) {
  auto list = Interfaces();
  auto lo = std::find_if(list.begin(), list.end(), [](const Interface& i) { return i.loopback; });
  ASSERT_NE(lo, list.end());
  EXPECT_TRUE(lo->up);
  auto v4 = std::find_if(lo->addrs.begin(), lo->addrs.end(), [](const IfAddr& a) {
    return a.addr == asio::ip::make_address("127.0.0.1");
  });
  ASSERT_NE(v4, lo->addrs.end());
  EXPECT_EQ(v4->prefixLen, 8);
  for (size_t k = 0; k < list.size(); ++k)
    for (size_t j = k + 1; j < list.size(); ++j) EXPECT_NE(list[k].name, list[j].name);
}

TEST(OpenUDP, BindsWithBroadcastAllowed) {
  asio::io_context io;
  asio::ip::udp::socket s(io);
  ASSERT_FALSE(OpenUDP(s, asio::ip::make_address_v4("127.0.0.1"), 0));
  EXPECT_NE(s.local_endpoint().port(), 0);
  asio::socket_base::broadcast b;
  s.get_option(b);
  EXPECT_TRUE(b.value());
}

#ifndef _WIN32
// Asio opens sockets inheritable: every socket of the program is made
// close-on-exec, the car's UDP sockets by OpenUDP, the others by NotInherited.
TEST(NotInherited, SocketsAreCloseOnExec) {
  asio::io_context io;
  asio::ip::udp::socket u(io);
  ASSERT_FALSE(OpenUDP(u, asio::ip::make_address_v4("127.0.0.1"), 0));
  EXPECT_TRUE(::fcntl(u.native_handle(), F_GETFD) & FD_CLOEXEC) << "OpenUDP";
  asio::ip::tcp::socket t(io);
  t.open(asio::ip::tcp::v4());
  ASSERT_FALSE(::fcntl(t.native_handle(), F_GETFD) & FD_CLOEXEC) << "Asio's own default changed";
  ASSERT_FALSE(NotInherited(t));
  EXPECT_TRUE(::fcntl(t.native_handle(), F_GETFD) & FD_CLOEXEC) << "NotInherited";
}
#else
template <class Socket>
bool inheritable(Socket& s) {
  DWORD flags = 0;
  EXPECT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(static_cast<SOCKET>(s.native_handle())), &flags));
  return flags & HANDLE_FLAG_INHERIT;
}

// Winsock's sockets are inheritable: every socket of the program is made
// not to be, the car's UDP sockets by OpenUDP, the others by NotInherited.
TEST(NotInherited, SocketsAreNotInheritable) {
  asio::io_context io;
  asio::ip::udp::socket u(io);
  ASSERT_FALSE(OpenUDP(u, asio::ip::make_address_v4("127.0.0.1"), 0));
  EXPECT_FALSE(inheritable(u)) << "OpenUDP";
  asio::ip::tcp::socket t(io);
  t.open(asio::ip::tcp::v4());
  ASSERT_TRUE(inheritable(t)) << "Winsock's own default changed";
  ASSERT_FALSE(NotInherited(t));
  EXPECT_FALSE(inheritable(t)) << "NotInherited";
}
#endif

}  // namespace
}  // namespace platform
