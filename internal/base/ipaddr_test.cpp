#include "internal/base/ipaddr.h"

#include <arpa/inet.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace brantel::base
