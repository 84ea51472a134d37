// The relay carrier against the test relays over TLS on loopback: the Node
// relay for every case, the fast one too where a case needs no switch.
#include "internal/transport/wss/dial.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <openssl/ssl.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "internal/netio/socket.h"
#include "internal/netio/tls.h"
#include "tests/peers/relay/relay_process.h"

namespace brantel::transport::wss {
namespace {

using testpeers::RelayKind;
using testpeers::RelayOptions;
using testpeers::RelayProcess;

// Reads the whole file as bytes. A path that cannot be opened gives an empty string rather than an
// error, so a missing file only shows up later, as a failed TLS setup.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A view over the string's own bytes, with no copy, so it must not outlive `s`.
std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Blocks until exactly `n` bytes have arrived. On any read failure the bytes read so far are
// dropped and only the error comes back; callers turn that into "?" or "failed" with value_or, so
// a failure shows as a mismatch.
base::Result<std::string> ReadExactly(netio::Conn& c, size_t n) {
  std::string out(n, '\0');
  if (auto st = base::ReadFull(c, std::span(reinterpret_cast<uint8_t*>(out.data()), n)); !st)
    return base::Fail(st.error());
  return out;
}

// An environment in which every variable is unset, so no proxy setting of the process running the
// tests reaches the dial.
EnvLookup NoProxy() {
  return [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
}

// Answers only HTTPS_PROXY; every other variable reads as unset.
EnvLookup ProxyEnv(std::string proxy) {
  return [proxy](std::string_view name) -> std::optional<std::string> {
    if (name == "HTTPS_PROXY") return proxy;
    return std::nullopt;
  };
}

// A relay that fails to start is recorded as a non-fatal failure, with the relay's error text. The
// null it returns makes the caller's ASSERT_TRUE(relay) end the test.
std::unique_ptr<RelayProcess> StartRelay(const RelayOptions& options = {}) {
  auto relay = RelayProcess::Start(options);
  EXPECT_TRUE(relay) << relay.error().Text();
  return relay ? *std::move(relay) : nullptr;
}

// Trusts only the relay's own test CA and takes the URL and token from the relay. If the TLS
// config cannot be built, the empty TLSConfig left in its place is refused by Dial as an
// incomplete configuration.
DialConfig ConfigFor(const RelayProcess& relay, std::string role = "admin", std::string route = "route-1") {
  auto tls = NewTLSConfig(relay.CAPem(), "");
  EXPECT_TRUE(tls) << tls.error().Text();
  DialConfig c;
  c.RelayURL = relay.URL();
  c.Route = std::move(route);
  c.Role = std::move(role);
  c.Token = relay.Token();
  c.TLS = tls.value_or(TLSConfig{});
  c.Environment = NoProxy();
  return c;
}

// The relay's log lines as JSON, waiting until `until` holds for one of
// them (or 20 s passed).
std::vector<nlohmann::json> RelayLog(const RelayProcess& relay,
                                     const std::function<bool(const nlohmann::json&)>& until = nullptr) {
  // The whole log is read and parsed again on each pass, every 20 ms. With no predicate, `found`
  // starts true and the first snapshot is returned. After 20 s the log is returned even if the
  // predicate never held, and the callers' size checks report that case.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    std::vector<nlohmann::json> out;
    bool found = !until;
    for (const auto& line : relay.RequestLog()) {
      out.push_back(nlohmann::json::parse(line));
      if (until && until(out.back())) found = true;
    }
    if (found || std::chrono::steady_clock::now() > end) return out;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The cases that need no misbehaviour switch, against both relays.
class BothRelaysTest : public ::testing::TestWithParam<RelayKind> {};
// Each parameterised test runs once per relay kind, with the kind's name as the test suffix.
INSTANTIATE_TEST_SUITE_P(Relays, BothRelaysTest, ::testing::Values(RelayKind::Node, RelayKind::Fast),
                         [](const auto& info) { return std::string(testpeers::RelayKindName(info.param)); });

// Sends an upgrade request with these extra header lines by hand (the
// carrier's own checks would refuse most of them before sending) and
// returns the relay's status line; the connection stays in `held`.
std::string UpgradeStatusLine(const RelayProcess& relay, const std::string& path, const std::string& headers,
                              std::shared_ptr<netio::TlsConn>& held) {
  // Trusts the relay's CA and dials the loopback port directly, with no carrier logic in the path.
  auto tls = NewTLSConfig(relay.CAPem(), "");
  if (!tls) return "tls config: " + tls.error().Text();
  auto tcp = netio::DialTCP(base::Background(), "127.0.0.1:" + std::to_string(relay.Port()));
  if (!tcp) return "dial: " + tcp.error().Text();
  auto conn = netio::TlsConn::New(tls->Context.get(), *tcp, {});
  if (!conn) return "tls: " + conn.error().Text();
  // Stored before the request is sent, so the connection outlives this call even when the status
  // is a success.
  held = *conn;
  // The fixed lines a conforming client sends. Each line in `headers` must end in CRLF, and the
  // last CRLF closes the request head.
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(relay.Port()) +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                              "Sec-WebSocket-Protocol: brantel-relay-v1\r\n" +
                              headers + "\r\n";
  if (auto st = base::WriteFull(*held, Bytes(request)); !st) return "write: " + st.error().Text();
  std::string line;
  uint8_t c = 0;
  // Reads one byte at a time up to the CR that ends the status line, with a 200-byte cap. On a
  // read error it returns the text so far together with the error, which EXPECT_EQ then prints.
  while (line.size() < 200) {
    if (auto st = base::ReadFull(*held, std::span(&c, 1)); !st) return line + " (read: " + st.error().Text() + ")";
    if (c == '\r') break;
    line += static_cast<char>(c);
  }
  return line;
}

TEST_P(BothRelaysTest, RefusesUpgradesItCannotServe) {
  auto relay = StartRelay({.kind = GetParam()});
  ASSERT_TRUE(relay);
  const std::string bearer = "Authorization: Bearer " + relay->Token() + "\r\n";
  // An admin waits on the route "busy".
  std::shared_ptr<netio::TlsConn> waiting;
  // This admin stays connected through `waiting` for the whole test, which keeps the route "busy"
  // taken for the 409 case.
  ASSERT_EQ(UpgradeStatusLine(*relay, "/v1/connect", bearer + "X-Brantel-Route: busy\r\nX-Brantel-Role: admin\r\n",
                              waiting),
            "HTTP/1.1 101 Switching Protocols");
  struct Case {
    const char* name;
    std::string path, headers, status;
  };
  // Every case except the busy one uses route "r". Only the header under test differs from a
  // request the relay would accept.
  const Case cases[] = {
      {"other path", "/v1/other", bearer + "X-Brantel-Route: r\r\nX-Brantel-Role: admin\r\n", "404 Not Found"},
      {"wrong token", "/v1/connect",
       "Authorization: Bearer " + std::string(40, 'w') + "\r\nX-Brantel-Route: r\r\nX-Brantel-Role: admin\r\n",
       "401 Unauthorized"},
      {"no token", "/v1/connect", "X-Brantel-Route: r\r\nX-Brantel-Role: admin\r\n", "401 Unauthorized"},
      {"no route", "/v1/connect", bearer + "X-Brantel-Role: admin\r\n", "400 Bad Request"},
      {"empty route", "/v1/connect", bearer + "X-Brantel-Route: \r\nX-Brantel-Role: admin\r\n", "400 Bad Request"},
      {"owner role", "/v1/connect", bearer + "X-Brantel-Route: r\r\nX-Brantel-Role: owner\r\n", "403 Forbidden"},
      {"no role", "/v1/connect", bearer + "X-Brantel-Route: r\r\n", "403 Forbidden"},
      {"second admin waiting", "/v1/connect", bearer + "X-Brantel-Route: busy\r\nX-Brantel-Role: admin\r\n",
       "409 Conflict"},
  };
  // Each connection is dropped at the end of its iteration, so no refused attempt holds a route.
  for (const auto& c : cases) {
    std::shared_ptr<netio::TlsConn> conn;
    EXPECT_EQ(UpgradeStatusLine(*relay, c.path, c.headers, conn), "HTTP/1.1 " + c.status) << c.name;
  }
  // An agent is welcome on the busy route: the relay pairs it with the
  // waiting admin.
  auto agent = Dial(base::Background(), ConfigFor(*relay, "agent", "busy"));
  ASSERT_TRUE(agent) << agent.error().Text();
}

TEST(DialTest, RefusesBadURLsAndSettingsBeforeAnyNetworkUse) {
  // Counts every network attempt. The cases below must all be refused with `dials` still 0.
  std::atomic<int> dials{0};
  auto tls = NewTLSConfig(std::nullopt, "");
  ASSERT_TRUE(tls) << tls.error().Text();
  auto base_config = [&] {
    DialConfig c;
    c.RelayURL = "wss://relay.example/v1/connect";
    c.Route = "r";
    c.Role = "admin";
    c.Token = std::string(32, 't');
    c.TLS = *tls;
    c.Environment = NoProxy();
    // Takes the place of the TCP dial and always fails, so the test never touches the network.
    c.Dial = [&](const base::Context&, std::string_view) -> base::Result<std::shared_ptr<netio::Conn>> {
      ++dials;
      return base::Fail("no network in this test");
    };
    return c;
  };
  const std::string kURL = "relay URL must be wss://host/v1/connect";
  const std::string kIncomplete = "incomplete WSS dial configuration";
  struct Case {
    const char* name;
    std::function<void(DialConfig&)> change;
    std::string text;
  };
  // "URL before settings" breaks both the URL and the role and expects the URL message, so the URL
  // is checked first. The 31-byte token case, set against the 32-byte token that passes below,
  // pins the minimum length.
  const Case cases[] = {
      {"trailing slash", [](DialConfig& c) { c.RelayURL = "wss://relay.example/v1/connect/"; }, kURL},
      {"https", [](DialConfig& c) { c.RelayURL = "https://relay.example/v1/connect"; }, kURL},
      {"capital V", [](DialConfig& c) { c.RelayURL = "wss://relay.example/V1/connect"; }, kURL},
      {"other path", [](DialConfig& c) { c.RelayURL = "wss://relay.example/other"; }, kURL},
      {"no host", [](DialConfig& c) { c.RelayURL = "wss:///v1/connect"; }, kURL},
      {"not a URL", [](DialConfig& c) { c.RelayURL = "relay.example"; }, kURL},
      {"31-byte token", [](DialConfig& c) { c.Token = std::string(31, 't'); }, kIncomplete},
      {"empty route", [](DialConfig& c) { c.Route = ""; }, kIncomplete},
      {"owner role", [](DialConfig& c) { c.Role = "owner"; }, kIncomplete},
      {"no TLS", [](DialConfig& c) { c.TLS = TLSConfig{}; }, kIncomplete},
      {"URL before settings", [](DialConfig& c) { c.RelayURL = "ws://relay.example/v1/connect"; c.Role = "x"; }, kURL},
  };
  for (const auto& c : cases) {
    DialConfig config = base_config();
    c.change(config);
    auto r = Dial(base::Background(), config);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.text) << c.name;
  }
  EXPECT_EQ(dials, 0);
  // A 32-byte token and a URL with a port pass the checks and dial.
  DialConfig ok = base_config();
  // An explicit port is accepted. The hook's error comes back wrapped in "connect to relay: ".
  ok.RelayURL = "wss://relay.example:8443/v1/connect";
  auto r = Dial(base::Background(), ok);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "connect to relay: no network in this test");
  EXPECT_EQ(dials, 1);
}

TEST(DialTest, RelayCAFileWithoutCertificates) {
  // PEM text with no certificate in it is refused when the config is built, not at dial time.
  auto tls = NewTLSConfig(std::string("not a certificate\n"), "");
  ASSERT_FALSE(tls);
  EXPECT_EQ(tls.error().Text(), "relay CA file contains no usable certificate");
}

TEST(DialTest, OpensTheCarrierAndSendsTheHeaders) {
  // The echo relay sends back each payload, so the 17 bytes read back are exactly "through the
  // relay".
  auto relay = StartRelay({.echo = true});
  ASSERT_TRUE(relay);
  auto ws = Dial(base::Background(), ConfigFor(*relay));
  ASSERT_TRUE(ws) << ws.error().Text();
  ASSERT_TRUE((*ws)->Write(Bytes("through the relay")));
  EXPECT_EQ(ReadExactly(**ws, 17).value_or("?"), "through the relay");
  EXPECT_TRUE((*ws)->Close());

  // Waits for the close record. log[0] is the upgrade request, and log[1] shows the normal-closure
  // code 1000 that Close sent.
  auto log = RelayLog(*relay, [](const nlohmann::json& j) { return j.contains("close"); });
  ASSERT_GE(log.size(), 2u);
  const auto& req = log[0];
  EXPECT_EQ(req["method"], "GET");
  EXPECT_EQ(req["url"], "/v1/connect");
  EXPECT_EQ(req["host"], "127.0.0.1:" + std::to_string(relay->Port()));
  EXPECT_EQ(req["authorization"], "Bearer " + relay->Token());
  EXPECT_EQ(req["route"], "route-1");
  EXPECT_EQ(req["role"], "admin");
  EXPECT_EQ(req["protocol"], "brantel-relay-v1");
  EXPECT_EQ(req["version"], "13");
  // No Sec-WebSocket-Extensions header is sent.
  EXPECT_FALSE(req.contains("extensions")) << "no compression is offered";
  EXPECT_EQ(log[1]["close"], 1000);
}

TEST(DialTest, RefusalsCarryTheStatus) {
  // For each status the relay refuses the upgrade with, the error is an HTTPStatusError. It
  // carries the code, wraps the WebSocket client's own error text, and still matches that inner
  // error through base::Is.
  for (int status : {401, 403, 500}) {
    auto relay = StartRelay({.refuse_status = status});
    ASSERT_TRUE(relay);
    auto ws = Dial(base::Background(), ConfigFor(*relay));
    ASSERT_FALSE(ws);
    const auto* http = base::As<HTTPStatusError>(ws.error());
    ASSERT_NE(http, nullptr) << ws.error().Text();
    EXPECT_EQ(http->StatusCode, status);
    const std::string inner =
        "websocket: expected handshake response status code 101 but got " + std::to_string(status);
    EXPECT_EQ(http->Err.Text(), inner);
    EXPECT_EQ(ws.error().Text(),
              "relay rejected WebSocket upgrade with HTTP " + std::to_string(status) + ": " + inner);
    EXPECT_TRUE(base::Is(ws.error(), http->Err)) << "unwraps to the client's error";
  }
  // A wrong token is the relay's own 401.
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  DialConfig config = ConfigFor(*relay);
  config.Token = std::string(40, 'w');
  auto ws = Dial(base::Background(), config);
  ASSERT_FALSE(ws);
  ASSERT_NE(base::As<HTTPStatusError>(ws.error()), nullptr);
  EXPECT_EQ(base::As<HTTPStatusError>(ws.error())->StatusCode, 401);
}

TEST(DialTest, MissingSubprotocolIsClosedWithPolicyViolation) {
  // The relay answers 101 but names no subprotocol. The upgrade succeeded, so the error is not an
  // HTTPStatusError; the carrier then closes with 1008 and a reason. The log holds exactly the
  // request and that close.
  auto relay = StartRelay({.no_subprotocol = true});
  ASSERT_TRUE(relay);
  auto ws = Dial(base::Background(), ConfigFor(*relay));
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().Text(), "relay did not negotiate required subprotocol");
  EXPECT_EQ(base::As<HTTPStatusError>(ws.error()), nullptr);
  auto log = RelayLog(*relay, [](const nlohmann::json& j) { return j.contains("close"); });
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1]["close"], 1008);
  EXPECT_EQ(log[1]["reason"], "subprotocol required");
}

TEST(DialTest, Markers) {
  struct Case {
    const char* name;
    RelayOptions options;
    std::string error;       // empty: the dial succeeds
    std::string first_bytes;  // then read at once
  };
  // Each case changes how the relay delivers its rendezvous marker. Bytes that follow the marker
  // must be the first bytes read from the carrier. The echo afterwards checks that the carrier
  // still carries data once the marker is consumed.
  const Case cases[] = {
      {"split in two messages", {.split_marker = true, .echo = true}, "", ""},
      {"bytes after the marker", {.after_marker = "peer bytes", .echo = true}, "", "peer bytes"},
      {"split with bytes after", {.split_marker = true, .after_marker = "more", .echo = true}, "", "more"},
      {"v2", {.bad_marker = true, .echo = true}, "relay returned an invalid rendezvous marker", ""},
  };
  for (const auto& c : cases) {
    auto relay = StartRelay(c.options);
    ASSERT_TRUE(relay);
    auto ws = Dial(base::Background(), ConfigFor(*relay));
    if (!c.error.empty()) {
      ASSERT_FALSE(ws) << c.name;
      EXPECT_EQ(ws.error().Text(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(ws) << c.name << ": " << ws.error().Text();
    if (!c.first_bytes.empty()) {
      EXPECT_EQ(ReadExactly(**ws, c.first_bytes.size()).value_or("?"), c.first_bytes);
    }
    ASSERT_TRUE((*ws)->Write(Bytes("echo")));
    EXPECT_EQ(ReadExactly(**ws, 4).value_or("?"), "echo") << c.name;
  }
}

TEST_P(BothRelaysTest, NoPeerEndsAtTheRendezvousTimeOutOrTheContext) {
  auto relay = StartRelay({.kind = GetParam()});
  ASSERT_TRUE(relay);
  DialConfig config = ConfigFor(*relay);
  // With no peer ever joining, the 300 ms rendezvous limit ends the dial with a timeout error.
  config.RendezvousTimeout = std::chrono::milliseconds(300);
  auto timed_out = Dial(base::Background(), config);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().Text(), "wait for relay rendezvous: i/o timeout");
  EXPECT_TRUE(base::Is(timed_out.error(), base::ErrTimeout()));

  // The relay has let go of the first admin once its connection closed.
  RelayLog(*relay, [](const nlohmann::json& j) { return j.contains("close"); });
  // A 60 s limit ensures that only the cancellation 300 ms later can end this dial.
  config.RendezvousTimeout = std::chrono::seconds(60);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel();
  });
  auto canceled = Dial(ctx, config);
  canceller.join();
  ASSERT_FALSE(canceled);
  EXPECT_EQ(canceled.error().Text(), "wait for relay rendezvous: context canceled");
  EXPECT_TRUE(base::Is(canceled.error(), base::ErrCanceled()));
}

TEST(DialTest, TransportFailuresAreConnectErrors) {
  // Nothing listens yet on the relay's port.
  auto relay = StartRelay({.listen_delay_ms = 600000});
  ASSERT_TRUE(relay);
  // The relay gave its port back until it listens, and any other process
  // may take it meanwhile. A port held by a socket that is bound but does
  // not listen refuses connections just the same, and nobody else can take
  // it while the socket lives.
  int held_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(held_fd, 0);
  sockaddr_in held_addr{};
  held_addr.sin_family = AF_INET;
  held_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t held_len = sizeof held_addr;
  ASSERT_EQ(::bind(held_fd, reinterpret_cast<sockaddr*>(&held_addr), sizeof held_addr), 0);
  ASSERT_EQ(::getsockname(held_fd, reinterpret_cast<sockaddr*>(&held_addr), &held_len), 0);
  const std::string held_port = std::to_string(ntohs(held_addr.sin_port));
  DialConfig refused_config = ConfigFor(*relay);
  refused_config.RelayURL = "wss://127.0.0.1:" + held_port + "/v1/connect";
  auto refused = Dial(base::Background(), refused_config);
  ::close(held_fd);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "connect to relay: dial tcp 127.0.0.1:" + held_port + ": connect: connection refused");
  EXPECT_EQ(base::As<HTTPStatusError>(refused.error()), nullptr);
  // The refusal errno survives the wrapping, and the error is not an HTTPStatusError.
  EXPECT_EQ(base::ErrnoOf(refused.error()), ECONNREFUSED);

  // A listener that never answers: the handshake time-out ends the dial.
  auto silent = netio::Listener::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(silent);
  std::shared_ptr<netio::Conn> held;
  std::thread acceptor([&] {
    auto c = (*silent)->Accept();
    if (c) held = *c;
  });
  DialConfig config = ConfigFor(*relay);
  config.RelayURL = "wss://" + (*silent)->Addr().address + "/v1/connect";
  config.HandshakeTimeout = std::chrono::milliseconds(300);
  auto slow = Dial(base::Background(), config);
  // Under load the time-out may end the dial before it connected at all:
  // closing the listener then wakes the acceptor.
  (void)(*silent)->Close();
  acceptor.join();
  ASSERT_FALSE(slow);
  // Normally the TLS hello waits in vain; on a loaded machine the time-out
  // may already end the TCP connection ("dial tcp ...: context deadline
  // exceeded").
  EXPECT_TRUE(slow.error().Text().starts_with("connect to relay: ")) << slow.error().Text();
  EXPECT_TRUE(slow.error().Text().ends_with("context deadline exceeded")) << slow.error().Text();
  EXPECT_TRUE(base::Is(slow.error(), base::ErrDeadlineExceeded()));
}

TEST(DialTest, TheRelayCertificateIsChecked) {
  auto relay = StartRelay({.echo = true});
  ASSERT_TRUE(relay);
  struct Case {
    const char* name;
    std::function<void(DialConfig&)> change;
  };
  // A second, unrelated CA is made inside the relay's directory.
  auto other_ca_dir = relay->Dir() + "/other";
  std::filesystem::create_directory(other_ca_dir);
  ASSERT_TRUE(testpeers::MakeTestCertificates(other_ca_dir));
  const Case cases[] = {
      {"another CA", [&](DialConfig& c) { c.TLS = *NewTLSConfig(ReadFile(other_ca_dir + "/ca.pem"), ""); }},
      {"the system store", [&](DialConfig& c) { c.TLS = *NewTLSConfig(std::nullopt, ""); }},
      {"another name", [&](DialConfig& c) { c.TLS.ServerName = "relay.example"; }},
  };
  for (const auto& c : cases) {
    DialConfig config = ConfigFor(*relay);
    c.change(config);
    auto ws = Dial(base::Background(), config);
    ASSERT_FALSE(ws) << c.name;
    EXPECT_TRUE(ws.error().Text().starts_with("connect to relay: tls handshake: ")) << ws.error().Text();
  }
  // The certificate's DNS name passes as the server name.
  DialConfig named = ConfigFor(*relay);
  // Of the names tried here, "localhost" is the one the relay's certificate carries.
  named.TLS.ServerName = "localhost";
  EXPECT_TRUE(Dial(base::Background(), named)) << "localhost";
}

// Contexts are shared by configurations with the same roots: one with
// other roots, made while a context trusting this relay is kept, still
// refuses it, and a bundle with more roots is a context of its own.
TEST(DialTest, OnlyConfigurationsWithTheSameRootsShareAContext) {
  auto relay = StartRelay({.echo = true});
  ASSERT_TRUE(relay);
  auto other_ca_dir = relay->Dir() + "/other";
  std::filesystem::create_directory(other_ca_dir);
  ASSERT_TRUE(testpeers::MakeTestCertificates(other_ca_dir));
  const std::string ours = relay->CAPem(), other = ReadFile(other_ca_dir + "/ca.pem");
  // The same roots with a different server name share one Context pointer; only ServerName differs
  // between the two configs.
  auto first = NewTLSConfig(ours, ""), named = NewTLSConfig(ours, "localhost");
  ASSERT_TRUE(first && named);
  EXPECT_EQ(first->Context, named->Context);
  EXPECT_EQ(named->ServerName, "localhost");

  struct Case {
    const char* name;
    std::optional<std::string> roots;
    bool accepted;
  };
  // "both CAs" concatenates two PEM bundles, so it is accepted through our CA yet gets a context
  // of its own. "our CA again" comes after the other bundles, so any change they made to the
  // shared context would show up there.
  const Case cases[] = {
      {"our CA", ours, true},           {"another CA", other, false}, {"both CAs", other + ours, true},
      {"the system store", std::nullopt, false}, {"our CA again", ours, true},
  };
  for (const auto& c : cases) {
    DialConfig config = ConfigFor(*relay);
    auto tls = NewTLSConfig(c.roots, "");
    ASSERT_TRUE(tls) << c.name;
    // Contexts are compared by pointer. Sharing is expected exactly when the roots equal `ours`
    // byte for byte.
    EXPECT_EQ(tls->Context == first->Context, c.roots == ours) << c.name;
    config.TLS = *tls;
    auto ws = Dial(base::Background(), config);
    EXPECT_EQ(static_cast<bool>(ws), c.accepted) << c.name << ": " << (ws ? "" : ws.error().Text());
    if (ws) {
      EXPECT_TRUE((*ws)->Close()) << c.name;
    }
  }
}

// A CONNECT proxy on loopback that sends every tunnel to `target`.
class TestProxy {
 public:
  // A refuse_status of 0 tunnels every CONNECT; any other value answers each CONNECT with that
  // status and closes. Serve starts on its own thread as soon as the listener is up.
  TestProxy(std::string target, int refuse_status = 0) : target_(std::move(target)), refuse_(refuse_status) {
    auto l = netio::Listener::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(l);
    listener_ = *std::move(l);
    thread_ = std::thread([this] { Serve(); });
  }
  // Closing the listener makes Accept fail, which ends Serve. pipes_ is only changed by Serve, so
  // it is joined only after thread_ has been joined. Each Copy ends once either side closes.
  ~TestProxy() {
    (void)listener_->Close();
    thread_.join();
    for (auto& t : pipes_) t.join();
  }
  std::string URL() const { return "http://" + listener_->Addr().address; }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // The request head is read one byte at a time, so no byte after the blank line is consumed. The
  // TLS bytes that follow must reach the upstream untouched.
  void Serve() {
    for (;;) {
      auto client = listener_->Accept();
      if (!client) return;
      std::string head;
      uint8_t b;
      while (!head.ends_with("\r\n\r\n")) {
        auto n = (*client)->Read(std::span(&b, 1));
        // On a read error the partial head is still recorded.
        if (!n) break;
        head.push_back(static_cast<char>(b));
      }
      {
        std::lock_guard lock(mu_);
        requests_.push_back(head);
      }
      if (refuse_) {
        (void)base::WriteFull(**client, Bytes("HTTP/1.1 " + std::to_string(refuse_) + " No\r\nContent-Length: 0\r\n\r\n"));
        (void)(*client)->Close();
        continue;
      }
      // The requested authority is ignored; every tunnel goes to target_.
      auto upstream = netio::DialTCP(base::Background(), target_);
      if (!upstream) {
        (void)(*client)->Close();
        continue;
      }
      (void)base::WriteFull(**client, Bytes("HTTP/1.1 200 Connection established\r\n\r\n"));
      // Both lambdas hold shared copies, so each connection lives until both directions have
      // finished.
      std::shared_ptr<netio::Conn> a = *client, z = *upstream;
      pipes_.emplace_back([a, z] { Copy(*a, *z); });
      pipes_.emplace_back([a, z] { Copy(*z, *a); });
    }
  }
  // Copies in 16 KiB reads until a read or write fails. Closing both ends then makes the opposite
  // Copy fail too, so neither thread is left blocked.
  static void Copy(netio::Conn& from, netio::Conn& to) {
    uint8_t buf[16384];
    for (;;) {
      auto n = from.Read(buf);
      if (!n || !base::WriteFull(to, std::span(buf, *n))) break;
    }
    (void)from.Close();
    (void)to.Close();
  }

  std::string target_;
  int refuse_;
  std::unique_ptr<netio::Listener> listener_;
  std::thread thread_;
  std::vector<std::thread> pipes_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

TEST(DialTest, ThroughAnHTTPConnectProxy) {
  auto relay = StartRelay({.echo = true});
  ASSERT_TRUE(relay);
  const std::string port = std::to_string(relay->Port());
  TestProxy proxy("127.0.0.1:" + port);
  DialConfig config = ConfigFor(*relay);
  // A name that is not loopback, so the proxy is used; the certificate is
  // checked for "localhost".
  config.RelayURL = "wss://relay.test:" + port + "/v1/connect";
  config.TLS.ServerName = "localhost";
  std::string proxy_url = proxy.URL();
  proxy_url.insert(7, "user:p%40ss@");
  config.Environment = ProxyEnv(proxy_url);
  auto ws = Dial(base::Background(), config);
  ASSERT_TRUE(ws) << ws.error().Text();
  ASSERT_TRUE((*ws)->Write(Bytes("via proxy")));
  EXPECT_EQ(ReadExactly(**ws, 9).value_or("?"), "via proxy");
  (void)(*ws)->Close();
  auto requests = proxy.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // Exactly one CONNECT is sent. The URL's host and port appear both as its target and as Host,
  // and the userinfo credentials go in a Basic Proxy-Authorization header.
  EXPECT_EQ(requests[0], "CONNECT relay.test:" + port + " HTTP/1.1\r\nHost: relay.test:" + port +
                             "\r\nProxy-Authorization: Basic dXNlcjpwQHNz\r\n\r\n");
  // The relay sees the URL's authority as Host, not the proxy's address.
  EXPECT_EQ(RelayLog(*relay)[0]["host"], "relay.test:" + port);
}

TEST(DialTest, ProxyRefusalIsAConnectError) {
  auto relay = StartRelay({.echo = true});
  ASSERT_TRUE(relay);
  // The tunnel target is never used, because every CONNECT is answered 407. The failure is a
  // connect error, not an HTTPStatusError.
  TestProxy proxy("127.0.0.1:1", 407);
  DialConfig config = ConfigFor(*relay);
  config.RelayURL = "wss://relay.test:" + std::to_string(relay->Port()) + "/v1/connect";
  config.Environment = ProxyEnv(proxy.URL());
  auto ws = Dial(base::Background(), config);
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().Text(), "connect to relay: proxyconnect tcp: proxy refused CONNECT with HTTP 407");
  EXPECT_EQ(base::As<HTTPStatusError>(ws.error()), nullptr);
}

TEST(DialTest, LoopbackIsNeverProxied) {
  auto relay = StartRelay({.echo = true});
  ASSERT_TRUE(relay);
  // A proxy that refuses with 403 would fail the dial if it were used. The empty request list
  // below shows that neither loopback name reached it.
  TestProxy proxy("127.0.0.1:1", 403);
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    DialConfig config = ConfigFor(*relay);
    config.RelayURL = "wss://" + host + ":" + std::to_string(relay->Port()) + "/v1/connect";
    config.Environment = ProxyEnv(proxy.URL());
    auto ws = Dial(base::Background(), config);
    ASSERT_TRUE(ws) << host << ": " << ws.error().Text();
  }
  EXPECT_TRUE(proxy.Requests().empty());
}

// TLS over the carrier, as the end-to-end session runs it: the admin and
// an agent joined by the relay, each side reading and writing on two
// threads at once.
TEST_P(BothRelaysTest, TLSOverTheCarrierInFullDuplex) {
  auto relay = StartRelay({.kind = GetParam()});
  ASSERT_TRUE(relay);
  base::Result<std::shared_ptr<WebSocketConn>> agent_ws = base::Fail("not run");
  // Each Dial blocks until the relay pairs it, so the agent dial runs on its own thread while the
  // admin dials here.
  std::thread agent_dial([&] { agent_ws = Dial(base::Background(), ConfigFor(*relay, "agent")); });
  auto admin_ws = Dial(base::Background(), ConfigFor(*relay, "admin"));
  agent_dial.join();
  ASSERT_TRUE(admin_ws) << admin_ws.error().Text();
  ASSERT_TRUE(agent_ws) << agent_ws.error().Text();

  // The agent side is a TLS server with the relay's test certificate.
  auto server_ctx = netio::NewTlsContext(true);
  ASSERT_TRUE(server_ctx);
  // The agent end serves TLS with the relay's own test certificate and key, so the admin can check
  // it against the relay CA as "localhost".
  ASSERT_EQ(SSL_CTX_use_certificate_chain_file(server_ctx->get(), relay->ServerCertFile().c_str()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(server_ctx->get(), relay->ServerKeyFile().c_str(), SSL_FILETYPE_PEM), 1);
  netio::TlsOptions server_options;
  server_options.role = netio::TlsRole::kServer;
  auto server = netio::TlsConn::New(server_ctx->get(), *agent_ws, server_options);
  ASSERT_TRUE(server);
  auto client_tls = NewTLSConfig(relay->CAPem(), "localhost");
  ASSERT_TRUE(client_tls);
  netio::TlsOptions client_options;
  client_options.configure = [](SSL* ssl) -> base::Status {
    if (SSL_set1_host(ssl, "localhost") != 1) return base::Fail("host");
    return base::Ok();
  };
  auto client = netio::TlsConn::New(client_tls->Context.get(), *admin_ws, client_options);
  ASSERT_TRUE(client);

  // Both handshakes block on each other, so the server handshake runs on its own thread.
  std::thread server_hs([&] { EXPECT_TRUE((*server)->Handshake()); });
  ASSERT_TRUE((*client)->Handshake());
  server_hs.join();

  // 1 MiB each way. The two patterns use different seeds, so crossed or reordered streams fail the
  // comparison.
  constexpr size_t kTotal = 1 << 20;
  auto pattern = [](char seed) {
    std::string s(kTotal, '\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(seed + i * 13);
    return s;
  };
  const std::string up = pattern(1), down = pattern(7);
  auto writer = [](netio::Conn& c, const std::string& data) {
    // Writes go in 10000-byte chunks. All four threads run at once, so each side reads and writes
    // on the carrier at the same time.
    for (size_t at = 0; at < data.size(); at += 10000) {
      auto st = base::WriteFull(c, Bytes(std::string_view(data).substr(at, 10000)));
      ASSERT_TRUE(st) << st.error().Text();
    }
  };
  std::string got_up, got_down;
  std::thread t1([&] { writer(**client, up); });
  std::thread t2([&] { writer(**server, down); });
  std::thread t3([&] { got_up = ReadExactly(**server, kTotal).value_or("failed"); });
  std::thread t4([&] { got_down = ReadExactly(**client, kTotal).value_or("failed"); });
  t1.join();
  t2.join();
  t3.join();
  t4.join();
  // EXPECT_TRUE rather than EXPECT_EQ, so a failure does not print two 1 MiB strings.
  EXPECT_TRUE(got_up == up);
  EXPECT_TRUE(got_down == down);

  // Closing the admin side ends the agent's stream.
  EXPECT_TRUE((*client)->Close());
  uint8_t b[1];
  auto end = (*server)->Read(b);
  EXPECT_FALSE(end);
}

}  // namespace
}  // namespace brantel::transport::wss
