// The ICE agent over loopback sockets: two agents select a pair and QUIC
// runs over it; forged answers are dropped; silence fails the checks and
// ends a selected path on virtual time.
#include "internal/transport/ice/agent.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "internal/transport/ice/path_testing.h"
#include "internal/transport/ice/stun.h"
#include "internal/transport/quic/quic.h"
#include "tests/peers/agent/agent.h"

namespace brantel::transport::icequic {
namespace {

using namespace std::chrono_literals;

// Port 0 lets the system pick a free loopback port. A failed bind is recorded as a test failure
// and yields nullptr rather than stopping the test.
std::shared_ptr<UDPPath> ListenLoopback() {
  auto p = UDPPath::Listen(AddrPort{*Addr::Parse("127.0.0.1"), 0});
  EXPECT_TRUE(p) << p.error().Text();
  return p ? *p : nullptr;
}

// One side: an agent over one loopback socket and what it gathered.
struct Side {
  // Member initializers run before the constructor body, so the socket already exists when it is
  // placed in the config as both the only socket and the primary one.
  std::shared_ptr<UDPPath> socket = ListenLoopback();
  std::unique_ptr<Agent> agent;
  // mu and cv guard gathered and done, which on_candidate writes from the agent and Gather reads
  // on the test thread.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Candidate> gathered;
  bool done = false;

  explicit Side(const base::SteadyClock* clock = &base::SystemSteadyClock()) {
    AgentConfig c;
    c.sockets = {socket};
    c.primary = socket;
    // Both filters admit only loopback addresses, so local and remote candidates stay on
    // 127.0.0.1.
    c.local_filter = c.remote_filter = [](const Addr& a) { return a.IsLoopback(); };
    c.clock = clock;
    // Each gathered candidate arrives here, followed by an empty optional that marks the end of
    // gathering and sets done. Side holds a mutex, so it can be neither copied nor moved, which
    // keeps the captured this valid.
    c.on_candidate = [this](const std::optional<Candidate>& cand) {
      std::lock_guard lock(mu);
      if (cand) gathered.push_back(*cand);
      else done = true;
      cv.notify_all();
    };
    auto a = Agent::New(std::move(c));
    EXPECT_TRUE(a) << a.error().Text();
    if (a) agent = std::move(*a);
  }
  // This blocks until the end of gathering is signalled. The predicate wait also covers a signal
  // that came before the wait began, and the result is a copy of every candidate collected.
  std::vector<Candidate> Gather() {
    EXPECT_TRUE(agent->GatherCandidates());
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
    return gathered;
  }
};

// The next Binding request of the agent that reaches `p`.
std::optional<stun::Message> NextRequest(UDPPath& p) {
  // Up to 50 datagrams that are not requests are skipped, such as answers or bytes that fail to
  // decode. If a receive comes back empty, the result is empty.
  for (int i = 0; i < 50; ++i) {
    auto got = ReceiveWithin(p);
    if (!got) return std::nullopt;
    auto m = stun::Decode(got->first);
    if (m && m->cls == stun::Class::kRequest) return std::move(*m);
  }
  return std::nullopt;
}

// The Admin dials and the device accepts on two real loopback agents, then a QUIC stream carries 1
// MiB through the selected pair and back, and closing tears everything down.
TEST(AgentTest, TwoAgentsSelectAPairAndQUICRunsOverIt) {
  Side admin, device;
  auto admin_candidates = admin.Gather();
  auto device_candidates = device.Gather();
  ASSERT_EQ(admin_candidates.size(), 1u);
  EXPECT_EQ(admin_candidates[0].Endpoint(), admin.socket->Local());
  EXPECT_EQ(admin_candidates[0].type, CandidateType::kHost);
  // Candidates are handed across directly, with no signaling, and both agents learn them before
  // either one starts checks.
  for (const auto& c : device_candidates) ASSERT_TRUE(admin.agent->AddRemoteCandidate(c));
  for (const auto& c : admin_candidates) ASSERT_TRUE(device.agent->AddRemoteCandidate(c));
  // Credentials of ice-chars with the lengths RFC 8445 asks for.
  for (const auto* s : {&admin.agent->LocalUfrag(), &admin.agent->LocalPassword()}) {
    // The ufrag must be at least 4 characters and the password at least 22. The loop tells them
    // apart by comparing addresses, because it iterates over pointers.
    EXPECT_GE(s->size(), s == &admin.agent->LocalUfrag() ? 4u : 22u);
    EXPECT_EQ(s->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
              std::string::npos);
  }
  EXPECT_NE(admin.agent->LocalUfrag(), device.agent->LocalUfrag());

  // Accept and Dial each block until the other side answers, so Accept runs on its own thread.
  // Each side is given the other's credentials.
  auto accepted = std::async(std::launch::async, [&] {
    return device.agent->Accept(TestTimeout(10s), admin.agent->LocalUfrag(), admin.agent->LocalPassword());
  });
  auto dialed = admin.agent->Dial(TestTimeout(10s), device.agent->LocalUfrag(), device.agent->LocalPassword());
  ASSERT_TRUE(dialed) << dialed.error().Text();
  auto served_path = accepted.get();
  ASSERT_TRUE(served_path) << served_path.error().Text();
  EXPECT_EQ((*dialed)->Remote(), device.socket->Local());
  EXPECT_EQ((*served_path)->Remote(), admin.socket->Local());
  EXPECT_EQ((*dialed)->Local(), admin.socket->Local());
  ASSERT_TRUE(admin.agent->Selected());
  EXPECT_EQ(admin.agent->Selected()->remote.Endpoint(), device.socket->Local());

  // QUIC over the selected pair, the device as the server.
  testagent::Config agent_config{Pair().agent, Pair().admin.bundle, {}};
  auto tls = testagent::ServerContext(agent_config);
  ASSERT_TRUE(tls) << tls.error().Text();
  BridgeOptions bridge;
  const std::vector<uint8_t> admin_cert = Pair().admin.bundle.CertificateDER;
  // The server takes the client only when it presents exactly one certificate whose DER bytes
  // equal the Admin's.
  bridge.verify = [admin_cert](const netio::ConnectionState& s) -> Status {
    if (s.peer_certificates.size() != 1 || s.peer_certificates[0] != admin_cert) return base::Fail("not the Admin");
    return base::Ok();
  };
  const std::string scope(64, 'b');
  auto server = std::async(std::launch::async, [&, tls = *tls] {
    return acceptQUIC(TestTimeout(10s), *served_path, tls, bridge, scope, 2);
  });
  auto conn = dialQUIC(TestTimeout(10s), *dialed, QuicClientConfig(), scope, 2);
  ASSERT_TRUE(conn) << conn.error().Text();
  auto served = server.get();
  ASSERT_TRUE(served) << served.error().Text();

  std::shared_ptr<Conn> peer = *served;
  // Everything read is written back until Read fails at end of stream. The final half close then
  // ends the client's read loop below.
  std::jthread echo([peer] {
    std::vector<uint8_t> buf(16384);
    for (;;) {
      auto n = peer->Read(buf);
      if (!n) break;
      if (!base::WriteFull(*peer, std::span<const uint8_t>(buf.data(), *n))) break;
    }
    (void)peer->CloseWrite();
  });
  // Byte i is i*7+3 mod 256, so i=36 gives 255 and i=37 gives 6. A dropped or reordered chunk
  // therefore changes the compared content.
  std::vector<uint8_t> sent(1 << 20);
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 7 + 3);
  // Writing on its own thread while the main thread reads keeps both directions draining, so
  // neither side stalls on a full buffer.
  std::jthread writer([&] {
    EXPECT_TRUE(base::WriteFull(**conn, sent));
    EXPECT_TRUE((*conn)->CloseWrite());
  });
  std::vector<uint8_t> got, buf(65536);
  for (;;) {
    auto n = (*conn)->Read(buf);
    if (!n) break;
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
  }
  writer.join();
  EXPECT_TRUE(got == sent) << got.size();
  EXPECT_EQ(admin.agent->State(), ConnectionState::kConnected);

  // Closing the connection closes the path, which closes the agent.
  EXPECT_FALSE((*dialed)->Done().Done());
  EXPECT_TRUE((*conn)->Close());
  EXPECT_TRUE((*dialed)->Done().Done());
  EXPECT_EQ(admin.agent->State(), ConnectionState::kClosed);
  echo.join();
  (void)peer->Close();
  // The device agent is closed only once its peer connection has been closed.
  EXPECT_EQ(device.agent->State(), ConnectionState::kClosed);
}

TEST(AgentTest, ForgedAnswersAreDropped) {
  Side admin;
  admin.Gather();
  // The device here is a bare socket that answers by hand, while the stranger sends from an
  // address the agent never learned.
  auto device = ListenLoopback();    // plays the other agent by hand
  auto stranger = ListenLoopback();  // an off-path sender
  const std::string device_ufrag = "devufrag", device_password = "device-password-0123456789";
  ASSERT_TRUE(admin.agent->AddRemoteCandidate(HostCandidate(device->Local())));
  auto dialed = std::async(std::launch::async, [&] {
    return admin.agent->Dial(TestTimeout(20s), device_ufrag, device_password);
  });

  auto req = NextRequest(*device);
  ASSERT_TRUE(req);
  // The request's username is the remote ufrag, a colon, then the local ufrag.
  EXPECT_EQ(req->Username(), device_ufrag + ":" + admin.agent->LocalUfrag());
  const AddrPort admin_addr = admin.socket->Local();
  auto answer = [&](const stun::TransactionID& id, std::string_view password, bool fingerprint) {
    stun::Message r;
    r.cls = stun::Class::kSuccess;
    r.id = id;
    r.AddXorMappedAddress(admin_addr);
    return stun::Encode(r, stun::ShortTermKey(password), fingerprint);
  };
  // Flipping one bit of byte 5 gives a transaction ID that the agent never sent.
  stun::TransactionID other = req->id;
  other[5] ^= 0x10;
  // There are four forgeries: a wrong ID, the right answer from the wrong address, a wrong
  // password, and a right answer without a fingerprint. Each differs from the real answer in
  // exactly one way.
  ASSERT_TRUE(device->WriteTo(answer(other, device_password, true), admin_addr));
  ASSERT_TRUE(stranger->WriteTo(answer(req->id, device_password, true), admin_addr));
  ASSERT_TRUE(device->WriteTo(answer(req->id, "another-password-0123456789", true), admin_addr));
  ASSERT_TRUE(device->WriteTo(answer(req->id, device_password, false), admin_addr));

  // A request of ours after them: once it is answered, the forgeries have
  // been read, and none of them selected a pair.
  stun::Message marker;
  marker.cls = stun::Class::kRequest;
  marker.id = *stun::NewTransactionID();
  marker.AddUsername(admin.agent->LocalUfrag() + ":" + device_ufrag);
  marker.AddPriority(1);
  marker.AddIceControlled(1);
  ASSERT_TRUE(device->WriteTo(stun::Encode(marker, stun::ShortTermKey(admin.agent->LocalPassword()), true), admin_addr));
  bool answered = false;
  // The agent's own retransmitted checks can reach the device before the marker's answer, so up to
  // 50 datagrams are read.
  for (int i = 0; i < 50 && !answered; ++i) {
    auto got = ReceiveWithin(*device);
    ASSERT_TRUE(got);
    auto m = stun::Decode(got->first);
    answered = m && m->cls == stun::Class::kSuccess && m->id == marker.id;
  }
  ASSERT_TRUE(answered);
  EXPECT_FALSE(admin.agent->Selected());
  // The state is still checking with nothing selected, so none of the four forgeries validated the
  // pair.
  EXPECT_EQ(admin.agent->State(), ConnectionState::kChecking);

  // The real answer validates the pair; the nomination that follows is
  // answered too, and the pair is selected.
  ASSERT_TRUE(device->WriteTo(answer(req->id, device_password, true), admin_addr));
  std::optional<stun::Message> nomination;
  for (int i = 0; i < 50 && !nomination; ++i) {
    auto m = NextRequest(*device);
    ASSERT_TRUE(m);
    // Further ordinary checks can come before the request that carries USE-CANDIDATE, so only that
    // request is kept as the nomination.
    if (m->UseCandidate()) nomination = m;
  }
  ASSERT_TRUE(nomination);
  ASSERT_TRUE(device->WriteTo(answer(nomination->id, device_password, true), admin_addr));
  auto path = dialed.get();
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_EQ((*path)->Remote(), device->Local());

  // Only the selected remote's other traffic reaches the path.
  const std::vector<uint8_t> quic_like(40, 0x41);
  // The stranger's 40 bytes are sent first. The first datagram the path yields being the device's
  // 30 bytes shows that the stranger's were dropped.
  ASSERT_TRUE(stranger->WriteTo(quic_like, admin_addr));
  ASSERT_TRUE(device->WriteTo(std::vector<uint8_t>(30, 0x42), admin_addr));
  auto got = ReceiveWithin(**path);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first.size(), 30u);
  EXPECT_EQ(got->second, device->Local());
  // Closing the agent also ends the path it returned.
  admin.agent->Close();
  EXPECT_TRUE((*path)->Done().Done());
}

TEST(AgentTest, SilenceFailsTheChecksOnVirtualTime) {
  base::FakeSteadyClock clock;
  const auto start = clock.Now();
  Side admin(&clock);
  admin.Gather();
  auto silent = ListenLoopback();
  ASSERT_TRUE(admin.agent->AddRemoteCandidate(HostCandidate(silent->Local())));
  auto dialed = std::async(std::launch::async, [&] {
    // Background carries no deadline, so only the checks failing on virtual time can end this
    // Dial.
    return admin.agent->Dial(base::Background(), "devufrag", "device-password-0123456789");
  });
  while (dialed.wait_for(0ms) != std::future_status::ready) {
    // Virtual time moves 200 ms only once AwaitTimers reports true, so retransmission timeouts
    // pass without real waiting.
    if (clock.AwaitTimers(1, 100ms)) clock.Advance(200ms);
  }
  auto path = dialed.get();
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().Text(), "every ICE candidate pair failed");
  // The failure must take at least 7200 ms of virtual time, not come early.
  EXPECT_GE(clock.Now() - start, 7200ms);
  size_t requests = 0;
  while (ReceiveWithin(*silent)) ++requests;
  EXPECT_EQ(requests, 36u);
}

TEST(AgentTest, ASilentPairEndsThePathOnVirtualTime) {
  base::FakeSteadyClock clock;
  Side admin(&clock), device(&clock);
  auto a = admin.Gather();
  auto d = device.Gather();
  for (const auto& c : d) ASSERT_TRUE(admin.agent->AddRemoteCandidate(c));
  for (const auto& c : a) ASSERT_TRUE(device.agent->AddRemoteCandidate(c));
  auto accepted = std::async(std::launch::async, [&] {
    return device.agent->Accept(base::Background(), admin.agent->LocalUfrag(), admin.agent->LocalPassword());
  });
  auto dialed = admin.agent->Dial(base::Background(), device.agent->LocalUfrag(), device.agent->LocalPassword());
  ASSERT_TRUE(dialed) << dialed.error().Text();
  ASSERT_TRUE(accepted.get());
  // The device goes away; the Admin's pair hears nothing more.
  device.agent->Close();
  const auto silent_from = clock.Now();
  while (!(*dialed)->Done().Done()) {
    if (clock.AwaitTimers(1, 100ms)) clock.Advance(200ms);
    // The 20 s bound stops the loop if the path never ends. Together with the check below, the
    // path must end between 12 and 20 s of virtual silence.
    ASSERT_LT(clock.Now() - silent_from, 20s);
  }
  EXPECT_EQ(admin.agent->State(), ConnectionState::kFailed);
  EXPECT_GE(clock.Now() - silent_from, 12s);
}

}  // namespace
}  // namespace brantel::transport::icequic
