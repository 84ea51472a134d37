#include "internal/transport/wss/proxy.h"

#include <gtest/gtest.h>

#include <map>

#include "internal/transport/wss/internal.h"

namespace brantel::transport::wss {
namespace {

EnvLookup Env(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ProxyTest, ReadsTheStandardVariables) {
  auto upper = ProxyConfigFromEnvironment(Env({{"HTTPS_PROXY", "http://a:1"}, {"https_proxy", "http://b:2"},
                                               {"NO_PROXY", "x"}, {"no_proxy", "y"}}));
  EXPECT_EQ(upper.https_proxy, "http://a:1");
  EXPECT_EQ(upper.no_proxy, "x");
  auto lower = ProxyConfigFromEnvironment(Env({{"https_proxy", "http://b:2"}, {"no_proxy", "y"}}));
  EXPECT_EQ(lower.https_proxy, "http://b:2");
  EXPECT_EQ(lower.no_proxy, "y");
  // HTTP_PROXY is for plain http and does not apply to the relay.
  EXPECT_EQ(ProxyConfigFromEnvironment(Env({{"HTTP_PROXY", "http://c:3"}})).https_proxy, "");
}

TEST(ProxyTest, ChoosesTheProxyUnlessBypassed) {
  struct Case {
    std::string no_proxy;
    std::string host;
    std::string port;
    bool proxied;
  };
  const Case cases[] = {
      {"", "relay.example", "443", true},
      {"", "localhost", "443", false},
      {"", "LOCALHOST", "443", false},
      {"", "127.0.0.1", "443", false},
      {"", "127.9.9.9", "443", false},
      {"", "::1", "443", false},
      {"", "10.0.0.1", "443", true},
      {"*", "relay.example", "443", false},
      {"ample", "relay.example", "443", true},
      {"example", "relay.example", "443", false},
      {"relay.example", "relay.example", "443", false},
      {"example", "example", "443", false},
      {"Example", "sub.example", "443", false},
      {".example", "example", "443", true},
      {".example", "a.example", "443", false},
      {"*.example", "a.example", "443", false},
      {"other, relay.example:443", "relay.example", "443", false},
      {"relay.example:8443", "relay.example", "443", true},
      {"10.0.0.0/8", "10.1.2.3", "443", false},
      {"10.0.0.0/8", "11.1.2.3", "443", true},
      {"2001:db8::/32", "2001:db8::5", "443", false},
      {"192.0.2.1", "192.0.2.1", "443", false},
      {"192.0.2.1:80", "192.0.2.1", "443", true},
      {"[2001:db8::1]:443", "2001:db8::1", "443", false},
  };
  for (const auto& c : cases) {
    ProxyConfig cfg{"http://proxy.test:3128", c.no_proxy};
    auto r = ProxyFor(cfg, c.host, c.port);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->has_value(), c.proxied) << "NO_PROXY=" << c.no_proxy << " host=" << c.host;
    if (*r) {
      EXPECT_EQ((*r)->host, "proxy.test");
      EXPECT_EQ((*r)->port, "3128");
    }
  }
}

TEST(ProxyTest, ProxyValues) {
  auto bare = ProxyFor({"proxy.test:3128", ""}, "relay.example", "443");
  ASSERT_TRUE(bare && *bare);
  EXPECT_EQ((*bare)->host, "proxy.test");
  EXPECT_EQ((*bare)->port, "3128");
  EXPECT_EQ((*bare)->authorization, "");

  auto no_port = ProxyFor({"http://proxy.test", ""}, "relay.example", "443");
  ASSERT_TRUE(no_port && *no_port);
  EXPECT_EQ((*no_port)->port, "80");

  auto auth = ProxyFor({"http://Aladdin:open%20sesame@proxy.test:8080", ""}, "relay.example", "443");
  ASSERT_TRUE(auth && *auth);
  EXPECT_EQ((*auth)->authorization, "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");

  auto socks = ProxyFor({"socks5://proxy.test:1080", ""}, "relay.example", "443");
  ASSERT_FALSE(socks);
  EXPECT_EQ(socks.error().Text(), "unsupported proxy scheme \"socks5\" (only http is supported)");
}

TEST(ProxyTest, ConnectRequestText) {
  EXPECT_EQ(ConnectRequest({"p", "1", ""}, "relay.example", "443"),
            "CONNECT relay.example:443 HTTP/1.1\r\nHost: relay.example:443\r\n\r\n");
  EXPECT_EQ(ConnectRequest({"p", "1", "Basic eA=="}, "2001:db8::1", "443"),
            "CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\n"
            "Proxy-Authorization: Basic eA==\r\n\r\n");
}

}  // namespace
}  // namespace brantel::transport::wss
