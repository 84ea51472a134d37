/*
 * Checks the candidate parser, printer and priority formula with table-driven cases.
 * ParsesAndPrints parses each accepted text and compares its printed form, type and network. It
 * then parses the printed form again to check that printing is stable. Refusals compares the exact
 * error text for each rejected input, one broken rule per case. The last two tests cover a
 * foundation that prints but never parses, and worked values of the priority formula.
 */
#include "internal/transport/ice/candidate.h"

#include <gtest/gtest.h>

namespace brantel::transport::icequic {
namespace {

TEST(CandidateTest, ParsesAndPrints) {
  struct Case {
    const char* text;
    const char* printed;  // the canonical form; nullptr: the text itself
    CandidateType type;
    const char* network;
  };
  // Inputs with a canonical form differ from it only in letter case ("UDP", hex digits of an IPv6
  // address), leading zeros, extensions or IPv4-mapped notation. The hex case shows that
  // 2001:DB8::1 prints as 2001:db8::1.
  const Case cases[] = {
      {"1 1 udp 2130706431 192.0.2.10 8501 typ host", nullptr, CandidateType::kHost, "udp4"},
      {"a+/Z9 256 UDP 1 203.0.113.7 65535 typ srflx raddr 10.0.0.5 rport 8502",
       "a+/Z9 256 udp 1 203.0.113.7 65535 typ srflx raddr 10.0.0.5 rport 8502", CandidateType::kServerReflexive,
       "udp4"},
      {"abcdefghijklmnopqrstuvwxyz012345 1 udp 2147483647 2001:DB8::1 0 typ host",
       "abcdefghijklmnopqrstuvwxyz012345 1 udp 2147483647 2001:db8::1 0 typ host", CandidateType::kHost, "udp6"},
      {"7 1 udp 1694498815 198.51.100.1 9 typ prflx raddr 0.0.0.0 rport 0", nullptr,
       CandidateType::kPeerReflexive, "udp4"},
      {"7 1 udp 16777215 198.51.100.1 3478 typ relay raddr 198.51.100.2 rport 3479", nullptr, CandidateType::kRelay,
       "udp4"},
      // Extensions are tolerated and left out of the printed form.
      {"1 1 udp 2130706431 192.0.2.10 8501 typ host generation 0 network-id 1",
       "1 1 udp 2130706431 192.0.2.10 8501 typ host", CandidateType::kHost, "udp4"},
      {"1 1 udp 1 192.0.2.10 8501 typ srflx raddr 10.0.0.1 rport 8501 ufrag x",
       "1 1 udp 1 192.0.2.10 8501 typ srflx raddr 10.0.0.1 rport 8501", CandidateType::kServerReflexive, "udp4"},
      // Leading zeros are digits like any other.
      {"1 001 udp 0002 192.0.2.10 08501 typ host", "1 1 udp 2 192.0.2.10 8501 typ host", CandidateType::kHost,
       "udp4"},
      // An IPv4-mapped address counts as IPv4 and prints as such.
      {"1 1 udp 1 ::ffff:192.0.2.1 8501 typ host", "1 1 udp 1 192.0.2.1 8501 typ host", CandidateType::kHost,
       "udp4"},
      // The grammar allows a host name; it has no network.
      {"1 1 udp 1 device.example 8501 typ host", nullptr, CandidateType::kHost, ""},
  };
  for (const auto& c : cases) {
    auto parsed = ParseCandidate(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().Text();
    const std::string want = c.printed ? c.printed : c.text;
    EXPECT_EQ(parsed->String(), want);
    EXPECT_EQ(parsed->type, c.type) << c.text;
    // The host-name case expects an empty network, because its address stays invalid.
    EXPECT_EQ(parsed->Network(), c.network) << c.text;
    // The printed form must parse and print identically, so String never produces text that the
    // parser refuses for these inputs.
    auto again = ParseCandidate(parsed->String());
    ASSERT_TRUE(again) << want;
    EXPECT_EQ(again->String(), want);
    // The mapped form is kept as parsed (the offer check judges it) but
    // printed as IPv4, so only it reads back differently.
    if (!parsed->address.Is4In6()) {
      // Whole-struct comparison through the defaulted operator== shows that a print-and-parse
      // round trip keeps every field. Extensions are not part of the struct, so dropping them
      // changes nothing here.
      EXPECT_EQ(*again, *parsed) << want;
    }
  }

  // Checks single fields rather than only the printed text, including the related endpoint built
  // from raddr and rport.
  auto srflx = ParseCandidate("4 1 udp 1694498815 203.0.113.7 40000 typ srflx raddr 10.0.0.5 rport 8502");
  ASSERT_TRUE(srflx);
  EXPECT_EQ(srflx->foundation, "4");
  EXPECT_EQ(srflx->component, 1);
  EXPECT_EQ(srflx->priority, 1694498815u);
  EXPECT_EQ(srflx->Endpoint(), (AddrPort{*Addr::Parse("203.0.113.7"), 40000}));
  ASSERT_TRUE(srflx->related);
  EXPECT_EQ(*srflx->related, (AddrPort{*Addr::Parse("10.0.0.5"), 8502}));
}

TEST(CandidateTest, Refusals) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"", "ICE candidate is empty"},
      {"1 1 udp 1 192.0.2.10 8501 typ", "ICE candidate has too few fields"},
      {"1  1 udp 1 192.0.2.10 8501 typ host", "ICE candidate fields must be separated by single spaces"},
      {" 1 1 udp 1 192.0.2.10 8501 typ host", "ICE candidate fields must be separated by single spaces"},
      {"1 1 udp 1 192.0.2.10 8501 typ host ", "ICE candidate fields must be separated by single spaces"},
      {"1\t1 udp 1 192.0.2.10 8501 typ host", "ICE candidate has too few fields"},
      {"candidate:1 1 udp 1 192.0.2.10 8501 typ host",
       "ICE candidate foundation \"candidate:1\" is not 1 to 32 ice-chars"},
      {"prediction-1 1 udp 1 192.0.2.10 8501 typ srflx raddr 10.0.0.1 rport 1",
       "ICE candidate foundation \"prediction-1\" is not 1 to 32 ice-chars"},
      {"abcdefghijklmnopqrstuvwxyz0123456 1 udp 1 192.0.2.10 8501 typ host",
       "ICE candidate foundation \"abcdefghijklmnopqrstuvwxyz0123456\" is not 1 to 32 ice-chars"},
      {"1 0 udp 1 192.0.2.10 8501 typ host", "ICE candidate component \"0\" is not 1 to 256"},
      {"1 257 udp 1 192.0.2.10 8501 typ host", "ICE candidate component \"257\" is not 1 to 256"},
      {"1 0001 udp 1 192.0.2.10 8501 typ host", "ICE candidate component \"0001\" is not 1 to 256"},
      {"1 x udp 1 192.0.2.10 8501 typ host", "ICE candidate component \"x\" is not 1 to 256"},
      {"1 1 tcp 1 192.0.2.10 8501 typ host", "ICE candidate transport \"tcp\" is not UDP"},
      {"1 1 udp 0 192.0.2.10 8501 typ host", "ICE candidate priority \"0\" is not 1 to 2147483647"},
      {"1 1 udp 2147483648 192.0.2.10 8501 typ host", "ICE candidate priority \"2147483648\" is not 1 to 2147483647"},
      {"1 1 udp 99999999999 192.0.2.10 8501 typ host", "ICE candidate priority \"99999999999\" is not 1 to 2147483647"},
      {"1 1 udp -1 192.0.2.10 8501 typ host", "ICE candidate priority \"-1\" is not 1 to 2147483647"},
      {"1 1 udp 1 fe80::1%eth0 8501 typ host", "ICE candidate address \"fe80::1%eth0\" is not an IP address or host name"},
      {"1 1 udp 1 a_b 8501 typ host", "ICE candidate address \"a_b\" is not an IP address or host name"},
      {"1 1 udp 1 192.0.2.10 65536 typ host", "ICE candidate port \"65536\" is not 0 to 65535"},
      {"1 1 udp 1 192.0.2.10 +1 typ host", "ICE candidate port \"+1\" is not 0 to 65535"},
      {"1 1 udp 1 192.0.2.10 8501 type host", "ICE candidate type marker \"type\" is not \"typ\""},
      {"1 1 udp 1 192.0.2.10 8501 typ HOST", "ICE candidate type \"HOST\" is not host, srflx, prflx or relay"},
      {"1 1 udp 1 192.0.2.10 8501 typ mdns", "ICE candidate type \"mdns\" is not host, srflx, prflx or relay"},
      {"1 1 udp 1 192.0.2.10 8501 typ srflx", "ICE srflx candidate lacks raddr and rport"},
      {"1 1 udp 1 192.0.2.10 8501 typ srflx raddr", "ICE srflx candidate lacks raddr and rport"},
      {"1 1 udp 1 192.0.2.10 8501 typ srflx raddr 10.0.0.1", "ICE candidate carries raddr or rport alone"},
      {"1 1 udp 1 192.0.2.10 8501 typ srflx raddr 10.0.0.1 generation 0", "ICE candidate carries raddr or rport alone"},
      {"1 1 udp 1 192.0.2.10 8501 typ srflx rport 1", "ICE candidate carries raddr or rport alone"},
      {"1 1 udp 1 192.0.2.10 8501 typ srflx rport 1 raddr 10.0.0.1", "ICE candidate carries raddr or rport alone"},
      {"1 1 udp 1 192.0.2.10 8501 typ srflx raddr host.example rport 1",
       "ICE candidate related address \"host.example\" is not an IP address"},
      {"1 1 udp 1 192.0.2.10 8501 typ srflx raddr 10.0.0.1 rport 70000",
       "ICE candidate related port \"70000\" is not 0 to 65535"},
      {"1 1 udp 1 192.0.2.10 8501 typ host raddr 10.0.0.1 rport 1", "ICE host candidate carries raddr and rport"},
      {"1 1 udp 1 192.0.2.10 8501 typ host generation", "ICE candidate extension \"generation\" has no value"},
      {"1 1 udp 1 192.0.2.10 8501 typ host gen(0) 1", "ICE candidate extension name \"gen(0)\" is not a token"},
      {"1 1 udp 1 192.0.2.10 8501 typ host generation 0 raddr 10.0.0.1",
       "ICE candidate carries raddr out of place or without a value"},
      {"1 1 udp 1 192.0.2.10 8501 typ host x \x7f", "ICE candidate extension value \"\\x7f\" is not visible text"},
  };
  // ASSERT_FALSE ends the test at the first accepted input, so error() is read only from a failed
  // result.
  for (const auto& c : cases) {
    auto parsed = ParseCandidate(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().Text(), c.want) << c.text;
  }
}

// Builds an srflx candidate by hand with the foundation "prediction-3". String and Network work on
// it, but ParseCandidate refuses its own printed output because "-" is not an ice-char.
TEST(CandidateTest, InternalFoundationsPrintButNeverParse) {
  // A predicted candidate is made directly, never parsed from an offer.
  Candidate predicted;
  predicted.foundation = "prediction-3";
  predicted.priority = 1;
  predicted.address = *Addr::Parse("203.0.113.7");
  predicted.port = 40001;
  predicted.type = CandidateType::kServerReflexive;
  predicted.related = AddrPort{*Addr::Parse("10.0.0.5"), 8502};
  // The component 1 and transport "udp" in this text come from the struct's defaults, since they
  // are not set above.
  EXPECT_EQ(predicted.String(), "prediction-3 1 udp 1 203.0.113.7 40001 typ srflx raddr 10.0.0.5 rport 8502");
  EXPECT_EQ(predicted.Network(), "udp4");
  EXPECT_FALSE(ParseCandidate(predicted.String()));
}

// Worked values: peer-reflexive with local preference 0 gives 1845493760 + 0 + 255 = 1845494015.
// Relay with component 2 gives 0 + 0 + 254.
TEST(CandidateTest, PriorityFormula) {
  // 2130706431 is the priority of the first ParsesAndPrints case. 1694498815, the server-reflexive
  // value with preference 65535, is the one the srflx and prflx cases carry.
  EXPECT_EQ(CandidatePriority(CandidateType::kHost, 65535), 2130706431u);
  EXPECT_EQ(CandidatePriority(CandidateType::kServerReflexive, 65535), 1694498815u);
  EXPECT_EQ(CandidatePriority(CandidateType::kPeerReflexive, 0), 1845494015u);
  EXPECT_EQ(CandidatePriority(CandidateType::kRelay, 0, 2), 254u);
}

}  // namespace
}  // namespace brantel::transport::icequic
