// Sessions between our Admin side and the test Agent program over real
// loopback sockets: every stream type opens with one session identifier on
// both sides, and each fault of the Agent is refused behind the
// dual-identity sentinel.
#include <gtest/gtest.h>

#include <fstream>

#include "internal/base/atomicfile.h"
#include "internal/base/privatefile.h"
#include "internal/base/testing_tempdir.h"
#include "internal/identity/identity.h"
#include "internal/netio/socket.h"
#include "internal/securechannel/securechannel.h"
#include "internal/session/proof.h"
#include "internal/transport/wss/dial.h"
#include "tests/peers/agent/agent_process.h"
#include "tests/peers/relay/relay_process.h"

namespace brantel::testagent {
namespace {

using identity::Bundle;

const std::string kSentinel = "required dual-identity session was not accepted: ";

class AgentE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto admin = identity::Generate("alice", "admin", "example-ns", {}, std::nullopt);
    ASSERT_TRUE(admin) << admin.error().Text();
    admin_ = std::move(*admin);
    auto encoded = identity::EncodeBundle(admin_.bundle);
    ASSERT_TRUE(base::WriteFileAtomic(AdminBundleFile(), std::string(encoded->begin(), encoded->end())));
    agent_ = MakeAgent("agent", {});
  }

  std::string AdminBundleFile() const { return dir_.Join("admin.bundle"); }

  // An Agent identity made by the program itself.
  Bundle MakeAgent(const std::string& name, std::vector<std::string> extra) {
    std::vector<std::string> args{"generate", "--subject", "device-1", "--namespace", "example-ns",
                                  "--bundle", dir_.Join(name + ".bundle"), "--secrets", dir_.Join(name + ".secrets")};
    args.insert(args.end(), extra.begin(), extra.end());
    auto st = RunAgent(args);
    EXPECT_TRUE(st) << st.error().Text();
    auto bytes = base::ReadPrivateFile(dir_.Join(name + ".bundle"), {.forbidden_mode_bits = 022});
    EXPECT_TRUE(bytes);
    auto b = identity::DecodeBundle(
        std::span(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()), std::nullopt);
    EXPECT_TRUE(b) << b.error().Text();
    return b ? *b : Bundle{};
  }

  std::vector<std::string> ServeArgs(const std::string& name = "agent") const {
    return {"--bundle", dir_.Join(name + ".bundle"), "--secrets", dir_.Join(name + ".secrets"), "--admin-bundle",
            AdminBundleFile()};
  }

  struct Opened {
    base::Result<session::Info> info = base::Fail("not run");
    std::shared_ptr<netio::TlsConn> conn;
  };

  // The Admin's side over `carrier`, paired with `paired`.
  Opened Open(const base::Context& ctx, std::shared_ptr<netio::Conn> carrier, std::string_view stream,
              const Bundle& paired) {
    Opened out;
    auto config = securechannel::ClientConfig(admin_.bundle, admin_.secrets, paired);
    EXPECT_TRUE(config) << config.error().Text();
    if (!config) return out;
    auto tls = config->Client(std::move(carrier));
    EXPECT_TRUE(tls);
    out.conn = *tls;
    out.info = session::OpenAuthenticatedClient(ctx, *out.conn, stream, admin_.bundle, admin_.secrets, paired);
    return out;
  }

  Opened OpenTCP(AgentProcess& agent, std::string_view stream, const Bundle& paired,
                 base::Context ctx = base::Background()) {
    if (!address_) {
      auto listening = agent.Next("listening");
      EXPECT_TRUE(listening);
      if (!listening) return {};
      address_ = (*listening)["address"].get<std::string>();
    }
    auto carrier = netio::DialTCP(ctx, *address_);
    EXPECT_TRUE(carrier) << carrier.error().Text();
    if (!carrier) return {};
    return Open(ctx, *carrier, stream, paired);
  }

  base::TestTempDir dir_;
  identity::Generated admin_;
  Bundle agent_;
  std::optional<std::string> address_;
};

TEST_F(AgentE2E, EveryStreamTypeOpensWithOneSessionIdentifier) {
  auto agent = AgentProcess::Start(ServeArgs());
  ASSERT_TRUE(agent) << agent.error().Text();
  for (auto stream : session::kStreamTypes) {
    auto opened = OpenTCP(**agent, stream, agent_);
    ASSERT_TRUE(opened.info) << stream << ": " << opened.info.error().Text();
    EXPECT_EQ(opened.info->StreamType, stream);
    EXPECT_EQ(opened.info->Curve, "X25519MLKEM768");
    EXPECT_EQ(opened.info->Profile, session::kSessionProfile);
    (void)opened.conn->Close();
    auto seen = (*agent)->Next("session");
    ASSERT_TRUE(seen) << stream;
    EXPECT_EQ((*seen)["error"], "") << stream;
    EXPECT_EQ((*seen)["session_id"], opened.info->SessionID) << stream;
    EXPECT_EQ((*seen)["stream_type"], stream);
    EXPECT_EQ((*seen)["admin_subject"], "alice");
    EXPECT_EQ((*seen)["admin_proof_verified"], true);
  }
}

TEST_F(AgentE2E, AgentFaultsAreRefusedBehindTheSentinel) {
  const std::string profile = "connection does not meet required profile brantel-v1-x25519mlkem768-ed25519";
  const std::string mismatch = "session dual-identity proof profile or role mismatch";
  struct Case {
    std::vector<std::string> switches;
    std::string want;  // after the sentinel; a prefix where OpenSSL words the rest
  };
  const Case cases[] = {
      {{"--x25519-only"}, "secure channel handshake: tls handshake: sslv3 alert handshake failure"},
      {{"--no-alpn"}, "secure channel handshake: " + profile},
      {{"--other-certificate"},
       "secure channel handshake: tls handshake: certificate verify failed (self-signed certificate)"},
      {{"--ack-version", "2"}, "invalid session hello acknowledgement"},
      {{"--ack-nonce-size", "31"}, "invalid session hello acknowledgement"},
      {{"--proof-role", "admin"}, mismatch},
      {{"--proof-version", "2"}, mismatch},
      {{"--proof-profile", "brantel-v1-x25519mlkem768-ed25519"}, mismatch},
      {{"--proof-label", std::string(session::kAdminProofLabel)},
       "invalid agent session dual-identity proof: proof does not satisfy dual-required policy"},
      {{"--proof-stream-type", "shell"}, "invalid agent session dual-identity proof: invalid Ed25519 proof"},
  };
  for (const auto& c : cases) {
    auto args = ServeArgs();
    args.insert(args.end(), c.switches.begin(), c.switches.end());
    auto agent = AgentProcess::Start(args);
    ASSERT_TRUE(agent) << agent.error().Text();
    address_.reset();
    auto opened = OpenTCP(**agent, "file", agent_);
    ASSERT_FALSE(opened.info) << c.switches[0];
    const std::string text = opened.info.error().Text();
    EXPECT_EQ(text.substr(0, kSentinel.size() + c.want.size()), kSentinel + c.want) << c.switches[0] << ": " << text;
    EXPECT_TRUE(base::Is(opened.info.error(), session::ErrDualIdentityRequired())) << c.switches[0];
    if (opened.conn) (void)opened.conn->Close();
  }
}

TEST_F(AgentE2E, ExpiredAgentBundleFailsTheHandshake) {
  // Valid for one hour, two days ago: the pairing still yields a
  // configuration, and the handshake refuses the certificate.
  Bundle expired = MakeAgent("expired", {"--issued-ago", "48h", "--lifetime", "1h"});
  auto agent = AgentProcess::Start(ServeArgs("expired"));
  ASSERT_TRUE(agent) << agent.error().Text();
  auto opened = OpenTCP(**agent, "shell", expired);
  ASSERT_FALSE(opened.info);
  EXPECT_EQ(opened.info.error().Text().substr(0, kSentinel.size() + 26), kSentinel + "secure channel handshake: ")
      << opened.info.error().Text();
  EXPECT_NE(opened.info.error().Text().find("certificate has expired"), std::string::npos)
      << opened.info.error().Text();
}

TEST_F(AgentE2E, SilentAgentEndsAtTheContextDeadline) {
  for (const char* silence : {"--silent-hello", "--silent-proof"}) {
    auto args = ServeArgs();
    args.push_back(silence);
    auto agent = AgentProcess::Start(args);
    ASSERT_TRUE(agent) << agent.error().Text();
    address_.reset();
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(5));
    auto opened = OpenTCP(**agent, "diagnostic", agent_, ctx);
    cancel();
    ASSERT_FALSE(opened.info) << silence;
    EXPECT_EQ(opened.info.error().Text(), kSentinel + "context deadline exceeded") << silence;
    EXPECT_TRUE(base::Is(opened.info.error(), base::ErrDeadlineExceeded())) << silence;
    if (opened.conn) (void)opened.conn->Close();
  }
}

TEST_F(AgentE2E, SessionThroughTheRelay) {
  auto relay = testpeers::RelayProcess::Start();
  ASSERT_TRUE(relay) << relay.error().Text();
  std::string token_file = dir_.Join("token");
  ASSERT_TRUE(base::WriteFileAtomic(token_file, (*relay)->Token()));
  auto args = ServeArgs();
  const std::vector<std::string> relay_args{"--relay",      (*relay)->URL(),    "--route",    "route-1",
                                            "--token-file", token_file,         "--relay-ca", (*relay)->CAFile(),
                                            "--sessions",   "1"};
  args.insert(args.end(), relay_args.begin(), relay_args.end());
  auto agent = AgentProcess::Start(args);
  ASSERT_TRUE(agent) << agent.error().Text();
  ASSERT_TRUE((*agent)->Next("joining"));

  transport::wss::DialConfig dial;
  dial.RelayURL = (*relay)->URL();
  dial.Route = "route-1";
  dial.Role = "admin";
  dial.Token = (*relay)->Token();
  auto tls_config = transport::wss::NewTLSConfig((*relay)->CAPem(), "");
  ASSERT_TRUE(tls_config) << tls_config.error().Text();
  dial.TLS = *tls_config;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(60));
  auto carrier = transport::wss::Dial(ctx, dial);
  ASSERT_TRUE(carrier) << carrier.error().Text();
  auto opened = Open(ctx, *carrier, "tcp-forward", agent_);
  ASSERT_TRUE(opened.info) << opened.info.error().Text();
  (void)opened.conn->Close();
  auto seen = (*agent)->Next("session");
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)["session_id"], opened.info->SessionID);
  EXPECT_EQ((*seen)["stream_type"], "tcp-forward");
  cancel();
}

}  // namespace
}  // namespace brantel::testagent
