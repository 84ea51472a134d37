#include "internal/transport/wss/url.h"

#include <gtest/gtest.h>

namespace brantel::transport::wss {
namespace {

TEST(URLTest, ParsesTheParts) {
  auto u = ParseURL("WSS://user:p%40ss@relay.example:8443/v1/%63onnect?x=1#frag");
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_EQ(u->scheme, "wss");
  EXPECT_TRUE(u->has_user);
  EXPECT_EQ(u->user, "user:p%40ss");
  EXPECT_EQ(u->host, "relay.example");
  EXPECT_EQ(u->port, "8443");
  EXPECT_EQ(u->path, "/v1/connect");
  EXPECT_TRUE(u->has_query);
  EXPECT_EQ(u->query, "x=1");
  EXPECT_TRUE(u->has_fragment);
  EXPECT_EQ(u->fragment, "frag");
  EXPECT_EQ(u->Authority(), "relay.example:8443");

  auto v6 = ParseURL("wss://[::1]:9/v1/connect");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->Authority(), "[::1]:9");
  EXPECT_EQ(v6->PortOr("443"), "9");

  auto bare = ParseURL("wss://relay.example");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->path, "");
  EXPECT_EQ(bare->PortOr("443"), "443");
  EXPECT_FALSE(bare->has_user || bare->has_query || bare->has_fragment);

  auto empty_query = ParseURL("wss://h/p?");
  ASSERT_TRUE(empty_query);
  EXPECT_TRUE(empty_query->has_query);

  auto opaque = ParseURL("mailto:someone");
  ASSERT_TRUE(opaque);
  EXPECT_EQ(opaque->host, "");
}

TEST(URLTest, RefusesMalformedURLs) {
  for (const char* bad : {"", "relay.example/v1", "://h/", "1wss://h/", "wss://h:99999/", "wss://h:8x/",
                          "wss://[::1/", "wss://[zz]/", "wss://h o/", "wss://h/%zz", "wss://h/\n", "wss://h/%4",
                          // Escapes that would smuggle a space, a line break or a
                          // path into the host (and the Host header).
                          "wss://relay%20example/", "wss://relay%0d%0aX-Evil:%201/", "wss://relay%2fx/",
                          "wss://[fe80::1%25eth%0a0]/", "wss://[::1%40x]/", "wss://[::%25 ]:9/",
                          "wss://[fe80::1%25eth%200]/"}) {
    EXPECT_FALSE(ParseURL(bad)) << bad;
  }
  // A name escaped outside ASCII, or a "%" of an IPv6 zone, stays possible.
  EXPECT_EQ(ParseURL("wss://r%C3%A9lay.example/").value().host, "r\xC3\xA9lay.example");
  EXPECT_EQ(ParseURL("wss://[fe80::1%25eth0]:8443/").value().host, "fe80::1%eth0");
}

}  // namespace
}  // namespace brantel::transport::wss
