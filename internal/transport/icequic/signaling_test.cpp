// The signalling exchange against the scripted test Agent over a real TLS
// session, on isolated loopback: the single exchange of versions 1 and 2,
// the coordinated rounds of version 3, and what each misbehaving Agent
// gives. Every case also checks that a failed Dial leaves none of the
// Admin's sockets open.
#include "internal/transport/icequic/signaling.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "internal/netio/socket.h"
#include "internal/protocol/protocol.h"
#include "internal/transport/ice/path_testing.h"
#include "internal/transport/ice/sockets.h"
#include "internal/transport/icequic/internal.h"
#include "tests/peers/agent/ice_agent.h"

namespace brantel::transport::icequic {
namespace {

using namespace std::chrono_literals;
const Binding kBinding{std::string(32, 'a'), std::string(32, 'b'), std::string(32, 'c')};

Options Loopback(uint16_t version) {
  Options o;
  o.Version = version;
  o.IncludeLoopback = true;
  return o;
}

// The signalling session: a TLS pair over a socket pair, the Agent's side
// served by the scripted Agent on its own thread.
struct Session {
  std::shared_ptr<netio::TlsConn> admin, agent;
  testagent::IceReport report;
  std::mutex mu;
  std::thread served;
  base::Context ctx;
  base::CancelFunc cancel;

  void Start(testagent::IceFaults faults, uint16_t version) {
    ASSERT_NO_FATAL_FAILURE(HandshakeTls(admin, agent));

    std::tie(ctx, cancel) = base::WithCancel(base::Background());
    testagent::IceConfig config{testagent::Config{Pair().agent, Pair().admin.bundle, {}}, kBinding, Loopback(version),
                                std::move(faults), {}};
    // An echo in place of a session, so the test sees its bytes come back.
    config.serve_quic = [](const base::Context&, netio::Conn& conn) {
      std::vector<uint8_t> buf(4096);
      for (;;) {
        auto n = conn.Read(buf);
        if (!n || !base::WriteFull(conn, std::span(buf.data(), *n))) return;
      }
    };
    served = std::thread([this, config = std::move(config)] {
      testagent::ServePathSelection(ctx, *agent, config, report, mu);
    });
  }
  // Ends the Agent's side and waits for it.
  void Stop() {
    // The Agent reads what the Admin wrote before its end of stream.
    if (admin) (void)admin->Close();
    if (cancel) cancel();
    if (served.joinable()) served.join();
    if (agent) (void)agent->Close();
  }
  ~Session() { Stop(); }
};

// The local UDP ports of the sockets this process holds: our socket
// descriptors matched against the kernel's UDP tables by inode.
std::set<uint16_t> OwnUdpPorts() {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(e.path(), link_ec).string();
    if (!link_ec && target.starts_with("socket:[") && target.ends_with("]"))
      inodes.insert(target.substr(8, target.size() - 9));
  }
  std::set<uint16_t> ports;
  for (const char* table : {"/proc/self/net/udp", "/proc/self/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      // sl local remote st queues timer retransmits uid timeout inode ...
      std::istringstream fields(line);
      std::string skip, local, inode;
      fields >> skip >> local;
      for (int i = 0; i < 7; ++i) fields >> skip;
      fields >> inode;
      const auto colon = local.rfind(':');
      if (colon != std::string::npos && inodes.count(inode))
        ports.insert(static_cast<uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16)));
    }
  }
  return ports;
}

// No socket of the attempt stays open: every local port the Admin offered
// can be bound again or, where another process took it meanwhile (tests
// run side by side), is at least not held by this one.
void ExpectPortsFree(const std::vector<Offer>& offers, const std::string& name) {
  for (const auto& o : offers)
    for (const auto& text : o.Candidates) {
      auto c = ParseCandidate(text);
      ASSERT_TRUE(c) << name << ": " << text;
      auto again = UDPPath::Listen(AddrPort{c->address, c->port});
      if (again) {
        (*again)->Close();
        continue;
      }
      EXPECT_FALSE(OwnUdpPorts().count(c->port))
          << name << ": port " << c->port << " still held: " << again.error().Text();
    }
}

// The check above sees a socket we hold, and sees it go on Close.
TEST(SignalingTest, OwnPortsAreSeenUntilClosed) {
  auto held = UDPPath::Listen(AddrPort{*Addr::Parse("127.0.0.1"), 0});
  ASSERT_TRUE(held);
  const uint16_t port = (*held)->Local().port;
  EXPECT_TRUE(OwnUdpPorts().count(port));
  (*held)->Close();
  EXPECT_FALSE(OwnUdpPorts().count(port));
}

std::set<uint16_t> Ports(const Offer& o) {
  std::set<uint16_t> ports;
  for (const auto& text : o.Candidates)
    if (auto c = ParseCandidate(text)) ports.insert(c->port);
  return ports;
}

TEST(SignalingTest, AgainstTheScriptedAgent) {
  struct Case {
    std::string name;
    uint16_t version;
    testagent::IceFaults faults;
    std::string want;        // the error's text; empty for a connection
    bool unavailable = false;  // the error wraps ErrPathUnavailable
    bool exact_sentinel = false;  // ... and is the sentinel itself
    std::vector<discoveryAck> acks{};  // what the Agent read, in version 3
    DialSettings settings{};
  };
  auto reply_edit = [](std::function<void(offerReply&)> f) {
    testagent::IceFaults faults;
    faults.edit_reply = [f](int, offerReply& r) { f(r); };
    return faults;
  };
  auto with = [](auto f) {
    testagent::IceFaults faults;
    f(faults);
    return faults;
  };
  const discoveryAck probe1{3, 1, "probe", true}, fail1{3, 1, "result", false}, probe2{3, 2, "probe", true},
      ok2{3, 2, "result", true}, fail2{3, 2, "result", false}, probe3{3, 3, "probe", true},
      fail3{3, 3, "result", false};
  const std::string unavailable(ErrPathUnavailable().Text());
  DialSettings short_exchange;
  short_exchange.exchange = 1500ms;

  std::vector<Case> cases = {
      {"v1 connects", 1, {}, ""},
      {"v2 connects", 2, {}, ""},
      {"v2 path-unavailable", 2, with([](auto& f) { f.path_unavailable = true; }), unavailable, true, true},
      {"v2 offer and reason", 2, reply_edit([](offerReply& r) { r.Reason = "busy"; }), "invalid ICE offer response"},
      {"v2 round 1", 2, reply_edit([](offerReply& r) { r.Round = 1; }), "invalid ICE offer response"},
      {"v2 other version", 2, with([](auto& f) { f.version = 1; }), "invalid ICE offer response"},
      {"v2 no offer, other reason", 2,
       reply_edit([](offerReply& r) {
         r.Offer.reset();
         r.Reason = "maintenance";
       }),
       "invalid ICE offer response"},
      {"v2 not a reply", 2, with([](auto& f) { f.raw_reply = std::vector<uint8_t>{0x63, 'a', 'b', 'c'}; }),
       "invalid ICE offer response"},
      {"v2 not ready", 2, with([](auto& f) { f.unreachable_rounds = {0}; }), unavailable, true, true},
      {"v2 silence", 2, with([](auto& f) { f.silent_round = 0; }), "read frame header: i/o timeout", false, false,
       {}, short_exchange},
      {"v2 QUIC dropped", 2, with([](auto& f) { f.drop_quic = true; }), unavailable + ": QUIC handshake unreachable",
       true},
      {"v2 pair switch during the QUIC handshake", 2, with([](auto& f) { f.pair_switch = true; }),
       unavailable + ": QUIC handshake unreachable: QUIC path ended", true},
      {"v2 another certificate", 2, with([](auto& f) { f.other_certificate = Pair().stranger; }),
       "QUIC endpoint handshake failed closed"},
      {"v3 connects in round 1", 3, {}, "", false, false, {probe1, {3, 1, "result", true}}},
      {"v3 round 1 unreachable, round 2 connects", 3, with([](auto& f) { f.unreachable_rounds = {1}; }), "", false,
       false, {probe1, fail1, probe2, ok2}},
      {"v3 round 1 without checks, round 2 connects", 3, with([](auto& f) { f.no_check_rounds = {1}; }), "", false,
       false, {probe1, fail1, probe2, ok2}, [] {
         DialSettings s;
         s.round = 2s;  // the Admin's checks of round 1 fail within it
         return s;
       }()},
      {"v3 path-unavailable", 3, with([](auto& f) { f.path_unavailable = true; }), unavailable, true, true},
      {"v3 round 2 answers round 1", 3,
       with([](auto& f) {
         f.unreachable_rounds = {1};
         f.wrong_round_at = 2;
         f.wrong_round = 1;
       }),
       "invalid coordinated ICE offer response", false, false, {probe1, fail1}},
      {"v3 offer and reason", 3, reply_edit([](offerReply& r) { r.Reason = "busy"; }),
       "invalid coordinated ICE offer response"},
      {"v3 replayed password", 3,
       with([](auto& f) {
         f.unreachable_rounds = {1};
         f.replay_round = 2;
       }),
       "replayed ICE discovery credentials or generation", false, false, {probe1, fail1}},
      {"v3 replayed user name fragment", 3,
       with([](auto& f) {
         f.unreachable_rounds = {1};
         f.replay_round = 2;
         f.replay_field = "Ufrag";
       }),
       "replayed ICE discovery credentials or generation", false, false, {probe1, fail1}},
      {"v3 replayed generation in the other case", 3,
       with([](auto& f) {
         f.unreachable_rounds = {1};
         f.replay_round = 2;
         f.replay_field = "Generation";
         f.replay_upper = true;
       }),
       "replayed ICE discovery credentials or generation", false, false, {probe1, fail1}},
      {"v3 three failures", 3, with([](auto& f) { f.unreachable_rounds = {1, 2, 3}; }),
       unavailable + ": bounded coordinated rounds exhausted", true, false,
       {probe1, fail1, probe2, fail2, probe3, fail3}},
      {"v3 another certificate", 3, with([](auto& f) { f.other_certificate = Pair().stranger; }),
       "QUIC endpoint handshake failed closed", false, false, {probe1, {3, 1, "result", true}}},
  };

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    s.Start(c.faults, c.version);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    auto got = dialWith(ctx, *s.admin, QuicClientConfig(), Loopback(c.version), kBinding, c.settings);
    cancel();
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      // The dial's contexts have ended; the connection carries data.
      const std::vector<uint8_t> hello(3000, 0x42);
      ASSERT_TRUE(base::WriteFull(**got, hello));
      std::vector<uint8_t> back(hello.size());
      ASSERT_TRUE(base::ReadFull(**got, back));
      EXPECT_EQ(back, hello);
      EXPECT_EQ((*got)->SessionScope(), "brantel ICE QUIC v" + std::to_string(c.version) + "/" + (*got)->Generation());
      EXPECT_EQ((*got)->Generation().size(), 64u);
      (void)(*got)->Close();
      got->reset();  // the sockets' descriptors go with the last reference
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Text().starts_with(c.want)) << got.error().Text();
      EXPECT_EQ(base::Is(got.error(), ErrPathUnavailable()), c.unavailable) << got.error().Text();
      if (c.exact_sentinel) {
        EXPECT_TRUE(got.error().SameAs(ErrPathUnavailable())) << got.error().Text();
      }
    }
    s.Stop();
    std::lock_guard lock(s.mu);
    if (c.version == 3) {
      EXPECT_EQ(s.report.acks, c.acks);
    }
    // Rounds run over the same local sockets, each with fresh credentials.
    const auto& offers = s.report.admin_offers;
    for (size_t i = 0; i < offers.size(); ++i) {
      EXPECT_EQ(offers[i].Round, c.version == 3 ? i + 1 : 0);
      if (i == 0) continue;
      EXPECT_EQ(Ports(offers[i]), Ports(offers[0]));
      EXPECT_TRUE(freshDiscoveryOffer(offers[i], {offers[i - 1]})) << "round " << i + 1;
    }
    ExpectPortsFree(offers, c.name);
  }
}

// The caller's context ends while the Admin waits for round 2's reply: the
// blocked read fails at once, and the deadline is cleared on return.
TEST(SignalingTest, CancellationInARound) {
  Session s;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  testagent::IceFaults faults;
  faults.unreachable_rounds = {1};
  faults.silent_round = 2;
  faults.on_silent = [cancel = cancel] { cancel(); };
  s.Start(faults, 3);
  auto got = dialWith(ctx, *s.admin, QuicClientConfig(), Loopback(3), kBinding, {});
  ASSERT_FALSE(got);
  EXPECT_FALSE(base::Is(got.error(), ErrPathUnavailable())) << got.error().Text();
  EXPECT_TRUE(base::Is(got.error(), base::ErrTimeout())) << got.error().Text();

  // No deadline is left on the signalling connection: a frame the Agent
  // sends later is read.
  auto late = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(50ms);
    return protocol::Write(*s.agent, status{3, false, "udp-unreachable", 2});
  });
  status st;
  ASSERT_TRUE(protocol::Read(*s.admin, st));
  EXPECT_EQ(st.Round, 2);
  EXPECT_TRUE(late.get());
  s.Stop();
  ExpectPortsFree(s.report.admin_offers, "cancellation");
}

// The replay check itself: each field on its own, in any earlier round.
TEST(SignalingTest, FreshDiscoveryOffer) {
  Offer a;
  a.Generation = std::string(32, 'a');
  a.Ufrag = "ufrag-one";
  a.Password = std::string(22, 'p');
  Offer b;
  b.Generation = std::string(32, 'b');
  b.Ufrag = "ufrag-two";
  b.Password = std::string(22, 'q');
  Offer fresh;
  fresh.Generation = std::string(32, 'c');
  fresh.Ufrag = "ufrag-three";
  fresh.Password = std::string(22, 'r');
  EXPECT_TRUE(freshDiscoveryOffer(fresh, {}));
  EXPECT_TRUE(freshDiscoveryOffer(fresh, {a, b}));
  struct Case {
    std::string name;
    std::function<void(Offer&)> change;
    bool replay;
  } cases[] = {
      {"generation of round 1", [&](Offer& o) { o.Generation = a.Generation; }, true},
      {"generation of round 2 upper-cased", [&](Offer& o) { o.Generation = std::string(32, 'B'); }, true},
      {"user name fragment", [&](Offer& o) { o.Ufrag = b.Ufrag; }, true},
      {"user name fragment upper-cased", [&](Offer& o) { o.Ufrag = "UFRAG-TWO"; }, false},
      {"password", [&](Offer& o) { o.Password = a.Password; }, true},
      {"password upper-cased", [&](Offer& o) { o.Password = std::string(22, 'P'); }, false},
  };
  for (const auto& c : cases) {
    Offer o = fresh;
    c.change(o);
    auto st = freshDiscoveryOffer(o, {a, b});
    EXPECT_EQ(!st, c.replay) << c.name;
    if (!st) {
      EXPECT_EQ(st.error().Text(), "replayed ICE discovery credentials or generation") << c.name;
    }
  }
}

}  // namespace
}  // namespace brantel::transport::icequic

namespace brantel::transport::icequic {
namespace {

// A stack without interfaces to open sockets on.
class BrokenNetwork final : public Network {
 public:
  Result<std::vector<platform::Interface>> Interfaces() override { return base::Fail("interfaces: broken"); }
  Result<std::shared_ptr<UDPPath>> ListenUDP(std::string_view, const AddrPort&) override {
    return base::Fail("listen: broken");
  }
  Result<Addr> RouteAddress(const AddrPort&) override { return base::Fail("route: broken"); }
};

// The discovery's refusals before its first round: nothing is written on
// the signalling connection.
TEST(SignalingTest, DiscoveryRefusalsBeforeARound) {
  Options bad_port = Loopback(3);
  bad_port.LocalPort = 80;
  Options broken = Loopback(3);
  broken.testNetwork = std::make_shared<BrokenNetwork>();
  struct Case {
    std::string name;
    Binding binding;
    Options options;
    std::string want;
    bool unavailable;
  } cases[] = {
      {"binding", Binding{"x", "y", "z"}, Loopback(3), "invalid ICE discovery binding", false},
      {"options", kBinding, bad_port, "ICE local UDP port must be zero or 8501-8599", false},
      {"sockets", kBinding, broken, "ICE UDP path unavailable: initialize discovery sockets: ", true},
  };
  for (const auto& c : cases) {
    auto pair = netio::SocketPair();
    ASSERT_TRUE(pair) << pair.error().Text();
    auto got = Dial(base::Background(), *pair->first, QuicClientConfig(), c.options, c.binding);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().Text().starts_with(c.want)) << c.name << ": " << got.error().Text();
    EXPECT_EQ(base::Is(got.error(), ErrPathUnavailable()), c.unavailable) << c.name;
    // Nothing was sent.
    (void)pair->first->Close();
    std::vector<uint8_t> buf(1);
    auto n = pair->second->Read(buf);
    ASSERT_FALSE(n) << c.name;
    EXPECT_TRUE(base::Is(n.error(), base::ErrEOF())) << c.name << ": " << n.error().Text();
  }
}

}  // namespace
}  // namespace brantel::transport::icequic
