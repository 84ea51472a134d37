// Diagnose on fresh sessions in this process, over the Node test
// relay to the in-process test Agent.
#include <gtest/gtest.h>

#include <regex>

#include "internal/admincore/client.h"
#include "internal/admincore/operations/operations.h"
#include "internal/admincore/session_testing.h"

namespace brantel::admincore {
namespace {

using namespace std::chrono_literals;

class RelayDiagnose : public SharedRelay {};

// A fresh route per test keeps this test's Agent and client on their own rendezvous on the
// fixture's relay.
TEST_F(RelayDiagnose, AHealthyAgentIsVerifiedOnAnUnpooledRelaySession) {
  ASSERT_NE(relay_, nullptr);
  Pairing pairing;
  const std::string route = uniqueRoute();
  RelayAgent agent(*relay_, route, pairing.AgentConfig());
  auto client = New(pairing.ConfigFor(*relay_, route));
  ASSERT_TRUE(client) << client.error().Text();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
  // Diagnose runs here on a real client, so the timing, transport and session fields come from an
  // actual relay session and not from a script.
  const Verification v = Diagnose(*client, ctx);
  cancel();
  EXPECT_TRUE(v.Online);
  EXPECT_TRUE(v.Verified) << v.Error;
  EXPECT_EQ(v.Error, "");
  EXPECT_GT(v.EndpointRTTMillis, 0);
  EXPECT_EQ(v.Transport, "relay-wss");
  EXPECT_EQ(v.PathState, "");
  EXPECT_EQ(v.PathReason, "");
  EXPECT_EQ(v.ParentSessionID, "");
  EXPECT_EQ(v.Curve, "X25519MLKEM768");
  EXPECT_EQ(v.Profile, "brantel-v2-x25519mlkem768-ed25519-mldsa65-session-proof");
  EXPECT_TRUE(std::regex_match(v.CheckedAt, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << v.CheckedAt;
  // Wait joins the Agent's side; its report shows the Agent saw the "reachability" diagnostic on
  // the very session the Verification names.
  const testagent::Report report = agent.Wait();
  EXPECT_EQ(report.error, "");
  EXPECT_EQ(report.diagnostic, "reachability");
  EXPECT_EQ(report.session_id, v.SessionID);
}

TEST_F(RelayDiagnose, AWrongEchoIsAMismatchOnTheOneSession) {
  ASSERT_NE(relay_, nullptr);
  Pairing pairing;
  const std::string route = uniqueRoute();
  testagent::Faults faults;
  faults.wrong_echo = true;
  RelayAgent agent(*relay_, route, pairing.AgentConfig(faults));
  auto client = New(pairing.ConfigFor(*relay_, route));
  ASSERT_TRUE(client);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
  const Verification v = Diagnose(*client, ctx);
  cancel();
  EXPECT_TRUE(v.Online);
  EXPECT_FALSE(v.Verified);
  EXPECT_EQ(v.Error, "diagnostic response challenge mismatch");
  // The Agent's report names the same session as the record, so the mismatch was reported from the
  // one session and no second session was opened.
  EXPECT_EQ(v.SessionID, agent.Wait().session_id);
}

TEST_F(RelayDiagnose, APairingWithoutTheDiagnosticSwitchFailsAtTheOpening) {
  ASSERT_NE(relay_, nullptr);
  state::Permission no_diagnostic = fullPermission();
  no_diagnostic.Diagnostic = false;
  Pairing pairing(no_diagnostic);
  // The request log size is taken before the client is created, so any relay request made by New
  // or by Diagnose would change the count checked below.
  const size_t before = relay_->RequestLog().size();
  auto client = New(pairing.ConfigFor(*relay_, uniqueRoute()));
  ASSERT_TRUE(client);
  // No deadline is needed: the missing diagnostic permission ends the call before any opening, so
  // nothing here can block.
  const Verification v = Diagnose(*client, base::Background());
  EXPECT_FALSE(v.Online);
  EXPECT_EQ(v.Error, "paired Agent does not authorize diagnostics");
  EXPECT_EQ(v.SessionID, "");
  EXPECT_FALSE(v.CheckedAt.empty());
  EXPECT_EQ(relay_->RequestLog().size(), before) << "no network use";
}

}  // namespace
}  // namespace brantel::admincore
