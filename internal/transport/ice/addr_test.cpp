/*
 * Table tests pin the text round trip and the address classes. Each Parse row checks the canonical
 * String and the family, with nullptr marking text that must be refused. Each class row checks
 * four predicates at once, across IPv4 edge addresses, zoned forms and mapped forms. A few
 * InPrefix checks cover the bit comparison and the family rule.
 */
#include "internal/transport/ice/addr.h"

#include <gtest/gtest.h>

namespace brantel::transport::icequic {
namespace {

TEST(AddrTest, ParsesAndPrints) {
  struct Case {
    const char* text;
    const char* canonical;  // nullptr: refused
    bool is4;
  };
  const Case cases[] = {
      {"192.0.2.1", "192.0.2.1", true},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1", false},
      {"fe80::1%eth0", "fe80::1%eth0", false},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1", false},
      {"::", "::", false},
      {"::192.0.2.1", "::c000:201", false},  // not the deprecated compatible form
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1", false},
      {"192.0.2", nullptr, false},
      {"192.0.2.01", nullptr, false},
      {"host.example", nullptr, false},
      {"fe80::1%", nullptr, false},
      {"", nullptr, false},
  };
  for (const auto& c : cases) {
    auto a = Addr::Parse(c.text);
    if (!c.canonical) {
      EXPECT_FALSE(a) << c.text;
      continue;
    }
    // ASSERT stops the test here, before a refused parse would be dereferenced.
    ASSERT_TRUE(a) << c.text;
    EXPECT_EQ(a->String(), c.canonical);
    EXPECT_EQ(a->Is4(), c.is4) << c.text;
  }
  EXPECT_TRUE(Addr::Parse("::ffff:192.0.2.1")->Is4In6());
  EXPECT_FALSE(Addr::Parse("192.0.2.1")->Is4In6());
  EXPECT_FALSE(Addr().IsValid());
}

TEST(AddrTest, Classes) {
  struct Case {
    const char* text;
    bool global, loopback, multicast, link_local;
  };
  const Case cases[] = {
      {"8.8.8.8", true, false, false, false},
      {"10.0.0.1", true, false, false, false},
      {"127.0.0.1", false, true, false, false},
      {"0.0.0.0", false, false, false, false},
      {"255.255.255.255", false, false, false, false},
      {"224.0.0.1", false, false, true, false},
      {"169.254.1.1", false, false, false, true},
      {"::1", false, true, false, false},
      {"::", false, false, false, false},
      {"ff02::1", false, false, true, false},
      {"fe80::1", false, false, false, true},
      {"fc00::1", true, false, false, false},
      {"2001:db8::1", true, false, false, false},
      {"::ffff:127.0.0.1", false, false, false, false},
      {"::ffff:8.8.8.8", true, false, false, false},
  };
  for (const auto& c : cases) {
    // Dereferenced without a check, so every text in this table must parse.
    auto a = *Addr::Parse(c.text);
    EXPECT_EQ(a.IsGlobalUnicast(), c.global) << c.text;
    EXPECT_EQ(a.IsLoopback(), c.loopback) << c.text;
    EXPECT_EQ(a.IsMulticast(), c.multicast) << c.text;
    EXPECT_EQ(a.IsLinkLocalUnicast(), c.link_local) << c.text;
  }
  EXPECT_TRUE(Addr::Parse("198.19.255.255")->InPrefix(*Addr::Parse("198.18.0.0"), 15));
  // 20 differs from 18 within the first seven bits of that byte, so it falls outside.
  EXPECT_FALSE(Addr::Parse("198.20.0.0")->InPrefix(*Addr::Parse("198.18.0.0"), 15));
  // The mapped address has kind k6 and the prefix kind k4, so the kind check refuses it before any
  // bit is compared.
  EXPECT_FALSE(Addr::Parse("::ffff:198.18.0.1")->InPrefix(*Addr::Parse("198.18.0.0"), 15)) << "families differ";
}

}  // namespace
}  // namespace brantel::transport::icequic
