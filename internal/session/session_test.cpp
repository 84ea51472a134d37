/*
 * Tests the session opening against an in-process pair of fake TLS connections: the Admin side
 * calls OpenClient while a thread plays the Agent with ServeHello. They check the hello's fields
 * and canonical encoding and the acknowledgement checks. They also check how handshake, frame,
 * deadline and cancellation errors surface, and that deriveInfo depends on the hello, the scope
 * and the exact exporter inputs. Both ends of each pair share one exporter secret, so equal inputs
 * give equal identifiers.
 */
#include "internal/session/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/identity/identity_testing.h"
#include "internal/protocol/protocol.h"
#include "internal/session/internal.h"
#include "internal/session/session_testing.h"

namespace brantel::session {
namespace {

using testing::FakeSessionPair;
using testing::FakeTlsConn;

using testing::Ids;

// The Agent's side of the hello: reads one hello, answers `ack` (or a
// fresh valid acknowledgement).
struct AgentHello {
  // The hello as the Agent decoded it, later fed to deriveInfo on the Agent side.
  Hello received;
  HelloAck sent;
  // The first failure of the read or the write; Ok when both went through.
  Status status = base::Ok();
};

// A failed read returns at once with nothing written; the default acknowledgement is version 1
// with 32 bytes of 0x5a, which OpenClient accepts.
AgentHello ServeHello(netio::Conn& conn, std::optional<HelloAck> ack = std::nullopt) {
  AgentHello out;
  if (auto st = protocol::Read(conn, out.received); !st) {
    out.status = st;
    return out;
  }
  out.sent = ack ? *ack : HelloAck{1, Bytes(32, 0x5a)};
  out.status = protocol::Write(conn, out.sent);
  return out;
}

TEST(StreamTypes, ExactlySix) {
  for (auto t : {"file", "shell", "diagnostic", "tcp-forward", "path-selection", "privileged-action"})
    EXPECT_TRUE(RequiresDualIdentityProof(t)) << t;
  // Near misses: empty, unknown, wrong case, a trailing space, and an underscore in place of the
  // hyphen.
  for (auto t : {"", "exec", "File", "shell ", "tcp_forward"}) EXPECT_FALSE(RequiresDualIdentityProof(t)) << t;
}

TEST(Hello, FieldsAndCanonicalKeys) {
  const auto& ids = Ids();
  auto h = newHello("shell", ids.admin.bundle, ids.agent.bundle);
  ASSERT_TRUE(h) << h.error().Text();
  auto expected = expectedHello("shell", ids.admin.bundle, ids.agent.bundle);
  ASSERT_TRUE(expected);
  EXPECT_EQ(h->Version, 1);
  EXPECT_EQ(h->Profile, "brantel-v2-x25519mlkem768-ed25519-mldsa65-session-proof");
  EXPECT_EQ(h->AdminSubject, "alice");
  EXPECT_EQ(h->AgentSubject, "device-1");
  EXPECT_EQ(h->AdminInstance, ids.admin.bundle.DeviceInstanceID);
  EXPECT_EQ(h->AgentInstance, ids.agent.bundle.DeviceInstanceID);
  EXPECT_EQ(h->AdminBundleDigest, *ids.admin.bundle.Digest());
  EXPECT_EQ(h->AgentBundleDigest, *ids.agent.bundle.Digest());
  // expectedHello leaves the nonce zero, so a differing nonce shows that newHello filled it.
  EXPECT_NE(h->Nonce, expected->Nonce);  // fresh, not zero
  Hello copy = *h;
  copy.Nonce = expected->Nonce;
  // Once the nonce is copied over, the two hellos match in every other field.
  EXPECT_EQ(copy, *expected);

  auto encoded = codec::Marshal(*h);
  ASSERT_TRUE(encoded);
  // A map of ten pairs whose keys are the integers 1 to 10 in order.
  EXPECT_EQ((*encoded)[0], 0xaa);
  // 0x01 is the integer key 1, so the keys are field numbers, not field names.
  EXPECT_EQ((*encoded)[1], 0x01);

  auto bad = expectedHello("exec", ids.admin.bundle, ids.agent.bundle);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "unsupported stream type");
}

TEST(OpenClient, BothSidesDeriveTheSameInfo) {
  const auto& ids = Ids();
  auto [admin, agent] = FakeSessionPair();
  AgentHello served;
  // The lambda copies the shared pointer so the Agent end lives as long as the thread; served is
  // read only after join.
  std::jthread peer([&, agent = agent] { served = ServeHello(*agent); });
  auto info = OpenClient(base::Background(), *admin, "file", ids.admin.bundle, ids.agent.bundle);
  peer.join();
  ASSERT_TRUE(info) << info.error().Text();
  ASSERT_TRUE(served.status);
  EXPECT_EQ(admin->handshakes, 1);
  // A zero time point means no deadline: the step's window was cleared after the hello exchange.
  EXPECT_EQ(admin->last_deadline, netio::TimePoint{});  // cleared on success
  EXPECT_EQ(info->StreamType, "file");
  EXPECT_EQ(info->Profile, kSessionProfile);
  EXPECT_EQ(info->Curve, "X25519MLKEM768");
  EXPECT_THAT(info->SessionID, ::testing::MatchesRegex("[0-9a-f]{32}"));

  // The Agent derives from the acknowledgement it sent and the hello it received; equality shows
  // that both ends agree on every Info field.
  auto theirs = deriveInfo(*agent, served.sent.Version, served.sent.Nonce, served.received);
  ASSERT_TRUE(theirs) << theirs.error().Text();
  EXPECT_EQ(*theirs, *info);
}

TEST(OpenClient, InfoJSONHasOnlyTheSetKeys) {
  Info info;
  info.Transport = "relay-wss";
  info.SessionID = "00112233445566778899aabbccddeeff";
  info.Curve = "X25519MLKEM768";
  info.Profile = std::string(kSessionProfile);
  info.StreamType = "shell";
  // Empty path fields are omitted, and the keys keep the order of Info::Fields.
  EXPECT_EQ(codec::ToJSON(info).dump(),
            R"({"transport":"relay-wss","SessionID":"00112233445566778899aabbccddeeff","Curve":"X25519MLKEM768",)"
            R"("Profile":"brantel-v2-x25519mlkem768-ed25519-mldsa65-session-proof","StreamType":"shell"})");
  Info back;
  ASSERT_TRUE(codec::Unmarshal(*codec::Marshal(info), back));
  EXPECT_EQ(back, info);
}

TEST(OpenClient, InvalidAcknowledgements) {
  const auto& ids = Ids();
  // Two wrong versions and three wrong nonce lengths; each one fails the same single check.
  const std::vector<HelloAck> acks = {{2, Bytes(32, 1)}, {0, Bytes(32, 1)}, {1, Bytes(31, 1)}, {1, Bytes(33, 1)},
                                      {1, Bytes{}}};
  for (const auto& ack : acks) {
    auto [admin, agent] = FakeSessionPair();
    // The Agent's result is ignored; the Admin's error is what is tested.
    std::jthread peer([&, agent = agent] { ServeHello(*agent, ack); });
    auto info = OpenClient(base::Background(), *admin, "shell", ids.admin.bundle, ids.agent.bundle);
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().Text(), "invalid session hello acknowledgement") << ack.Version << "/" << ack.Nonce.size();
  }
}

TEST(OpenClient, UnsupportedStreamTypeOnlyAfterTheHandshake) {
  const auto& ids = Ids();
  auto [admin, agent] = FakeSessionPair();
  auto info = OpenClient(base::Background(), *admin, "exec", ids.admin.bundle, ids.agent.bundle);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().Text(), "unsupported stream type");
  // The stream type is refused only after one handshake, and no hello is written.
  EXPECT_EQ(admin->handshakes, 1);
}

TEST(OpenClient, HandshakeFailureIsWrapped) {
  const auto& ids = Ids();
  auto [admin, agent] = FakeSessionPair();
  Error cause("tls handshake: bad certificate");
  // The handshake fails first, so the unsupported "exec" is never checked.
  admin->handshake_error = cause;
  auto info = OpenClient(base::Background(), *admin, "exec", ids.admin.bundle, ids.agent.bundle);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().Text(), "secure channel handshake: tls handshake: bad certificate");
  EXPECT_TRUE(base::Is(info.error(), cause));
}

TEST(OpenClient, FrameErrorsPassUnwrapped) {
  const auto& ids = Ids();
  auto [admin, agent] = FakeSessionPair();
  std::jthread peer([agent = agent] {
    Hello h;
    (void)protocol::Read(*agent, h);
    (void)agent->Close();
  });
  auto info = OpenClient(base::Background(), *admin, "diagnostic", ids.admin.bundle, ids.agent.bundle);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().Text(), "read frame header: EOF");
  // The Agent closes after reading the hello, so the Admin's read of the acknowledgement hits EOF;
  // the frame error reaches the caller without a session prefix.
  EXPECT_TRUE(base::Is(info.error(), base::ErrEOF()));
}

TEST(OpenClient, ContextDeadlineBoundsTheHelloAndIsReported) {
  const auto& ids = Ids();
  auto [admin, agent] = FakeSessionPair();
  // The 2 s context ends before the 15 s step window, so the context's deadline is the one that
  // gets set.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(2));
  auto info = OpenClient(ctx, *admin, "shell", ids.admin.bundle, ids.agent.bundle);  // the Agent never answers
  cancel();
  ASSERT_FALSE(info);
  EXPECT_TRUE(base::Is(info.error(), base::ErrDeadlineExceeded())) << info.error().Text();
  // Both windows (handshake, hello) end at the context's deadline, not 15 s
  // from now; each is cleared when its step ends, and an end of the context
  // may then pull the deadline into the past.
  std::vector<netio::TimePoint> set;
  // Zero entries are clearings of the deadline and are dropped; the first two set values belong to
  // the handshake and the hello.
  for (netio::TimePoint t : admin->deadlines)
    if (t != netio::TimePoint{}) set.push_back(t);
  ASSERT_GE(set.size(), 2u);
  EXPECT_EQ(set[0], *ctx.Deadline());
  EXPECT_EQ(set[1], *ctx.Deadline());
}

TEST(OpenClient, CancellationInterruptsABlockedRead) {
  const auto& ids = Ids();
  auto [admin, agent] = FakeSessionPair();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::jthread peer([&, agent = agent] {
    Hello h;
    (void)protocol::Read(*agent, h);
    // Cancelling after the hello has been read leaves the Admin blocked in its read of the
    // acknowledgement.
    cancel();
  });
  auto info = OpenClient(ctx, *admin, "shell", ids.admin.bundle, ids.agent.bundle);
  ASSERT_FALSE(info);
  EXPECT_TRUE(base::Is(info.error(), base::ErrCanceled())) << info.error().Text();
  EXPECT_EQ(info.error().Text(), "context canceled");
}

TEST(DeriveInfo, IdentifiersDifferByHelloAndByScope) {
  const auto& ids = Ids();
  auto [a, b] = FakeSessionPair();
  auto h1 = newHello("shell", ids.admin.bundle, ids.agent.bundle);
  auto h2 = newHello("shell", ids.admin.bundle, ids.agent.bundle);
  Bytes nonce(32, 7);
  auto i1 = deriveInfo(*a, 1, nonce, *h1);
  auto i2 = deriveInfo(*a, 1, nonce, *h2);
  ASSERT_TRUE(i1 && i2);
  // The two hellos differ only in their random nonces, and that alone changes the identifier.
  EXPECT_NE(i1->SessionID, i2->SessionID);

  auto [s3, s3peer] = FakeSessionPair();
  auto [s5, s5peer] = FakeSessionPair();
  s3->SetScope("00112233445566778899aabbccddeeff/3");
  // Same hello, nonce and secret; only the scope differs, and a scoped identifier also differs
  // from the unscoped one.
  s5->SetScope("00112233445566778899aabbccddeeff/5");
  auto i3 = deriveInfo(*s3, 1, nonce, *h1);
  auto i5 = deriveInfo(*s5, 1, nonce, *h1);
  ASSERT_TRUE(i3 && i5);
  EXPECT_NE(i3->SessionID, i5->SessionID);
  EXPECT_NE(i3->SessionID, i1->SessionID);
}

TEST(DeriveInfo, ExporterInputs) {
  // The exporter gets the label and the hash of prefix, binding and scope.
  const auto& ids = Ids();
  auto [a, b] = FakeSessionPair();
  auto h = newHello("file", ids.admin.bundle, ids.agent.bundle);
  std::string seen_label;
  Bytes seen_context;
  // A wrapper that records what the exporter is asked.
  struct Recording final : netio::Conn, netio::ConnectionStateSource {
    FakeTlsConn* inner;
    std::string* label;
    Bytes* context;
    Result<size_t> Read(std::span<uint8_t> buf) override { return inner->Read(buf); }
    Result<size_t> Write(std::span<const uint8_t> buf) override { return inner->Write(buf); }
    Status Close() override { return inner->Close(); }
    Status SetReadDeadline(netio::TimePoint t) override { return inner->SetReadDeadline(t); }
    Status SetWriteDeadline(netio::TimePoint t) override { return inner->SetWriteDeadline(t); }
    netio::Addr LocalAddr() const override { return inner->LocalAddr(); }
    netio::Addr RemoteAddr() const override { return inner->RemoteAddr(); }
    netio::ConnectionState ConnectionState() override {
      auto s = inner->ConnectionState();
      auto real = s.export_keying_material;
      s.export_keying_material = [this, real](std::string_view l, std::span<const uint8_t> c, size_t n) {
        *label = l;
        context->assign(c.begin(), c.end());
        return real(l, c, n);
      };
      return s;
    }
  } rec;
  rec.inner = a.get();
  rec.label = &seen_label;
  rec.context = &seen_context;
  Bytes nonce(32, 9);
  auto info = deriveInfo(rec, 1, nonce, *h);
  ASSERT_TRUE(info);
  EXPECT_EQ(seen_label, "brantel session id v1");
  SessionBinding binding{*h, HelloAck{1, nonce}};
  auto encoded = codec::Marshal(binding);
  // The expected context rebuilds the 19-byte prefix from 18 characters and a NUL, then appends
  // the encoded binding, with no scope part since none is set.
  std::string input("Brantel session v1", 18);
  input.push_back('\0');
  input.append(encoded->begin(), encoded->end());
  const base::Sha256Digest digest = base::Sha256(input);
  EXPECT_EQ(seen_context, Bytes(digest.begin(), digest.end()));

  auto failing = [](std::string_view, std::span<const uint8_t>, size_t) -> Result<std::vector<uint8_t>> {
    return base::Fail("exporter unavailable");
  };
  // A connection whose state holds only an exporter that always fails; its error must come back
  // under the "derive session id" prefix.
  struct Failing final : netio::Conn, netio::ConnectionStateSource {
    std::function<Result<std::vector<uint8_t>>(std::string_view, std::span<const uint8_t>, size_t)> fn;
    Result<size_t> Read(std::span<uint8_t>) override { return base::Fail("no"); }
    Result<size_t> Write(std::span<const uint8_t>) override { return base::Fail("no"); }
    Status Close() override { return base::Ok(); }
    Status SetReadDeadline(netio::TimePoint) override { return base::Ok(); }
    Status SetWriteDeadline(netio::TimePoint) override { return base::Ok(); }
    netio::Addr LocalAddr() const override { return {}; }
    netio::Addr RemoteAddr() const override { return {}; }
    netio::ConnectionState ConnectionState() override {
      netio::ConnectionState s;
      s.export_keying_material = fn;
      return s;
    }
  } bad;
  bad.fn = failing;
  auto failed = deriveInfo(bad, 1, nonce, *h);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "derive session id: exporter unavailable");
}

}  // namespace
}  // namespace brantel::session
