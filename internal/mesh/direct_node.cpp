// The direct node: a stand-in for the mesh on a plain network. It listens with
// ordinary TCP on the host of its URL, has no bring-up work, and its peer
// lookup gives the workshop tag to the addresses listed in "werkstatt=".
// With "logout=wait" its logout takes its whole time limit, as with a
// control server that does not answer.
#include "mesh/node.h"
#include "platform/net.h"

#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>
#include <optional>

namespace mesh {
namespace {

constexpr std::string_view kScheme = "direct://";

struct DirectURL {
  std::string host;
  std::optional<uint16_t> port;
  std::vector<asio::ip::address> werkstatt;
  bool slowLogout = false;
};

// An IPv4 address in IPv4-mapped IPv6 form counts as the IPv4 address.
asio::ip::address unmap(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

std::string endpointText(const asio::ip::tcp::endpoint& ep) {
  auto a = unmap(ep.address());
  std::string host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  return host + ":" + std::to_string(ep.port());
}

base::Result<DirectURL> parse(std::string_view url) {
  auto bad = [&] { return base::Error("ungültige direct-URL: " + std::string(url)); };
  if (url.rfind(kScheme, 0) != 0) return bad();
  url.remove_prefix(kScheme.size());
  std::string_view query;
  if (auto q = url.find('?'); q != std::string_view::npos) {
    query = url.substr(q + 1);
    url = url.substr(0, q);
  }
  DirectURL d;
  if (auto c = url.rfind(':'); c != std::string_view::npos) {
    unsigned long p = 0;
    auto ps = url.substr(c + 1);
    if (ps.empty() || ps.size() > 5 || !std::all_of(ps.begin(), ps.end(), ::isdigit)) return bad();
    p = std::stoul(std::string(ps));
    if (p > 65535) return bad();
    d.port = static_cast<uint16_t>(p);
    url = url.substr(0, c);
  }
  if (url.empty()) return bad();
  d.host = url;
  std::error_code ec;
  asio::ip::make_address(d.host, ec);
  if (ec) return bad();
  while (!query.empty()) {
    auto amp = query.find('&');
    auto kv = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (kv == "logout=wait") d.slowLogout = true;
    if (kv.rfind("werkstatt=", 0) != 0) continue;
    kv.remove_prefix(10);
    while (!kv.empty()) {
      auto comma = kv.find(',');
      auto ip = kv.substr(0, comma);
      kv = comma == std::string_view::npos ? std::string_view() : kv.substr(comma + 1);
      auto a = asio::ip::make_address(std::string(ip), ec);
      if (ec) return bad();
      d.werkstatt.push_back(unmap(a));
    }
  }
  return d;
}

class DirectListener final : public Listener {
 public:
  explicit DirectListener(asio::ip::tcp::acceptor a) : acc_(std::move(a)) {}

  asio::awaitable<base::Result<Accepted>> Accept() override {
    for (;;) {
      // Accepted straight into a Conn: a socket cannot move between socket
      // types by its handle everywhere (Windows binds it to its completion
      // port).
      std::error_code ec;
      Conn c(acc_.get_executor());
      co_await acc_.async_accept(c, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return base::Error::From(ec);
      if (platform::NotInherited(c)) continue;
      // A client that reset its connection before its address could be read
      // is no failure of the listener: drop it and take the next one.
      auto peer = c.remote_endpoint(ec);
      if (ec) continue;
      // The length by the address family: some Winsock implementations report
      // the whole buffer's size for an accepted peer's address.
      asio::ip::tcp::endpoint remote;
      std::size_t len = peer.data()->sa_family == AF_INET    ? sizeof(sockaddr_in)
                        : peer.data()->sa_family == AF_INET6 ? sizeof(sockaddr_in6)
                                                             : 0;
      if (len == 0 || len > peer.size() || len > remote.capacity()) continue;
      std::memcpy(remote.data(), peer.data(), len);
      remote.resize(len);
      // Frames are small and latency matters more than packet count.
      c.set_option(asio::ip::tcp::no_delay(true), ec);
      co_return Accepted{std::move(c), endpointText(remote)};
    }
  }

  void Close() override {
    std::error_code ec;
    acc_.close(ec);
  }

 private:
  asio::ip::tcp::acceptor acc_;
};

class DirectNode final : public Node {
 public:
  DirectNode(asio::any_io_executor ex, DirectURL u) : ex_(std::move(ex)), url_(std::move(u)) {}

  asio::awaitable<base::Error> Up(base::ContextPtr ctx) override {
    if (ctx->Done()) co_return base::Error(ctx->Err());
    co_return base::Error();
  }
  std::string IPv4() override {
    auto a = asio::ip::make_address(url_.host);
    return a.is_v4() ? url_.host : "";
  }
  std::string IPv6() override {
    auto a = asio::ip::make_address(url_.host);
    return a.is_v6() ? url_.host : "";
  }

  base::Result<std::unique_ptr<Listener>> Listen(uint16_t port) override {
    asio::ip::tcp::endpoint ep(asio::ip::make_address(url_.host), url_.port.value_or(port));
    asio::ip::tcp::acceptor acc(ex_);
    std::error_code ec;
    acc.open(ep.protocol(), ec);
    if (!ec) ec = platform::NotInherited(acc);
    if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acc.bind(ep, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return base::Error("listen tcp " + endpointText(ep) + ": " + base::Text(ec));
    return std::unique_ptr<Listener>(new DirectListener(std::move(acc)));
  }

  base::Error LocalClient() override { return {}; }

  asio::awaitable<base::Result<std::vector<std::string>>> WhoIsTags(base::ContextPtr,
                                                                    std::string remote) override {
    // "ip:port" or "[ip6]:port"
    auto c = remote.rfind(':');
    std::string host = remote.substr(0, c);
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    std::error_code ec;
    auto a = asio::ip::make_address(host, ec);
    if (ec) co_return base::Error("kein Knoten für " + remote);
    std::vector<std::string> tags;
    if (std::find(url_.werkstatt.begin(), url_.werkstatt.end(), unmap(a)) != url_.werkstatt.end())
      tags.emplace_back("tag:werkstatt");
    co_return tags;
  }

  asio::awaitable<base::Error> Logout(base::ContextPtr ctx) override {
    if (url_.slowLogout) co_await ctx->Wait();
    co_return base::Error();
  }
  void Close() override {}

 private:
  asio::any_io_executor ex_;
  DirectURL url_;
};

}  // namespace

base::Result<std::unique_ptr<Node>> NewDirect(asio::any_io_executor ex, const Settings& s) {
  auto u = parse(s.controlURL);
  if (u.err) return u.err;
  return std::unique_ptr<Node>(new DirectNode(std::move(ex), std::move(u.value)));
}

}  // namespace mesh
