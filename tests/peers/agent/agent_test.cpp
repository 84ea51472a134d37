// The in-process test Agent against our Admin side: the diagnostic answer to
// each question, and the logical streams of a multiplexed parent, each with
// its own hello and proofs, seen alike by both sides.
#include "tests/peers/agent/agent.h"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "internal/authorization/authorization.h"
#include "internal/netio/socket.h"
#include "internal/protocol/protocol.h"
#include "internal/securechannel/securechannel.h"
#include "internal/session/diagnostic/diagnostic.h"
#include "internal/session/logical.h"
#include "internal/session/multiplex.h"
#include "internal/session/proof.h"
#include "internal/yamux/session.h"

namespace brantel::testagent {
namespace {

using namespace std::chrono_literals;

const std::string kSentinel = "required dual-identity session was not accepted: ";

struct Identities {
  identity::Generated admin, agent, delegate, stranger;
};

// Generated once, on first use, and shared by every test in the binary. All four identities share
// one namespace: three with the admin role and one agent.
const Identities& Ids() {
  static const Identities ids = [] {
    auto admin = identity::Generate("alice", identity::kRoleAdmin, "example-ns", {}, std::nullopt);
    auto agent = identity::Generate("device-1", identity::kRoleAgent, "example-ns", {}, std::nullopt);
    auto delegate = identity::Generate("bob", identity::kRoleAdmin, "example-ns", {}, std::nullopt);
    auto stranger = identity::Generate("mallory", identity::kRoleAdmin, "example-ns", {}, std::nullopt);
    EXPECT_TRUE(admin && agent && delegate && stranger);
    return Identities{*admin, *agent, *delegate, *stranger};
  }();
  return ids;
}

// The Agent runs as the agent identity and gets alice's bundle. Tests set capabilities,
// delegations and callbacks on a copy of this.
Config AgentConfig() { return Config{Ids().agent, Ids().admin.bundle, {}}; }

// One session between our Admin side and the in-process Agent over a socket
// pair; the Agent serves it on a thread of its own.
class Served {
 public:
  // The context is created first so both sides share its deadline. The Agent side starts
  // asynchronously on one socket before the client handshakes on the other, because the handshake
  // needs both ends running.
  explicit Served(Config config, const identity::Generated& admin = Ids().admin)
      : config_(std::move(config)), admin_(admin) {
    std::tie(ctx_, cancel_) = base::WithTimeout(base::Background(), 120s);
    auto pair = netio::SocketPair();
    EXPECT_TRUE(pair);
    auto tls = ServerContext(config_);
    EXPECT_TRUE(tls) << tls.error().Text();
    // The lambda captures this, so the future must finish before config_ and ctx_ go away. tls and
    // the carrier are captured by value.
    result_ = std::async(std::launch::async, [this, tls = *tls, carrier = pair->second] {
      return ServeSession(ctx_, config_, tls.get(), carrier);
    });
    // The client authenticates as the admin chosen at construction and always expects the Agent's
    // bundle.
    auto client = securechannel::ClientConfig(admin_.bundle, admin_.secrets, Ids().agent.bundle);
    EXPECT_TRUE(client) << client.error().Text();
    carrier_ = pair->first;
    auto conn = client->Client(carrier_);
    EXPECT_TRUE(conn);
    conn_ = *conn;
  }
  // Cancelling the context and closing TLS lets ServeSession return. Waiting afterwards keeps the
  // thread from outliving the members it reads.
  ~Served() {
    cancel_();
    (void)conn_->Close();
    // After Finished has called get(), the future is no longer valid and the wait is skipped.
    if (result_.valid()) result_.wait();
  }

  // Each call opens a session on the shared TLS connection as admin_. The Agent's bundle is the
  // expected peer whichever admin is used.
  base::Result<session::Info> Open(std::string_view stream_type) {
    return session::OpenAuthenticatedClient(ctx_, *conn_, stream_type, admin_.bundle, admin_.secrets,
                                            Ids().agent.bundle);
  }
  // The Agent's report once it returned by itself (nullopt if it did not
  // within a generous bound).
  std::optional<Report> Finished() {
    // A future can be read once, so a second Finished after a ready result is not supported.
    if (result_.wait_for(60s) != std::future_status::ready) return std::nullopt;
    return result_.get();
  }

  const base::Context& ctx() const { return ctx_; }
  std::shared_ptr<netio::TlsConn> conn() const { return conn_; }
  std::shared_ptr<netio::Conn> carrier() const { return carrier_; }

 private:
  Config config_;
  identity::Generated admin_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::shared_ptr<netio::Conn> carrier_;
  std::shared_ptr<netio::TlsConn> conn_;
  std::future<Report> result_;
};

// A multiplexed parent as the pool makes it: a "diagnostic" session asked
// the path question, then the multiplexer's client side on its TLS stream.
struct Pooled {
  session::Info parent;
  session::DiagnosticResponse answer;
  std::shared_ptr<yamux::Session> mux;
};

// Opens a diagnostic session, asks the path question, then starts the multiplexer client on the
// same TLS connection. On a failure it returns the Pooled partly filled, so callers check mux
// before using it.
Pooled MakePooled(Served& served) {
  Pooled p;
  auto info = served.Open("diagnostic");
  EXPECT_TRUE(info) << info.error().Text();
  if (!info) return p;
  p.parent = *info;
  auto answer = session::DiagnosticTransport(*served.conn());
  EXPECT_TRUE(answer) << answer.error().Text();
  if (answer) p.answer = *answer;
  auto mux = yamux::Session::Client(served.conn(), session::MultiplexAdminConfig());
  EXPECT_TRUE(mux) << mux.error().Text();
  if (mux) p.mux = *mux;
  return p;
}

struct Logical {
  std::shared_ptr<netio::Conn> conn;
  uint32_t stream_id = 0;
  // info starts as a failure, so a stream that never got opened reads as not authenticated.
  base::Result<session::Info> info = base::Fail("not opened");
};

// Each logical stream is a yamux stream wrapped with its stream id, the parent's TLS connection
// and the parent session. It runs its own authenticated opening, always as alice.
Logical OpenLogical(const Served& served, const Pooled& p, std::string_view stream_type) {
  Logical l;
  auto stream = p.mux->OpenStream();
  EXPECT_TRUE(stream) << stream.error().Text();
  if (!stream) return l;
  l.stream_id = (*stream)->StreamID();
  l.conn = session::LogicalConnection(*stream, l.stream_id, served.conn(), p.parent);
  l.info = session::OpenAuthenticatedClient(served.ctx(), *l.conn, stream_type, Ids().admin.bundle,
                                            Ids().admin.secrets, Ids().agent.bundle);
  return l;
}

// A pooled parent on the in-process Agent, whose logical streams report to
// `streams`.
struct PooledAgent {
  // Member order matters. streams is declared first, so its Callback exists when config is built.
  // served is then constructed from the finished config, and p uses served.
  explicit PooledAgent(Config c = AgentConfig())
      : config([&] {
          c.on_logical = streams.Callback();
          return c;
        }()),
        served(config),
        p(MakePooled(served)) {}
  ReportLog streams;
  Config config;
  Served served;
  Pooled p;
};

TEST(TestAgentDiagnostic, EachQuestionGetsItsAnswerAndOnlyAMarkedOneMultiplexes) {
  const std::vector<uint8_t> none;
  const auto mux_marker = std::span(reinterpret_cast<const uint8_t*>(session::kMultiplexMarker.data()),
                                    session::kMultiplexMarker.size());
  const auto path_marker =
      std::span(reinterpret_cast<const uint8_t*>(session::kPathMarker.data()), session::kPathMarker.size());
  transport::directtcp::Offer offer{"10.0.0.5:8443", Ids().agent.bundle.DeviceInstanceID,
                                    Ids().admin.bundle.DeviceInstanceID, 1, std::string(32, 'a')};
  struct Case {
    std::string name;
    std::span<const uint8_t> marker;
    bool multiplexing_agent;
    std::string question;
    bool capabilities;  // the answer carries the Agent's capabilities
    bool direct;        // ... and its offer
    bool multiplexes;   // the Agent then serves logical streams
  };
  // Only a marked question gets the capabilities, and only the path marker adds the direct offer.
  // The Agent multiplexes after a marked question only when it keeps its default capabilities;
  // replacing them with another list turns multiplexing off.
  const Case cases[] = {
      {"reachability", none, true, "reachability", false, false, false},
      {"multiplex question", mux_marker, true, "multiplex", true, false, true},
      {"path question", path_marker, true, "path", true, true, true},
      {"multiplex question, no multiplexing", mux_marker, false, "multiplex", true, false, false},
      {"path question, no multiplexing", path_marker, false, "path", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = AgentConfig();
    if (!c.multiplexing_agent) config.capabilities = {"example-capability/v1"};
    // Every case gets the same offer; only the path question should expose it in the answer.
    config.direct_offer = [offer] { return offer; };
    int multiplexed = 0;
    config.on_multiplex = [&](const Report&) { ++multiplexed; };
    Served served(config);
    auto info = served.Open("diagnostic");
    ASSERT_TRUE(info) << info.error().Text();
    // The marker bytes select the question; an empty span asks plain reachability.
    auto answer = session::diagnosticQuery(*served.conn(), c.marker);
    ASSERT_TRUE(answer) << answer.error().Text();
    EXPECT_GT(answer->AgentTime, 0);
    EXPECT_EQ(answer->Capabilities, c.capabilities ? config.capabilities : std::vector<std::string>{});
    EXPECT_EQ(answer->Direct.has_value(), c.direct);
    // Opening one logical stream shows that the parent really serves streams, so logical_streams
    // is 1 only here.
    if (c.multiplexes) {
      Pooled p{*info, *answer, nullptr};
      auto mux = yamux::Session::Client(served.conn(), session::MultiplexAdminConfig());
      ASSERT_TRUE(mux);
      p.mux = *mux;
      auto logical = OpenLogical(served, p, "file");
      ASSERT_TRUE(logical.info) << logical.info.error().Text();
      (void)logical.conn->Close();
      (void)p.mux->Close();
    }
    // Unless it multiplexes, the Agent ends the session after its answer.
    auto report = served.Finished();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->error, "");
    EXPECT_EQ(report->session_id, info->SessionID);
    EXPECT_EQ(report->diagnostic, c.question);
    EXPECT_EQ(report->multiplexed, c.multiplexes);
    // A non-multiplexing answer ends the session with no streams, and on_multiplex never fires.
    EXPECT_EQ(report->logical_streams, c.multiplexes ? 1 : 0);
    EXPECT_EQ(multiplexed, c.multiplexes ? 1 : 0);
  }
}

TEST(TestAgentDiagnostic, ASessionEndedUnaskedIsNoErrorAMalformedChallengeIs) {
  struct Case {
    std::string name;
    std::function<void(Served&)> act;
    std::string error;
  };
  // Closing TLS, or cutting the carrier, before any question ends without error. A 31-byte
  // challenge, or a HelloAck frame in place of a request, is an error.
  const Case cases[] = {
      {"TLS closed", [](Served& s) { (void)s.conn()->Close(); }, ""},
      {"carrier cut without TLS close", [](Served& s) { (void)s.carrier()->Close(); }, ""},
      {"challenge of 31 bytes",
       [](Served& s) {
         // Only the length matters here; 7 just fills the bytes.
         session::DiagnosticRequest short_one{std::vector<uint8_t>(31, 7)};
         EXPECT_TRUE(protocol::Write(*s.conn(), short_one));
       },
       "diagnostic challenge of 31 bytes"},
      {"a frame that is no request",
       [](Served& s) { EXPECT_TRUE(protocol::Write(*s.conn(), session::HelloAck{1, {}})); },
       "decode diagnostic challenge: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Served served(AgentConfig());
    auto info = served.Open("diagnostic");
    ASSERT_TRUE(info) << info.error().Text();
    c.act(served);
    auto report = served.Finished();
    ASSERT_TRUE(report);
    // Errors are compared by prefix, so an empty expected prefix matches anything; the check below
    // then requires no error at all.
    EXPECT_EQ(report->error.substr(0, c.error.size()), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(report->error, "");
    }
    // No case gets as far as a recorded question.
    EXPECT_EQ(report->diagnostic, "");
  }
}

TEST(TestAgentMultiplex, ConcurrentLogicalStreamsAuthenticateWithTheirOwnIdentifiers) {
  ReportLog parents, streams;
  Config config = AgentConfig();
  config.on_multiplex = parents.Callback();
  config.on_logical = streams.Callback();
  Served served(config);
  Pooled p = MakePooled(served);
  ASSERT_TRUE(p.mux);
  EXPECT_EQ(p.answer.Capabilities, std::vector<std::string>{std::string(session::kCapabilityMultiplex)});
  // on_multiplex reports the parent before any stream opens, and the parent's id is the pooled
  // session's id.
  ASSERT_TRUE(parents.WaitFor([](const auto& r) { return r.size() == 1; }));
  EXPECT_EQ(parents.All()[0].session_id, p.parent.SessionID);

  // file and shell appear twice, so repeated types must still get distinct session ids.
  const std::vector<std::string> types = {"file", "shell", "tcp-forward", "privileged-action", "file", "shell"};
  std::vector<Logical> opened(types.size());
  {
    // The jthreads join when this block ends, so every concurrent open has finished before its
    // result is read.
    std::vector<std::jthread> openers;
    for (size_t i = 0; i < types.size(); ++i)
      openers.emplace_back([&, i] { opened[i] = OpenLogical(served, p, types[i]); });
  }
  // Seeding the parent's id means the count below also shows that no stream reuses it: 6 streams
  // plus the parent make 7.
  std::set<std::string> ids{p.parent.SessionID};
  for (size_t i = 0; i < types.size(); ++i) {
    ASSERT_TRUE(opened[i].info) << types[i] << ": " << opened[i].info.error().Text();
    EXPECT_EQ(opened[i].info->StreamType, types[i]);
    ids.insert(opened[i].info->SessionID);
  }
  EXPECT_EQ(ids.size(), types.size() + 1) << "every stream has an identifier of its own";
  for (auto& l : opened) (void)l.conn->Close();
  // Streams report as they end, so the test waits for all six reports after closing them.
  ASSERT_TRUE(streams.WaitFor([&](const auto& r) { return r.size() == types.size(); }));
  for (const Report& r : streams.All()) {
    // Reports may arrive in any order, so each is matched to its stream by stream id.
    auto it = std::find_if(opened.begin(), opened.end(), [&](const Logical& l) { return l.stream_id == r.stream_id; });
    ASSERT_NE(it, opened.end()) << r.stream_id;
    EXPECT_EQ(r.session_id, it->info->SessionID);
    EXPECT_EQ(r.stream_type, it->info->StreamType);
    // Every stream's report names the pooled parent and a verified admin proof.
    EXPECT_EQ(r.parent_session_id, p.parent.SessionID);
    EXPECT_TRUE(r.admin_proof_verified);
    EXPECT_EQ(r.error, "");
  }

  (void)p.mux->Close();
  auto report = served.Finished();
  ASSERT_TRUE(report);
  // The parent's own report has no parent and counts all six streams.
  EXPECT_EQ(report->session_id, p.parent.SessionID);
  EXPECT_EQ(report->parent_session_id, "");
  EXPECT_TRUE(report->multiplexed);
  EXPECT_EQ(report->logical_streams, int(types.size()));
  EXPECT_EQ(report->error, "");
}

TEST(TestAgentMultiplex, ALogicalDiagnosticStreamAnswersButNeverNestsAMultiplexer) {
  PooledAgent pooled;
  auto& [streams, config, served, p] = pooled;
  ASSERT_TRUE(p.mux);
  // The unmarked pass gets the reachability answer and the marked pass gets capabilities. Neither
  // starts a nested multiplexer: both reports have multiplexed false, and the stream ends after
  // its answer.
  for (bool marked : {false, true}) {
    auto l = OpenLogical(served, p, "diagnostic");
    ASSERT_TRUE(l.info) << l.info.error().Text();
    if (marked) {
      auto caps = session::DiagnosticCapabilities(*l.conn);
      ASSERT_TRUE(caps) << caps.error().Text();
      EXPECT_EQ(*caps, config.capabilities);
    } else {
      EXPECT_TRUE(session::RunDiagnosticStreamClient(*l.conn));
    }
    // The Agent ends the stream after its answer.
    ASSERT_TRUE(l.conn->SetReadDeadline(netio::Clock::now() + 30s));
    uint8_t b[1];
    auto n = l.conn->Read(b);
    ASSERT_FALSE(n);
    EXPECT_TRUE(base::Is(n.error(), base::ErrEOF())) << n.error().Text();
    (void)l.conn->Close();
  }
  ASSERT_TRUE(streams.WaitFor([](const auto& r) { return r.size() == 2; }));
  for (const Report& r : streams.All()) {
    EXPECT_FALSE(r.multiplexed);
    EXPECT_EQ(r.error, "");
  }
  EXPECT_EQ(streams.All()[0].diagnostic, "reachability");
  EXPECT_EQ(streams.All()[1].diagnostic, "multiplex");
}

TEST(TestAgentMultiplex, ClosingTheParentEndsStreamsStillServed) {
  PooledAgent pooled;
  auto& [streams, config, served, p] = pooled;
  ASSERT_TRUE(p.mux);
  auto a = OpenLogical(served, p, "file");
  auto b = OpenLogical(served, p, "tcp-forward");
  ASSERT_TRUE(a.info && b.info);
  // Both streams stay open: the Agent still reads them when the parent goes.
  (void)p.mux->Close();
  // Finished waits at most 60 s, so a report here shows the Agent did not wait on the two open
  // streams.
  auto report = served.Finished();
  ASSERT_TRUE(report) << "the Agent waits for no stream of a closed parent";
  EXPECT_EQ(report->logical_streams, 2);
  // Both stream reports are already recorded when the parent's report arrives.
  EXPECT_EQ(streams.All().size(), 2u) << "every stream was reported before the parent";
}

TEST(TestAgentMultiplex, AnAgentIgnoringTheStreamScopeCannotAuthenticateALogicalStream) {
  Config unscoped = AgentConfig();
  // With this fault set, the Agent cannot verify the logical stream's admin proof, and the
  // client's open fails with ErrDualIdentityRequired.
  unscoped.faults.unscoped_logical = true;
  PooledAgent pooled(unscoped);
  auto& [streams, config, served, p] = pooled;
  ASSERT_TRUE(p.mux);
  auto l = OpenLogical(served, p, "file");
  ASSERT_FALSE(l.info);
  EXPECT_TRUE(base::Is(l.info.error(), session::ErrDualIdentityRequired())) << l.info.error().Text();
  ASSERT_TRUE(streams.WaitFor([](const auto& r) { return r.size() == 1; }));
  const Report r = streams.All()[0];
  // rfind with position 0 returns 0 only when the error starts with the text, so this is a prefix
  // check.
  EXPECT_EQ(r.error.rfind("verify admin proof: invalid admin session dual-identity proof", 0), 0u) << r.error;
  // The failed stream is still reported under its parent.
  EXPECT_EQ(r.parent_session_id, p.parent.SessionID);
  (void)l.conn->Close();
  (void)p.mux->Close();
}

// alice's grant to bob of `permissions` on her pairing with the Agent,
// valid from now for `validity`.
state::SignedDelegation Grant(const state::Permission& permissions, std::chrono::seconds validity = 1h) {
  // The parent pairing allows more than any grant in these tests. The delegation carries only
  // `permissions`.
  state::PairingRecord parent;
  parent.Peer = Ids().agent.bundle;
  parent.Status = state::kStatusPaired;
  parent.PairingID = "pairing-1";
  parent.Permissions = {true, true, {"/srv"}, {"127.0.0.1:7", "127.0.0.1:8"}, {}};
  const auto now = std::chrono::system_clock::now();
  auto g = authorization::SignDelegation(std::nullopt, now + validity, now, Ids().admin.bundle, Ids().admin.secrets,
                                         parent, Ids().delegate.bundle, permissions);
  EXPECT_TRUE(g) << g.error().Text();
  // If signing fails, it returns an empty SignedDelegation after flagging the failure.
  return g ? *g : state::SignedDelegation{};
}

TEST(TestAgentAdmins, ADelegateIsServedAsItselfAndAStrangerIsRefused) {
  Config config = AgentConfig();
  const state::SignedDelegation grant = Grant({false, true, {}, {}, {}});
  config.delegations = {grant};
  struct Case {
    const identity::Generated* admin;
    std::string subject;  // empty: refused
  };
  // One config serves three admins. alice owns the pairing, bob holds the grant, and mallory has
  // neither and fails in the handshake.
  for (const Case& c : {Case{&Ids().admin, "alice"}, Case{&Ids().delegate, "bob"}, Case{&Ids().stranger, ""}}) {
    SCOPED_TRACE(c.admin->bundle.SubjectID);
    Served served(config, *c.admin);
    auto info = served.Open("shell");
    EXPECT_EQ(info.has_value(), !c.subject.empty()) << (info ? "" : info.error().Text());
    (void)served.conn()->Close();
    auto report = served.Finished();
    ASSERT_TRUE(report);
    if (c.subject.empty()) {
      // A refused admin fails before any session, so the report's error starts with "handshake: ".
      EXPECT_EQ(report->error.rfind("handshake: ", 0), 0u) << report->error;
      continue;
    }
    EXPECT_EQ(report->error, "");
    EXPECT_EQ(report->admin_subject, c.subject);
    EXPECT_EQ(report->session_id, info->SessionID);
    // Only the delegate's session runs under the grant.
    EXPECT_EQ(report->grant.has_value(), c.subject == "bob");
    if (report->grant) {
      EXPECT_EQ(report->grant->GrantID, grant.Grant.GrantID);
    }
  }
}

TEST(TestAgentAdmins, ADelegateGetsOnlyTheStreamTypesOfItsGrantWhileItHolds) {
  const state::SignedDelegation grant = Grant({false, true, {"/srv/deleg"}, {}, {}});
  // Every type the grant does not cover is refused with this text followed by the type's name.
  const std::string refusal = "check delegation: delegation " + grant.Grant.GrantID + " does not authorize ";
  struct Case {
    std::string stream;
    std::string error;  // empty: served
  };
  // Under this grant, shell and file are served. Every other stream type is refused, and the
  // client and the report both see it.
  for (const Case& c : {Case{"shell", ""}, Case{"file", ""}, Case{"diagnostic", refusal + "diagnostic"},
                        Case{"path-selection", refusal + "path-selection"},
                        Case{"tcp-forward", refusal + "tcp-forward"},
                        Case{"privileged-action", refusal + "privileged-action"}}) {
    SCOPED_TRACE(c.stream);
    Config config = AgentConfig();
    config.delegations = {grant};
    Served served(config, Ids().delegate);
    auto info = served.Open(c.stream);
    EXPECT_EQ(info.has_value(), c.error.empty()) << (info ? "" : info.error().Text());
    (void)served.conn()->Close();
    auto report = served.Finished();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->error, c.error);
    EXPECT_EQ(report->admin_subject, "bob");
    // A refused session still records bob as the subject but has no session id.
    EXPECT_EQ(report->session_id, info ? info->SessionID : "");
  }

  // Once the grant's window has ended, not even its shell is served.
  Config config = AgentConfig();
  // A 1 s grant followed by a 2 s sleep puts the session after the end of the grant's window.
  config.delegations = {Grant({false, true, {}, {}, {}}, 1s)};
  std::this_thread::sleep_for(2s);
  Served served(config, Ids().delegate);
  EXPECT_FALSE(served.Open("shell"));
  (void)served.conn()->Close();
  auto report = served.Finished();
  ASSERT_TRUE(report);
  // The validity check fails, so no grant is attached to the report.
  EXPECT_EQ(report->error, "check delegation: delegation is outside its validity interval");
  EXPECT_FALSE(report->grant);
}

}  // namespace
}  // namespace brantel::testagent
