/*
 * Tests option validation, the parsing of STUN entries, the version read from peer capabilities
 * and the address classes the candidates rely on, each through a table of cases. ErrorOf turns the
 * result of ValidateOptions into one string, empty on success, so each case names only the message
 * it expects. Several cases break two rules at once to show which check reports first. The address
 * table runs each literal through four predicates: two see only the IncludeLoopback flag and two
 * see the whole Options.
 */
#include "internal/transport/ice/options.h"

#include <gtest/gtest.h>

#include "internal/transport/ice/internal.h"

namespace brantel::transport::icequic {

// Empty, because the cases only need a non-null pointer to set testNetwork.
class Network {};

namespace {

// Used only on literals that parse, because the optional is dereferenced without a check.
Addr A(const char* text) { return *Addr::Parse(text); }

std::string ErrorOf(const Options& o) {
  auto r = ValidateOptions(o);
  return r ? "" : r.error().Text();
}

const std::string kPort = "ICE local UDP port must be zero or 8501-8599";
const std::string kVersion = "unsupported ICE path version";
const std::string kTestNet = "test network requires isolated loopback";
const std::string kV6Only = "IPv6-only test requires isolated dual-stack loopback";
const std::string kCount = "at most two explicit STUN servers are allowed";
const std::string kURI = "STUN must be stun:LITERAL_IP:UNPRIVILEGED_PORT over UDP; TURN is not enabled";
const std::string kAddress = "STUN address must be a unicast IPv4 literal IP; native IPv6 uses host candidates";

// A zero Version reads as 1 through version(). 3 is the highest version that validates, and 4
// fails.
TEST(OptionsTest, VersionZeroIsOne) {
  EXPECT_EQ(Options{}.version(), 1);
  EXPECT_EQ(Options{.Version = 1}.version(), 1);
  EXPECT_EQ(Options{.Version = 3}.version(), 3);
  EXPECT_EQ(ErrorOf(Options{.Version = 0}), "");
  EXPECT_EQ(ErrorOf(Options{.Version = 3}), "");
  EXPECT_EQ(ErrorOf(Options{.Version = 4}), kVersion);
}

// The port range is inclusive, from 8501 to 8599. The expected messages give the order of the
// checks: the port before the version, the version before the test-network rule, and the IPv6-only
// rule before the STUN count. The count fails on three entries before any of them is parsed.
// IPv6-only needs both version 2 and loopback.
TEST(OptionsTest, ChecksInOrder) {
  struct Case {
    const char* name;
    Options options;
    std::string error;  // empty: passes
  };
  auto net = std::make_shared<Network>();
  const Case cases[] = {
      {"port 8500", {.LocalPort = 8500}, kPort},
      {"port 8600", {.LocalPort = 8600}, kPort},
      {"port 8501", {.LocalPort = 8501}, ""},
      {"port 8599", {.LocalPort = 8599}, ""},
      {"port before version", {.Version = 9, .LocalPort = 1}, kPort},
      {"version before test network", {.Version = 9, .testNetwork = net}, kVersion},
      {"test network without loopback", {.testNetwork = net}, kTestNet},
      {"test network with loopback", {.IncludeLoopback = true, .testNetwork = net}, ""},
      {"IPv6-only without loopback", {.Version = 2, .loopbackIPv6Only = true}, kV6Only},
      {"IPv6-only in version 1", {.IncludeLoopback = true, .loopbackIPv6Only = true}, kV6Only},
      {"IPv6-only dual-stack loopback", {.Version = 2, .IncludeLoopback = true, .loopbackIPv6Only = true}, ""},
      {"three entries before any is parsed", {.STUN = {"x", "y", "z"}}, kCount},
      {"IPv6-only before count", {.STUN = {"x", "y", "z"}, .loopbackIPv6Only = true}, kV6Only},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.options), c.error) << c.name;
}

TEST(OptionsTest, STUNEntries) {
  struct Case {
    const char* entry;
    std::string error;
    bool include_loopback = false;
  };
  const Case cases[] = {
      {"stun:192.0.2.10:3478", ""},
      {"stun:192.0.2.10", ""},
      {"STUN:192.0.2.10:1024", ""},
      {"stun:192.0.2.10:65535", ""},
      {"stun:192.0.2.10:1023", kURI},
      {"stun:192.0.2.10:65536", kURI},
      {"stun:192.0.2.10:", kURI},
      {"stuns:192.0.2.10:3478", kURI},
      {"turn:192.0.2.10:3478", kURI},
      {"turns:192.0.2.10:3478", kURI},
      {"stun:192.0.2.10:3478?transport=udp", kURI},
      {"stun:user:pass@192.0.2.10:3478", kURI},
      {"stun:user@192.0.2.10:3478", kURI},
      {"192.0.2.10:3478", kURI},
      {"stun:", kURI},
      {"stun:stun.example:3478", kAddress},
      {"stun:[2001:db8::1]:3478", kAddress},
      {"stun:2001:db8::1", kAddress},
      {"stun:198.18.0.1:3478", kAddress},
      {"stun:127.0.0.1:3478", kAddress},
      {"stun:127.0.0.1:3478", "", true},
      {"stun:0.0.0.0:3478", kAddress},
      {"stun:224.0.0.1:3478", kAddress},
      {"stun:169.254.0.1:3478", kAddress},
      {"stun:255.255.255.255:3478", kAddress},
  };
  for (const auto& c : cases) {
    // Each case holds one entry, so the message belongs to that entry alone.
    Options o{.STUN = {c.entry}, .IncludeLoopback = c.include_loopback};
    EXPECT_EQ(ErrorOf(o), c.error) << c.entry;
  }
}

// An entry without a port gets 3478, and entries keep their order. No entries give an empty list,
// not an error.
TEST(OptionsTest, ReturnsTheParsedURIsInOrder) {
  auto none = ValidateOptions(Options{});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto two = ValidateOptions(Options{.STUN = {"stun:192.0.2.10", "stun:203.0.113.5:5000"}});
  ASSERT_TRUE(two) << two.error().Text();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].Scheme, "stun");
  EXPECT_EQ((*two)[0].Host, "192.0.2.10");
  EXPECT_EQ((*two)[0].Port, 3478);
  EXPECT_EQ((*two)[1].IP, A("203.0.113.5"));
  EXPECT_EQ((*two)[1].Port, 5000);
  // The second entry's failure is reported though the first passes.
  EXPECT_EQ(ErrorOf(Options{.STUN = {"stun:192.0.2.10", "turn:192.0.2.10"}}), kURI);
}

// Returns the highest version among entries that match the prefix exactly. A trailing space or a
// capital letter leaves no match, and no match gives 0.
TEST(OptionsTest, VersionForCapabilities) {
  using V = std::vector<std::string>;
  EXPECT_EQ(VersionForCapabilities(V{"brantel-authenticated-ice-quic/v1", "brantel-authenticated-ice-quic/v3"}), 3);
  EXPECT_EQ(VersionForCapabilities(V{"other", "brantel-authenticated-ice-quic/v2", "brantel-authenticated-ice-quic/v1"}), 2);
  EXPECT_EQ(VersionForCapabilities(V{"brantel-authenticated-ice-quic/v1"}), 1);
  EXPECT_EQ(VersionForCapabilities(V{}), 0);
  EXPECT_EQ(VersionForCapabilities(V{"brantel-authenticated-ice-quic/v3 "}), 0);
  EXPECT_EQ(VersionForCapabilities(V{"Brantel-authenticated-ice-quic/v3"}), 0);
}

TEST(OptionsTest, AddressClasses) {
  const Options v1{};
  const Options v2{.Version = 2};
  const Options v2loop{.Version = 2, .IncludeLoopback = true};
  const Options v1loop{.IncludeLoopback = true};
  const Options v6only{.Version = 2, .IncludeLoopback = true, .loopbackIPv6Only = true};
  struct Case {
    const char* ip;
    const Options* options;
    bool allowed_ip, usable_candidate_ip, allowed_candidate_ip, usable_ip;
  };
  const Case cases[] = {
      {"192.0.2.1", &v1, true, true, true, true},
      {"10.1.2.3", &v1, true, true, true, true},
      {"198.18.0.1", &v1, true, false, true, false},
      {"198.19.255.255", &v1, true, false, true, false},
      {"198.20.0.1", &v1, true, true, true, true},
      {"127.0.0.1", &v1, false, false, false, false},
      {"127.0.0.1", &v1loop, true, true, true, true},
      {"127.0.0.1", &v6only, true, true, false, false},
      {"0.0.0.0", &v1loop, false, false, false, false},
      {"224.0.0.5", &v1, false, false, false, false},
      {"169.254.3.4", &v1, false, false, false, false},
      {"255.255.255.255", &v1, false, false, false, false},
      {"2600::1", &v1, false, false, false, false},
      {"2600::1", &v2, false, false, true, true},
      {"2001:db8::1", &v2, false, false, true, true},
      {"2001::1", &v2, false, false, false, false},
      {"2001:0:ffff::1", &v2, false, false, false, false},
      {"2002::1", &v2, false, false, false, false},
      {"3fff::1", &v2, false, false, true, true},
      {"4000::1", &v2, false, false, false, false},
      {"fc00::1", &v2, false, false, false, false},
      {"fe80::1", &v2, false, false, false, false},
      {"2600::1%eth0", &v2, false, false, false, false},
      {"::ffff:192.0.2.1", &v2, false, false, false, false},
      {"::1", &v2, false, false, false, false},
      {"::1", &v2loop, false, false, true, true},
      {"::1", &v1loop, false, false, false, false},
      {"::1", &v6only, false, false, true, true},
  };
  for (const auto& c : cases) {
    const Addr a = A(c.ip);
    // The flag-only predicates take loopback from the same Options, so both pairs see one setting.
    const bool loop = c.options->IncludeLoopback;
    EXPECT_EQ(allowedIP(a, loop), c.allowed_ip) << c.ip;
    EXPECT_EQ(usableCandidateIP(a, loop), c.usable_candidate_ip) << c.ip;
    EXPECT_EQ(allowedCandidateIP(a, *c.options), c.allowed_candidate_ip) << c.ip;
    EXPECT_EQ(usableIP(a, *c.options), c.usable_ip) << c.ip;
  }
  // A default-constructed Addr is not usable, even with loopback under version 2.
  EXPECT_FALSE(usableIP(Addr(), v2loop));
}

}  // namespace
}  // namespace brantel::transport::icequic
