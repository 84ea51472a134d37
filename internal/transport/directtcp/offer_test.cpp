/*
 * Tests address parsing, offer validation, the encoded form of an offer and the on-link decision.
 * Address cases cover each accepted range and each rejection path, and every rejection must carry
 * kErrAddress. Validation cases start from a fixture offer that is valid at a clock 400 ms past a
 * whole second. On-link cases use a fixed interface list; a final test reads the host's real
 * interfaces and is skipped when no loopback interface is up.
 */
#include "internal/transport/directtcp/offer.h"

#include <gtest/gtest.h>

#include "internal/codec/codec.h"

namespace brantel::transport::directtcp {
namespace {

using namespace std::chrono_literals;

TEST(AddressTest, AcceptsOnlyLiteralPrivateOrLoopbackWithPort) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"10.0.0.5:8443", true},        {"172.16.0.1:1", true},        {"172.31.255.255:65535", true},
      {"192.168.1.20:22", true},      {"127.0.0.1:9000", true},      {"[::1]:443", true},
      {"[fd12:3456::1]:443", true},   {"[fc00::1]:443", true},       {"10.0.0.5:0", false},
      {"8.8.8.8:443", false},         {"172.32.0.1:443", false},     {"[fe80::1%en0]:443", false},
      {"[::ffff:10.0.0.5]:443", false}, {"host.local:443", false},   {"10.0.0.5", false},
      {"10.0.0.5:65536", false},      {"10.0.0.5:+80", false},       {"::1:443", false},
      {"[10.0.0.5]:443", false},      {"[2001:db8::1]:443", false},  {"", false},
      {"10.0.0.5:", false},           {"[::1]443", false},           {"0.0.0.0:80", false},
  };
  for (const auto& c : cases) {
    auto a = Address(c.text);
    EXPECT_EQ(a.has_value(), c.ok) << c.text;
    if (!a) {
      // Every rejection gives the same text, whatever the cause.
      EXPECT_EQ(a.error().Text(), kErrAddress) << c.text;
    }
  }
  auto a = Address("[::1]:8443");
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->is4);
  EXPECT_EQ(a->port, 8443);
  // For ::1 only the last of the 16 address bytes is 1.
  EXPECT_EQ(a->ip[15], 1);
}

class ValidateTest : public ::testing::Test {
 protected:
  Offer Good() const {
    Offer o;
    o.Address = "192.168.1.20:7443";
    o.AgentInstance = "agent-1";
    o.AdminInstance = "admin-1";
    o.ExpiresUnix = 1'800'000'060;
    o.Generation = "00112233445566778899aabbccddeeff";
    return o;
  }
  // The extra 400 ms checks flooring: an offer expiring at the whole second counts as expiring now
  // and is refused.
  std::chrono::system_clock::time_point now_{std::chrono::seconds(1'800'000'000) + 400ms};
};

TEST_F(ValidateTest, Cases) {
  struct Case {
    const char* name;
    void (*edit)(Offer&);
    std::string_view want;  // empty: valid
  };
  // A captureless lambda converts to the function pointer in Case, so each edit is applied to a
  // fresh Good() copy.
  const Case cases[] = {
      {"valid", [](Offer&) {}, ""},
      {"uppercase generation", [](Offer& o) { o.Generation = "00112233445566778899AABBCCDDEEFF"; }, ""},
      {"expires in 120s", [](Offer& o) { o.ExpiresUnix = 1'800'000'120; }, ""},
      {"expires in 121s", [](Offer& o) { o.ExpiresUnix = 1'800'000'121; }, kErrOffer},
      {"expires now", [](Offer& o) { o.ExpiresUnix = 1'800'000'000; }, kErrOffer},
      {"expired", [](Offer& o) { o.ExpiresUnix = 1'700'000'000; }, kErrOffer},
      {"31 hex characters", [](Offer& o) { o.Generation.pop_back(); }, kErrOffer},
      {"33 hex characters", [](Offer& o) { o.Generation += "0"; }, kErrOffer},
      {"not hexadecimal", [](Offer& o) { o.Generation = "00112233445566778899aabbccddeefg"; }, kErrOffer},
      {"another Admin", [](Offer& o) { o.AdminInstance = "admin-2"; }, kErrOffer},
      {"another Agent", [](Offer& o) { o.AgentInstance = "agent-2"; }, kErrOffer},
      {"public address wins over other faults",
       [](Offer& o) {
         // Both the address and the Admin instance are wrong, and the address error is reported
         // because Validate checks it first.
         o.Address = "8.8.8.8:443";
         o.AdminInstance = "x";
       },
       kErrAddress},
  };
  for (const auto& c : cases) {
    Offer o = Good();
    c.edit(o);
    auto st = o.Validate("agent-1", "admin-1", now_);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Text(), c.want) << c.name;
    }
  }
}

TEST_F(ValidateTest, CanonicalCBORWithIntegerKeysAndNoVersion) {
  Offer o = Good();
  auto bytes = codec::Marshal(o);
  ASSERT_TRUE(bytes);
  // Only the leading map header and the first key are checked here; the full round trip below must
  // give an equal Offer.
  EXPECT_EQ((*bytes)[0], 0xa5) << "a map of exactly the five fields";
  EXPECT_EQ((*bytes)[1], 0x01);
  Offer back;
  ASSERT_TRUE(codec::Unmarshal(*bytes, back));
  EXPECT_EQ(back, o);
}

TEST(OnLinkTest, PrefixesOfInterfacesThatAreUp) {
  platform::Interface lan{"eth0", true, false, {}};
  platform::InterfacePrefix p4{true, {192, 168, 1, 7}, 24};
  // A /16 prefix compares only the first two bytes, so fd12:ffff::9 matches and fd13::9 does not.
  platform::InterfacePrefix p6{false, {0xfd, 0x12, 0x34, 0x56}, 16};
  lan.prefixes = {p4, p6};
  // This interface holds 10/8 but is built down, so onLinkIn skips its prefixes.
  platform::Interface down{"eth1", false, false, {{true, {10, 0, 0, 1}, 8}}};
  std::vector<platform::Interface> list{lan, down};
  EXPECT_TRUE(onLinkIn("192.168.1.200:22", list));
  EXPECT_FALSE(onLinkIn("192.168.2.200:22", list));
  EXPECT_TRUE(onLinkIn("[fd12:ffff::9]:22", list));
  EXPECT_FALSE(onLinkIn("[fd13::9]:22", list));
  EXPECT_FALSE(onLinkIn("10.1.2.3:22", list)) << "the interface holding 10/8 is down";
  // Port 0 fails Address, so the result is false before any prefix is looked at.
  EXPECT_FALSE(onLinkIn("192.168.1.200:0", list)) << "an address that fails the check";
}

TEST(OnLinkTest, LoopbackIsOnLinkWhenLoopbackIsUp) {
  auto list = platform::Interfaces();
  ASSERT_TRUE(list) << list.error().Text();
  bool lo_up = false;
  for (const auto& i : *list) lo_up = lo_up || (i.loopback && i.up);
  // The outcome depends on the host, so the test skips instead of failing when no loopback
  // interface is up.
  if (!lo_up) GTEST_SKIP() << "no loopback interface up";
  EXPECT_TRUE(OnLink("127.0.0.1:8443"));
  EXPECT_FALSE(OnLink("8.8.8.8:443"));
}

}  // namespace
}  // namespace brantel::transport::directtcp
