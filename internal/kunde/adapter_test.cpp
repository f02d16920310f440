/*
 * Table-driven tests of the adapter choice and of small helpers. Interface records built in memory
 * go through adaptersFrom and onlyIface with no system listing, while the bind test opens real
 * sockets through platform::OpenUDP. Each case table pairs an input with the names and addresses
 * expected in order, and SCOPED_TRACE names the failing case.
 */
#include "kunde/vehicle.h"

#include <gtest/gtest.h>

namespace kunde {
namespace {

using asio::ip::make_address;
using asio::ip::make_address_v4;

// Builds an interface that is up, running and not loopback unless the flags say otherwise; every
// address gets prefix length 16, which adaptersFrom does not read, since only the address itself
// decides.
platform::Interface iface(std::string name, std::vector<std::string> addrs, bool up = true, bool running = true,
                          bool loopback = false) {
  platform::Interface i;
  i.name = std::move(name);
  i.up = up;
  i.running = running;
  i.loopback = loopback;
  for (auto& a : addrs) i.addrs.push_back({make_address(a), 16});
  return i;
}

// One row: the interfaces in the system's order, and the adapters expected from them as parallel
// lists of names and dotted addresses.
struct Case {
  const char* what;
  std::vector<platform::Interface> ifs;
  std::vector<std::string> names;
  std::vector<std::string> ips;
};

TEST(AdaptersFrom, ChoosesLinkLocalCandidatesInSystemOrder) {
  const std::vector<Case> cases = {
      {"plain cable", {iface("Ethernet", {"169.254.10.1"})}, {"Ethernet"}, {"169.254.10.1"}},
      {"skip names in any letter case",
       {iface("vEthernet (WSL)", {"169.254.1.1"}), iface("Bluetooth-Netzwerkverbindung", {"169.254.1.2"}),
        iface("TAILSCALE", {"169.254.1.3"}), iface("Npcap Loopback Adapter", {"169.254.1.4"}),
        iface("VirtualBox Host-Only Network", {"169.254.1.5"}), iface("Quazeno Remote", {"169.254.1.6"})},
       {},
       {}},
      {"down, not running, loopback",
       {iface("Ethernet", {"169.254.1.1"}, false), iface("Ethernet 2", {"169.254.1.2"}, true, false),
        iface("lo", {"169.254.1.3"}, true, true, true)},
       {},
       {}},
      {"routable first, link-local second",
       {iface("Ethernet", {"192.168.0.5", "fe80::1", "169.254.7.7"})}, {"Ethernet"}, {"169.254.7.7"}},
      {"two link-local addresses: the first", {iface("Ethernet", {"169.254.2.2", "169.254.3.3"})}, {"Ethernet"},
       {"169.254.2.2"}},
      {"IPv4-mapped form counts", {iface("Ethernet", {"::ffff:169.254.4.4"})}, {"Ethernet"}, {"169.254.4.4"}},
      {"no link-local address", {iface("WLAN", {"192.168.0.5", "fe80::1"})}, {}, {}},
      {"169.253 and 169.255 are outside", {iface("A", {"169.253.1.1"}), iface("B", {"169.255.1.1"})}, {}, {}},
      {"order kept, each once",
       {iface("Ethernet 3", {"169.254.9.9"}), iface("WLAN", {"10.0.0.2"}), iface("Ethernet", {"169.254.1.1"}),
        iface("Ethernet 3", {"169.254.8.8"})},
       {"Ethernet 3", "Ethernet"},
       {"169.254.9.9", "169.254.1.1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Adapters a = adaptersFrom(c.ifs);
    EXPECT_EQ(a.names, c.names);
    std::vector<std::string> ips;
    for (auto& ip : a.ips) ips.push_back(ip.to_string());
    EXPECT_EQ(ips, c.ips);
  }
}

// The match is exact and case-sensitive: "ethernet 2" is not taken for "Ethernet 2", "ETHERNET"
// matches nothing, and an empty name passes the whole list through unchanged.
TEST(AdaptersFrom, IfaceKeepsOnlyTheExactName) {
  Adapters all = adaptersFrom({iface("Ethernet", {"169.254.1.1"}), iface("Ethernet 2", {"169.254.2.2"}),
                               iface("ethernet 2", {"169.254.3.3"})});
  EXPECT_EQ(onlyIface(all, "").names, all.names);
  Adapters two = onlyIface(all, "Ethernet 2");
  ASSERT_EQ(two.names, std::vector<std::string>{"Ethernet 2"});
  EXPECT_EQ(two.ips[0], make_address_v4("169.254.2.2"));
  EXPECT_TRUE(onlyIface(all, "ETHERNET").names.empty());
}

// adresseNichtBereit must be true only for a bind to an address no interface holds. It must be
// false for a taken port and for no error. The socket must be left closed after the failed bind.
TEST(AdresseNichtBereit, OnlyForAnAddressThatIsNotThere) {
  asio::io_context io;
  asio::ip::udp::socket s(io);
  // 192.0.2.77 (documentation range) is on no interface here: bind fails.
  auto ec = platform::OpenUDP(s, make_address_v4("192.0.2.77"), 0);
  ASSERT_TRUE(ec);
  EXPECT_TRUE(adresseNichtBereit(ec)) << ec.message();
  EXPECT_FALSE(s.is_open());

  // The second bind asks for the port the first socket was given, so it must fail for a reason
  // other than a missing address.
  asio::ip::udp::socket a(io), b(io);
  ASSERT_FALSE(platform::OpenUDP(a, make_address_v4("127.0.0.1"), 0));
  auto taken = platform::OpenUDP(b, make_address_v4("127.0.0.1"), a.local_endpoint().port());
  ASSERT_TRUE(taken);
  EXPECT_FALSE(adresseNichtBereit(taken)) << taken.message();
  EXPECT_FALSE(adresseNichtBereit({}));
}

// Each LF becomes one blank, so two in a row give two blanks; a text without LF comes back
// unchanged.
TEST(OneLine, ReplacesEveryLF) {
  EXPECT_EQ(oneLine("a\nb\n\nc"), "a b  c");
  EXPECT_EQ(oneLine("Connection refused"), "Connection refused");
}

// Rows give an error text as the system words it (errno messages, Windows texts, a Go listener's
// text) and whether it counts as temporary. Shortages of descriptors or buffers and aborted
// connections count; bad arguments and closed listeners do not.
TEST(TemporaryAcceptError, OnlyShortagesAndAbortedConnections) {
  struct Case {
    std::string text;
    bool temporary;
  };
  for (const auto& c : std::vector<Case>{
           {std::error_code(EMFILE, std::system_category()).message(), true},
           {std::error_code(ENFILE, std::system_category()).message(), true},
           {std::error_code(ENOBUFS, std::system_category()).message(), true},
           {std::error_code(ECONNABORTED, std::system_category()).message(), true},
           {"accept tcp 100.64.0.1:7100: accept4: too many open files", true},  // Go on Linux
           {"Too many open sockets.", true},                                    // WSAEMFILE
           {"An operation on a socket could not be performed because the system lacked sufficient buffer "
            "space or because a queue was full.",
            true},  // WSAENOBUFS
           {"An established connection was aborted by the software in your host machine.", true},
           {std::error_code(EBADF, std::system_category()).message(), false},
           {std::error_code(EINVAL, std::system_category()).message(), false},
           {"use of closed network connection", false},
           {"tsnet: listener closed", false},
       }) {
    // Only the message text is given here, so the decision has to rest on the wording alone.
    EXPECT_EQ(temporaryAcceptError(base::Error(c.text)), c.temporary) << c.text;
  }
}

}  // namespace
}  // namespace kunde
