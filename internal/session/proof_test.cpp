/*
 * Exercises OpenAuthenticatedClient end to end against the in-process test Agent on a fake TLS
 * session pair, with faults injected into the Agent's acknowledgement and proof, and checks
 * dualProofMessage and verifyDualProofFrame directly. Open runs the Agent on a thread under its
 * own 60 s context and the Admin on the calling thread. It then closes both ends, joins, and
 * returns both sides' results plus the Admin's connection, so tests can inspect its last deadline.
 * Failure cases compare the full "sentinel: cause" text and check that Is matches the sentinel.
 */
#include "internal/session/proof.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/identity/identity_testing.h"
#include "internal/protocol/protocol.h"
#include "internal/session/session_testing.h"
#include "tests/peers/agent/agent.h"
#include "tests/peers/agent/held.h"

namespace brantel::session {
namespace {

using testing::FakeSessionPair;

using testing::Ids;

// The prefix every failure text starts with; each test appends its expected cause.
const std::string kSentinel = "required dual-identity session was not accepted: ";

struct Outcome {
  // Preset to a failure, so an Outcome counts as failed unless Open assigns a result.
  Result<Info> admin = base::Fail("not run");
  testagent::Report agent;
  std::shared_ptr<testing::FakeTlsConn> conn;
};

// The Admin's OpenAuthenticatedClient against the in-process Agent on a
// fake TLS session.
Outcome Open(const testagent::Faults& faults, std::string_view stream_type = "file",
             base::Context ctx = base::Background()) {
  const auto& ids = Ids();
  Outcome out;
  auto [admin, agent] = FakeSessionPair();
  out.conn = admin;
  testagent::Config config{ids.agent, ids.admin.bundle, faults};
  // Separate from the Admin's context, so ending that context does not stop the Agent; the 60 s
  // limit bounds an Agent that never finishes.
  auto [agent_ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(60));
  // The agent end is copied into the lambda, so the thread holds its own reference to the
  // connection.
  std::jthread peer([&, agent = agent] {
    out.agent = testagent::ServeOpened(agent_ctx, config, *agent);
    (void)agent->Close();
  });
  out.admin = OpenAuthenticatedClient(ctx, *admin, stream_type, ids.admin.bundle, ids.admin.secrets, ids.agent.bundle);
  (void)admin->Close();
  peer.join();
  // Releases the Agent's timeout context once its thread has finished.
  cancel();
  return out;
}

TEST(OpenAuthenticatedClient, BothSidesAgree) {
  // Every stream type in kStreamTypes must open, with matching identifiers and stream types on
  // both sides.
  for (auto stream : kStreamTypes) {
    auto out = Open({}, stream);
    ASSERT_TRUE(out.admin) << stream << ": " << out.admin.error().Text();
    EXPECT_EQ(out.agent.error, "") << stream;
    EXPECT_TRUE(out.agent.admin_proof_verified) << stream;
    EXPECT_EQ(out.agent.session_id, out.admin->SessionID) << stream;
    EXPECT_EQ(out.agent.stream_type, stream);
    EXPECT_EQ(out.admin->StreamType, stream);
    // A zero time point means no deadline was left on the connection after success.
    EXPECT_EQ(out.conn->last_deadline, netio::TimePoint{});
  }
}

TEST(OpenAuthenticatedClient, AgentFaultsFailBehindTheSentinel) {
  const std::string mismatch = "session dual-identity proof profile or role mismatch";
  struct Case {
    const char* name;
    std::function<void(testagent::Faults&)> fault;
    std::string want;
  };
  // The first three cases break the hello acknowledgement, which OpenClient rejects; the rest
  // break the Agent's proof frame, which verifyDualProofFrame rejects. Both paths end behind the
  // sentinel.
  const Case cases[] = {
      {"ack version 2", [](auto& f) { f.ack_version = 2; }, "invalid session hello acknowledgement"},
      {"ack nonce 31", [](auto& f) { f.ack_nonce_size = 31; }, "invalid session hello acknowledgement"},
      {"ack nonce 33", [](auto& f) { f.ack_nonce_size = 33; }, "invalid session hello acknowledgement"},
      {"proof role admin", [](auto& f) { f.proof_role = "admin"; }, mismatch},
      {"proof version 2", [](auto& f) { f.proof_version = 2; }, mismatch},
      {"v1 profile name", [](auto& f) { f.proof_profile = "brantel-v1-x25519mlkem768-ed25519"; }, mismatch},
      {"signed under the Admin's label", [](auto& f) { f.proof_label = std::string(kAdminProofLabel); },
       "invalid agent session dual-identity proof: proof does not satisfy dual-required policy"},
      {"proof made for another stream", [](auto& f) { f.proof_stream_type = "shell"; },
       "invalid agent session dual-identity proof: invalid Ed25519 proof"},
  };
  for (const auto& c : cases) {
    testagent::Faults faults;
    c.fault(faults);
    auto out = Open(faults, "file");
    ASSERT_FALSE(out.admin) << c.name;
    EXPECT_EQ(out.admin.error().Text(), kSentinel + c.want) << c.name;
    EXPECT_TRUE(base::Is(out.admin.error(), ErrDualIdentityRequired())) << c.name;
  }
}

TEST(OpenAuthenticatedClient, CauseStaysMatchable) {
  // The Agent goes away after the hello: end of stream behind the sentinel.
  const auto& ids = Ids();
  // The Agent reads the hello and closes without acknowledging, so the Admin's next read reaches
  // end of stream.
  auto [admin, agent] = FakeSessionPair();
  std::jthread peer([agent = agent] {
    Hello h;
    (void)protocol::Read(*agent, h);
    (void)agent->Close();
  });
  auto info = OpenAuthenticatedClient(base::Background(), *admin, "shell", ids.admin.bundle, ids.admin.secrets,
                                      ids.agent.bundle);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().Text(), kSentinel + "read frame header: EOF");
  EXPECT_TRUE(base::Is(info.error(), ErrDualIdentityRequired()));
  // Both the sentinel and EOF match, because Refused joins them.
  EXPECT_TRUE(base::Is(info.error(), base::ErrEOF()));
}

TEST(OpenAuthenticatedClient, SilentAgentEndsAtTheContextDeadlineAndClearsIt) {
  // On virtual time: the deadline passes once the Agent holds the Admin.
  base::FakeSteadyClock clock;
  // Virtual clock: the 5 s timeout passes only when the test advances this clock.
  auto [root, cancel_root] = base::WithClock(base::Background(), clock);
  auto [ctx, cancel] = base::WithTimeout(root, std::chrono::seconds(5));
  testagent::Held held;
  testagent::Faults faults;
  // The Agent stays silent instead of sending its proof and signals through the hook, so the Admin
  // is blocked reading the Agent's frame.
  faults.silent_proof = true;
  faults.on_silent = held.Hook();
  Outcome out;
  std::thread admin([&] { out = Open(faults, "file", ctx); });
  // Time is advanced only once the Agent holds, so the deadline cannot pass at an earlier step of
  // the opening.
  const bool was_held = held.Wait();
  // 5 s reaches the context deadline, which comes before the 15 s step window, so the context's
  // error is the one reported.
  clock.Advance(std::chrono::seconds(5));
  admin.join();
  cancel();
  EXPECT_TRUE(was_held);
  ASSERT_FALSE(out.admin);
  EXPECT_EQ(out.admin.error().Text(), kSentinel + "context deadline exceeded");
  EXPECT_TRUE(base::Is(out.admin.error(), base::ErrDeadlineExceeded()));
  // The deadline is cleared on this failing path too.
  EXPECT_EQ(out.conn->last_deadline, netio::TimePoint{});
}

TEST(DualProofMessage, Checks) {
  const auto& ids = Ids();
  auto [conn, peer] = FakeSessionPair();
  Info good;
  // 32 hex characters decode to the 16 bytes the identifier must have.
  good.SessionID = "00112233445566778899aabbccddeeff";
  good.Curve = "X25519MLKEM768";
  good.Profile = std::string(kSessionProfile);
  good.StreamType = "file";
  const std::string profile = "privileged session does not meet the dual-identity profile";
  const std::string id = "invalid privileged session identifier";
  struct Case {
    const char* name;
    std::function<void(Info&)> edit;
    bool swap_roles;
    std::string want;
  };
  // The cases follow the check order; "profile before id" breaks both the curve and the identifier
  // and expects the profile message, which pins that order.
  const Case cases[] = {
      {"good", [](Info&) {}, false, ""},
      {"stream exec", [](Info& i) { i.StreamType = "exec"; }, false, profile},
      {"other profile", [](Info& i) { i.Profile = "brantel-v1-x25519mlkem768-ed25519"; }, false, profile},
      {"X25519", [](Info& i) { i.Curve = "X25519"; }, false, profile},
      {"short id", [](Info& i) { i.SessionID = "00112233445566778899aabbccddee"; }, false, id},
      {"odd id", [](Info& i) { i.SessionID = "0011223"; }, false, id},
      {"not hex", [](Info& i) { i.SessionID = "zz112233445566778899aabbccddeeff"; }, false, id},
      {"profile before id", [](Info& i) { i.Curve.clear(), i.SessionID.clear(); }, false, profile},
      {"roles", [](Info&) {}, true, "invalid session identity roles"},
  };
  for (const auto& c : cases) {
    Info info = good;
    c.edit(info);
    auto m = c.swap_roles ? dualProofMessage(*conn, info, ids.agent.bundle, ids.admin.bundle)
                          : dualProofMessage(*conn, info, ids.admin.bundle, ids.agent.bundle);
    if (c.want.empty()) {
      ASSERT_TRUE(m) << c.name << ": " << m.error().Text();
      DualProofBinding binding;
      ASSERT_TRUE(codec::Unmarshal(*m, binding));
      EXPECT_EQ(binding.Version, 1);
      EXPECT_EQ(binding.StreamType, "file");
      // The first and last identifier bytes come from the first and last hex pairs of the text.
      EXPECT_EQ(binding.SessionID[0], 0x00);
      EXPECT_EQ(binding.SessionID[15], 0xff);
      EXPECT_EQ(binding.AdminBundleDigest, *ids.admin.bundle.Digest());
    } else {
      ASSERT_FALSE(m) << c.name;
      EXPECT_EQ(m.error().Text(), c.want) << c.name;
    }
  }
  // Another stream type gives another message (exporter context and body).
  Info shell = good;
  shell.StreamType = "shell";
  // The stream type enters both the hashed exporter context and the encoded body, so the two
  // messages must differ.
  EXPECT_NE(*dualProofMessage(*conn, good, ids.admin.bundle, ids.agent.bundle),
            *dualProofMessage(*conn, shell, ids.admin.bundle, ids.agent.bundle));
}

TEST(VerifyDualProofFrame, HeaderBeforeSignature) {
  const auto& ids = Ids();
  Bytes message(40, 1);
  // The proof set is empty.
  DualProofFrame frame{1, std::string(kSessionProfile), "admin", {}};  // no signatures at all
  // Role "admin" where "agent" is expected fails on the header, before the empty proof is looked
  // at.
  auto st = verifyDualProofFrame("agent", kAgentProofLabel, message, ids.agent.bundle, frame);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "session dual-identity proof profile or role mismatch");
  frame.Role = "agent";
  st = verifyDualProofFrame("agent", kAgentProofLabel, message, ids.agent.bundle, frame);
  ASSERT_FALSE(st);
  // With the header right, the empty proof reaches VerifyProof and fails there.
  EXPECT_EQ(st.error().Text(), "invalid agent session dual-identity proof: proof does not satisfy dual-required policy");

  auto proof = identity::SignProof(ids.agent.bundle, ids.agent.secrets, kAgentProofLabel, message);
  ASSERT_TRUE(proof);
  frame.Proof = *proof;
  EXPECT_TRUE(verifyDualProofFrame("agent", kAgentProofLabel, message, ids.agent.bundle, frame));
  // The frame survives canonical CBOR.
  DualProofFrame back;
  // A Marshal and Unmarshal round trip must leave a frame that still verifies.
  ASSERT_TRUE(codec::Unmarshal(*codec::Marshal(frame), back));
  EXPECT_TRUE(verifyDualProofFrame("agent", kAgentProofLabel, message, ids.agent.bundle, back));
}

}  // namespace
}  // namespace brantel::session
