// Helpers for the tests of the ICE agent, the peer, QUIC and the
// signalling over real sockets: time-outs, datagrams, candidates, and the
// identities and TLS sessions of an Admin and its paired test Agent.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/identity/identity.h"
#include "internal/netio/socket.h"
#include "internal/netio/tls.h"
#include "internal/securechannel/securechannel.h"
#include "internal/transport/icequic/candidate.h"
#include "internal/transport/icequic/path.h"
#include "tests/peers/agent/agent.h"

namespace brantel::transport::icequic {

// A context that ends after `d` (its cancel runs at exit).
inline base::Context TestTimeout(std::chrono::milliseconds d) {
  static std::mutex mu;
  static std::vector<base::CancelFunc> keep;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), d);
  std::lock_guard lock(mu);
  keep.push_back(cancel);
  return ctx;
}

// The next datagram on the path and its source, waiting about a second of
// real time at most.
inline std::optional<std::pair<std::vector<uint8_t>, AddrPort>> ReceiveWithin(DatagramPath& p) {
  std::vector<uint8_t> buf(2048);
  for (int i = 0; i < 100; ++i) {
    AddrPort from;
    auto n = p.ReadFrom(buf, from);
    if (!n) return std::nullopt;
    if (*n) {
      buf.resize(**n);
      return std::make_pair(buf, from);
    }
    pollfd fd{p.Descriptor(), POLLIN, 0};
    ::poll(&fd, 1, 10);
  }
  return std::nullopt;
}

// A host candidate at the endpoint.
inline Candidate HostCandidate(const AddrPort& at, uint32_t priority = CandidatePriority(CandidateType::kHost, 65535)) {
  Candidate c;
  c.foundation = "1";
  c.priority = priority;
  c.address = at.addr;
  c.port = at.port;
  return c;
}

// A fresh identity, current at the real clock (the handshakes check it).
inline identity::Generated MakeIdentity(std::string_view subject, std::string_view role) {
  auto g = identity::Generate(subject, role, "example-ns", {}, std::nullopt);
  EXPECT_TRUE(g) << g.error().Text();
  return g ? std::move(*g) : identity::Generated{};
}

// The identities of the tests, made once: an Admin, the Agent paired with
// it, and a stranger with the Agent's names under another key.
struct TestPairing {
  identity::Generated admin = MakeIdentity("alice", "admin");
  identity::Generated agent = MakeIdentity("device-1", "agent");
  identity::Generated stranger = MakeIdentity("device-1", "agent");
};
inline const TestPairing& Pair() {
  static const TestPairing p;
  return p;
}

// The Admin's QUIC client profile toward the paired Agent, checked on
// `clock` (the real one when null).
inline securechannel::ClientConfiguration QuicClientConfig(const base::WallClock* clock = nullptr) {
  auto c = securechannel::clientConfigProtocol(clock, securechannel::kApplicationProtocol, Pair().admin.bundle,
                                               Pair().admin.secrets, Pair().agent.bundle);
  EXPECT_TRUE(c) << c.error().Text();
  return c ? std::move(*c) : securechannel::ClientConfiguration{};
}

// A TLS session over a socket pair, handshaken: the Admin's client profile
// toward the paired Agent against the test Agent's server profile.
inline void HandshakeTls(std::shared_ptr<netio::TlsConn>& admin, std::shared_ptr<netio::TlsConn>& agent) {
  auto server_ctx = testagent::ServerContext(testagent::Config{Pair().agent, Pair().admin.bundle, {}});
  ASSERT_TRUE(server_ctx) << server_ctx.error().Text();
  auto client_config = securechannel::ClientConfig(Pair().admin.bundle, Pair().admin.secrets, Pair().agent.bundle);
  ASSERT_TRUE(client_config) << client_config.error().Text();
  auto pair = netio::SocketPair();
  ASSERT_TRUE(pair) << pair.error().Text();
  auto client = client_config->Client(pair->first);
  ASSERT_TRUE(client);
  netio::TlsOptions server_options;
  server_options.role = netio::TlsRole::kServer;
  auto server = netio::TlsConn::New(server_ctx->get(), pair->second, server_options);
  ASSERT_TRUE(server) << server.error().Text();
  admin = *client;
  agent = *server;
  Status server_handshake = base::Ok();
  std::thread t([&] { server_handshake = agent->Handshake(); });
  auto client_handshake = admin->Handshake();
  t.join();
  ASSERT_TRUE(client_handshake) << client_handshake.error().Text();
  ASSERT_TRUE(server_handshake) << server_handshake.error().Text();
}

}  // namespace brantel::transport::icequic
