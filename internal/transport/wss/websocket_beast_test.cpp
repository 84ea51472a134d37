// Our WebSocket client against Beast's WebSocket server, an independent
// implementation, over TCP on loopback. The only test unit that includes
// Beast's WebSocket headers.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "internal/netio/socket.h"
#include "internal/transport/wss/internal.h"
#include "internal/transport/wss/websocket.h"

namespace brantel::transport::wss {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using ServerStream = websocket::stream<tcp::socket>;

// One connection, served by `handler` on its own thread after the server
// accepted the upgrade (choosing `subprotocol` unless it is empty).
class BeastServer {
 public:
  using Handler = std::function<void(ServerStream&)>;
  explicit BeastServer(Handler handler, std::string subprotocol = "brantel-relay-v1")
      : acceptor_(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this, handler = std::move(handler), subprotocol] {
      try {
        tcp::socket socket(ioc_);
        acceptor_.accept(socket);
        ServerStream ws(std::move(socket));
        ws.set_option(websocket::stream_base::decorator([subprotocol](websocket::response_type& res) {
          if (!subprotocol.empty()) res.set(beast::http::field::sec_websocket_protocol, subprotocol);
        }));
        websocket::request_type req;
        beast::flat_buffer buffer;
        beast::http::read(ws.next_layer(), buffer, req);
        request_ = req;
        ws.accept(req);
        ws.binary(true);
        handler(ws);
      } catch (const std::exception& e) {
        std::lock_guard lock(mu_);
        error_ = e.what();
      }
    });
  }
  ~BeastServer() { Join(); }

  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  // The server side's failure, if any (read after Join).
  std::string Error() {
    std::lock_guard lock(mu_);
    return error_;
  }
  websocket::request_type request_;

 private:
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mu_;
  std::string error_;
};

std::shared_ptr<WebSocketConn> Connect(BeastServer& server, std::string* subprotocol = nullptr) {
  auto tcp = netio::DialTCP(base::Background(), server.Address());
  EXPECT_TRUE(tcp) << tcp.error().Text();
  if (!tcp) return nullptr;
  auto hs = ClientHandshake(*tcp, server.Address(), "/v1/connect", {"brantel-relay-v1"},
                            {{"X-Brantel-Route", "r"}, {"X-Brantel-Role", "admin"}});
  EXPECT_TRUE(hs) << hs.error().Text();
  if (!hs) return nullptr;
  if (subprotocol) *subprotocol = hs->subprotocol;
  return hs->conn;
}

std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

base::Result<std::string> ReadExactly(netio::Conn& c, size_t n) {
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    auto got = c.Read(std::span(reinterpret_cast<uint8_t*>(out.data()) + done, n - done));
    if (!got) return base::Fail(got.error());
    done += *got;
  }
  return out;
}

// Echoes binary messages until the client closes; records the close code.
struct Echo {
  std::atomic<int> close_code{0};
  std::string close_reason;
  int ping_every = 0;
  void operator()(ServerStream& ws) {
    beast::flat_buffer buf;
    for (int i = 1;; ++i) {
      beast::error_code ec;
      ws.read(buf, ec);
      if (ec && ws.reason().code != 0) {
        // The client closes its side right after its close frame, so
        // Beast's own teardown may fail after the close was received.
        close_reason = std::string(ws.reason().reason.c_str());
        close_code = ws.reason().code;
        return;
      }
      if (ec) throw beast::system_error(ec);
      ws.write(buf.data());
      buf.consume(buf.size());
      if (ping_every && i % ping_every == 0) ws.ping("tick");
    }
  }
};

TEST(WebSocketBeastTest, HandshakeOffersAndReadsTheSubprotocol) {
  for (const std::string chosen : {"brantel-relay-v1", ""}) {
    BeastServer server([](ServerStream& ws) { ws.close(websocket::close_code::normal); }, chosen);
    std::string subprotocol = "unset";
    auto ws = Connect(server, &subprotocol);
    ASSERT_TRUE(ws);
    EXPECT_EQ(subprotocol, chosen);
    uint8_t b[1];
    auto r = ws->Read(b);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), base::ErrEOF())) << r.error().Text();
    server.Join();
    EXPECT_EQ(server.Error(), "");
    EXPECT_EQ(server.request_["X-Brantel-Route"], "r");
    EXPECT_EQ(server.request_["Sec-WebSocket-Protocol"], "brantel-relay-v1");
    EXPECT_EQ(server.request_.count("Sec-WebSocket-Extensions"), 0u);
  }
}

TEST(WebSocketBeastTest, EchoesMessagesOfEveryLengthClass) {
  Echo echo;
  BeastServer server(std::ref(echo));
  auto ws = Connect(server);
  ASSERT_TRUE(ws);
  for (size_t size : {1, 125, 126, 65535, 65536, 200000}) {
    std::string payload(size, '\0');
    for (size_t i = 0; i < size; ++i) payload[i] = static_cast<char>(i * 31 + size);
    auto w = ws->Write(Bytes(payload));
    ASSERT_TRUE(w) << w.error().Text();
    EXPECT_EQ(*w, size);
    auto back = ReadExactly(*ws, size);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, payload) << size;
  }
  ASSERT_TRUE(ws->CloseWithStatus(4000, "done"));
  server.Join();
  EXPECT_EQ(server.Error(), "");
  EXPECT_EQ(echo.close_code, 4000);
  EXPECT_EQ(echo.close_reason, "done");
}

TEST(WebSocketBeastTest, ReadsFragmentedMessages) {
  std::string payload(10000, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i % 251);
  BeastServer server([&](ServerStream& ws) {
    ws.auto_fragment(true);
    ws.write_buffer_bytes(256);
    ws.write(net::buffer(payload));
    ws.close(websocket::close_code::normal);
  });
  auto ws = Connect(server);
  ASSERT_TRUE(ws);
  auto got = ReadExactly(*ws, payload.size());
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, payload);
  // Reading on answers the server's close.
  uint8_t b[1];
  auto end = ws->Read(b);
  ASSERT_FALSE(end);
  EXPECT_TRUE(base::Is(end.error(), base::ErrEOF())) << end.error().Text();
  server.Join();
  EXPECT_EQ(server.Error(), "");
}

TEST(WebSocketBeastTest, PeerCloseCodes) {
  struct Case {
    websocket::close_reason reason;
    bool eof;
  };
  const Case cases[] = {
      {websocket::close_reason(websocket::close_code::normal), true},
      {websocket::close_reason(websocket::close_code::going_away), true},
      {websocket::close_reason(static_cast<websocket::close_code>(4001), "bye"), false},
      {websocket::close_reason(websocket::close_code::policy_error, "no"), false},
  };
  for (const auto& c : cases) {
    BeastServer server([&](ServerStream& ws) { ws.close(c.reason); });
    auto ws = Connect(server);
    ASSERT_TRUE(ws);
    uint8_t b[8];
    auto r = ws->Read(b);
    ASSERT_FALSE(r);
    if (c.eof) {
      EXPECT_TRUE(base::Is(r.error(), base::ErrEOF())) << r.error().Text();
    } else {
      const auto* pc = base::As<PeerClose>(r.error());
      ASSERT_NE(pc, nullptr) << r.error().Text();
      EXPECT_EQ(pc->code, c.reason.code);
      EXPECT_EQ(pc->reason, std::string(c.reason.reason.c_str()));
    }
    // The same answer again, and no more writing.
    auto again = ws->Read(b);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Text(), r.error().Text());
    EXPECT_FALSE(ws->Write(Bytes("x")));
    // Beast's close waited for our echo of its close frame.
    server.Join();
    EXPECT_EQ(server.Error(), "") << c.reason.code;
  }
}

TEST(WebSocketBeastTest, TextMessageBreaksTheStreamWithStatus1003) {
  std::atomic<int> code{0};
  BeastServer server([&](ServerStream& ws) {
    ws.text(true);
    ws.write(net::buffer(std::string("hello")));
    beast::flat_buffer buf;
    beast::error_code ec;
    ws.read(buf, ec);
    if (ec) code = ws.reason().code;
  });
  auto ws = Connect(server);
  ASSERT_TRUE(ws);
  uint8_t b[8];
  auto r = ws->Read(b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "websocket: text message on a binary stream");
  server.Join();
  EXPECT_EQ(code, 1003);
}

TEST(WebSocketBeastTest, ConcurrentReaderAndWriterWhileTheServerPings) {
  Echo echo;
  echo.ping_every = 3;
  BeastServer server(std::ref(echo));
  auto ws = Connect(server);
  ASSERT_TRUE(ws);
  constexpr int kMessages = 400;
  constexpr size_t kSize = 1500;
  std::string expected;
  for (int i = 0; i < kMessages; ++i) expected += std::string(kSize, static_cast<char>('a' + i % 26));
  std::thread writer([&] {
    for (int i = 0; i < kMessages; ++i) {
      auto w = ws->Write(Bytes(expected.substr(i * kSize, kSize)));
      ASSERT_TRUE(w) << w.error().Text();
    }
  });
  auto got = ReadExactly(*ws, expected.size());
  writer.join();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, expected);
  ASSERT_TRUE(ws->Close());
  server.Join();
  EXPECT_EQ(server.Error(), "");
  EXPECT_EQ(echo.close_code, 1000);
}

}  // namespace
}  // namespace brantel::transport::wss
