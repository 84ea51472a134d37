/*
 * Checks that logical connections over one pair of fake parent sessions give each stream its own
 * session identifier, agreed by both ends, and that a parent whose TLS state is not a fresh hybrid
 * session is refused. MakeParents supplies the fake parent pair and an Info. OpenStream wraps a
 * new socket pair as two logical connections and runs the Admin's full authenticated opening
 * against the test Agent on a second thread.
 */
#include "internal/session/logical.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/netio/socket.h"
#include "internal/session/internal.h"
#include "internal/session/proof.h"
#include "internal/session/session_testing.h"
#include "tests/peers/agent/agent.h"

namespace brantel::session {
namespace {

using testing::FakeSessionPair;
using testing::Ids;

// The two ends of one fake TLS session, plus the parent Info whose SessionID becomes the prefix of
// every stream's scope.
struct Parents {
  std::shared_ptr<testing::FakeTlsConn> admin, agent;
  Info info;
};

Parents MakeParents() {
  auto [a, b] = FakeSessionPair();
  Parents p{a, b, {}};
  // Only this text matters here: it prefixes each stream's scope, and the test checks that stream
  // identifiers differ from it.
  p.info.SessionID = "0123456789abcdef0123456789abcdef";
  p.info.Curve = std::string(kCurveName);
  p.info.Profile = std::string(kSessionProfile);
  p.info.StreamType = "shell";
  return p;
}

// An authenticated session over stream `id` of the parents, with the test
// Agent on the other end; returns both sides' identifiers.
std::pair<std::string, std::string> OpenStream(const Parents& parents, uint32_t id, std::string_view stream_type) {
  const auto& ids = Ids();
  // Each stream gets a fresh socket pair for its bytes, while the TLS state of both ends comes
  // from the shared fake parents.
  auto streams = netio::SocketPair();
  EXPECT_TRUE(streams);
  auto admin = LogicalConnection(streams->first, id, parents.admin, parents.info);
  auto agent = LogicalConnection(streams->second, id, parents.agent, parents.info);
  testagent::Report report;
  // The Agent serves on its own thread because each side blocks waiting for the other's frames.
  std::jthread peer([&] {
    testagent::Config config{ids.agent, ids.admin.bundle, {}};
    report = testagent::ServeOpened(base::Background(), config, *agent);
  });
  auto info = OpenAuthenticatedClient(base::Background(), *admin, stream_type, ids.admin.bundle, ids.admin.secrets,
                                      ids.agent.bundle);
  EXPECT_TRUE(info) << info.error().Text();
  (void)admin->Close();
  peer.join();
  EXPECT_EQ(report.error, "");
  // A failed Admin side yields an empty identifier, which the caller's equality checks then
  // expose.
  return {info ? info->SessionID : "", report.session_id};
}

TEST(LogicalConnection, EachStreamHasItsOwnIdentifierOnBothSides) {
  auto parents = MakeParents();
  // Same parents and stream type for both streams, so only the stream id differs; different
  // identifiers can then only come from the scope.
  auto [admin3, agent3] = OpenStream(parents, 3, "file");
  auto [admin5, agent5] = OpenStream(parents, 5, "file");
  EXPECT_EQ(admin3, agent3);
  EXPECT_EQ(admin5, agent5);
  EXPECT_NE(admin3, admin5);
  // The stream's identifier also differs from the parent session's own.
  EXPECT_NE(admin3, parents.info.SessionID);

  auto streams = netio::SocketPair();
  auto logical = LogicalConnection(streams->first, 7, parents.admin, parents.info);
  auto* scoper = netio::FacetOf<netio::SessionScoper>(*logical);
  ASSERT_NE(scoper, nullptr);
  EXPECT_EQ(scoper->SessionScope(), "0123456789abcdef0123456789abcdef/7");
  // Closing the stream leaves the parent alone.
  ASSERT_TRUE(logical->Close());
  // A write on the parent still succeeds after the logical connection closed, showing that Close
  // reached only the stream.
  EXPECT_TRUE(parents.admin->Write(std::vector<uint8_t>{1}));
}

TEST(LogicalConnection, RefusesAParentThatIsNotAFreshHybridSession) {
  const auto& ids = Ids();
  const std::string want = "secure channel handshake: logical stream requires a fresh authenticated hybrid TLS parent";
  struct Case {
    const char* name;
    std::function<void(netio::ConnectionState&)> edit;
  };
  // Each case breaks exactly one of the conditions HandshakeContext checks on the Admin's parent
  // state; all must give the same message.
  const Case cases[] = {
      {"resumed", [](auto& s) { s.did_resume = true; }},
      {"other protocol", [](auto& s) { s.negotiated_protocol = "h2"; }},
      {"no protocol", [](auto& s) { s.negotiated_protocol.clear(); }},
      {"X25519", [](auto& s) { s.group = 29; }},
      {"TLS 1.2", [](auto& s) { s.version = 0x0303; }},
      {"handshake not complete", [](auto& s) { s.handshake_complete = false; }},
  };
  for (const auto& c : cases) {
    auto parents = MakeParents();
    c.edit(parents.admin->State());
    auto streams = netio::SocketPair();
    auto logical = LogicalConnection(streams->first, 1, parents.admin, parents.info);
    // OpenClient wraps the refusal as "secure channel handshake: ...", which is why the expected
    // text carries that prefix.
    auto info = OpenClient(base::Background(), *logical, "file", ids.admin.bundle, ids.agent.bundle);
    ASSERT_FALSE(info) << c.name;
    EXPECT_EQ(info.error().Text(), want) << c.name;
  }

  // An ended context reports itself instead.
  auto parents = MakeParents();
  // The parent is made invalid as well, so a context error here shows that the context check comes
  // before the parent check.
  parents.admin->State().did_resume = true;
  auto streams = netio::SocketPair();
  auto logical = LogicalConnection(streams->first, 1, parents.admin, parents.info);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto* runner = netio::FacetOf<netio::HandshakeRunner>(*logical);
  ASSERT_NE(runner, nullptr);
  auto st = runner->HandshakeContext(ctx);
  ASSERT_FALSE(st);
  // The error must be the context's own cancel error, not the parent refusal.
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled()));
  EXPECT_EQ(st.error().Text(), "context canceled");
}

}  // namespace
}  // namespace brantel::session
