// The public-address rule, the mapping history on the caller's clock, and
// port prediction with its caps and port edges.
#include "internal/transport/ice/prediction.h"

#include <gtest/gtest.h>

#include <set>

#include "internal/transport/ice/internal.h"
#include "internal/transport/ice/path.h"

namespace brantel::transport::icequic {
namespace {

using namespace std::chrono_literals;
using SteadyTime = std::chrono::steady_clock::time_point;

// Parses an address and records a parse failure as a test failure. It then returns an invalid Addr
// so that the remaining checks still run.
Addr A(std::string_view text) {
  auto a = Addr::Parse(text);
  EXPECT_TRUE(a) << text;
  return a ? *a : Addr{};
}

std::string SrflxText(std::string_view ip, uint16_t port, std::string_view base_ip = "10.0.0.5",
                      uint16_t base_port = 8501, std::string_view foundation = "2") {
  return std::string(foundation) + " 1 udp 1694498815 " + std::string(ip) + " " + std::to_string(port) +
         " typ srflx raddr " + std::string(base_ip) + " rport " + std::to_string(base_port);
}

// On a parse failure this logs the parser's error text and returns a default Candidate, so the
// calling case fails without crashing.
Candidate Parse(const std::string& text) {
  auto c = ParseCandidate(text);
  EXPECT_TRUE(c) << text << ": " << (c ? "" : c.error().Text());
  return c ? *c : Candidate{};
}

Candidate Srflx(std::string_view ip, uint16_t port, std::string_view foundation = "2") {
  return Parse(SrflxText(ip, port, "10.0.0.5", 8501, foundation));
}

// Keeps the order of the list, so the checks below compare the sequence of predicted ports and not
// just the set.
std::vector<int> Ports(const std::vector<Candidate>& list) {
  std::vector<int> out;
  for (const auto& c : list) out.push_back(c.port);
  return out;
}

TEST(PredictionPublicIP, Classes) {
  struct Case {
    std::string_view ip;
    bool want;
  };
  const Case cases[] = {
      {"203.0.113.7", true},    {"8.8.8.8", true},        {"172.32.0.1", true},    {"198.20.0.1", true},
      {"100.128.0.1", true},    {"100.63.255.255", true}, {"10.1.2.3", false},     {"172.16.0.1", false},
      {"172.31.255.255", false}, {"192.168.1.1", false},  {"127.0.0.1", false},    {"169.254.1.1", false},
      {"0.1.2.3", false},       {"198.18.0.1", false},    {"198.19.255.255", false}, {"100.64.0.1", false},
      {"100.127.255.255", false}, {"224.0.0.1", false},   {"255.255.255.255", false}, {"0.0.0.0", false},
      {"2a00:1450::1", false},  {"::ffff:203.0.113.7", false},
  };
  for (const auto& c : cases) EXPECT_EQ(predictionPublicIP(A(c.ip)), c.want) << c.ip;
  EXPECT_FALSE(predictionPublicIP(Addr{}));

  // Port 1024 is the lowest accepted port and 65535 the highest. A private address or an invalid
  // Addr fails whatever its port.
  const struct {
    AddrPort endpoint;
    bool want;
  } endpoints[] = {
      {{A("203.0.113.7"), 1024}, true},  {{A("203.0.113.7"), 65535}, true}, {{A("203.0.113.7"), 1023}, false},
      {{A("203.0.113.7"), 0}, false},    {{A("10.0.0.1"), 40000}, false},    {{Addr{}, 40000}, false},
  };
  for (const auto& e : endpoints)
    EXPECT_EQ(IsPublicPredictionEndpoint(e.endpoint), e.want) << AddrPortString(e.endpoint);
}

// The key joins the network, the public endpoint and the base endpoint. Host, peer-reflexive and
// unparseable texts give no key, so the history never records them.
TEST(MappedCandidateKey, OnlyServerReflexiveWithBase) {
  EXPECT_EQ(mappedCandidateKey(SrflxText("203.0.113.7", 40000, "10.0.0.5", 8501)),
            "udp4/203.0.113.7:40000/10.0.0.5:8501");
  EXPECT_EQ(mappedCandidateKey("1 1 udp 2130706431 10.0.0.5 8501 typ host"), std::nullopt);
  EXPECT_EQ(mappedCandidateKey("1 1 udp 1862270975 203.0.113.7 40000 typ prflx raddr 10.0.0.5 rport 8501"),
            std::nullopt);
  EXPECT_EQ(mappedCandidateKey("garbage"), std::nullopt);
}

TEST(MappingHistory, ObserveAndMerge) {
  // A fixed base far from the clock's epoch, so every step runs on the test's own clock and never
  // on the real one.
  const SteadyTime t0{std::chrono::hours(1000)};
  const std::string host = "1 1 udp 2130706431 10.0.0.5 8501 typ host";
  const std::string m1 = SrflxText("203.0.113.7", 40000);
  // Differs from m1 only in foundation, so it has the same key. A later sighting therefore
  // replaces m1's stored text instead of adding a second entry.
  const std::string m1_later = SrflxText("203.0.113.7", 40000, "10.0.0.5", 8501, "9");  // same mapping
  const std::string m2 = SrflxText("203.0.113.7", 40001, "10.0.0.6", 8502);
  using Texts = std::vector<std::string>;
  struct Step {
    std::chrono::seconds at;
    Texts given;
    Texts want;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  Texts nine;
  // All nine are seen in one call. The expected result shows that later entries in one call count
  // as newer, so with a cap of eight the first one, nine[0], is the one dropped.
  for (int i = 0; i < 9; ++i) nine.push_back(SrflxText("203.0.113.7", static_cast<uint16_t>(41000 + i)));
  // Newest first: nine[8] down to nine[1].
  Texts newest8(nine.rbegin(), nine.rbegin() + 8);
  Texts eight_hosts;
  // Eight candidates already reach kMappingHistorySize, so no remembered mapping can be appended.
  for (int i = 0; i < 8; ++i) eight_hosts.push_back("1 1 udp 2130706431 10.0.0.5 " + std::to_string(9000 + i) + " typ host");
  // TTL edge: at 31 s m1 is still appended, but at 32 s it is gone, because an age equal to
  // kMappingTTL already counts as expired. Given texts are returned unchanged, duplicates
  // included; only the appended tail is deduplicated.
  const Case cases[] = {
      {"re-advertised after 31 s", {{0s, {m1}, {m1}}, {31s, {host}, {host, m1}}}},
      {"forgotten after 32 s", {{0s, {m1}, {m1}}, {32s, {host}, {host}}}},
      {"forgotten after 33 s", {{0s, {m1}, {m1}}, {33s, {host}, {host}}}},
      {"a host candidate is never recorded", {{0s, {host}, {host}}, {1s, {}, {}}}},
      {"present now: not repeated", {{0s, {m1, m2}, {m1, m2}}, {5s, {m2}, {m2, m1}}}},
      {"a newer sighting renews the mapping and its text",
       {{0s, {m1}, {m1}}, {20s, {m1_later}, {m1_later}}, {45s, {host}, {host, m1_later}}}},
      {"newest first", {{0s, {m1}, {m1}}, {1s, {m2}, {m2, m1}}, {2s, {}, {m2, m1}}}},
      {"repeats within one call count once", {{0s, {m1, m1}, {m1, m1}}, {1s, {}, {m1}}}},
      {"nine mappings keep the newest eight", {{0s, nine, nine}, {1s, {}, newest8}}},
      {"a full list gets nothing added", {{0s, {m1}, {m1}}, {1s, eight_hosts, eight_hosts}}},
  };
  for (const auto& c : cases) {
    mappingHistory h;
    // Each case starts from an empty history and feeds its steps in order.
    for (const auto& s : c.steps) EXPECT_EQ(h.observeAndMerge(s.given, t0 + s.at), s.want) << c.name << " at " << s.at.count();
  }
  // An observation from the future of the given time is dropped.
  mappingHistory h;
  // Recorded at t0 + 10 s. The next call is at t0, which lies before that sighting, so the
  // sighting is discarded and m1 is not appended.
  EXPECT_EQ(h.observeAndMerge({m1}, t0 + 10s), Texts{m1});
  EXPECT_EQ(h.observeAndMerge({host}, t0), (Texts{host}));
}

TEST(PredictionTarget, SmallestTextAmongEligible) {
  struct Case {
    const char* name;
    std::vector<Candidate> remote;
    std::optional<std::string> want;
  };
  const Candidate host = Parse("1 1 udp 2130706431 203.0.113.9 8501 typ host");
  const Case cases[] = {
      {"text order, not numeric", {Srflx("88.1.1.1", 40000), Srflx("100.1.1.1", 40000)}, "100.1.1.1"},
      {"one eligible among others",
       {host, Srflx("10.0.0.9", 40000), Srflx("100.64.1.1", 40000), Srflx("203.0.113.7", 1023),
        Srflx("198.51.100.4", 40000)},
       "198.51.100.4"},
      {"only private", {Srflx("10.0.0.9", 40000), Srflx("192.168.4.4", 40000)}, std::nullopt},
      {"only host candidates", {host}, std::nullopt},
      {"component 2", {Parse("2 2 udp 1694498815 203.0.113.7 40000 typ srflx raddr 10.0.0.5 rport 8501")},
       std::nullopt},
      {"none", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = predictionTarget(c.remote);
    EXPECT_EQ(got ? std::optional<std::string>(got->String()) : std::nullopt, c.want) << c.name;
    // Without a target, even a usable hint produces no predictions.
    if (!c.want) {
      EXPECT_TRUE(predictedRemoteCandidatesWithHints(c.remote, {{A("203.0.113.7"), 40000}}).empty()) << c.name;
    }
  }
}

// What every prediction must be, whatever the case.
void CheckShape(const std::vector<Candidate>& got, const std::vector<Candidate>& remote, const Addr& target,
                const char* name) {
  // seen catches a port that is predicted twice; known holds the remote endpoints, none of which
  // may be predicted again.
  std::set<int> seen;
  std::set<AddrPort> known;
  for (const auto& r : remote) known.insert(r.Endpoint());
  EXPECT_LE(got.size(), kMaxPredictions) << name;
  for (const auto& c : got) {
    EXPECT_EQ(c.address, target) << name;
    EXPECT_EQ(c.type, CandidateType::kServerReflexive) << name;
    EXPECT_EQ(c.Network(), "udp4") << name;
    EXPECT_EQ(c.component, 1) << name;
    // Every prediction carries priority 1 and a related address copied from a known candidate.
    EXPECT_EQ(c.priority, 1u) << name;
    EXPECT_TRUE(c.foundation.starts_with("prediction-")) << name;
    EXPECT_TRUE(c.related) << name;
    EXPECT_GE(c.port, 1024) << name;
    EXPECT_TRUE(seen.insert(c.port).second) << name << ": port " << c.port << " twice";
    EXPECT_EQ(known.count(c.Endpoint()), 0u) << name << ": known endpoint " << c.port;
  }
}

// One hint 10 ports above one known port P. The hint phase comes first, then the search around P.
TEST(Prediction, HintsThenKnownPorts) {
  const Addr target = A("203.0.113.7");
  const int P = 40000, H = 40010;
  const std::vector<Candidate> remote = {Srflx("203.0.113.7", P, "7"),
                                         Parse("1 1 udp 2130706431 10.0.0.5 8501 typ host")};
  auto got = predictedRemoteCandidatesWithHints(remote, {{target, static_cast<uint16_t>(H)}});
  CheckShape(got, remote, target, "one hint");
  ASSERT_EQ(got.size(), kMaxPredictions);
  // The hint port itself, then alternating below and above it out to kHintOffsets: 4 offsets × 2 +
  // 1 = 9 ports.
  const std::vector<int> hint_phase = {H, H - 1, H + 1, H - 2, H + 2, H - 3, H + 3, H - 4, H + 4};
  const auto ports = Ports(got);
  EXPECT_EQ(std::vector<int>(ports.begin(), ports.begin() + 9), hint_phase);
  // Then around P, skipping P itself and what the hints took (H-4..H+4 =
  // P+6..P+14).
  std::vector<int> want_next;
  // Offsets around P, below before above. P+6..P+14 are skipped on the upper side because the hint
  // phase already took them.
  for (int m = 1; m <= 16; ++m) {
    want_next.push_back(P - m);
    if (P + m < H - 4 || P + m > H + 4) want_next.push_back(P + m);
  }
  // Only the first 16 offsets are checked; the rest of the 256 follow the same pattern.
  EXPECT_EQ(std::vector<int>(ports.begin() + 9, ports.begin() + 9 + static_cast<long>(want_next.size())), want_next);
  // The foundation is "prediction-" followed by the foundation of the known candidate the
  // prediction derives from, here "7".
  EXPECT_EQ(got[0].foundation, "prediction-7");
  EXPECT_EQ(got[0].related, remote[0].related);
  // 9 from the hint and 247 around P reach the cap exactly at P + 128.
  EXPECT_EQ(ports.back(), P + 128);
}

// Ports near the ends of the valid range: offsets never go below 1024 or above 65535, and they
// never wrap.
TEST(Prediction, PortEdgesAndCaps) {
  const Addr target = A("203.0.113.7");
  auto hint = [&](int port) { return AddrPort{target, static_cast<uint16_t>(port)}; };
  // Both ends are inclusive; a negative step counts down.
  auto range = [](int from, int to, int step = 1) {
    std::vector<int> out;
    for (int p = from; step > 0 ? p <= to : p >= to; p += step) out.push_back(p);
    return out;
  };
  struct Case {
    const char* name;
    std::vector<Candidate> remote;
    std::vector<AddrPort> hints;
    std::vector<int> want;  // the ports, in order
  };
  // Known port 1024 has no usable lower neighbours, so its 128 offsets give 1025..1152 only. 65535
  // mirrors this downwards.
  const Case cases[] = {
      {"port 1024: only upwards", {Srflx("203.0.113.7", 1024)}, {}, range(1025, 1152)},
      {"port 65535: only downwards", {Srflx("203.0.113.7", 65535)}, {}, range(65534, 65407, -1)},
      {"port 1030: down to 1024, no lower",
       {Srflx("203.0.113.7", 1030)},
       {},
       [] {
         std::vector<int> v;
         // Port 1030 has six lower neighbours (1029..1024). After offset 6 only the upper side
         // adds ports, giving 134 in total.
         for (int m = 1; m <= 128; ++m) {
           if (1030 - m >= 1024) v.push_back(1030 - m);
           v.push_back(1030 + m);
         }
         return v;
       }()},
      {"a hint at 65535 does not wrap",
       {Srflx("203.0.113.7", 1024)},
       {hint(65535)},
       [&] {
         // A hint at 65535 yields only itself and the four ports below it. Then known port 1024
         // adds its upper side.
         std::vector<int> v = {65535, 65534, 65533, 65532, 65531};
         for (int p : range(1025, 1152)) v.push_back(p);
         return v;
       }()},
      {"a hint at 1024 does not go below",
       {Srflx("203.0.113.7", 65535)},
       {hint(1024)},
       [&] {
         std::vector<int> v = {1024, 1025, 1026, 1027, 1028};
         for (int p : range(65534, 65407, -1)) v.push_back(p);
         return v;
       }()},
      {"unusable hints are ignored",
       {Srflx("203.0.113.7", 1024)},
       {{A("198.51.100.1"), 30000}, {A("10.0.0.1"), 30000}, hint(1023), {A("::ffff:203.0.113.7"), 30000}},
       range(1025, 1152)},
  };
  for (const auto& c : cases) {
    auto got = predictedRemoteCandidatesWithHints(c.remote, c.hints);
    CheckShape(got, c.remote, target, c.name);
    EXPECT_EQ(Ports(got), c.want) << c.name;
  }
  // A hint on a known endpoint: that port is skipped, its neighbours come
  // first, and the rest around both known ports follows.
  auto got = predictedRemoteCandidatesWithHints({Srflx("203.0.113.7", 1024), Srflx("203.0.113.7", 20000)},
                                                {hint(20000)});
  const auto ports = Ports(got);
  ASSERT_GE(ports.size(), 8u);
  EXPECT_EQ(std::vector<int>(ports.begin(), ports.begin() + 8),
            (std::vector<int>{19999, 20001, 19998, 20002, 19997, 20003, 19996, 20004}));
  // Then around both known ports: 1023 is out of range and 20000's first
  // neighbours are taken, so 20000 adds its first at offset 5.
  ASSERT_GE(ports.size(), 15u);
  // Known ports are taken in port order at each offset. At offsets 1 to 4 only 1025..1028 are new,
  // since 1023 and below are out of range and 20000±1..4 were already used. At offset 5, 1029
  // comes before 19995 and 20005.
  EXPECT_EQ(std::vector<int>(ports.begin() + 8, ports.begin() + 15),
            (std::vector<int>{1025, 1026, 1027, 1028, 1029, 19995, 20005}));
}

// Five distinct hints and one repeated 10000. Duplicates are dropped, and only the first
// kMaxPredictionHints distinct ones are used.
TEST(Prediction, HintCaps) {
  const Addr target = A("203.0.113.7");
  const std::vector<Candidate> remote = {Srflx("203.0.113.7", 50000)};
  const std::vector<AddrPort> five = {{target, 10000}, {target, 20000}, {target, 10000},
                                      {target, 30000}, {target, 40000}, {target, 45000}};
  auto got = predictedRemoteCandidatesWithHints(remote, five);
  CheckShape(got, remote, target, "five hints");
  const auto ports = Ports(got);
  ASSERT_GE(ports.size(), 16u);
  // The first four distinct hints, at most 16 hint predictions; 45000 never
  // counts.
  EXPECT_EQ(std::vector<int>(ports.begin(), ports.begin() + 16),
            (std::vector<int>{10000, 20000, 30000, 40000, 9999, 10001, 19999, 20001, 29999, 30001, 39999, 40001, 9998,
                              10002, 19998, 20002}));
  // After the hint phase, the search continues below known port 50000.
  EXPECT_EQ(ports[16], 49999);
  // 45000 was the fifth distinct hint, so nothing near it appears, not even later.
  for (int p : ports) EXPECT_TRUE(p < 44990 || p > 45010) << p;
  EXPECT_EQ(got.size(), kMaxPredictions);
}

TEST(Prediction, CapOf256AcrossKnownPorts) {
  const Addr target = A("203.0.113.7");
  const std::vector<Candidate> remote = {Srflx("203.0.113.7", 30000, "a"), Srflx("203.0.113.7", 10000, "b"),
                                         Srflx("198.51.100.9", 20000, "c")};
  auto got = predictedRemoteCandidatesWithHints(remote, {});
  // The target is 198.51.100.9 by text order; only its one known port counts.
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].address, A("198.51.100.9"));
  EXPECT_EQ(got.size(), 256u);
  EXPECT_EQ(got[0].foundation, "prediction-c");

  // Two known ports at the target: sorted by port, each offset around both,
  // stopping at 256.
  const std::vector<Candidate> two = {Srflx("203.0.113.7", 30000, "a"), Srflx("203.0.113.7", 10000, "b")};
  got = predictedRemoteCandidatesWithHints(two, {});
  CheckShape(got, two, target, "two known ports");
  ASSERT_EQ(got.size(), 256u);
  const auto ports = Ports(got);
  // Sorted by port, 10000 (foundation "b") comes before 30000 (foundation "a"). Each offset adds
  // four ports, so 64 offsets fill the 256.
  EXPECT_EQ(std::vector<int>(ports.begin(), ports.begin() + 4), (std::vector<int>{9999, 10001, 29999, 30001}));
  EXPECT_EQ(got[0].foundation, "prediction-b");
  EXPECT_EQ(got[2].foundation, "prediction-a");
  EXPECT_EQ(ports.back(), 30064);  // 64 offsets of 4 each
}

}  // namespace
}  // namespace brantel::transport::icequic
