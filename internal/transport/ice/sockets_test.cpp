// The local side of the path: the address choice and the port search over
// a substitute network stack, and real sockets on loopback pinned to their
// interface.
#include "internal/transport/ice/sockets.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <set>

#include "internal/transport/ice/internal.h"

namespace brantel::transport::icequic {
namespace {

Addr A(std::string_view text) {
  auto a = Addr::Parse(text);
  EXPECT_TRUE(a) << text;
  return a ? *a : Addr{};
}

// For IPv4 the four address bytes go at the start of addr, taken from the last four bytes of the
// 16-byte form. Other addresses are copied whole.
platform::InterfacePrefix P(std::string_view text, int bits) {
  const Addr a = A(text);
  platform::InterfacePrefix p;
  p.is4 = a.Is4();
  if (a.Is4()) std::copy_n(a.As16().begin() + 12, 4, p.addr.begin());
  else p.addr = a.As16();
  p.bits = bits;
  return p;
}

platform::Interface If(std::string name, unsigned index, bool up, std::vector<platform::InterfacePrefix> prefixes) {
  platform::Interface i;
  i.name = std::move(name);
  i.index = index;
  i.up = up;
  i.prefixes = std::move(prefixes);
  return i;
}

std::vector<std::string> Texts(const std::vector<Addr>& list) {
  std::vector<std::string> out;
  for (const Addr& a : list) out.push_back(a.String());
  return out;
}

// A network stack whose interfaces, route and listen results the test
// chooses. A granted listen is a real socket on loopback; the asked-for
// address is recorded.
class FakeNetwork final : public Network {
 public:
  // An error set here is what Interfaces() returns.
  std::vector<platform::Interface> interfaces;
  std::optional<Error> interfaces_error;
  // Without a route, RouteAddress fails like an unreachable network.
  std::optional<Addr> route;
  // Returns the errno to fail with, or 0 to grant.
  std::function<int(std::string_view network, const AddrPort& local)> refuse = [](auto, auto&) { return 0; };
  // Every ListenUDP request in order, including refused ones.
  std::vector<std::pair<std::string, AddrPort>> asked;
  std::vector<AddrPort> route_asked;

  Result<std::vector<platform::Interface>> Interfaces() override {
    if (interfaces_error) return base::Fail(*interfaces_error);
    return interfaces;
  }
  Result<std::shared_ptr<UDPPath>> ListenUDP(std::string_view network, const AddrPort& local) override {
    asked.emplace_back(std::string(network), local);
    // The error keeps the chosen errno, so code that tests for EADDRINUSE sees it as the real
    // stack would produce it.
    if (int e = refuse(network, local)) return base::Fail(base::ErrnoError(e, "listen udp " + AddrPortString(local)));
    // A granted listen opens an ephemeral loopback socket whatever was asked for. Only the asked
    // address is checked; the socket just has to be real and closable.
    return UDPPath::Listen(AddrPort{A("127.0.0.1"), 0});
  }
  Result<Addr> RouteAddress(const AddrPort& remote) override {
    route_asked.push_back(remote);
    if (!route) return base::Fail("connect: network is unreachable");
    return *route;
  }
};

// One STUN server with an already resolved IP, which is the address candidateAddresses asks the
// route for.
std::vector<STUNURI> Stun(std::string_view ip, uint16_t port = 3478) {
  STUNURI u;
  u.Scheme = "stun";
  u.Host = std::string(ip);
  u.Port = port;
  u.IP = A(ip);
  return {u};
}

Options Version(uint16_t v) {
  Options o;
  o.Version = v;
  return o;
}

TEST(CandidateAddresses, ChoiceAndOrder) {
  const auto lan = [] {
    return std::vector<platform::Interface>{If("wlan0", 4, true, {P("192.168.1.10", 24)}),
                                            If("eth0", 2, true, {P("10.0.0.5", 8)})};
  };
  const auto six = [] {
    // Three IPv4 and three IPv6 addresses over two interfaces. They show both the IPv4-only choice
    // of version 1 and the two-per-family first pass of version 2.
    return std::vector<platform::Interface>{
        If("eth0", 1, true, {P("192.0.2.1", 24), P("192.0.2.2", 24), P("192.0.2.3", 24), P("3fff::1", 64)}),
        If("eth1", 2, true, {P("3fff::2", 64), P("3fff::3", 64)})};
  };
  Options loopback = Version(1);
  loopback.IncludeLoopback = true;
  Options loopback2 = loopback;
  loopback2.Version = 2;
  struct Case {
    const char* name;
    std::vector<platform::Interface> interfaces;
    std::vector<STUNURI> stun;
    std::optional<Addr> route;
    Options options;
    std::vector<std::string> want;  // empty: "no admissible local ICE interface"
  };
  // The "inadmissible" case yields no address: the addresses usableIP refuses, a down interface
  // and an empty one. "IPv4-mapped as IPv4" passes because 104 is a valid IPv6 prefix length and
  // the address unmaps to one already kept. The isolated loopback cases keep ::1 only from version
  // 2.
  const Case cases[] = {
      {"by interface index", lan(), {}, std::nullopt, Version(1), {"10.0.0.5", "192.168.1.10"}},
      {"route address first", lan(), Stun("192.0.2.10"), A("192.168.1.10"), Version(1), {"192.168.1.10", "10.0.0.5"}},
      {"route address not kept", lan(), Stun("192.0.2.10"), A("192.168.7.7"), Version(1), {"10.0.0.5", "192.168.1.10"}},
      {"no route", lan(), Stun("192.0.2.10"), std::nullopt, Version(1), {"10.0.0.5", "192.168.1.10"}},
      {"version 1 is IPv4 only", six(), {}, std::nullopt, Version(1), {"192.0.2.1", "192.0.2.2", "192.0.2.3"}},
      {"version 0 as version 1", six(), {}, std::nullopt, Version(0), {"192.0.2.1", "192.0.2.2", "192.0.2.3"}},
      {"version 2: two of each family first", six(), {}, std::nullopt, Version(2),
       {"192.0.2.1", "192.0.2.2", "3fff::1", "3fff::2"}},
      {"version 3 as version 2", six(), {}, std::nullopt, Version(3), {"192.0.2.1", "192.0.2.2", "3fff::1", "3fff::2"}},
      {"inadmissible addresses and a down interface",
       {If("eth0", 1, true, {P("169.254.3.4", 16), P("198.18.0.7", 15), P("fe80::1", 64), P("fd00::1", 8)}),
        If("eth1", 2, false, {P("10.9.9.9", 8)}), If("eth2", 3, true, {})},
       {},
       std::nullopt,
       Version(2),
       {}},
      {"an address without a prefix length is skipped",
       {If("eth0", 1, true, {P("10.0.0.5", 99), P("10.0.0.6", 8)})}, {}, std::nullopt, Version(1), {"10.0.0.6"}},
      {"IPv4-mapped as IPv4, each address once",
       {If("eth0", 1, true, {P("::ffff:10.0.0.5", 104), P("10.0.0.5", 8)}), If("eth1", 2, true, {P("10.0.0.5", 8)})},
       {},
       std::nullopt,
       Version(1),
       {"10.0.0.5"}},
      {"isolated loopback: only loopback",
       {If("lo", 1, true, {P("127.0.0.1", 8), P("::1", 128)}), If("eth0", 2, true, {P("10.0.0.5", 8)})},
       {},
       std::nullopt,
       loopback,
       {"127.0.0.1"}},
      {"isolated loopback, IPv6 from version 2",
       {If("lo", 1, true, {P("127.0.0.1", 8), P("::1", 128)}), If("eth0", 2, true, {P("10.0.0.5", 8)})},
       {},
       std::nullopt,
       loopback2,
       {"127.0.0.1", "::1"}},
      {"loopback without isolated operation",
       {If("lo", 1, true, {P("127.0.0.1", 8), P("::1", 128)})}, {}, std::nullopt, Version(2), {}},
  };
  for (const auto& c : cases) {
    FakeNetwork net;
    net.interfaces = c.interfaces;
    net.route = c.route;
    auto got = candidateAddresses(net, c.stun, c.options);
    // An empty want means the case expects an error.
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Text(), "no admissible local ICE interface") << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(Texts(*got), c.want) << c.name;
    // With STUN configured the route is asked exactly once, for the first server's IP and port;
    // without STUN it is never asked.
    if (!c.stun.empty()) {
      // The route is asked of the first STUN server as configured.
      ASSERT_EQ(net.route_asked.size(), 1u) << c.name;
      EXPECT_EQ(net.route_asked[0], (AddrPort{c.stun[0].IP, c.stun[0].Port})) << c.name;
    } else {
      EXPECT_TRUE(net.route_asked.empty()) << c.name;
    }
  }
}

TEST(CandidateAddresses, InterfaceFailureAsItIs) {
  FakeNetwork net;
  net.interfaces_error = Error("getifaddrs: operation not permitted");
  auto got = candidateAddresses(net, {}, Version(1));
  ASSERT_FALSE(got);
  // The interface error is passed on unchanged, not wrapped.
  EXPECT_TRUE(got.error().SameAs(*net.interfaces_error));
}

// boundedAddresses applies only the caps, not the family filter, so version 1 still keeps 3fff::1
// as the fourth address.
TEST(BoundedAddresses, Caps) {
  const std::vector<Addr> mixed = {A("192.0.2.1"), A("192.0.2.2"), A("192.0.2.3"),
                                   A("3fff::1"),   A("3fff::2"),   A("3fff::3")};
  const std::vector<Addr> v6first = {A("3fff::1"), A("3fff::2"), A("3fff::3"), A("192.0.2.1")};
  const std::vector<Addr> v4only = {A("192.0.2.1"), A("192.0.2.2"), A("192.0.2.3"), A("192.0.2.4"),
                                    A("192.0.2.5")};
  struct Case {
    const char* name;
    std::vector<Addr> in;
    uint16_t version;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"version 1: the first four", mixed, 1, {"192.0.2.1", "192.0.2.2", "192.0.2.3", "3fff::1"}},
      {"version 2: two per family first", mixed, 2, {"192.0.2.1", "192.0.2.2", "3fff::1", "3fff::2"}},
      {"version 3 as version 2", mixed, 3, {"192.0.2.1", "192.0.2.2", "3fff::1", "3fff::2"}},
      {"second pass after the first", v6first, 2, {"3fff::1", "3fff::2", "192.0.2.1", "3fff::3"}},
      {"one family fills up in the second pass", v4only, 2, {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4"}},
      {"fewer than four", {A("192.0.2.1")}, 2, {"192.0.2.1"}},
      {"none", {}, 2, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Texts(boundedAddresses(c.in, Version(c.version))), c.want) << c.name;
}

TEST(ListenCandidateUDP, PortSearch) {
  const std::string busy = "ICE local UDP range 8501-8599 is busy";
  const std::string outside = "fixed ICE local UDP port outside bounded range";
  struct Case {
    const char* name;
    Addr ip;
    uint16_t fixed;
    std::function<int(const AddrPort&)> refuse;
    std::string want_error;  // a prefix; empty: success
    size_t want_asked;       // distinct ports tried
    std::optional<uint16_t> want_port;  // the port opened
    std::string want_network;
  };
  // All 99 ports taken means 99 distinct tries, then the busy error. EACCES ends the search after
  // one try. An out-of-range fixed port is refused before any listen, so no network is recorded.
  const Case cases[] = {
      {"every port taken", A("10.0.0.5"), 0, [](auto&) { return EADDRINUSE; }, busy, 99, std::nullopt, "udp4"},
      {"only 8550 free", A("10.0.0.5"), 0, [](const AddrPort& a) { return a.port == 8550 ? 0 : EADDRINUSE; }, "", 0,
       8550, "udp4"},
      {"another failure ends the search", A("3fff::1"), 0, [](auto&) { return EACCES; },
       "listen udp [3fff::1]:", 1, std::nullopt, "udp6"},
      {"fixed port", A("::ffff:10.0.0.5"), 8599, [](auto&) { return 0; }, "", 1, 8599, "udp4"},
      {"fixed port taken", A("10.0.0.5"), 8501, [](auto&) { return EADDRINUSE; }, "listen udp 10.0.0.5:8501", 1,
       std::nullopt, "udp4"},
      {"fixed port below the range", A("10.0.0.5"), 8500, [](auto&) { return 0; }, outside, 0, std::nullopt, ""},
      {"fixed port above the range", A("10.0.0.5"), 8600, [](auto&) { return 0; }, outside, 0, std::nullopt, ""},
  };
  // want_asked 0 on success leaves the count unchecked, because how many ports are tried before
  // reaching 8550 depends on the random start.
  for (const auto& c : cases) {
    // Several runs: each draws its own random start.
    for (int run = 0; run < 8; ++run) {
      FakeNetwork net;
      // The test's refuse ignores the network name; the name is checked separately below.
      net.refuse = [&](std::string_view, const AddrPort& a) { return c.refuse(a); };
      auto got = listenCandidateUDPWithPort(net, c.ip, c.fixed);
      std::set<uint16_t> ports;
      for (const auto& [network, local] : net.asked) {
        EXPECT_EQ(network, c.want_network) << c.name;
        EXPECT_EQ(local.addr, Normalize(AddrPort{c.ip, 0}).addr) << c.name;
        EXPECT_GE(local.port, kMinLocalPort) << c.name;
        EXPECT_LE(local.port, kMaxLocalPort) << c.name;
        // No port is tried twice within one search.
        EXPECT_TRUE(ports.insert(local.port).second) << c.name << ": port tried twice " << local.port;
      }
      if (c.want_error.empty()) {
        ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
        ASSERT_FALSE(net.asked.empty()) << c.name;
        EXPECT_EQ(net.asked.back().second.port, *c.want_port) << c.name;
      } else {
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().Text().substr(0, c.want_error.size()), c.want_error) << c.name;
      }
      // A failing case always checks its try count, including 0 for a fixed port outside the
      // range.
      if (c.want_asked != 0 || !c.want_error.empty()) {
        EXPECT_EQ(ports.size(), c.want_asked) << c.name;
      }
    }
  }
}

TEST(CandidateSockets, PrimaryAndSkips) {
  const auto v6 = If("eth0", 1, true, {P("3fff::1", 64), P("3fff::2", 64)});
  const auto v4 = If("eth1", 2, true, {P("192.0.2.1", 24), P("192.0.2.2", 24)});
  struct Case {
    const char* name;
    std::vector<platform::Interface> interfaces;
    std::function<int(const AddrPort&)> refuse;
    std::vector<std::string> want_hosts;  // the addresses that got a socket
    std::string want_primary;
    bool want_primary4;
    std::string want_error;
  };
  const auto none = [](const AddrPort&) { return 0; };
  const Case cases[] = {
      {"first IPv4 socket is the primary", {v6, v4}, none, {"3fff::1", "3fff::2", "192.0.2.1", "192.0.2.2"},
       "192.0.2.1", true, ""},
      {"without IPv4 the first socket", {v6}, none, {"3fff::1", "3fff::2"}, "3fff::1", false, ""},
      {"a failing address is skipped", {v4, v6},
       [](const AddrPort& a) { return a.addr == A("192.0.2.1") ? EACCES : 0; },
       {"3fff::1", "3fff::2", "192.0.2.2"}, "192.0.2.2", true, ""},
      {"no socket at all", {v4}, [](const AddrPort&) { return EACCES; }, {}, "", false,
       "no bounded local ICE socket available"},
  };
  for (const auto& c : cases) {
    auto net = std::make_shared<FakeNetwork>();
    net->interfaces = c.interfaces;
    std::vector<std::string> granted;
    // Records granted addresses in order, which must match the order of host.
    net->refuse = [&](std::string_view, const AddrPort& a) {
      const int e = c.refuse(a);
      if (e == 0) granted.push_back(a.addr.String());
      return e;
    };
    Options o = Version(2);
    o.IncludeLoopback = false;
    o.testNetwork = net;
    auto got = newCandidateSockets(base::Background(), {}, o);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Text(), c.want_error) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(granted, c.want_hosts) << c.name;
    ASSERT_EQ(got->host.size(), c.want_hosts.size()) << c.name;
    // The host list holds only granted sockets, in grant order, so the primary's position among
    // the granted addresses is also its index in host.
    const auto at = std::find(granted.begin(), granted.end(), c.want_primary) - granted.begin();
    EXPECT_EQ(got->primary, got->host[static_cast<size_t>(at)]) << c.name;
    EXPECT_EQ(got->primaryIPv4, c.want_primary4) << c.name;
    EXPECT_EQ(got->network, net) << c.name;
    EXPECT_NE(got->recent, nullptr) << c.name;
    got->Close();
    // After Close, every socket reports itself done.
    for (const auto& s : got->host) EXPECT_TRUE(s->Done().Done()) << c.name;
  }
}

TEST(CandidateSockets, EndedContextClosesEverySocket) {
  auto net = std::make_shared<FakeNetwork>();
  net->interfaces = {If("eth0", 1, true, {P("192.0.2.1", 24), P("192.0.2.2", 24)})};
  auto [ctx, cancel] = base::WithCancel(base::Background());
  net->refuse = [&](std::string_view, const AddrPort&) {
    // Cancelling inside the first listen lets that socket open. The loop then stops before the
    // second address, and the context's error is returned.
    cancel();  // the context ends while the first socket opens
    return 0;
  };
  Options o = Version(1);
  o.testNetwork = net;
  auto got = newCandidateSockets(ctx, {}, o);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled())) << got.error().Text();
  EXPECT_EQ(net->asked.size(), 1u);
}

TEST(InterfaceNetwork, InterfaceIndex) {
  // br0 and br1 share one address; eth2 is down; eth1 has no prefixes.
  interfaceNetwork net({If("lo", 1, true, {P("127.0.0.1", 8), P("::1", 128)}),
                        If("eth0", 2, true, {P("192.0.2.1", 24), P("192.0.2.1", 32), P("3fff::1", 64)}),
                        If("eth1", 3, true, {}), If("eth2", 4, false, {P("198.51.100.7", 24)}),
                        If("br0", 5, true, {P("203.0.113.5", 24)}), If("br1", 6, true, {P("203.0.113.5", 24)})});
  struct Case {
    std::string_view ip;
    // Zero marks an error case; no interface in this snapshot has index 0.
    unsigned want;  // 0: error
    std::string want_error;
  };
  const std::string explicit_text = "ICE UDP requires an explicit unscoped local IP address";
  const Case cases[] = {
      {"127.0.0.1", 1, ""},
      {"::1", 1, ""},
      {"192.0.2.1", 2, ""},  // twice on one interface
      {"::ffff:192.0.2.1", 2, ""},
      {"3fff::1", 2, ""},
      {"198.51.100.7", 4, ""},  // the snapshot decides, not the up flag
      {"203.0.113.5", 0, "ICE local address belongs to multiple interfaces"},
      {"192.0.2.99", 0, "ICE local address has no interface"},
      {"0.0.0.0", 0, explicit_text},
      {"::", 0, explicit_text},
      {"fe80::1%eth0", 0, explicit_text},
  };
  for (const auto& c : cases) {
    auto got = net.interfaceIndex(A(c.ip));
    if (c.want != 0) {
      ASSERT_TRUE(got) << c.ip << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.ip;
    } else {
      ASSERT_FALSE(got) << c.ip;
      EXPECT_EQ(got.error().Text(), c.want_error) << c.ip;
    }
  }
  auto invalid = net.interfaceIndex(Addr{});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().Text(), explicit_text);
}

TEST(InterfaceNetwork, ListenChecksTheFamilyFirst) {
  // With an empty snapshot, a matching family fails at interfaceIndex. Getting the mismatch text
  // in the other cases therefore shows that the family check runs first.
  interfaceNetwork net({});
  const std::string mismatch = "ICE UDP address does not match socket family";
  struct Case {
    std::string_view network;
    std::string_view ip;
    std::string want;
  };
  const Case cases[] = {
      {"udp4", "::1", mismatch},
      {"udp6", "127.0.0.1", mismatch},
      {"udp6", "::ffff:127.0.0.1", mismatch},
      {"udp", "127.0.0.1", mismatch},
      {"udp4", "127.0.0.1", "ICE local address has no interface"},
  };
  for (const auto& c : cases) {
    auto got = net.ListenUDP(c.network, AddrPort{A(c.ip), 0});
    ASSERT_FALSE(got) << c.network << " " << c.ip;
    EXPECT_EQ(got.error().Text(), c.want) << c.network << " " << c.ip;
  }
}

// The loopback interface of this machine and whether it holds ::1.
struct Loopback {
  unsigned index = 0;
  bool has6 = false;
};
// Returns the first loopback interface that is up. An IPv6 prefix whose first byte is 0 and last
// byte is 1 counts as ::1.
std::optional<Loopback> FindLoopback() {
  auto list = platform::Interfaces();
  if (!list) return std::nullopt;
  for (const auto& i : *list) {
    if (!i.loopback || !i.up) continue;
    Loopback lo{i.index, false};
    for (const auto& p : i.prefixes) lo.has6 = lo.has6 || (!p.is4 && p.addr[15] == 1 && p.addr[0] == 0);
    return lo;
  }
  return std::nullopt;
}

// Reads the interface index the socket is pinned to, giving -1 if the read fails.
int PinnedIndex(int fd) {
  int bound = -1;
  socklen_t len = sizeof bound;
  EXPECT_EQ(::getsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &bound, &len), 0) << errno;
  return bound;
}

// Uses the real stack, so the port comes from the bounded range and the pin must equal the
// loopback index.
TEST(RealSockets, PinnedToTheLoopbackInterface) {
  const auto lo = FindLoopback();
  ASSERT_TRUE(lo && lo->index != 0);
  auto net = platformNetwork();
  ASSERT_TRUE(net) << net.error().Text();
  std::vector<std::string> families = {"127.0.0.1"};
  if (lo->has6) families.push_back("::1");
  for (const auto& ip : families) {
    auto sock = listenCandidateUDPWithPort(**net, A(ip), 0);
    ASSERT_TRUE(sock) << ip << ": " << sock.error().Text();
    const AddrPort local = (*sock)->Local();
    EXPECT_EQ(local.addr, A(ip));
    EXPECT_GE(local.port, kMinLocalPort);
    EXPECT_LE(local.port, kMaxLocalPort);
    EXPECT_EQ(PinnedIndex((*sock)->Descriptor()), static_cast<int>(lo->index)) << ip;

    // The pinned socket still carries datagrams on its interface.
    auto peer = UDPPath::Listen(AddrPort{A(ip), 0});
    ASSERT_TRUE(peer);
    const uint8_t ping[] = {'p', 'i', 'n', 'g'};
    ASSERT_TRUE((*peer)->WriteTo(ping, local));
    uint8_t buf[16];
    AddrPort from;
    pollfd pfd{(*sock)->Descriptor(), POLLIN, 0};
    // Waits up to 10 s for the datagram, so a lost packet fails the test instead of hanging it.
    ASSERT_EQ(::poll(&pfd, 1, 10000), 1) << ip;
    auto n = (*sock)->ReadFrom(buf, from);
    ASSERT_TRUE(n) << n.error().Text();
    // The read must yield a datagram, not an empty result.
    ASSERT_TRUE(*n) << ip;
    EXPECT_EQ(**n, sizeof ping);
    EXPECT_EQ(from, (*peer)->Local());
  }
}

TEST(RealSockets, PinningFailureIsReported) {
  auto sock = UDPPath::Listen(AddrPort{A("127.0.0.1"), 0});
  ASSERT_TRUE(sock);
  // The kernel refuses a negative index (and takes any other on trust:
  // the index comes from the interface snapshot).
  auto st = bindInterface((*sock)->Descriptor(), A("127.0.0.1"), ~0u);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "bind ICE UDP interface: setsockopt: invalid argument");
  EXPECT_EQ(base::ErrnoOf(st.error()), EINVAL);
}

TEST(RealSockets, IsolatedLoopbackSet) {
  const auto lo = FindLoopback();
  ASSERT_TRUE(lo);
  Options o = Version(2);
  o.IncludeLoopback = true;
  auto got = newCandidateSockets(base::Background(), {}, o);
  ASSERT_TRUE(got) << got.error().Text();
  std::vector<std::string> want = {"127.0.0.1"};
  if (lo->has6) want.push_back("::1");
  std::vector<std::string> have;
  for (const auto& s : got->host) {
    have.push_back(s->Local().addr.String());
    EXPECT_EQ(PinnedIndex(s->Descriptor()), static_cast<int>(lo->index));
  }
  EXPECT_EQ(have, want);
  EXPECT_TRUE(got->primaryIPv4);
  EXPECT_EQ(got->primary, got->host[0]);
  got->Close();
}

}  // namespace
}  // namespace brantel::transport::icequic
