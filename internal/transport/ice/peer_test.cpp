// The ICE peer on isolated loopback: two peers exchange offers and select
// a pair; the admission rules of the remote offer; closing.
#include "internal/transport/ice/peer.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <future>

#include "internal/transport/ice/path_testing.h"

namespace brantel::transport::icequic {
namespace {

using namespace std::chrono_literals;

// Three 32-character fields make a valid binding; the one-character binding in Refusals fails
// build's first check.
const Binding kBinding{std::string(32, 'a'), std::string(32, 'b'), std::string(32, 'c')};

Options Loopback(uint16_t version = 1) {
  Options o;
  o.Version = version;
  // Lets loopback addresses through the filters, so two peers on one host find each other.
  o.IncludeLoopback = true;
  return o;
}

// Failure is recorded with EXPECT and a null peer is returned, so callers must ASSERT on it.
std::shared_ptr<peer> MakePeer(std::string_view role, const Options& options = Loopback()) {
  auto p = newPeer(TestTimeout(5s), kBinding, options, role);
  EXPECT_TRUE(p) << p.error().Text();
  return p ? *p : nullptr;
}

TEST(PeerTest, TwoPeersOnLoopbackSelectAPair) {
  auto admin = MakePeer("admin");
  auto agent = MakePeer("agent");
  ASSERT_TRUE(admin && agent);
  // The own offer as composed: version, role, credentials, and the host
  // candidates, IPv4 only in version 1.
  const Offer& mine = admin->offer();
  EXPECT_EQ(mine.Version, 1);
  EXPECT_EQ(mine.Role, "admin");
  EXPECT_EQ(mine.Binding, kBinding);
  EXPECT_EQ(mine.Generation.size(), 32u);
  // 16 random bytes, hex-encoded, give 32 lowercase hex digits.
  EXPECT_EQ(mine.Generation.find_first_not_of("0123456789abcdef"), std::string::npos);
  ASSERT_FALSE(mine.Candidates.empty());
  for (const auto& text : mine.Candidates) {
    auto c = ParseCandidate(text);
    ASSERT_TRUE(c) << text;
    EXPECT_TRUE(c->address.IsLoopback()) << text;
    EXPECT_EQ(c->Network(), "udp4") << text;
    EXPECT_GE(c->port, kMinLocalPort);
    EXPECT_LE(c->port, kMaxLocalPort);
  }

  // connect blocks until the checks end, so the agent side runs on another thread while the admin
  // dials; each side needs the other's offer.
  auto served = std::async(std::launch::async, [&] { return agent->connect(TestTimeout(10s), admin->offer()); });
  auto dialed = admin->connect(TestTimeout(10s), agent->offer());
  ASSERT_TRUE(dialed) << dialed.error().Text();
  auto accepted = served.get();
  ASSERT_TRUE(accepted) << accepted.error().Text();
  // Each side's remote is the other's local, so both agreed on one pair.
  EXPECT_EQ((*dialed)->Remote(), (*accepted)->Local());
  EXPECT_EQ((*accepted)->Remote(), (*dialed)->Local());

  // A datagram crosses the pair.
  const std::vector<uint8_t> hello(40, 0x5a);
  ASSERT_TRUE((*dialed)->WriteTo(hello, *(*dialed)->Remote()));
  auto got = ReceiveWithin(**accepted);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, hello);
  // The datagram's source is the dialing side's local endpoint.
  EXPECT_EQ(got->second, (*dialed)->Local());

  // The connect contexts have ended; the paths live on until closed.
  EXPECT_FALSE(admin->path().Done());
  (*dialed)->Close();
  // Closing the returned path closes the peer through PeerPath, which ends the peer's path
  // context.
  EXPECT_TRUE(admin->path().Done());
  EXPECT_TRUE((*dialed)->Done().Done());
  agent->Close();
  // A second Close is a no-op through call_once.
  agent->Close();
  EXPECT_TRUE(agent->path().Done());
}

TEST(PeerTest, NetworkTypesFollowTheVersion) {
  struct Case {
    const char* name;
    uint16_t version;
    bool ipv6_only;
    bool want4, want6;
  };
  const Case cases[] = {
      {"version 1: IPv4 only", 1, false, true, false},
      {"version 2: both families", 2, false, true, true},
      {"IPv6-only loopback", 2, true, false, true},
  };
  for (const auto& c : cases) {
    Options o = Loopback(c.version);
    o.loopbackIPv6Only = c.ipv6_only;
    auto admin = newPeer(TestTimeout(5s), kBinding, o, "admin");
    // Skips only when the IPv6-only case cannot build; GTEST_SKIP also ends the remaining cases.
    if (!admin && c.want6 && !c.want4) GTEST_SKIP() << "no IPv6 loopback here: " << admin.error().Text();
    ASSERT_TRUE(admin) << c.name << ": " << admin.error().Text();
    bool saw4 = false, saw6 = false;
    for (const auto& text : (*admin)->offer().Candidates) {
      auto cand = ParseCandidate(text);
      ASSERT_TRUE(cand) << text;
      (cand->Network() == "udp4" ? saw4 : saw6) = true;
    }
    EXPECT_EQ(saw4, c.want4) << c.name;
    // Absence of udp6 is asserted only where it is not wanted, since a dual-family host may or may
    // not offer udp6 candidates.
    if (!c.want6) {
      EXPECT_FALSE(saw6) << c.name;
    }
    if (!c.want4) {
      EXPECT_TRUE(saw6) << c.name;
    }
    // Only the IPv6-only case goes on to connect two peers.
    if (!c.ipv6_only) continue;
    // Two IPv6-only peers connect over ::1.
    auto agent = newPeer(TestTimeout(5s), kBinding, o, "agent");
    ASSERT_TRUE(agent) << agent.error().Text();
    auto served = std::async(std::launch::async, [&] { return (*agent)->connect(TestTimeout(10s), (*admin)->offer()); });
    auto dialed = (*admin)->connect(TestTimeout(10s), (*agent)->offer());
    ASSERT_TRUE(dialed) << dialed.error().Text();
    ASSERT_TRUE(served.get());
    EXPECT_TRUE((*dialed)->Remote()->addr.Is6());
    (*admin)->Close();
    (*agent)->Close();
  }
}

TEST(PeerTest, Refusals) {
  auto agent = MakePeer("agent");
  ASSERT_TRUE(agent);
  auto bad = newPeer(TestTimeout(5s), Binding{"x", "y", "z"}, Loopback(), "admin");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid local ICE configuration or binding");
  bad = newPeer(TestTimeout(5s), kBinding, Loopback(), "observer");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid local ICE configuration or binding");
  Options four = Loopback();
  // Version 4 fails ValidateOptions, giving the same plain error as a bad binding or role.
  four.Version = 4;
  bad = newPeer(TestTimeout(5s), kBinding, four, "admin");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid local ICE configuration or binding");

  struct Case {
    const char* name;
    std::function<void(Offer&)> change;
    const char* want;
    bool unavailable;
  };
  // A role claim fails the offer check and carries no sentinel. The other two cases pass the check
  // but leave no admitted candidate.
  const Case cases[] = {
      {"the other side claims our role", [](Offer& o) { o.Role = "admin"; }, "ICE offer has invalid identity/session/role/expiry/credential bounds", false},
      {"only an off-link private candidate",
       [](Offer& o) { o.Candidates = {"1 1 udp 2130706431 192.168.7.20 8501 typ host"}; },
       "ICE UDP path unavailable: no admissible on-link/private or public candidate", true},
      {"only a benchmarking-range candidate",
       [](Offer& o) { o.Candidates = {"1 1 udp 2130706431 198.18.0.7 8501 typ host"}; },
       "ICE UDP path unavailable: no admissible on-link/private or public candidate", true},
  };
  for (const auto& c : cases) {
    // A fresh admin per case keeps each connect independent of the cases before it.
    auto admin = MakePeer("admin");
    ASSERT_TRUE(admin);
    Offer remote = agent->offer();
    c.change(remote);
    auto got = admin->connect(TestTimeout(5s), remote);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), c.want) << c.name;
    // Only the admission failures carry ErrPathUnavailable.
    EXPECT_EQ(base::Is(got.error(), ErrPathUnavailable()), c.unavailable) << c.name;
    admin->Close();
  }
}

TEST(PeerTest, SilentOtherSideFailsTheChecks) {
  // A peer whose offer names a socket that never answers: the checks fail
  // as an unavailable path, on virtual time.
  base::FakeSteadyClock steady;
  base::Clocks clocks;
  clocks.steady = &steady;
  auto admin = newPeer(TestTimeout(5s), kBinding, Loopback(), "admin", clocks);
  ASSERT_TRUE(admin) << admin.error().Text();
  // The socket is bound but never read, so no check gets an answer.
  auto silent = UDPPath::Listen(AddrPort{*Addr::Parse("127.0.0.1"), 0});
  ASSERT_TRUE(silent);
  Offer remote = (*admin)->offer();
  remote.Role = "agent";
  remote.Ufrag = "silentufrag";
  remote.Password = "silent-password-0123456789";
  remote.Candidates = {"1 1 udp 2130706431 127.0.0.1 " + std::to_string((*silent)->Local().port) + " typ host"};
  if ((*silent)->Local().port < 1024) GTEST_SKIP() << "an ephemeral port below 1024";
  // Background gives no deadline, so only the agent's own failure ends the checks.
  auto dialed = std::async(std::launch::async, [&] { return (*admin)->connect(base::Background(), remote); });
  while (dialed.wait_for(0ms) != std::future_status::ready) {
    // Waits up to 100 ms of real time for a pending timer, then advances 200 ms, one check
    // interval, until connect returns.
    if (steady.AwaitTimers(1, 100ms)) steady.Advance(200ms);
  }
  auto got = dialed.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "ICE UDP path unavailable: connectivity checks: every ICE candidate pair failed");
  EXPECT_TRUE(base::Is(got.error(), ErrPathUnavailable()));
  (*admin)->Close();
}

}  // namespace
}  // namespace brantel::transport::icequic
