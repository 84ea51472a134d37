// Sessions between our Admin side and the test Agent program over real
// loopback sockets: every stream type opens with one session identifier on
// both sides, each fault of the Agent is refused behind the dual-identity
// sentinel, and a multiplexed parent carries logical streams beside fresh
// sessions on the same relay route.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "internal/base/atomicfile.h"
#include "internal/base/privatefile.h"
#include "internal/base/testing_io.h"
#include "internal/base/testing_tempdir.h"
#include "internal/identity/identity.h"
#include "internal/netio/socket.h"
#include "internal/securechannel/securechannel.h"
#include "internal/session/diagnostic/diagnostic.h"
#include "internal/session/logical.h"
#include "internal/session/multiplex.h"
#include "internal/session/proof.h"
#include "internal/terminal/client.h"
#include "internal/transport/wss/dial.h"
#include "tests/peers/agent/agent_process.h"
#include "internal/yamux/session.h"
#include "tests/peers/relay/relay_process.h"

namespace brantel::testagent {
namespace {

using identity::Bundle;

// The prefix of the Admin side's error whenever the dual-identity session fails; tests compare
// what follows it.
const std::string kSentinel = "required dual-identity session was not accepted: ";

class AgentE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The Admin's identity is generated in-process, and its encoded bundle is written to the
    // temporary directory for the Agent program's --admin-bundle switch.
    auto admin = identity::Generate("alice", "admin", "example-ns", {}, std::nullopt);
    ASSERT_TRUE(admin) << admin.error().Text();
    admin_ = std::move(*admin);
    auto encoded = identity::EncodeBundle(admin_.bundle);
    ASSERT_TRUE(base::WriteFileAtomic(AdminBundleFile(), std::string(encoded->begin(), encoded->end())));
    // The default Agent identity comes from the program's own generate command.
    agent_ = MakeAgent("agent", {});
  }

  std::string AdminBundleFile() const { return dir_.Join("admin.bundle"); }

  // An Agent identity made by the program itself.
  Bundle MakeAgent(const std::string& name, std::vector<std::string> extra) {
    // Runs the program's generate command, which writes the bundle and secrets files; extra
    // switches such as --issued-ago are appended to it.
    std::vector<std::string> args{"generate", "--subject", "device-1", "--namespace", "example-ns",
                                  "--bundle", dir_.Join(name + ".bundle"), "--secrets", dir_.Join(name + ".secrets")};
    args.insert(args.end(), extra.begin(), extra.end());
    auto st = RunAgent(args);
    EXPECT_TRUE(st) << st.error().Text();
    // Reading the bundle requires that it grant no group or other write permission (mode bits
    // 022).
    auto bytes = base::ReadPrivateFile(dir_.Join(name + ".bundle"), {.forbidden_mode_bits = 022});
    EXPECT_TRUE(bytes);
    auto b = identity::DecodeBundle(
        std::span(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()), std::nullopt);
    EXPECT_TRUE(b) << b.error().Text();
    // After a failure the EXPECTs have already recorded it, and an empty Bundle is returned so the
    // test can go on to its own checks.
    return b ? *b : Bundle{};
  }

  std::vector<std::string> ServeArgs(const std::string& name = "agent") const {
    // The switches that point the serving program at one Agent identity and at the Admin's bundle.
    return {"--bundle", dir_.Join(name + ".bundle"), "--secrets", dir_.Join(name + ".secrets"), "--admin-bundle",
            AdminBundleFile()};
  }

  struct Opened {
    // Starts as a failure, so an early return from Open leaves a result that tests see as not
    // opened.
    base::Result<session::Info> info = base::Fail("not run");
    std::shared_ptr<netio::TlsConn> conn;
  };

  // The Admin's side over `carrier`, paired with `paired`.
  Opened Open(const base::Context& ctx, std::shared_ptr<netio::Conn> carrier, std::string_view stream,
              const Bundle& paired) {
    Opened out;
    // The client configuration pins the peer to `paired`; the TLS connection is kept in out.conn
    // even when the authenticated open fails, so callers can close it.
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
    // The first dial reads the program's "listening" event and caches the address; a test that
    // starts a new Agent process resets address_ first.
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

  // The test relay and the Agent program joined to it on "route-1" with
  // `extra` switches; `dial` is the Admin's side of that route.
  struct RelayRoad {
    // The relay process; the Agent program joins route-1 through it, and dial holds the Admin's
    // settings for that route.
    std::unique_ptr<testpeers::RelayProcess> relay;
    std::unique_ptr<AgentProcess> agent;
    transport::wss::DialConfig dial;
  };
  std::optional<RelayRoad> StartRelayRoad(const std::vector<std::string>& extra) {
    // Starts the relay, writes its token to a file, starts the Agent with the relay switches and
    // waits for its "joining" event, then builds the Admin's dial config with the relay's CA.
    RelayRoad road;
    auto relay = testpeers::RelayProcess::Start();
    EXPECT_TRUE(relay) << relay.error().Text();
    if (!relay) return std::nullopt;
    road.relay = std::move(*relay);
    const std::string token_file = dir_.Join("token");
    EXPECT_TRUE(base::WriteFileAtomic(token_file, road.relay->Token()));
    auto args = ServeArgs();
    args.insert(args.end(), {"--relay", road.relay->URL(), "--route", "route-1", "--token-file", token_file,
                             "--relay-ca", road.relay->CAFile()});
    args.insert(args.end(), extra.begin(), extra.end());
    auto agent = AgentProcess::Start(args);
    EXPECT_TRUE(agent) << agent.error().Text();
    if (!agent) return std::nullopt;
    road.agent = std::move(*agent);
    EXPECT_TRUE(road.agent->Next("joining"));
    road.dial.RelayURL = road.relay->URL();
    road.dial.Route = "route-1";
    road.dial.Role = "admin";
    road.dial.Token = road.relay->Token();
    auto tls_config = transport::wss::NewTLSConfig(road.relay->CAPem(), "");
    EXPECT_TRUE(tls_config) << tls_config.error().Text();
    if (!tls_config) return std::nullopt;
    road.dial.TLS = *tls_config;
    return road;
  }

  base::TestTempDir dir_;
  identity::Generated admin_;
  Bundle agent_;
  // The cached listening address of the current Agent process.
  std::optional<std::string> address_;
};

TEST_F(AgentE2E, EveryStreamTypeOpensWithOneSessionIdentifier) {
  auto agent = AgentProcess::Start(ServeArgs());
  ASSERT_TRUE(agent) << agent.error().Text();
  // For every stream type, both sides must derive the same session identifier, and the Admin must
  // see the hybrid group and the session profile.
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
    // Only a prefix is compared, so OpenSSL's wording after it does not matter.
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
  // Each case starts a fresh Agent process with its fault switches, so address_ is reset to read
  // that process's listening event.
  for (const auto& c : cases) {
    auto args = ServeArgs();
    args.insert(args.end(), c.switches.begin(), c.switches.end());
    auto agent = AgentProcess::Start(args);
    ASSERT_TRUE(agent) << agent.error().Text();
    address_.reset();
    auto opened = OpenTCP(**agent, "file", agent_);
    ASSERT_FALSE(opened.info) << c.switches[0];
    const std::string text = opened.info.error().Text();
    // Compares the error's first characters with the sentinel plus the expected prefix.
    EXPECT_EQ(text.substr(0, kSentinel.size() + c.want.size()), kSentinel + c.want) << c.switches[0] << ": " << text;
    // Every case must also carry the dual-identity sentinel error, not just its text.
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
  // 26 is the length of "secure channel handshake: ".
  EXPECT_EQ(opened.info.error().Text().substr(0, kSentinel.size() + 26), kSentinel + "secure channel handshake: ")
      << opened.info.error().Text();
  EXPECT_NE(opened.info.error().Text().find("certificate has expired"), std::string::npos)
      << opened.info.error().Text();
}

TEST_F(AgentE2E, SilentAgentEndsAtTheContextDeadline) {
  // The same deadline check for silence after the hello and silence after the Admin's proof.
  for (const char* silence : {"--silent-hello", "--silent-proof"}) {
    auto args = ServeArgs();
    args.push_back(silence);
    auto agent = AgentProcess::Start(args);
    ASSERT_TRUE(agent) << agent.error().Text();
    address_.reset();
    // On virtual time: the deadline passes once the Agent holds the Admin.
    base::FakeSteadyClock clock;
    auto [root, cancel_root] = base::WithClock(base::Background(), clock);
    auto [ctx, cancel] = base::WithTimeout(root, std::chrono::seconds(5));
    Opened opened;
    // The open blocks on the silent Agent, so it runs on its own thread while the main thread
    // waits for the "silent" event.
    std::thread opener([&] { opened = OpenTCP(**agent, "diagnostic", agent_, ctx); });
    // The clock is advanced only after the Agent reports that it holds the Admin, so the deadline
    // cannot pass before the Admin is waiting; the result is asserted after the join so the thread
    // is joined in every case.
    const bool held = (*agent)->Next("silent").has_value();
    clock.Advance(std::chrono::seconds(5));
    opener.join();
    cancel();
    ASSERT_TRUE(held) << silence;
    ASSERT_FALSE(opened.info) << silence;
    EXPECT_EQ(opened.info.error().Text(), kSentinel + "context deadline exceeded") << silence;
    EXPECT_TRUE(base::Is(opened.info.error(), base::ErrDeadlineExceeded())) << silence;
    if (opened.conn) (void)opened.conn->Close();
  }
}

TEST_F(AgentE2E, SessionThroughTheRelay) {
  // A single tcp-forward session through the relay route; both sides must agree on its identifier.
  auto road = StartRelayRoad({"--sessions", "1"});
  ASSERT_TRUE(road);
  auto& [relay, agent_process, dial] = *road;
  // A pointer to the unique_ptr, so the (*agent)-> form reads the same as with
  // AgentProcess::Start's result elsewhere.
  auto* agent = &agent_process;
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

TEST_F(AgentE2E, OnlyAMultiplexingAgentKeepsServingAfterTheMultiplexQuestion) {
  struct Case {
    std::vector<std::string> switches;
    std::vector<std::string> capabilities;
    bool multiplexes;
  };
  const Case cases[] = {
      {{}, {std::string(session::kCapabilityMultiplex)}, true},
      {{"--no-multiplex"}, {}, false},
  };
  // With the multiplex capability the Agent must start the multiplexer after the question; without
  // it, it must announce no capabilities and end the session.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.multiplexes ? "multiplexing" : "--no-multiplex");
    auto args = ServeArgs();
    args.insert(args.end(), c.switches.begin(), c.switches.end());
    auto agent = AgentProcess::Start(args);
    ASSERT_TRUE(agent) << agent.error().Text();
    address_.reset();
    auto opened = OpenTCP(**agent, "diagnostic", agent_);
    ASSERT_TRUE(opened.info) << opened.info.error().Text();
    // The Agent records this question as "multiplex", as the checks below confirm.
    auto caps = session::DiagnosticCapabilities(*opened.conn);
    ASSERT_TRUE(caps) << caps.error().Text();
    EXPECT_EQ(*caps, c.capabilities);
    if (c.multiplexes) {
      // The event the Agent emits when its multiplexer starts, still within the parent session.
      auto multiplex = (*agent)->Next("multiplex");
      ASSERT_TRUE(multiplex);
      EXPECT_EQ((*multiplex)["session_id"], opened.info->SessionID);
      EXPECT_EQ((*multiplex)["diagnostic"], "multiplex");
      (void)opened.conn->Close();
    } else {
      // The Agent ends the session after its answer.
      ASSERT_TRUE(opened.conn->SetReadDeadline(netio::Clock::now() + std::chrono::seconds(30)));
      uint8_t b[1];
      auto n = opened.conn->Read(b);
      ASSERT_FALSE(n);
      EXPECT_TRUE(base::Is(n.error(), base::ErrEOF())) << n.error().Text();
    }
    auto seen = (*agent)->Next("session");
    ASSERT_TRUE(seen);
    EXPECT_EQ((*seen)["session_id"], opened.info->SessionID);
    EXPECT_EQ((*seen)["diagnostic"], "multiplex");
    // The parent's report shows whether it went on to serve logical streams.
    EXPECT_EQ((*seen)["multiplexed"], c.multiplexes);
    EXPECT_EQ((*seen)["error"], "");
  }
}

TEST_F(AgentE2E, PooledParentThroughTheRelayCarriesAnExecBesideAFreshSession) {
  auto road = StartRelayRoad({});
  ASSERT_TRUE(road);
  auto& [relay, agent_process, dial] = *road;
  auto* agent = &agent_process;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(120));

  // The parent: a diagnostic session asked the path question, then the
  // multiplexer on its TLS stream.
  auto carrier = transport::wss::Dial(ctx, dial);
  ASSERT_TRUE(carrier) << carrier.error().Text();
  auto parent = Open(ctx, *carrier, "diagnostic", agent_);
  ASSERT_TRUE(parent.info) << parent.info.error().Text();
  // The path question; with no direct listener configured, the answer carries the multiplex
  // capability and no offer.
  auto answer = session::DiagnosticTransport(*parent.conn);
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(answer->Capabilities, std::vector<std::string>{std::string(session::kCapabilityMultiplex)});
  EXPECT_FALSE(answer->Direct);
  // The Admin's multiplexer on the parent's TLS connection, with the same window settings the
  // Agent uses.
  auto mux = yamux::Session::Client(parent.conn, session::MultiplexAdminConfig());
  ASSERT_TRUE(mux) << mux.error().Text();
  // Waiting for this event confirms the Agent is serving streams before any is opened.
  auto multiplex = (*agent)->Next("multiplex");
  ASSERT_TRUE(multiplex);
  EXPECT_EQ((*multiplex)["session_id"], parent.info->SessionID);
  EXPECT_EQ((*multiplex)["diagnostic"], "path");

  // A fresh session on the same route while the parent goes on.
  auto second = transport::wss::Dial(ctx, dial);
  ASSERT_TRUE(second) << second.error().Text();
  auto fresh = Open(ctx, *second, "file", agent_);
  ASSERT_TRUE(fresh.info) << fresh.info.error().Text();
  (void)fresh.conn->Close();
  auto fresh_seen = (*agent)->Next("session");
  ASSERT_TRUE(fresh_seen);
  EXPECT_EQ((*fresh_seen)["session_id"], fresh.info->SessionID);
  EXPECT_EQ((*fresh_seen)["parent_session_id"], "");

  // A remote command on a logical stream of the parent.
  auto stream = (*mux)->OpenStream();
  ASSERT_TRUE(stream) << stream.error().Text();
  auto logical = session::LogicalConnection(*stream, (*stream)->StreamID(), parent.conn, *parent.info);
  auto info = session::OpenAuthenticatedClient(ctx, *logical, "shell", admin_.bundle, admin_.secrets, agent_);
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_NE(info->SessionID, parent.info->SessionID);
  auto out = std::make_shared<base::TestStringWriter>();
  terminal::ClientOptions options;
  options.Stdin = std::make_shared<base::TestStringReader>("");
  options.Stdout = out;
  options.Stderr = std::make_shared<base::TestStringWriter>();
  options.Command = {"echo", "pooled"};
  // A remote echo over the logical stream; its exit code and output show the shell protocol ran
  // end to end.
  auto status = terminal::RunClient(ctx, logical, *info, options);
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(status->Code, 0);
  EXPECT_EQ(out->Text(), "pooled\n");
  (void)logical->Close();
  auto terminal_seen = (*agent)->Next("terminal");
  ASSERT_TRUE(terminal_seen);
  EXPECT_EQ((*terminal_seen)["session_id"], info->SessionID);
  EXPECT_EQ((*terminal_seen)["error"], "");
  // The logical session's report names the parent's identifier and the stream id the Admin opened.
  auto logical_seen = (*agent)->Next("session");
  ASSERT_TRUE(logical_seen);
  EXPECT_EQ((*logical_seen)["session_id"], info->SessionID);
  EXPECT_EQ((*logical_seen)["parent_session_id"], parent.info->SessionID);
  EXPECT_EQ((*logical_seen)["stream_id"], (*stream)->StreamID());
  EXPECT_EQ((*logical_seen)["stream_type"], "shell");
  EXPECT_EQ((*logical_seen)["error"], "");

  (void)(*mux)->Close();
  auto parent_seen = (*agent)->Next("session");
  ASSERT_TRUE(parent_seen);
  EXPECT_EQ((*parent_seen)["session_id"], parent.info->SessionID);
  EXPECT_EQ((*parent_seen)["multiplexed"], true);
  EXPECT_EQ((*parent_seen)["logical_streams"], 1);
  EXPECT_EQ((*parent_seen)["error"], "");
  cancel();
}

TEST_F(AgentE2E, ADirectListenerIsOfferedInAnswerToThePathQuestionAndServes) {
  auto args = ServeArgs();
  // Port 0 lets the system pick a port; the "direct" event reports the address and generation that
  // are then offered.
  args.insert(args.end(), {"--direct-listen", "127.0.0.1:0"});
  auto agent = AgentProcess::Start(args);
  ASSERT_TRUE(agent) << agent.error().Text();
  auto direct = (*agent)->Next("direct");
  ASSERT_TRUE(direct);
  const std::string address = (*direct)["address"];
  const std::string generation = (*direct)["generation"];

  // The path question on the main listener, then on the offered one.
  for (bool on_direct : {false, true}) {
    SCOPED_TRACE(on_direct ? "direct listener" : "main listener");
    Opened opened;
    if (on_direct) {
      auto carrier = netio::DialTCP(base::Background(), address);
      ASSERT_TRUE(carrier) << carrier.error().Text();
      opened = Open(base::Background(), *carrier, "diagnostic", agent_);
    } else {
      opened = OpenTCP(**agent, "diagnostic", agent_);
    }
    ASSERT_TRUE(opened.info) << opened.info.error().Text();
    auto answer = session::DiagnosticTransport(*opened.conn);
    ASSERT_TRUE(answer) << answer.error().Text();
    ASSERT_TRUE(answer->Direct);
    EXPECT_EQ(answer->Direct->Address, address);
    EXPECT_EQ(answer->Direct->Generation, generation);
    EXPECT_TRUE(answer->Direct->Validate(agent_.DeviceInstanceID, admin_.bundle.DeviceInstanceID,
                                         std::chrono::system_clock::now()));
    EXPECT_TRUE(transport::directtcp::OnLink(answer->Direct->Address));
    (void)opened.conn->Close();
    auto seen = (*agent)->Next("session");
    ASSERT_TRUE(seen);
    EXPECT_EQ((*seen)["session_id"], opened.info->SessionID);
    EXPECT_EQ((*seen)["diagnostic"], "path");
  }
}

// The --direct-* switches as the relay road's answer and the direct
// path's own answer show them.
TEST_F(AgentE2E, TheDirectSwitchesChangeTheOfferOrTheDirectPathsAnswer) {
  struct Case {
    std::vector<std::string> flags;
    // Checks of the main listener's answer and, when the offer can be
    // dialled, of the direct path's answer (nullptr when it cannot).
    std::function<void(const transport::directtcp::Offer& offer, const std::string& generation,
                       const session::DiagnosticResponse* direct)>
        check;
  };
  // The current Unix time in seconds, read anew each time the check is called.
  const auto now_unix = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const std::vector<Case> cases = {
      {{"--direct-new-generation"},
       [](const auto& offer, const auto& generation, const auto* direct) {
         EXPECT_EQ(offer.Generation, generation);
         ASSERT_TRUE(direct && direct->Direct);
         EXPECT_NE(direct->Direct->Generation, generation);
         EXPECT_EQ(direct->Direct->Address, offer.Address);
       }},
      {{"--direct-new-address"},
       [](const auto& offer, const auto&, const auto* direct) {
         ASSERT_TRUE(direct && direct->Direct);
         EXPECT_NE(direct->Direct->Address, offer.Address);
         EXPECT_EQ(direct->Direct->Generation, offer.Generation);
       }},
      {{"--direct-no-multiplex"},
       [](const auto&, const auto&, const auto* direct) {
         ASSERT_TRUE(direct);
         EXPECT_EQ(std::count(direct->Capabilities.begin(), direct->Capabilities.end(),
                              std::string(session::kCapabilityMultiplex)),
                   0);
       }},
      {{"--direct-lifetime", "5s"},
       [&](const auto& offer, const auto&, const auto*) {
         // The expiry must fall after the answer's time less one second and no more than five
         // seconds after the check, matching a 5s lifetime.
         EXPECT_GT(offer.ExpiresUnix, now_unix() - 1);
         EXPECT_LE(offer.ExpiresUnix, now_unix() + 5);
       }},
      {{"--direct-closed-port"}, [](const auto&, const auto&, const auto* direct) { EXPECT_EQ(direct, nullptr); }},
      {{"--direct-address", "127.0.0.1:9"},
       [](const auto& offer, const auto&, const auto*) { EXPECT_EQ(offer.Address, "127.0.0.1:9"); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.flags.front());
    auto args = ServeArgs();
    args.insert(args.end(), {"--direct-listen", "127.0.0.1:0"});
    args.insert(args.end(), tc.flags.begin(), tc.flags.end());
    auto agent = AgentProcess::Start(args);
    ASSERT_TRUE(agent) << agent.error().Text();
    auto event = (*agent)->Next("direct");
    ASSERT_TRUE(event);
    const std::string generation = (*event)["generation"];

    // Each case starts a new Agent process, so the cached listening address must be read again.
    address_.reset();  // each case is a new Agent process
    Opened opened = OpenTCP(**agent, "diagnostic", agent_);
    ASSERT_TRUE(opened.info) << opened.info.error().Text();
    auto answer = session::DiagnosticTransport(*opened.conn);
    ASSERT_TRUE(answer) << answer.error().Text();
    (void)opened.conn->Close();
    ASSERT_TRUE(answer->Direct);
    EXPECT_EQ(answer->Direct->Address, (*event)["address"]);

    std::optional<session::DiagnosticResponse> direct;
    // A failed dial leaves direct empty, which the check receives as nullptr.
    if (answer->Direct->Address != "127.0.0.1:9") {
      auto carrier = netio::DialTCP(base::Background(), answer->Direct->Address);
      if (carrier) {
        Opened on_direct = Open(base::Background(), *carrier, "diagnostic", agent_);
        ASSERT_TRUE(on_direct.info) << on_direct.info.error().Text();
        auto a = session::DiagnosticTransport(*on_direct.conn);
        ASSERT_TRUE(a) << a.error().Text();
        direct = *a;
        (void)on_direct.conn->Close();
      }
    }
    // Passes the offer from the main listener, the generation from the event, and the direct
    // path's answer when there was one.
    tc.check(*answer->Direct, generation, direct ? &*direct : nullptr);
  }
}

}  // namespace
}  // namespace brantel::testagent
