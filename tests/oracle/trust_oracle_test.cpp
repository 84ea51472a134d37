// One pairing chain and one delegation made by our code, checked by an
// independent implementation under Node (tests/oracle/trust_oracle.mjs):
// digests, transcripts and both signatures of every proof are recomputed
// there from the decoded artifacts.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "internal/admincore/local_trust.h"
#include "internal/base/testing_tempdir.h"
#include "internal/pairing/pairing_testing.h"
#include "tests/e2e/run.h"
#include "tests/oracle/oracle_run.h"

namespace brantel::admincore {
namespace {

using Json = nlohmann::json;

Client MakeClient(const base::TestTempDir& dir, const std::string& name, std::string agent_subject = {},
                  std::string agent_instance = {}) {
  Config cfg;
  cfg.StatePath = dir.Join(name + "/state.json");
  cfg.KeyDir = dir.Join(name + "/keys");
  cfg.KeyStore = "file";
  cfg.AgentSubject = std::move(agent_subject);
  cfg.AgentInstance = std::move(agent_instance);
  auto c = New(cfg);
  EXPECT_TRUE(c) << c.error().Text();
  return *c;
}

template <class T>
T Read(const std::string& path) {
  auto bytes = node::ReadArtifact(path);
  EXPECT_TRUE(bytes);
  T out;
  EXPECT_TRUE(codec::Unmarshal(*bytes, out));
  return out;
}

template <class T>
void Write(const std::string& path, const T& v) {
  auto bytes = codec::Marshal(v);
  ASSERT_TRUE(bytes);
  ASSERT_TRUE(node::WritePublicFile(path, *bytes));
}

void ExpectProof(const Json& p, const std::string& context) {
  SCOPED_TRACE(context);
  EXPECT_EQ(p["policy"], "classical+pqc-required");
  EXPECT_EQ(p["context"], context);
  EXPECT_EQ(p["ed25519"], true);
  EXPECT_EQ(p["mldsa"], true);
  EXPECT_EQ(p["key_ids_ok"], true);
}

TEST(TrustOracle, PairingChainAndDelegationVerifyIndependently) {
  base::TestTempDir dir;
  Client alice = MakeClient(dir, "alice");
  Client bob = MakeClient(dir, "bob");
  ASSERT_TRUE(InitIdentity(alice, "alice", "oracle-ns"));
  ASSERT_TRUE(InitIdentity(bob, "bob", "oracle-ns"));
  auto agent = identity::Generate("agent-1", "agent", "oracle-ns", std::chrono::nanoseconds(0), std::nullopt);
  ASSERT_TRUE(agent);

  // The pairing chain: our Admin operations around the Agent's two steps.
  Write(dir.Join("agent.bundle"), agent->bundle);
  ASSERT_TRUE(PairingRequest(alice, dir.Join("agent.bundle"), dir.Join("request")));
  auto request = Read<pairing::Request>(dir.Join("request"));
  state::Permission granted;
  granted.Shell = true;
  granted.FileRoots = {"/srv"};
  granted.TCPTargets = {"127.0.0.1:22"};
  auto response =
      pairing::testing::SignResponse(request, agent->bundle, agent->secrets, granted, pairing::Bytes(32, 3));
  ASSERT_TRUE(response);
  Write(dir.Join("response"), *response);
  ASSERT_TRUE(PairingConfirm(alice, dir.Join("request"), dir.Join("response"), dir.Join("confirmation")));
  auto receipt = pairing::testing::SignReceipt(*response, Read<pairing::Confirmation>(dir.Join("confirmation")),
                                               agent->secrets);
  ASSERT_TRUE(receipt);
  Write(dir.Join("receipt"), *receipt);
  auto paired = PairingComplete(alice, dir.Join("request"), dir.Join("response"), dir.Join("confirmation"),
                                dir.Join("receipt"));
  ASSERT_TRUE(paired) << paired.error().Text();

  // The delegation and its revocation.
  ASSERT_TRUE(ExportIdentity(bob, dir.Join("bob.bundle")));
  Client selecting = MakeClient(dir, "alice", "agent-1", agent->bundle.DeviceInstanceID);
  auto grant = GrantDelegation(selecting, dir.Join("bob.bundle"), dir.Join("grant"), std::chrono::hours(2), true,
                               false, {"/srv/app"}, {"127.0.0.1:22"}, {});
  ASSERT_TRUE(grant) << grant.error().Text();
  ASSERT_TRUE(InstallDelegation(bob, dir.Join("grant")));
  ASSERT_TRUE(CreateDelegationRevocation(alice, dir.Join("grant"), "operator-revoked", dir.Join("revocation")));

  Json got = oracle::RunOracle(dir, "trust_oracle.mjs", {{"pairing",
                              {{"request", dir.Join("request")},
                               {"response", dir.Join("response")},
                               {"confirmation", dir.Join("confirmation")},
                               {"receipt", dir.Join("receipt")}}},
                             {"delegation", {{"grant", dir.Join("grant")}, {"revocation", dir.Join("revocation")}}}});
  const Json& p = got["pairing"];
  EXPECT_EQ(p["canonical"], Json::array({true, true, true, true}));
  EXPECT_EQ(p["expected_agent_digest_ok"], true);
  EXPECT_EQ(p["request_digest_ok"], true);
  EXPECT_EQ(p["response_digest_ok"], true);
  EXPECT_EQ(p["confirmation_digest_ok"], true);
  EXPECT_EQ(p["window"], 900);
  EXPECT_EQ(p["profile"], "brantel-v1-x25519mlkem768-ed25519");
  ASSERT_EQ(p["proofs"].size(), 4u);
  ExpectProof(p["proofs"][0], "brantel/pairing/request/v1");
  ExpectProof(p["proofs"][1], "brantel/pairing/response/v1");
  ExpectProof(p["proofs"][2], "brantel/pairing/confirmation/v1");
  ExpectProof(p["proofs"][3], "brantel/pairing/receipt/v1");

  const Json& d = got["delegation"];
  EXPECT_EQ(d["canonical"], Json::array({true, true}));
  EXPECT_EQ(d["grant_id"], grant->GrantID);
  EXPECT_EQ(d["revoked_grant_id"], grant->GrantID);
  EXPECT_EQ(d["grant_digest_ok"], true);
  EXPECT_EQ(d["permissions"],
            Json({{"diagnostic", true}, {"shell", false}, {"file_roots", {"/srv/app"}}, {"tcp_targets", {"127.0.0.1:22"}}}));
  ASSERT_EQ(d["proofs"].size(), 2u);
  ExpectProof(d["proofs"][0], "brantel/authorization/delegation/v1");
  ExpectProof(d["proofs"][1], "brantel/authorization/revocation/v1");
}

}  // namespace
}  // namespace brantel::admincore
