/*
 * Table tests for the IPv6 printer and the IP:port parser. FormatIPv6 receives bytes from
 * inet_pton, so each input only needs to be valid IPv6 text. Each ParseAddrPort row states whether
 * the text parses, whether it is canonical and which address classes it belongs to.
 */
#include "internal/base/ipaddr.h"

#include <arpa/inet.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/internal.h"

namespace brantel::base {
namespace {

TEST(FormatIPv6Test, Table) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first of equal runs
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // the longest run
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"::192.0.2.1", "::c000:201"},                     // not the compatible form
      {"fe80::1:2:3:4", "fe80::1:2:3:4"},
  };
  for (const auto& c : cases) {
    std::array<std::uint8_t, 16> a{};
    ASSERT_EQ(::inet_pton(AF_INET6, c.in.c_str(), a.data()), 1) << c.in;
    EXPECT_EQ(FormatIPv6(a), c.want) << c.in;
  }
}

TEST(ParseAddrPortTest, CanonicalTextAndClasses) {
  struct Case {
    std::string in;
    bool parses, canonical;
    bool loopback = false, unspecified = false, multicast = false;
  };
  // Rows are positional: a bare third "true" is the canonical flag, and the fields after it set
  // loopback, unspecified and multicast in that order.
  const std::vector<Case> cases = {
      {"127.0.0.1:22", true, true, true},
      {"127.9.8.7:0", true, true, true},
      {"[::1]:8080", true, true, true},
      {"10.0.0.1:65535", true, true},
      {"0.0.0.0:80", true, true, false, true},
      {"[::]:80", true, true, false, true},
      {"224.0.0.1:5353", true, true, false, false, true},
      {"[ff02::1]:5353", true, true, false, false, true},
      {"[fe80::1%eth0]:22", true, true},
      {"[::ffff:127.0.0.1]:22", true, true},  // mapped, not ::1
      {"127.0.0.1:022", true, false, true},   // a zero-padded port
      {"[2001:DB8::1]:22", true, false},      // uppercase
      {"[2001:db8:0::1]:22", true, false},    // not shortest
      {"127.000.0.1:22", false, false},       // a zero-padded octet
      {"127.0.0.01:22", false, false},
      {"localhost:22", false, false},
      {"::1:22", false, false},               // IPv6 without brackets
      {"[127.0.0.1]:22", false, false},       // IPv4 in brackets
      {"127.0.0.1", false, false},
      {"127.0.0.1:", false, false},
      {"127.0.0.1:65536", false, false},
      {"127.0.0.1:-1", false, false},
      {"[fe80::1%]:22", false, false},
      {"256.0.0.1:22", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto ap = ParseAddrPort(c.in);
    // A parse mismatch ends the test; unparsed texts skip the class checks.
    ASSERT_EQ(ap.has_value(), c.parses);
    EXPECT_EQ(CanonicalAddrPort(c.in), c.canonical);
    if (!ap) continue;
    EXPECT_EQ(ap->IsLoopback(), c.loopback);
    EXPECT_EQ(ap->IsUnspecified(), c.unspecified);
    EXPECT_EQ(ap->IsMulticast(), c.multicast);
  }
}

}  // namespace
}  // namespace brantel::base
