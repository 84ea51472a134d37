// The offer record and its admission check, and the path binding value
// over a real TLS session and over TLS states that must be refused.
#include "internal/transport/ice/offer.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "internal/base/encoding.h"
#include "internal/netio/socket.h"
#include "internal/securechannel/securechannel.h"
#include "internal/transport/ice/path_testing.h"
#include "tests/peers/agent/agent.h"

namespace brantel::transport::icequic {
namespace {

using namespace std::chrono_literals;

// The two default candidates of Good(): an IPv4 host and an IPv4 server-reflexive text, both on
// component 1 with ports of at least 1024, which the Validate cases admit in versions 1, 2 and 3.
const std::string kHost4 = "1 1 udp 2130706431 192.0.2.10 8501 typ host";
const std::string kSrflx4 = "2 1 udp 1694498815 203.0.113.7 40000 typ srflx raddr 10.0.0.5 rport 8501";

std::string Host(std::string_view ip, uint16_t port = 8502) {
  return "3 1 udp 2130706431 " + std::string(ip) + " " + std::to_string(port) + " typ host";
}

// A candidate text of exactly n bytes (n > the plain host text), padded
// with an extension attribute the parser ignores.
std::string CandidateOfSize(size_t n) {
  // kHost4 has 43 bytes, so base has 46 and CandidateOfSize(512) appends 466 'a' bytes; an n below
  // 46 would underflow the size_t subtraction.
  std::string base = kHost4 + " x ";
  return base + std::string(n - base.size(), 'a');
}

// The Expires values in the cases are judged against this instant: 1'800'000'000 (0.4 s before it)
// is refused, 1'800'000'060 is admitted and 1'800'000'061 is refused.
const std::chrono::system_clock::time_point kNow{std::chrono::seconds(1'800'000'000) + 400ms};

// Three distinct 32-character lowercase hexadecimal texts with Admin != Agent, so the binding is
// valid; it is also the binding each Validate call expects.
Binding GoodBinding() {
  return {"00112233445566778899aabbccddeeff", "ffeeddccbbaa99887766554433221100", "0123456789abcdef0123456789abcdef"};
}

// An agent-role offer that Validate admits unchanged: it matches GoodBinding, expires 45 s after
// kNow and has a ufrag of 4 bytes and a password of 22 bytes, the lower bounds. Only version 3
// carries a round; any other version needs Round 0.
Offer Good(uint16_t version = 1) {
  Offer o;
  o.Version = version;
  o.Binding = GoodBinding();
  o.Role = "agent";
  o.Expires = 1'800'000'045;
  o.Generation = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
  o.Ufrag = "uf01";
  o.Password = "0123456789abcdefghijkl";  // 22 bytes
  o.Candidates = {kHost4, kSrflx4};
  if (version == 3) o.Round = 1;
  return o;
}

// Sets both the public Version and the path's own round, which Validate compares with the offer's
// Version and Round.
Options OptionsFor(uint16_t version, uint8_t round = 0) {
  Options o;
  o.Version = version;
  o.round = round;
  return o;
}

// Each case starts from the good binding and makes one edit, so a failure points to a single rule
// of valid().
TEST(BindingTest, Valid) {
  struct Case {
    const char* name;
    std::function<void(Binding&)> edit;
    bool want;
  };
  const Case cases[] = {
      {"good", [](Binding&) {}, true},
      {"upper case", [](Binding& b) { b.Session = "0123456789ABCDEF0123456789ABCDEF"; }, true},
      {"31 characters", [](Binding& b) { b.Admin.pop_back(); }, false},
      {"33 characters", [](Binding& b) { b.Agent += "0"; }, false},
      {"not hexadecimal", [](Binding& b) { b.Session[5] = 'g'; }, false},
      {"empty session", [](Binding& b) { b.Session.clear(); }, false},
      {"Admin equals Agent", [](Binding& b) { b.Agent = b.Admin; }, false},
  };
  for (const auto& c : cases) {
    Binding b = GoodBinding();
    c.edit(b);
    EXPECT_EQ(b.valid(), c.want) << c.name;
  }
}

// A version 3 offer with round 0 and with round 2: the zero round must drop key 9 from the encoded
// map, while decoding must still give back an equal offer.
TEST(OfferTest, EncodingLeavesOutAZeroRound) {
  for (uint8_t round : {0, 2}) {
    Offer o = Good(3);
    o.Round = round;
    auto bytes = codec::Marshal(o);
    ASSERT_TRUE(bytes) << bytes.error().Text();
    codec::Value v;
    ASSERT_TRUE(codec::Unmarshal(*bytes, v));
    ASSERT_EQ(v.kind(), codec::Value::Kind::kMap);
    // Eight pairs when key 9 is left out, nine when the round is present.
    EXPECT_EQ(v.Pairs().size(), round == 0 ? 8u : 9u);
    EXPECT_EQ(v.Find(9) != nullptr, round != 0);
    ASSERT_NE(v.Find(2), nullptr);
    EXPECT_EQ(v.Find(2)->Pairs().size(), 3u);  // every binding key present
    Offer back;
    ASSERT_TRUE(codec::Unmarshal(*bytes, back));
    EXPECT_EQ(back, o);
  }
}

// Each case edits a good offer of the given version. Several cases set two faults at once to pin
// the order of the checks: the round fault is reported before a role fault, and the identity fault
// before a garbage candidate.
TEST(OfferTest, Validate) {
  const std::string bounds(kErrOfferBounds), round(kErrRound), cand(kErrCandidateBounds), klass(kErrCandidateClass);
  Options loopback = OptionsFor(1);
  loopback.IncludeLoopback = true;
  struct Case {
    const char* name;
    std::function<void(Offer&)> edit;
    uint16_t version;  // of the offer and the options
    std::string want;  // empty: admitted; a prefix of the error text otherwise
    Options options = {};
    bool custom_options = false;
  };
  // The edit for cases that test the defaults unchanged.
  const auto none = [](Offer&) {};
  // Replaces the whole candidate list with one text, so the outcome depends on that candidate
  // alone.
  const auto only = [](std::string text) { return [text](Offer& o) { o.Candidates = {text}; }; };
  std::vector<Case> cases = {
      {"good version 1", none, 1, ""},
      {"good version 2", none, 2, ""},
      {"good version 3 round 1", none, 3, ""},
      {"version 0 offer", [](Offer& o) { o.Version = 0; }, 1, bounds},
      {"version 4", [](Offer& o) { o.Version = 4; }, 1, bounds, OptionsFor(4), true},
      {"other version than the options", none, 2, bounds, OptionsFor(1), true},
      // Round, checked first.
      {"version 3 round 2 in round 1", [](Offer& o) { o.Round = 2; }, 3, round, OptionsFor(3, 1), true},
      {"version 3 round 0", [](Offer& o) { o.Round = 0; }, 3, round, OptionsFor(3, 0), true},
      {"version 3 round 4", [](Offer& o) { o.Round = 4; }, 3, round, OptionsFor(3, 4), true},
      {"version 3 round 3 of 3", [](Offer& o) { o.Round = 3; }, 3, "", OptionsFor(3, 3), true},
      {"version 2 with a round", [](Offer& o) { o.Round = 1; }, 2, round, OptionsFor(2, 1), true},
      {"version 1 with a round", [](Offer& o) { o.Round = 1; }, 1, round},
      {"the round before the identity", [](Offer& o) { o.Round = 1; o.Role = "admin"; }, 1, round},
      // Identity and bounds.
      {"upper-case generation", [](Offer& o) { o.Generation = "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF"; }, 1, ""},
      {"short generation", [](Offer& o) { o.Generation.pop_back(); }, 1, bounds},
      {"generation not hexadecimal", [](Offer& o) { o.Generation[0] = 'z'; }, 1, bounds},
      {"other Admin", [](Offer& o) { o.Binding.Admin[0] = '1'; }, 1, bounds},
      {"other Agent", [](Offer& o) { o.Binding.Agent[0] = '1'; }, 1, bounds},
      {"other session", [](Offer& o) { o.Binding.Session[0] = '1'; }, 1, bounds},
      {"binding in other letter case", [](Offer& o) { o.Binding.Session = "0123456789ABCDEF0123456789ABCDEF"; }, 1,
       bounds},
      {"other role", [](Offer& o) { o.Role = "admin"; }, 1, bounds},
      {"expires now", [](Offer& o) { o.Expires = 1'800'000'000; }, 1, bounds},
      {"expired", [](Offer& o) { o.Expires = 1'799'999'000; }, 1, bounds},
      {"expires in 60 s", [](Offer& o) { o.Expires = 1'800'000'060; }, 1, ""},
      {"expires in 61 s", [](Offer& o) { o.Expires = 1'800'000'061; }, 1, bounds},
      {"no candidate", [](Offer& o) { o.Candidates.clear(); }, 1, bounds},
      {"eight candidates",
       [](Offer& o) {
         // Ports 9000..9007 keep all eight texts distinct, so the case tests the count bound and
         // not the repeat check.
         o.Candidates.clear();
         for (int i = 0; i < 8; ++i) o.Candidates.push_back(Host("192.0.2.10", static_cast<uint16_t>(9000 + i)));
       },
       1, ""},
      {"nine candidates",
       [](Offer& o) {
         // Nine distinct texts: one over the count bound, refused with the offer bounds error
         // rather than a candidate error.
         o.Candidates.clear();
         for (int i = 0; i < 9; ++i) o.Candidates.push_back(Host("192.0.2.10", static_cast<uint16_t>(9000 + i)));
       },
       1, bounds},
      {"ufrag of 3 bytes", [](Offer& o) { o.Ufrag = "abc"; }, 1, bounds},
      {"ufrag of 256 bytes", [](Offer& o) { o.Ufrag = std::string(256, 'u'); }, 1, ""},
      {"ufrag of 257 bytes", [](Offer& o) { o.Ufrag = std::string(257, 'u'); }, 1, bounds},
      {"password of 21 bytes", [](Offer& o) { o.Password.pop_back(); }, 1, bounds},
      {"password of 257 bytes", [](Offer& o) { o.Password = std::string(257, 'p'); }, 1, bounds},
      {"ufrag with a space", [](Offer& o) { o.Ufrag = "uf 1"; }, 1, bounds},
      {"ufrag with a tab", [](Offer& o) { o.Ufrag = "uf\t1"; }, 1, bounds},
      {"password with CR", [](Offer& o) { o.Password[3] = '\r'; }, 1, bounds},
      {"password with LF", [](Offer& o) { o.Password[3] = '\n'; }, 1, bounds},
      {"password with NUL", [](Offer& o) { o.Password[3] = '\0'; }, 1, bounds},
      {"identity before the candidates", [](Offer& o) { o.Role = ""; o.Candidates = {"garbage"}; }, 1, bounds},
      // Each candidate.
      {"candidate of 512 bytes", only(CandidateOfSize(512)), 1, ""},
      {"candidate of 513 bytes", only(CandidateOfSize(513)), 1, cand},
      {"the same candidate twice", [](Offer& o) { o.Candidates = {kHost4, kSrflx4, kHost4}; }, 1, cand},
      {"length before parsing", only(std::string(513, 'x')), 1, cand},
      {"not a candidate", only("garbage"), 1, "invalid ICE candidate: "},
      {"a host name", only("1 1 udp 2130706431 agent.example 8501 typ host"), 1, klass},
      {"component 2", only("1 2 udp 2130706431 192.0.2.10 8501 typ host"), 1, klass},
      {"port 1023", only(Host("192.0.2.10", 1023)), 1, klass},
      {"port 1024", only(Host("192.0.2.10", 1024)), 1, ""},
      {"port 65535", only(Host("192.0.2.10", 65535)), 1, ""},
      {"relay", only("1 1 udp 16777215 203.0.113.7 40000 typ relay raddr 10.0.0.5 rport 8501"), 1, klass},
      {"peer reflexive", only("1 1 udp 1862270975 203.0.113.7 40000 typ prflx raddr 10.0.0.5 rport 8501"), 1,
       klass},
      {"private IPv4 in version 1", only(Host("10.1.2.3")), 1, ""},
      {"private IPv4 in version 2", only(Host("10.1.2.3")), 2, ""},
      {"private IPv4 in version 3", only(Host("10.1.2.3")), 3, ""},
      {"benchmark range passes admission", only(Host("198.18.0.5")), 1, ""},
      {"link-local IPv4", only(Host("169.254.1.1")), 1, klass},
      {"multicast", only(Host("224.0.0.5")), 1, klass},
      {"unspecified", only(Host("0.0.0.0")), 1, klass},
      {"loopback", only(Host("127.0.0.1")), 1, klass},
      {"loopback in isolated operation", only(Host("127.0.0.1")), 1, "", loopback, true},
      {"IPv4-mapped", only(Host("::ffff:192.0.2.10")), 2, klass},
      {"global IPv6 host in version 1", only(Host("2a00:1450::1")), 1, klass},
      {"global IPv6 host in version 2", only(Host("2a00:1450::1")), 2, ""},
      {"global IPv6 host in version 3", only(Host("2a00:1450::1")), 3, ""},
      // 2001:db8::/32 lies outside 2001::/32 (Teredo): admitted.
      {"documentation IPv6 outside Teredo", only(Host("2001:db8::1")), 2, ""},
      {"Teredo", only(Host("2001::1")), 2, klass},
      {"6to4", only(Host("2002::1")), 2, klass},
      {"unique local", only(Host("fd00::1")), 2, klass},
      {"IPv6 link-local", only(Host("fe80::1")), 2, klass},
      {"IPv6 srflx in version 1",
       only("2 1 udp 1694498815 2a00:1450::7 40000 typ srflx raddr 2a00:1450::5 rport 8501"), 1, klass},
      {"IPv6 srflx in version 2",
       only("2 1 udp 1694498815 2a00:1450::7 40000 typ srflx raddr 2a00:1450::5 rport 8501"), 2, klass},
      {"IPv6 srflx in version 3",
       only("2 1 udp 1694498815 2a00:1450::7 40000 typ srflx raddr 2a00:1450::5 rport 8501"), 3, klass},
      {"a bad candidate after good ones", [](Offer& o) { o.Candidates.push_back(Host("fd00::1")); }, 2, klass},
  };
  // Good() is never built with version 0; a version 0 case takes a version 1 offer and then edits
  // the field itself.
  for (const auto& c : cases) {
    Offer o = Good(c.version == 0 ? 1 : c.version);
    c.edit(o);
    // By default the options follow the case's version, with round 1 for version 3 to match the
    // round that Good(3) sets.
    const Options options = c.custom_options ? c.options : OptionsFor(c.version, c.version == 3 ? 1 : 0);
    auto got = o.Validate(GoodBinding(), "agent", options, kNow);
    // An admitted offer must come back as exactly one parsed candidate per text, in offer order,
    // each equal to what ParseCandidate gives for that text.
    if (c.want.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
      ASSERT_EQ(got->size(), o.Candidates.size()) << c.name;
      for (size_t i = 0; i < got->size(); ++i) {
        auto parsed = ParseCandidate(o.Candidates[i]);
        ASSERT_TRUE(parsed) << c.name;
        EXPECT_EQ((*got)[i], *parsed) << c.name << ": candidate " << i;
      }
      continue;
    }
    // A refusal is first matched on its prefix, which lets the parser's case match before the
    // parser's own text is known.
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text().substr(0, c.want.size()), c.want) << c.name << ": " << got.error().Text();
    // The parser's error must be attached as the cause, and the whole text must be the fixed
    // prefix followed by that cause's text.
    if (c.want == "invalid ICE candidate: ") {
      ASSERT_NE(got.error().Cause(), nullptr) << c.name;
      EXPECT_EQ(got.error().Text(), "invalid ICE candidate: " + got.error().Cause()->Text());
    } else {
      EXPECT_EQ(got.error().Text(), c.want) << c.name;
    }
  }
}

// The offer's binding equals the expected one, yet Admin == Agent still fails: Validate also
// requires the expected binding to be valid, not only equal.
TEST(OfferTest, ExpectedBindingMustBeValid) {
  Binding same = GoodBinding();
  same.Agent = same.Admin;
  Offer o = Good(1);
  o.Binding = same;
  auto got = o.Validate(same, "agent", OptionsFor(1), kNow);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), kErrOfferBounds);
}

// A connection that carries nothing.
class PlainConn : public netio::Conn {
 public:
  Result<size_t> Read(std::span<uint8_t>) override { return base::Fail(base::ErrClosed()); }
  Result<size_t> Write(std::span<const uint8_t>) override { return base::Fail(base::ErrClosed()); }
  Status Close() override { return base::Ok(); }
  Status SetReadDeadline(netio::TimePoint) override { return base::Ok(); }
  Status SetWriteDeadline(netio::TimePoint) override { return base::Ok(); }
  netio::Addr LocalAddr() const override { return {}; }
  netio::Addr RemoteAddr() const override { return {}; }
};

// One whose TLS state the test chooses.
class StateConn final : public PlainConn, public netio::ConnectionStateSource {
 public:
  // Hands the chosen state back on every ConnectionState() call, so each case controls exactly
  // what negotiationScope sees.
  explicit StateConn(netio::ConnectionState s) : state_(std::move(s)) {}
  netio::ConnectionState ConnectionState() override { return state_; }

 private:
  netio::ConnectionState state_;
};

// A state that meets every requirement negotiationScope places on the signalling session: TLS 1.3,
// a completed handshake, the hybrid group and "brantel/1". Each Refusals case breaks one of these.
netio::ConnectionState FreshState(const Error* exporter_error = nullptr) {
  netio::ConnectionState s;
  s.version = 0x0304;
  s.handshake_complete = true;
  s.group = 4588;
  s.group_name = "X25519MLKEM768";
  s.negotiated_protocol = "brantel/1";
  // The exporter ignores the label and the context and returns n bytes of 0xab, or fails with the
  // given error, so the accepted value is known in advance.
  s.export_keying_material = [exporter_error](std::string_view, std::span<const uint8_t>,
                                              size_t n) -> Result<std::vector<uint8_t>> {
    if (exporter_error) return base::Fail(*exporter_error);
    return std::vector<uint8_t>(n, 0xab);
  };
  return s;
}

// The "versions before the session" case combines a resumed session with disagreeing versions and
// expects the versions error, so the offers are checked before the TLS state.
TEST(NegotiationScope, Refusals) {
  const std::string session(kErrSignalingSession), versions(kErrVersionsDisagree);
  struct Case {
    const char* name;
    std::function<void(netio::ConnectionState&)> state;
    std::function<void(Offer& admin, Offer& agent)> offers;
    std::string want;  // empty: accepted
  };
  const auto fresh = [](netio::ConnectionState&) {};
  const auto same = [](Offer&, Offer&) {};
  const Case cases[] = {
      {"fresh hybrid session", fresh, same, ""},
      {"versions 2 and 3", fresh, [](Offer& a, Offer& b) { a.Version = 2; b.Version = 3; }, versions},
      {"both version 4", fresh, [](Offer& a, Offer& b) { a.Version = 4; b.Version = 4; }, versions},
      {"both version 0", fresh, [](Offer& a, Offer& b) { a.Version = 0; b.Version = 0; }, versions},
      {"other rounds", fresh, [](Offer& a, Offer& b) { a.Version = b.Version = 3; a.Round = 1; b.Round = 2; }, versions},
      {"versions before the session", [](auto& s) { s.did_resume = true; },
       [](Offer& a, Offer& b) { a.Version = 2; b.Version = 3; }, versions},
      {"resumed", [](auto& s) { s.did_resume = true; }, same, session},
      {"handshake not complete", [](auto& s) { s.handshake_complete = false; }, same, session},
      {"TLS 1.2", [](auto& s) { s.version = 0x0303; }, same, session},
      {"another group", [](auto& s) { s.group = 29; s.group_name = "X25519"; }, same, session},
      {"no application protocol", [](auto& s) { s.negotiated_protocol.clear(); }, same, session},
      {"another application protocol", [](auto& s) { s.negotiated_protocol = "brantel/10"; }, same, session},
  };
  // Both offers start as version 2 with the admin offer's role changed to "admin"; each case then
  // edits the TLS state, the offers, or both.
  for (const auto& c : cases) {
    netio::ConnectionState s = FreshState();
    c.state(s);
    StateConn conn(s);
    Offer admin = Good(2), agent = Good(2);
    admin.Role = "admin";
    c.offers(admin, agent);
    auto got = negotiationScope(conn, admin, agent);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
      std::string want;
      // 32 bytes of 0xab in lowercase hexadecimal give 64 characters of "ab" repeated.
      for (int i = 0; i < 32; ++i) want += "ab";
      EXPECT_EQ(*got, want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Text(), c.want) << c.name;
    }
  }
  // A connection without TLS state is refused as the wrong signalling session.
  PlainConn plain;
  auto got = negotiationScope(plain, Good(1), Good(1));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), session);

  // A failing exporter's error must come through as the same error, not replaced by the session
  // refusal text.
  const Error exporter("tls: exporter failed");
  StateConn failing(FreshState(&exporter));
  got = negotiationScope(failing, Good(1), Good(1));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().SameAs(exporter));
}

// Both ends of one real TLS session export identical keying material for the same label and
// context, so Admin and Agent reach the same value independently.
TEST(NegotiationScope, BothSidesOfARealSessionAgree) {
  std::shared_ptr<netio::TlsConn> client, server;
  // Fills in client and server as the two ends of one completed handshake; the test stops if that
  // fails.
  ASSERT_NO_FATAL_FAILURE(HandshakeTls(client, server));

  Offer admin = Good(2), agent = Good(2);
  admin.Role = "admin";
  auto a = negotiationScope(*client, admin, agent);
  auto b = negotiationScope(*server, admin, agent);
  ASSERT_TRUE(a) << a.error().Text();
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(*a, *b);
  // 32 exported bytes in hexadecimal give 64 characters, all of them lowercase.
  ASSERT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos) << *a;

  // Any change of either offer, or of the version in the label, changes
  // the value.
  Offer other = agent;
  // One extra candidate in the Agent's offer changes the context and with it the exported value.
  other.Candidates.push_back(Host("192.0.2.11"));
  auto c = negotiationScope(*client, admin, other);
  ASSERT_TRUE(c);
  EXPECT_NE(*c, *a);
  // Swapping the offers puts each under the other key of the context map, so the result depends on
  // which offer is the Admin's.
  auto swapped = negotiationScope(*client, agent, admin);
  ASSERT_TRUE(swapped);
  EXPECT_NE(*swapped, *a);
  // Version 3 changes the label to "v3", and the round becomes part of both offers.
  Offer admin3 = admin, agent3 = agent;
  admin3.Version = agent3.Version = 3;
  admin3.Round = agent3.Round = 1;
  auto v3 = negotiationScope(*client, admin3, agent3);
  ASSERT_TRUE(v3);
  EXPECT_NE(*v3, *a);

  // What the Agent computes on its side: the exporter with the label of
  // the offers' version and the map {1: Admin's offer, 2: Agent's offer}.
  auto record = codec::Marshal(codec::Value::Map(
      {{codec::Value::Uint(1), codec::ToValue(admin3)}, {codec::Value::Uint(2), codec::ToValue(agent3)}}));
  // The context is the encoded map {1: Admin's offer, 2: Agent's offer}, built here independently
  // of negotiationScope.
  ASSERT_TRUE(record);
  auto state = server->ConnectionState();
  // Exported on the server end; it must match the client's v3 value once hex-encoded.
  auto exported = state.export_keying_material("brantel ICE QUIC path binding v3", *record, 32);
  ASSERT_TRUE(exported);
  EXPECT_EQ(*v3, base::HexEncode(std::string_view(reinterpret_cast<const char*>(exported->data()), 32)));
  (void)client->Close();
  (void)server->Close();
}

}  // namespace
}  // namespace brantel::transport::icequic
