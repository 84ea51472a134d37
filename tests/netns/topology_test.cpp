// The namespace topologies do what the peer-to-peer path tests rely on:
// reachability on one link, the mappings of each NAT mode as a server in
// the internet sees them, the UDP filters, coturn's answer, the loss
// classifier and the delayed link. Sockets are made inside the namespaces
// by this process (EnterNamespace) and used from here.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/fd.h"
#include "internal/platform/process.h"
#include "tests/netns/netns.h"
#include "tests/netns/udp.h"

namespace brantel::netns {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kMagicCookie = 0x2112A442;

sockaddr_in tcpAddress(const char* address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  EXPECT_EQ(inet_pton(AF_INET, address, &a.sin_addr), 1);
  return a;
}

std::unique_ptr<UdpSocket> udpIn(const std::string& ns, const Endpoint& local) {
  auto s = UdpSocket::BindIn(ns, local);
  EXPECT_TRUE(s) << s.error().Text();
  return s ? std::move(*s) : nullptr;
}

std::unique_ptr<UdpEcho> echoIn(const std::string& ns, const Endpoint& local) {
  auto e = UdpEcho::Start(ns, local);
  EXPECT_TRUE(e) << e.error().Text();
  return e ? std::move(*e) : nullptr;
}

void send(const UdpSocket& from, const Endpoint& to, const Bytes& data) {
  auto sent = from.SendTo(to, data);
  EXPECT_TRUE(sent) << sent.error().Text();
}

// Sends `payload` to an echo and returns how it saw the sender; a few tries,
// as on any UDP path.
std::optional<Endpoint> askEcho(const UdpSocket& from, const Endpoint& echo, const Bytes& payload = {'h', 'i'}) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    send(from, echo, payload);
    if (auto answer = from.Receive(2s)) return UdpEcho::SeenBy(answer->data);
  }
  return std::nullopt;
}

// Polls until `done` holds or 10 s pass; the tests assert on the state
// reached, not on how long it took.
template <class F>
bool eventually(F done) {
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

std::unique_ptr<Topology> up(const TopologyOptions& options) {
  auto t = Topology::Up(options);
  EXPECT_TRUE(t) << t.error().Text();
  return t ? std::move(*t) : nullptr;
}

// A STUN Binding request (RFC 8489 section 5): type 0x0001, no attributes,
// the magic cookie and a 96-bit transaction id.
Bytes bindingRequest(const std::array<uint8_t, 12>& id) {
  Bytes b = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  b.insert(b.end(), id.begin(), id.end());
  return b;
}

// The XOR-MAPPED-ADDRESS of a Binding success response to `id`.
std::optional<Endpoint> mappedAddress(const Bytes& r, const std::array<uint8_t, 12>& id) {
  if (r.size() < 20 || r[0] != 0x01 || r[1] != 0x01) return std::nullopt;
  if (!std::equal(id.begin(), id.end(), r.begin() + 8)) return std::nullopt;
  size_t end = 20 + (size_t{r[2]} << 8 | r[3]);
  if (end > r.size()) return std::nullopt;
  for (size_t at = 20; at + 4 <= end;) {
    uint16_t type = static_cast<uint16_t>(r[at] << 8 | r[at + 1]);
    size_t len = size_t{r[at + 2]} << 8 | r[at + 3];
    const uint8_t* v = r.data() + at + 4;
    if (at + 4 + len > end) return std::nullopt;
    if (type == 0x0020 && len == 8 && v[1] == 0x01) {
      uint16_t port = static_cast<uint16_t>((v[2] << 8 | v[3]) ^ (kMagicCookie >> 16));
      uint32_t ip = (uint32_t{v[4]} << 24 | uint32_t{v[5]} << 16 | uint32_t{v[6]} << 8 | v[7]) ^ kMagicCookie;
      in_addr a{htonl(ip)};
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &a, text, sizeof text);
      return Endpoint{text, port};
    }
    at += 4 + ((len + 3) & ~size_t{3});
  }
  return std::nullopt;
}

std::vector<std::string> namespaceList() {
  platform::Command c;
  c.Program = "ip";
  c.SearchPath = true;
  c.Args = {"netns", "list"};
  c.Stdout = platform::Stdio::Pipe();
  auto r = platform::RunCommand(base::Background(), c);
  std::vector<std::string> names;
  if (!r) return names;
  std::stringstream in(r->Out);
  for (std::string line; std::getline(in, line);) names.push_back(line.substr(0, line.find(' ')));
  return names;
}

// Runs a program (looked up in PATH) to its end; whether it succeeded.
bool run_ok(const std::string& program, std::vector<std::string> args) {
  platform::Command c;
  c.Program = program;
  c.SearchPath = true;
  c.Args = std::move(args);
  c.Stdout = platform::Stdio::Pipe();
  c.Stderr = platform::Stdio::Pipe();
  auto r = platform::RunCommand(base::Background(), c);
  return r && r->Status.Success();
}

bool anyWithPrefix(const std::string& prefix) {
  for (const auto& n : namespaceList())
    if (n.rfind(prefix + "-", 0) == 0) return true;
  return false;
}

TEST(NetnsTopology, OneLinkCarriesIPv4AndIPv6WithoutTranslation) {
  BRANTEL_REQUIRE_NETNS();
  auto topo = up({.kind = Kind::Link});
  ASSERT_TRUE(topo);
  struct Case {
    const char* admin;
    const char* agent;
  };
  for (const Case& c : {Case{addr::kLinkAdmin4, addr::kLinkAgent4}, Case{addr::kLinkAdmin6, addr::kLinkAgent6}}) {
    SCOPED_TRACE(c.agent);
    auto echo = echoIn(topo->Namespace("agent"), {c.agent, 7000});
    ASSERT_TRUE(echo);
    // Made inside the Admin's namespace, used after the thread has left it.
    auto client = udpIn(topo->Namespace("admin"), {c.admin, 0});
    ASSERT_TRUE(client);
    EXPECT_EQ(askEcho(*client, {c.agent, 7000}), (Endpoint{c.admin, client->Local().port}));
    // The thread itself is back where it was: the address is not here.
    EXPECT_FALSE(UdpSocket::Bind({c.admin, 0}));
  }
}

// How each NAT mode maps one local socket's flows to four destinations,
// as servers in the internet see them.
struct MappingCase {
  const char* name;
  NatMode mode;
  bool agentSide;
};
void PrintTo(const MappingCase& c, std::ostream* os) { *os << c.name; }

class NetnsNatMapping : public testing::TestWithParam<MappingCase> {};

TEST_P(NetnsNatMapping, FlowsMapAsDocumented) {
  BRANTEL_REQUIRE_NETNS();
  const MappingCase& c = GetParam();
  const std::vector<Endpoint> servers = {{addr::kInternet4, 7000},
                                         {addr::kInternetSecond4, 7000},
                                         {addr::kInternet4, 7001},
                                         {addr::kInternetSecond4, 7001}};
  TopologyOptions o{.kind = Kind::Nat};
  (c.agentSide ? o.natAgent : o.natAdmin) = c.mode;
  auto topo = up(o);
  ASSERT_TRUE(topo);
  std::vector<std::unique_ptr<UdpEcho>> echoes;
  for (const auto& s : servers) {
    echoes.push_back(echoIn(topo->Namespace("internet"), s));
    ASSERT_TRUE(echoes.back());
  }
  const char* host = c.agentSide ? "agent" : "admin";
  const char* local = c.agentSide ? addr::kAgentSite4 : addr::kAdminSite4;
  const char* publicAddress = c.agentSide ? addr::kNatAgentPublic4 : addr::kNatAdminPublic4;
  auto client = udpIn(topo->Namespace(host), {local, 40000});
  ASSERT_TRUE(client);

  std::vector<uint16_t> ports;
  for (const auto& s : servers) {
    auto seen = askEcho(*client, s);
    ASSERT_TRUE(seen) << "no answer from " << s;
    EXPECT_EQ(seen->address, publicAddress);
    ports.push_back(seen->port);
  }
  switch (c.mode) {
    case NatMode::Masquerade:
      for (uint16_t p : ports) EXPECT_EQ(p, 40000);
      break;
    case NatMode::Symmetric:
      EXPECT_GE(ports[0], kSymmetricFirstPort);
      for (size_t i = 1; i < ports.size(); ++i) EXPECT_EQ(ports[i], ports[0] + i) << "flow " << i;
      break;
    default: {
      EXPECT_EQ(std::set<uint16_t>(ports.begin(), ports.end()).size(), ports.size()) << "ports repeat";
      bool sequential = true;
      for (size_t i = 1; i < ports.size(); ++i) sequential = sequential && ports[i] == ports[i - 1] + 1;
      EXPECT_FALSE(sequential) << "random ports came in sequence from " << ports[0];
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, NetnsNatMapping,
                         testing::Values(MappingCase{"Masquerade", NatMode::Masquerade, false},
                                         MappingCase{"Symmetric", NatMode::Symmetric, false},
                                         MappingCase{"Random", NatMode::Random, false},
                                         MappingCase{"AgentMasquerade", NatMode::Masquerade, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// UdpDrop drops every datagram at the NAT and QuicDrop every one without
// the STUN cookie, while TCP (the relay's road) still passes. A drop is
// proven by the NAT's counter, so no test waits for silence.
struct FilterCase {
  const char* name;
  NatMode mode;
  bool stunPasses;
};
void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

class NetnsNatFilter : public testing::TestWithParam<FilterCase> {};

TEST_P(NetnsNatFilter, DropsWhatItShould) {
  BRANTEL_REQUIRE_NETNS();
  const FilterCase& c = GetParam();
  Bytes stunLike = bindingRequest({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  Bytes quicLike(1200, 0x5a);
  quicLike[0] = 0xc3;  // a QUIC long header Initial
  Bytes tiny = {0x00, 0x01, 0x00};
  auto topo = up({.kind = Kind::Nat, .natAdmin = c.mode});
  ASSERT_TRUE(topo);
  auto echo = echoIn(topo->Namespace("internet"), {addr::kInternet4, 7000});
  ASSERT_TRUE(echo);
  auto client = udpIn(topo->Namespace("admin"), {addr::kAdminSite4, 0});
  ASSERT_TRUE(client);

  size_t sent = 0, dropped = 0;
  if (c.stunPasses) {
    auto seen = askEcho(*client, {addr::kInternet4, 7000}, stunLike);
    EXPECT_EQ(seen, (Endpoint{addr::kNatAdminPublic4, client->Local().port}));
    sent = echo->Received();
  } else {
    send(*client, {addr::kInternet4, 7000}, stunLike);
    ++dropped;
  }
  send(*client, {addr::kInternet4, 7000}, quicLike);
  send(*client, {addr::kInternet4, 7000}, tiny);
  dropped += 2;
  EXPECT_TRUE(eventually([&] { return topo->Drops("nat-admin").value_or(0) >= dropped; }))
      << "drops: " << topo->Drops("nat-admin").value_or(0);
  EXPECT_EQ(topo->Drops("nat-admin").value_or(0), dropped);
  EXPECT_EQ(echo->Received(), sent);

  // TCP to the internet still connects.
  auto listener = InNamespace(topo->Namespace("internet"), [] {
    base::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto a = tcpAddress(addr::kInternet4, 7443);
    EXPECT_EQ(bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd.Get(), 1), 0);
    return fd;
  });
  ASSERT_TRUE(listener);
  auto connected = InNamespace(topo->Namespace("admin"), [] {
    base::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto a = tcpAddress(addr::kInternet4, 7443);
    return connect(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  });
  ASSERT_TRUE(connected);
  EXPECT_TRUE(*connected);
}

INSTANTIATE_TEST_SUITE_P(Modes, NetnsNatFilter,
                         testing::Values(FilterCase{"UdpDrop", NatMode::UdpDrop, false},
                                         FilterCase{"QuicDrop", NatMode::QuicDrop, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Between IPv6 sites UDP is routed natively and untranslated, while IPv4
// UDP stops at the NAT.
TEST(NetnsTopology, IPv6SitesReachEachOtherOnlyOverIPv6) {
  BRANTEL_REQUIRE_NETNS();
  auto topo = up({.kind = Kind::IPv6});
  ASSERT_TRUE(topo);
  auto agent = echoIn(topo->Namespace("agent"), {addr::kAgentSite6, 7000});
  ASSERT_TRUE(agent);
  auto client6 = udpIn(topo->Namespace("admin"), {addr::kAdminSite6, 0});
  ASSERT_TRUE(client6);
  EXPECT_EQ(askEcho(*client6, {addr::kAgentSite6, 7000}), (Endpoint{addr::kAdminSite6, client6->Local().port}));

  auto internet = echoIn(topo->Namespace("internet"), {addr::kInternet4, 7000});
  ASSERT_TRUE(internet);
  auto client4 = udpIn(topo->Namespace("admin"), {addr::kAdminSite4, 0});
  ASSERT_TRUE(client4);
  send(*client4, {addr::kInternet4, 7000}, {'x'});
  EXPECT_TRUE(eventually([&] { return topo->Drops("nat-admin").value_or(0) >= 1; }));
  EXPECT_EQ(internet->Received(), 0u);
}

// An off-path host can forge a server's datagrams into the mapping a NAT
// keeps for it: the road by which forged STUN and QUIC reach a peer.
TEST(NetnsTopology, OffpathForgeriesPassTheNatMapping) {
  BRANTEL_REQUIRE_NETNS();
  auto topo = up({.kind = Kind::Nat});
  ASSERT_TRUE(topo);
  auto echo = echoIn(topo->Namespace("internet"), {addr::kInternet4, 7000});
  ASSERT_TRUE(echo);
  auto agent = udpIn(topo->Namespace("agent"), {addr::kAgentSite4, 40000});
  ASSERT_TRUE(agent);
  auto mapped = askEcho(*agent, {addr::kInternet4, 7000});
  ASSERT_EQ(mapped, (Endpoint{addr::kNatAgentPublic4, 40000}));

  Bytes forged = {'f', 'o', 'r', 'g', 'e', 'd'};
  auto sent = SendForgedUdp4(topo->Namespace("offpath"), {addr::kInternet4, 7000}, *mapped, forged);
  ASSERT_TRUE(sent) << sent.error().Text();
  auto got = agent->Receive(10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, forged);
  EXPECT_EQ(got->from, (Endpoint{addr::kInternet4, 7000}));
  EXPECT_EQ(echo->Received(), 1u);
}

// Private sites: two devices behind one NAT get mappings of their own, a
// forwarding router lets anyone reach its host's ICE ports, an unfiltered
// router lets an early datagram from outside take the mapping its host's
// answer would have had, datagrams for an off-link private address are
// counted, and a NAT's mode changes under flows it already carries.
TEST(NetnsTopology, PrivateSitesAndTheirRouters) {
  BRANTEL_REQUIRE_NETNS();
  auto topo = up({.kind = Kind::Private, .natAdmin = NatMode::Unfiltered, .natAgent = NatMode::Forwarded});
  ASSERT_TRUE(topo);
  const Endpoint server{addr::kInternet4, 7000};
  auto echo = echoIn(topo->Namespace("internet"), server);
  ASSERT_TRUE(echo);

  auto agent = udpIn(topo->Namespace("agent"), {addr::kPrivateAgent4, 8550});
  auto agent2 = udpIn(topo->Namespace("agent2"), {addr::kPrivateAgent2_4, 8550});
  ASSERT_TRUE(agent && agent2);
  EXPECT_EQ(askEcho(*agent, server), (Endpoint{addr::kNatAgentPublic4, 8550}));
  auto second = askEcho(*agent2, server);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->address, addr::kNatAgentPublic4);
  EXPECT_NE(second->port, 8550) << "two devices behind one NAT share a mapping";

  // Unsolicited, from a host the Agent never sent to.
  auto stranger = udpIn(topo->Namespace("internet"), {addr::kInternetSecond4, 9000});
  ASSERT_TRUE(stranger);
  send(*stranger, {addr::kNatAgentPublic4, 8550}, {'f', 'w'});
  auto forwarded = agent->Receive(5s);
  ASSERT_TRUE(forwarded) << "the forwarded port did not reach the Agent";
  EXPECT_EQ(forwarded->from, (Endpoint{addr::kInternetSecond4, 9000}));

  // The stranger speaks first to the Admin's public port 40000; the Admin's
  // own datagram to it then leaves from another port. Behind a filtering
  // router the same order keeps the port.
  struct Order {
    const char* name;
    NatMode mode;
    uint16_t port;
    bool kept;
  };
  for (const Order& o :
       {Order{"unfiltered", NatMode::Unfiltered, 40000, false}, Order{"masquerade", NatMode::Masquerade, 41000, true}}) {
    ASSERT_TRUE(topo->SetNat("nat-admin", o.mode));
    auto early = udpIn(topo->Namespace("internet"), {addr::kInternetSecond4, static_cast<uint16_t>(o.port + 1)});
    auto admin = udpIn(topo->Namespace("admin"), {addr::kPrivateAdmin4, o.port});
    ASSERT_TRUE(early && admin);
    send(*early, {addr::kNatAdminPublic4, o.port}, {'e'});
    std::this_thread::sleep_for(200ms);  // the early datagram is through the router
    send(*admin, early->Local(), {'a'});
    auto got = early->Receive(5s);
    ASSERT_TRUE(got) << "mode " << o.name;
    EXPECT_EQ(got->from.address, addr::kNatAdminPublic4);
    EXPECT_EQ(got->from.port == o.port, o.kept) << "mode " << o.name << ", port " << got->from.port;
  }

  auto admin = udpIn(topo->Namespace("admin"), {addr::kPrivateAdmin4, 0});
  ASSERT_TRUE(admin);
  send(*admin, {"192.168.1.1", 7000}, {'l'});
  send(*admin, {addr::kPrivateAgent4, 7000}, {'p'});
  EXPECT_TRUE(eventually([&] { return topo->PrivateSent("nat-admin").value_or(0) >= 1; }));
  EXPECT_EQ(topo->PrivateSent("nat-admin").value_or(0), 1u) << "only the off-link private address counts";

  // A mapped flow is dropped as soon as the mode says so.
  ASSERT_TRUE(askEcho(*admin, server));
  ASSERT_TRUE(topo->SetNat("nat-admin", NatMode::UdpDrop));
  send(*admin, server, {'x'});
  EXPECT_TRUE(eventually([&] { return topo->Drops("nat-admin").value_or(0) >= 1; }));
}

// coturn in the internet answers a Binding request with the NAT's mapping
// of the asking socket: the same one another server sees behind a
// masquerading NAT, the one before it behind the symmetric NAT (the case
// port prediction is for).
struct StunCase {
  const char* name;
  NatMode mode;
  int secondOffset;  // the Echo's view minus coturn's
};
void PrintTo(const StunCase& c, std::ostream* os) { *os << c.name; }

class NetnsCoturn : public testing::TestWithParam<StunCase> {};

TEST_P(NetnsCoturn, AnswersWithTheNatMapping) {
  BRANTEL_REQUIRE_NETNS();
  if (!HaveTurnserver()) GTEST_SKIP() << "turnserver (coturn) is not installed";
  const StunCase& c = GetParam();
  auto topo = up({.kind = Kind::Nat, .natAdmin = c.mode});
  ASSERT_TRUE(topo);
  auto stun = StunServer::Start(topo->Namespace("internet"), addr::kInternet4);
  ASSERT_TRUE(stun) << stun.error().Text();
  EXPECT_EQ((*stun)->URI(), "stun:203.0.113.1:3478");
  auto echo = echoIn(topo->Namespace("internet"), {addr::kInternetSecond4, 7000});
  ASSERT_TRUE(echo);
  auto client = udpIn(topo->Namespace("admin"), {addr::kAdminSite4, 0});
  ASSERT_TRUE(client);

  std::array<uint8_t, 12> id;
  std::mt19937 rng(std::random_device{}());
  for (auto& b : id) b = static_cast<uint8_t>(rng());
  std::optional<Endpoint> mapped;
  for (int attempt = 0; attempt < 5 && !mapped; ++attempt) {
    send(*client, {addr::kInternet4, 3478}, bindingRequest(id));
    if (auto answer = client->Receive(2s)) mapped = mappedAddress(answer->data, id);
  }
  ASSERT_TRUE(mapped) << (*stun)->Log();
  EXPECT_EQ(mapped->address, addr::kNatAdminPublic4);
  auto seen = askEcho(*client, {addr::kInternetSecond4, 7000});
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, (Endpoint{addr::kNatAdminPublic4, static_cast<uint16_t>(mapped->port + c.secondOffset)}));
}

INSTANTIATE_TEST_SUITE_P(Modes, NetnsCoturn,
                         testing::Values(StunCase{"Masquerade", NatMode::Masquerade, 0},
                                         StunCase{"Symmetric", NatMode::Symmetric, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// The classifier drops every packet at 100 %, none at 0 % and about half
// at 50 %. Each packet is either received or counted as dropped, so the
// test waits for all to be accounted for rather than for time to pass.
constexpr size_t kLossPackets = 400;

struct LossCase {
  const char* name;
  double percent;
  size_t atLeast, atMost;  // packets received
};
void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }

class NetnsLoss : public testing::TestWithParam<LossCase> {};

TEST_P(NetnsLoss, ClassifierDropsTheSetShare) {
  BRANTEL_REQUIRE_NETNS();
  const LossCase& c = GetParam();
  constexpr size_t kPackets = kLossPackets;
  auto topo = up({.kind = Kind::Link, .lossPercent = c.percent});
  ASSERT_TRUE(topo);
  auto receiver = udpIn(topo->Namespace("agent"), {addr::kLinkAgent4, 7000});
  auto sender = udpIn(topo->Namespace("admin"), {addr::kLinkAdmin4, 0});
  ASSERT_TRUE(receiver && sender);
  for (size_t i = 0; i < kPackets; ++i) send(*sender, {addr::kLinkAgent4, 7000}, Bytes(64, static_cast<uint8_t>(i)));
  size_t received = 0;
  eventually([&] {
    while (receiver->Receive(0ms)) ++received;
    return received + topo->Drops("link").value_or(0) >= kPackets;
  });
  EXPECT_GE(received, c.atLeast);
  EXPECT_LE(received, c.atMost);
  if (c.percent == 0) {
    EXPECT_EQ(topo->Drops("link").value_or(1), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Shares, NetnsLoss,
                         testing::Values(LossCase{"All", 100, 0, 0},
                                         LossCase{"None", 0, kLossPackets, kLossPackets},
                                         LossCase{"Half", 50, kLossPackets * 3 / 10, kLossPackets * 7 / 10}),
                         [](const auto& info) { return std::string(info.param.name); });

// Through the delayed link every datagram arrives, in order and whole:
// between the two ends of one link, from the Agent through its NAT, and
// from the Agent to the relay's own namespace, across both delayed links.
struct DelayCase {
  const char* name;
  Kind kind;
  const char* fromRole;
  const char* from;
  const char* toRole;
  const char* to;
  bool relayLink = false;
};
void PrintTo(const DelayCase& c, std::ostream* os) { *os << c.name; }

class NetnsDelay : public testing::TestWithParam<DelayCase> {};

TEST_P(NetnsDelay, KeepsOrderAndContent) {
  BRANTEL_REQUIRE_NETNS();
  const DelayCase& c = GetParam();
  TopologyOptions options{.kind = c.kind, .delay = 20ms};
  if (c.relayLink) options.relayDelay = 10ms;
  auto topo = up(options);
  ASSERT_TRUE(topo);
  auto receiver = udpIn(topo->Namespace(c.toRole), {c.to, 7000});
  auto sender = udpIn(topo->Namespace(c.fromRole), {c.from, 0});
  ASSERT_TRUE(receiver && sender);
  constexpr int kCount = 100;
  auto packet = [](int i) {
    Bytes b(static_cast<size_t>(1 + (i * 97) % 1400));
    for (size_t k = 0; k < b.size(); ++k) b[k] = static_cast<uint8_t>(i + k);
    return b;
  };
  for (int i = 0; i < kCount; ++i) send(*sender, {c.to, 7000}, packet(i));
  for (int i = 0; i < kCount; ++i) {
    auto d = receiver->Receive(10s);
    ASSERT_TRUE(d) << "datagram " << i << " missing";
    EXPECT_EQ(d->data, packet(i)) << "datagram " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Links, NetnsDelay,
    testing::Values(DelayCase{"LinkIPv4", Kind::Link, "admin", addr::kLinkAdmin4, "agent", addr::kLinkAgent4},
                    DelayCase{"LinkIPv6", Kind::Link, "admin", addr::kLinkAdmin6, "agent", addr::kLinkAgent6},
                    DelayCase{"AgentThroughNat", Kind::Nat, "agent", addr::kAgentSite4, "internet", addr::kInternet4},
                    DelayCase{"AgentToOwnRelay", Kind::Link, "agent", addr::kLinkAgent4, "relay", addr::kRelay4, true},
                    DelayCase{"RelayToAdmin", Kind::Link, "relay", addr::kRelay4, "admin", addr::kLinkAdmin4, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Down removes every namespace, repeatedly, even with a program still
// running inside (it is ended) and with the delay forwarder joining two of
// them.
TEST(NetnsTopology, DownLeavesNothingBehind) {
  BRANTEL_REQUIRE_NETNS();
  auto topo = up({.kind = Kind::Nat, .delay = 5ms});
  ASSERT_TRUE(topo);
  platform::Command sleeper;
  sleeper.Program = "/bin/sleep";
  sleeper.Args = {"60"};
  auto inside = platform::Process::Start(InNamespace(topo->Namespace("agent"), sleeper));
  ASSERT_TRUE(inside) << inside.error().Text();
  EXPECT_TRUE(anyWithPrefix(topo->Prefix()));
  EXPECT_TRUE(topo->Down());
  EXPECT_FALSE(anyWithPrefix(topo->Prefix()));
  auto status = inside->Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Signal, SIGKILL);
  EXPECT_TRUE(topo->Down());
}

// The sweep removes the namespaces of this build's test processes that
// have ended, and nothing else: not those of a process still running, not
// another build's.
TEST(NetnsTopology, SweepTakesOnlyThisBuildsLeftovers) {
  BRANTEL_REQUIRE_NETNS();
  auto topo = up({.kind = Kind::Link});
  ASSERT_TRUE(topo);
  const std::string& prefix = topo->Prefix();  // brt<run>-<pid>-<n>
  ASSERT_EQ(prefix.rfind("brt", 0), 0u) << prefix;
  const std::string run = prefix.substr(3, prefix.find('-') - 3);
  platform::Command ended;
  ended.Program = "/bin/true";
  auto gone = platform::Process::Start(ended);
  ASSERT_TRUE(gone) << gone.error().Text();
  const std::string pid = std::to_string(gone->Pid());
  ASSERT_TRUE(gone->Wait());
  const std::string leftover = "brt" + run + "-" + pid + "-1-agent";
  const std::string others = "brt" + run + "x-" + pid + "-1-agent";
  for (const auto& ns : {leftover, others}) ASSERT_TRUE(run_ok("ip", {"netns", "add", ns})) << ns;

  EXPECT_TRUE(run_ok(BRANTEL_NETNS_SCRIPT, {"sweep", run}));
  const auto left = namespaceList();
  auto has = [&](const std::string& ns) { return std::find(left.begin(), left.end(), ns) != left.end(); };
  EXPECT_FALSE(has(leftover)) << "this build's leftover stayed";
  EXPECT_TRUE(has(others)) << "another build's namespace was removed";
  EXPECT_TRUE(anyWithPrefix(prefix)) << "a running process's namespaces were removed";
  EXPECT_TRUE(run_ok("ip", {"netns", "del", others}));
}

}  // namespace
}  // namespace brantel::netns
