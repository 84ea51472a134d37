#include <gtest/gtest.h>

#include "internal/transport/wss/handshake_internal.h"

namespace brantel::transport::wss {
namespace {

const std::vector<std::string> kOffer = {"brantel-relay-v1"};

TEST(HandshakeTest, AcceptKeyOfTheRfcExample) {
  EXPECT_EQ(AcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(HandshakeTest, ClientKeysAreFreshSixteenByteValues) {
  auto a = NewClientKey(), b = NewClientKey();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 24u);
  EXPECT_TRUE(a->ends_with("=="));
  EXPECT_NE(*a, *b);
}

TEST(HandshakeTest, UpgradeRequestText) {
  auto req = UpgradeRequest("relay.test:8443", "/v1/connect", "KEY", kOffer,
                            {{"Authorization", "Bearer tok"}, {"X-Brantel-Route", "r1"}, {"X-Brantel-Role", "admin"}});
  ASSERT_TRUE(req) << req.error().Text();
  EXPECT_EQ(*req,
            "GET /v1/connect HTTP/1.1\r\n"
            "Host: relay.test:8443\r\n"
            "Upgrade: websocket\r\n"
            "Connection: Upgrade\r\n"
            "Sec-WebSocket-Key: KEY\r\n"
            "Sec-WebSocket-Version: 13\r\n"
            "Sec-WebSocket-Protocol: brantel-relay-v1\r\n"
            "Authorization: Bearer tok\r\n"
            "X-Brantel-Route: r1\r\n"
            "X-Brantel-Role: admin\r\n"
            "\r\n");
}

TEST(HandshakeTest, UpgradeRequestRefusesValuesThatChangeTheRequest) {
  struct Case {
    HeaderList extra;
    std::string text;
  };
  const Case cases[] = {
      {{{"X-Brantel-Route", "r\r\nX-Evil: 1"}}, "invalid HTTP header field value for \"X-Brantel-Route\""},
      {{{"Authorization", std::string("Bearer a\0b", 10)}}, "invalid HTTP header field value for \"Authorization\""},
      {{{"Bad Name", "v"}}, "invalid HTTP header field name \"Bad Name\""},
  };
  for (const auto& c : cases) {
    auto req = UpgradeRequest("h", "/v1/connect", "K", kOffer, c.extra);
    ASSERT_FALSE(req);
    EXPECT_EQ(req.error().Text(), c.text);
  }
  EXPECT_FALSE(UpgradeRequest("h\r\n", "/v1/connect", "K", kOffer, {}));
  EXPECT_FALSE(UpgradeRequest("h", "/v1/connect x", "K", kOffer, {}));
}

TEST(HandshakeTest, ParsesAResponseHeadAndKeepsWhatFollows) {
  const std::string head =
      "HTTP/1.1 101 Switching Protocols\r\n"
      "Upgrade: websocket\r\n"
      "Connection: Upgrade\r\n"
      "Sec-WebSocket-Protocol: brantel-relay-v1\r\n\r\n";
  const std::string frames = "\x82\x02hi";
  const std::string all = head + frames;
  // Every strict prefix of the head needs more.
  for (size_t n = 0; n < head.size(); ++n) {
    auto r = ParseResponseHead(std::string_view(all).substr(0, n));
    ASSERT_TRUE(r) << n << ": " << r.error().Text();
    EXPECT_FALSE(r->has_value()) << n;
  }
  auto r = ParseResponseHead(all);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->size, head.size());
  EXPECT_EQ((*r)->head.status, 101);
  EXPECT_EQ((*r)->head.reason, "Switching Protocols");
  EXPECT_EQ((*r)->head.Field("sec-websocket-protocol"), "brantel-relay-v1");
  EXPECT_EQ(all.substr((*r)->size), frames);
}

TEST(HandshakeTest, ParsesARefusalWithABodyWithoutReadingIt) {
  const std::string all = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 12\r\n\r\nunauthorized";
  auto r = ParseResponseHead(all);
  ASSERT_TRUE(r && *r) << (r ? "" : r.error().Text());
  EXPECT_EQ((*r)->head.status, 401);
  EXPECT_EQ(all.substr((*r)->size), "unauthorized");
}

TEST(HandshakeTest, RefusesMalformedAndOversizedHeads) {
  auto bad = ParseResponseHead("HTTP/1.1 abc OK\r\n\r\n");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("malformed HTTP response: ")) << bad.error().Text();
  auto big = ParseResponseHead("HTTP/1.1 200 OK\r\nX: " + std::string(100, 'a'), 64);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(), "HTTP response header too large");
}

ResponseHead Good(std::string_view key) {
  return ResponseHead{101, "Switching Protocols",
                      {{"Upgrade", "WebSocket"},
                       {"Connection", "keep-alive, Upgrade"},
                       {"Sec-WebSocket-Accept", AcceptKey(key)},
                       {"Sec-WebSocket-Protocol", "brantel-relay-v1"}}};
}

TEST(HandshakeTest, ChecksTheUpgradeResponse) {
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  auto ok = CheckUpgradeResponse(Good(key), key, kOffer);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(*ok, "brantel-relay-v1");

  ResponseHead none = Good(key);
  none.fields.pop_back();
  auto chosen = CheckUpgradeResponse(none, key, kOffer);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, "") << "no subprotocol is for the caller to judge";

  struct Case {
    const char* name;
    std::function<void(ResponseHead&)> change;
    std::string text;
  };
  const Case cases[] = {
      {"status", [](ResponseHead& h) { h.status = 200; },
       "websocket: expected handshake response status code 101 but got 200"},
      {"connection", [](ResponseHead& h) { h.fields[1].second = "close"; },
       "websocket: handshake response lacks \"Connection: Upgrade\""},
      {"upgrade", [](ResponseHead& h) { h.fields[0].second = "h2c"; },
       "websocket: handshake response lacks \"Upgrade: websocket\""},
      {"accept", [](ResponseHead& h) { h.fields[2].second = AcceptKey("other"); },
       "websocket: handshake response has a wrong Sec-WebSocket-Accept"},
      {"no accept", [](ResponseHead& h) { h.fields.erase(h.fields.begin() + 2); },
       "websocket: handshake response has a wrong Sec-WebSocket-Accept"},
      {"extension", [](ResponseHead& h) { h.fields.emplace_back("Sec-WebSocket-Extensions", "permessage-deflate"); },
       "websocket: server negotiated an extension that was not offered"},
      {"unoffered protocol", [](ResponseHead& h) { h.fields[3].second = "chat"; },
       "websocket: server chose a subprotocol that was not offered"},
  };
  for (const auto& c : cases) {
    ResponseHead h = Good(key);
    c.change(h);
    auto r = CheckUpgradeResponse(h, key, kOffer);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.text) << c.name;
  }
}

}  // namespace
}  // namespace brantel::transport::wss
