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

namespace brantel::netns {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kMagicCookie = 0x2112A442;

struct Endpoint {
  std::string address;
  uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Endpoint& e) { return os << e.address << " port " << e.port; }

sockaddr_storage toSockaddr(const Endpoint& e, socklen_t& len) {
  sockaddr_storage ss{};
  if (e.address.find(':') != std::string::npos) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(e.port);
    EXPECT_EQ(inet_pton(AF_INET6, e.address.c_str(), &s6->sin6_addr), 1) << e.address;
    len = sizeof *s6;
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(e.port);
    EXPECT_EQ(inet_pton(AF_INET, e.address.c_str(), &s4->sin_addr), 1) << e.address;
    len = sizeof *s4;
  }
  return ss;
}

Endpoint fromSockaddr(const sockaddr_storage& ss) {
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    auto* s6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &s6->sin6_addr, text, sizeof text);
    return {text, ntohs(s6->sin6_port)};
  }
  auto* s4 = reinterpret_cast<const sockaddr_in*>(&ss);
  inet_ntop(AF_INET, &s4->sin_addr, text, sizeof text);
  return {text, ntohs(s4->sin_port)};
}

// A UDP socket bound to `local` in the namespace of the thread that made it.
class Udp {
 public:
  explicit Udp(const Endpoint& local) {
    socklen_t len = 0;
    auto ss = toSockaddr(local, len);
    fd_.Reset(socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    EXPECT_TRUE(fd_.Valid()) << std::strerror(errno);
    // Bursts of the loss test must not overflow the receive buffer.
    int size = 8 << 20;
    (void)setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    EXPECT_EQ(bind(fd_.Get(), reinterpret_cast<sockaddr*>(&ss), len), 0)
        << "bind " << local << ": " << std::strerror(errno);
  }

  Endpoint Local() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&ss), &len);
    return fromSockaddr(ss);
  }

  void SendTo(const Endpoint& to, const Bytes& data) const {
    socklen_t len = 0;
    auto ss = toSockaddr(to, len);
    EXPECT_EQ(sendto(fd_.Get(), data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&ss), len),
              static_cast<ssize_t>(data.size()))
        << "send to " << to << ": " << std::strerror(errno);
  }

  struct Datagram {
    Bytes data;
    Endpoint from;
  };

  // The next datagram, or nullopt when none comes within `wait`.
  std::optional<Datagram> Receive(std::chrono::milliseconds wait) const {
    pollfd p{fd_.Get(), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    Datagram d;
    d.data.resize(65536);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ssize_t n = recvfrom(fd_.Get(), d.data.data(), d.data.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
    if (n < 0) return std::nullopt;
    d.data.resize(static_cast<size_t>(n));
    d.from = fromSockaddr(ss);
    return d;
  }

  int Fd() const { return fd_.Get(); }

 private:
  base::UniqueFd fd_;
};

// Makes a Udp socket inside `ns`.
std::unique_ptr<Udp> udpIn(const std::string& ns, const Endpoint& local) {
  auto s = InNamespace(ns, [&] { return std::make_unique<Udp>(local); });
  EXPECT_TRUE(s) << s.error().Text();
  return s ? std::move(*s) : nullptr;
}

// Answers every datagram with the datagram itself followed by the sender's
// address and port as the server saw them ("\n<address> <port>"); a STUN
// header in the request thus stays at the front of the answer. Counts what
// it received.
class Echo {
 public:
  Echo(const std::string& ns, const Endpoint& local) : socket_(udpIn(ns, local)) {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    stop_read_.Reset(fds[0]);
    stop_write_.Reset(fds[1]);
    thread_ = std::thread([this] { Serve(); });
  }
  ~Echo() {
    stop_write_.Reset();
    thread_.join();
  }

  size_t Received() const { return received_; }

 private:
  void Serve() {
    if (!socket_) return;
    for (;;) {
      pollfd p[2] = {{socket_->Fd(), POLLIN, 0}, {stop_read_.Get(), POLLIN, 0}};
      if (poll(p, 2, -1) < 0) continue;
      if (p[1].revents) return;
      auto d = socket_->Receive(0ms);
      if (!d) continue;
      ++received_;
      std::string seen = "\n" + d->from.address + " " + std::to_string(d->from.port);
      d->data.insert(d->data.end(), seen.begin(), seen.end());
      socket_->SendTo(d->from, d->data);
    }
  }

  std::unique_ptr<Udp> socket_;
  base::UniqueFd stop_read_, stop_write_;
  std::atomic<size_t> received_{0};
  std::thread thread_;
};

// The sender's endpoint as the Echo saw it, from its answer.
std::optional<Endpoint> seenBy(const Udp::Datagram& answer) {
  std::string text(answer.data.begin(), answer.data.end());
  auto nl = text.rfind('\n');
  auto sp = text.rfind(' ');
  if (nl == std::string::npos || sp == std::string::npos || sp < nl) return std::nullopt;
  return Endpoint{text.substr(nl + 1, sp - nl - 1), static_cast<uint16_t>(std::stoi(text.substr(sp + 1)))};
}

// Sends `payload` to an Echo and returns how it saw the sender; a few tries
// so a first datagram lost to neighbour discovery does not count.
std::optional<Endpoint> askEcho(const Udp& from, const Endpoint& echo, const Bytes& payload = {'h', 'i'}) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    from.SendTo(echo, payload);
    if (auto answer = from.Receive(2s)) return seenBy(*answer);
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
    Echo echo(topo->Namespace("agent"), {c.agent, 7000});
    // Made inside the Admin's namespace, used after the thread has left it.
    auto client = udpIn(topo->Namespace("admin"), {c.admin, 0});
    ASSERT_TRUE(client);
    EXPECT_EQ(askEcho(*client, {c.agent, 7000}), (Endpoint{c.admin, client->Local().port}));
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
  std::vector<std::unique_ptr<Echo>> echoes;
  for (const auto& s : servers) echoes.push_back(std::make_unique<Echo>(topo->Namespace("internet"), s));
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
  Echo echo(topo->Namespace("internet"), {addr::kInternet4, 7000});
  auto client = udpIn(topo->Namespace("admin"), {addr::kAdminSite4, 0});
  ASSERT_TRUE(client);

  size_t sent = 0, dropped = 0;
  if (c.stunPasses) {
    auto seen = askEcho(*client, {addr::kInternet4, 7000}, stunLike);
    EXPECT_EQ(seen, (Endpoint{addr::kNatAdminPublic4, client->Local().port}));
    sent = echo.Received();
  } else {
    client->SendTo({addr::kInternet4, 7000}, stunLike);
    ++dropped;
  }
  client->SendTo({addr::kInternet4, 7000}, quicLike);
  client->SendTo({addr::kInternet4, 7000}, tiny);
  dropped += 2;
  EXPECT_TRUE(eventually([&] { return topo->Drops("nat-admin").value_or(0) >= dropped; }))
      << "drops: " << topo->Drops("nat-admin").value_or(0);
  EXPECT_EQ(topo->Drops("nat-admin").value_or(0), dropped);
  EXPECT_EQ(echo.Received(), sent);

  // TCP to the internet still connects.
  auto listener = InNamespace(topo->Namespace("internet"), [] {
    base::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    socklen_t len = 0;
    auto ss = toSockaddr({addr::kInternet4, 7443}, len);
    EXPECT_EQ(bind(fd.Get(), reinterpret_cast<sockaddr*>(&ss), len), 0);
    EXPECT_EQ(listen(fd.Get(), 1), 0);
    return fd;
  });
  ASSERT_TRUE(listener);
  auto connected = InNamespace(topo->Namespace("admin"), [] {
    base::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    socklen_t len = 0;
    auto ss = toSockaddr({addr::kInternet4, 7443}, len);
    return connect(fd.Get(), reinterpret_cast<sockaddr*>(&ss), len) == 0;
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
  Echo agent(topo->Namespace("agent"), {addr::kAgentSite6, 7000});
  auto client6 = udpIn(topo->Namespace("admin"), {addr::kAdminSite6, 0});
  ASSERT_TRUE(client6);
  EXPECT_EQ(askEcho(*client6, {addr::kAgentSite6, 7000}), (Endpoint{addr::kAdminSite6, client6->Local().port}));

  Echo internet(topo->Namespace("internet"), {addr::kInternet4, 7000});
  auto client4 = udpIn(topo->Namespace("admin"), {addr::kAdminSite4, 0});
  ASSERT_TRUE(client4);
  client4->SendTo({addr::kInternet4, 7000}, {'x'});
  EXPECT_TRUE(eventually([&] { return topo->Drops("nat-admin").value_or(0) >= 1; }));
  EXPECT_EQ(internet.Received(), 0u);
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
  Echo echo(topo->Namespace("internet"), {addr::kInternetSecond4, 7000});
  auto client = udpIn(topo->Namespace("admin"), {addr::kAdminSite4, 0});
  ASSERT_TRUE(client);

  std::array<uint8_t, 12> id;
  std::mt19937 rng(std::random_device{}());
  for (auto& b : id) b = static_cast<uint8_t>(rng());
  std::optional<Endpoint> mapped;
  for (int attempt = 0; attempt < 5 && !mapped; ++attempt) {
    client->SendTo({addr::kInternet4, 3478}, bindingRequest(id));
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
  for (size_t i = 0; i < kPackets; ++i) sender->SendTo({addr::kLinkAgent4, 7000}, Bytes(64, static_cast<uint8_t>(i)));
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

// Through the delayed link every datagram arrives, in order and whole.
TEST(NetnsTopology, DelayedLinkKeepsOrderAndContent) {
  BRANTEL_REQUIRE_NETNS();
  auto topo = up({.kind = Kind::Link, .delay = 20ms});
  ASSERT_TRUE(topo);
  for (auto [admin, agent] : {std::pair{addr::kLinkAdmin4, addr::kLinkAgent4}, std::pair{addr::kLinkAdmin6, addr::kLinkAgent6}}) {
    SCOPED_TRACE(agent);
    auto receiver = udpIn(topo->Namespace("agent"), {agent, 7000});
    auto sender = udpIn(topo->Namespace("admin"), {admin, 0});
    ASSERT_TRUE(receiver && sender);
    constexpr int kCount = 100;
    auto packet = [](int i) {
      Bytes b(static_cast<size_t>(1 + (i * 97) % 1400));
      for (size_t k = 0; k < b.size(); ++k) b[k] = static_cast<uint8_t>(i + k);
      return b;
    };
    for (int i = 0; i < kCount; ++i) sender->SendTo({agent, 7000}, packet(i));
    for (int i = 0; i < kCount; ++i) {
      auto d = receiver->Receive(10s);
      ASSERT_TRUE(d) << "datagram " << i << " missing";
      EXPECT_EQ(d->data, packet(i)) << "datagram " << i;
    }
  }
}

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

}  // namespace
}  // namespace brantel::netns
