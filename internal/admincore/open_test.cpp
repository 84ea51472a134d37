// Fresh openings end to end over real loopback sockets: the Node test relay
// between the client and the in-process test Agent (which joins the relay
// as "agent"), or a direct TCP connection to the Agent.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/admincore/client.h"
#include "internal/admincore/session_testing.h"
#include "internal/admincore/opener/retry.h"
#include "internal/admincore/trace.h"
#include "internal/base/context.h"
#include "internal/base/testing_tempdir.h"
#include "internal/identity/identity.h"
#include "internal/keystore/keystore.h"
#include "internal/netio/socket.h"
#include "internal/node/node.h"
#include "internal/session/proof.h"
#include "internal/transport/wss/dial.h"
#include "tests/peers/agent/agent.h"
#include "tests/peers/agent/direct_agent.h"
#include "tests/peers/agent/held.h"
#include "tests/peers/relay/relay_process.h"

namespace brantel::admincore {
namespace {

using namespace std::chrono_literals;
using base::Context;
using base::Error;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testpeers::RelayOptions;
using testpeers::RelayProcess;

// The prefix of every failed authentication: openFreshOn's wrapping text followed by the session
// layer's text; each case adds its own cause.
const std::string kFailedClosed =
    "dual-identity session failed closed: required dual-identity session was not accepted: ";

// Tests on this fixture use its `relay_` and a fresh route from uniqueRoute for each opening, so
// Agents and Admins of different cases never meet.
class RelayOpen : public SharedRelay {};

// A fake clock that also counts the timers ever set for each instant: the
// relay carrier's upgrade and its rendezvous wait each set one at the same
// distance from the present, and only the count tells the second from the
// first.
class CountingClock : public base::FakeSteadyClock {
 public:
  // Counts the timer under the lock, notifies after releasing it so a waiter can take the lock at
  // once, then lets the fake clock schedule the timer as usual.
  void CallAt(TimePoint when, std::weak_ptr<const void> owner, std::function<void()> fire) const override {
    {
      std::lock_guard lk(mu_);
      // Entries are never removed, so a count covers every timer set for that instant, fired or
      // not.
      ++set_[when];
    }
    set_cv_.notify_all();
    FakeSteadyClock::CallAt(when, std::move(owner), std::move(fire));
  }
  // Blocks until `n` timers have been set for `when`; false when that takes
  // longer than a minute of real time.
  bool AwaitSetAt(TimePoint when, size_t n) const {
    // The predicate is checked under the lock, so a timer set before the wait starts is still
    // seen.
    std::unique_lock lk(mu_);
    return set_cv_.wait_for(lk, 60s, [&] { return set_[when] >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable set_cv_;
  // Mutable because both CallAt and AwaitSetAt are const.
  mutable std::map<TimePoint, size_t> set_;
};

// An opening on virtual time: Open runs on a thread of its own with a
// context on `clock` (the client's steady clock too), and the test moves
// the clock once the opening waits. Should a test fail before the opening
// ends, the context is canceled so that the thread can be joined.
class VirtualOpen {
 public:
  VirtualOpen(const Config& config, std::string stream_type) {
    // The client's steady clock and the context's clock are the same CountingClock, so the
    // opening's timers are exactly the ones the test counts and advances.
    auto client = New(config, {.steady = &clock});
    EXPECT_TRUE(client) << client.error().Text();
    // The context is set before the thread starts, because the thread reads `ctx_`. When New fails
    // no thread runs and Wait returns "not run".
    std::tie(ctx_, cancel_) = base::WithClock(base::Background(), clock);
    if (client)
      opener_ = std::thread([this, client = *client, stream_type] { result_ = client.Open(ctx_, stream_type); });
  }
  // Canceling first ends any wait the opening is blocked in; without it, joining a thread waiting
  // on a clock that never moves would hang.
  ~VirtualOpen() {
    cancel_();
    if (opener_.joinable()) opener_.join();
  }

  // True once the opening pauses for the relay retry interval, measured
  // from the clock's present time.
  bool AwaitRetryPause() const { return clock.AwaitTimerAt(clock.Now() + kRelayRetryInterval); }
  // True once the opening of the first attempt waits for the relay's
  // rendezvous: its time-out is set (after the upgrade's, when the two are
  // of one length), measured from the clock's present time.
  bool AwaitRendezvous() const {
    // With equal time-outs both timers fall on the same instant, and only the second one set marks
    // the rendezvous wait; with different lengths the first timer at that instant does.
    return clock.AwaitSetAt(clock.Now() + kRelayRendezvousTimeout,
                            kRelayHandshakeTimeout == kRelayRendezvousTimeout ? 2 : 1);
  }
  void Cancel() { cancel_(); }
  // Joins before moving the result, so the result is read only after the opening thread wrote it;
  // call it once.
  Result<SecureSession> Wait() {
    if (opener_.joinable()) opener_.join();
    return std::move(result_);
  }

  // Public so that tests can advance the clock.
  CountingClock clock;

 private:
  Context ctx_;
  base::CancelFunc cancel_;
  Result<SecureSession> result_ = base::Fail("not run");
  std::thread opener_;
};

// Every stream type opens over the relay, and both ends agree on one session identifier.
TEST_F(RelayOpen, EachStreamTypeOpensWithOneSessionIdentifierOnBothSides) {
  ASSERT_NE(relay_, nullptr);
  Pairing pairing;
  for (std::string_view stream : session::kStreamTypes) {
    const std::string route = uniqueRoute();
    auto client = New(pairing.ConfigFor(*relay_, route));
    ASSERT_TRUE(client) << client.error().Text();
    RelayAgent agent(*relay_, route, pairing.AgentConfig());
    auto s = client->Open(base::Background(), stream);
    ASSERT_TRUE(s) << stream << ": " << s.error().Text();
    // The Agent reads until the Admin closes.
    EXPECT_TRUE(s->Close());
    // Close already closed the carrier, so closing it again fails.
    EXPECT_FALSE(s->Carrier->Close()) << "Close closes the carrier";
    testagent::Report report = agent.Wait();
    EXPECT_EQ(report.error, "") << stream;
    EXPECT_TRUE(report.admin_proof_verified) << stream;
    EXPECT_EQ(report.stream_type, stream);
    EXPECT_EQ(s->Info.Transport, "relay-wss");
    // An opening over the relay carries no path generation.
    EXPECT_EQ(s->Info.PathGeneration, "");
    EXPECT_EQ(s->Info.StreamType, stream);
    EXPECT_EQ(s->Info.Curve, "X25519MLKEM768");
    EXPECT_EQ(s->Info.Profile, session::kSessionProfile);
    // The session identifier has 32 characters and matches the one the Agent reports.
    EXPECT_EQ(s->Info.SessionID.size(), 32u);
    EXPECT_EQ(s->Info.SessionID, report.session_id) << stream;
    EXPECT_EQ(s->Pairing.Peer, pairing.agent().bundle);
    EXPECT_NE(s->Secure, nullptr);
  }
}

TEST_F(RelayOpen, TraceReportsTheStagesInOrder) {
  ASSERT_NE(relay_, nullptr);
  Pairing pairing;
  const std::string route = uniqueRoute();
  auto client = New(pairing.ConfigFor(*relay_, route));
  ASSERT_TRUE(client);
  RelayAgent agent(*relay_, route, pairing.AgentConfig());
  std::vector<std::string> stages;
  std::vector<std::chrono::nanoseconds> elapsed;
  // The trace callback must run on the opening's thread; `other_thread` records any call from
  // elsewhere.
  const std::thread::id opener = std::this_thread::get_id();
  bool other_thread = false;
  Context ctx = WithConnectionTrace(base::Background(), [&](std::string_view stage, std::chrono::nanoseconds d) {
    stages.emplace_back(stage);
    elapsed.push_back(d);
    other_thread = other_thread || std::this_thread::get_id() != opener;
  });
  auto s = client->Open(ctx, "diagnostic");
  ASSERT_TRUE(s) << s.error().Text();
  // The relay path reports "relay-rendezvous" where the direct path reports "direct-connect".
  EXPECT_EQ(stages, (std::vector<std::string>{"local-state", "identity-prep", "relay-rendezvous", "endpoint-auth",
                                              "open-total"}));
  EXPECT_FALSE(other_thread);
  // The total covers every stage before it.
  ASSERT_EQ(elapsed.size(), 5u);
  // The total is measured from the opening's start, so it is at least the sum of the stages it
  // covers.
  EXPECT_GE(elapsed[4], elapsed[0] + elapsed[2] + elapsed[3]);
  s->Close();
  agent.Wait();
}

TEST_F(RelayOpen, AgentFaultsFailClosedWithTheSentinel) {
  ASSERT_NE(relay_, nullptr);
  Pairing pairing;
  auto other = identity::Generate("agent-1", "agent", "example-ns", 0ns, std::nullopt);
  ASSERT_TRUE(other);
  struct Case {
    std::string name;
    std::function<void(testagent::Faults&)> fault;
    std::string cause;  // what follows the sentinel's text
  };
  // Each case breaks one step of the Agent's side; `cause` is the text expected right after the
  // failed-closed prefix.
  const std::vector<Case> cases = {
      {"acknowledgement version 2", [](testagent::Faults& f) { f.ack_version = 2; },
       "invalid session hello acknowledgement"},
      {"acknowledgement nonce of 31 bytes", [](testagent::Faults& f) { f.ack_nonce_size = 31; },
       "invalid session hello acknowledgement"},
      {"proof frame with the Admin's role", [](testagent::Faults& f) { f.proof_role = "admin"; },
       "session dual-identity proof profile or role mismatch"},
      {"proof under the Admin's label",
       [](testagent::Faults& f) { f.proof_label = std::string(session::kAdminProofLabel); },
       "invalid agent session dual-identity proof: "},
      {"proof for another stream type", [](testagent::Faults& f) { f.proof_stream_type = "file"; },
       "invalid agent session dual-identity proof: "},
      {"another certificate", [&](testagent::Faults& f) { f.other_certificate = *other; },
       "secure channel handshake: "},
      {"no application protocol", [](testagent::Faults& f) { f.no_alpn = true; },
       "secure channel handshake: "},
  };
  for (const Case& tc : cases) {
    const std::string route = uniqueRoute();
    auto client = New(pairing.ConfigFor(*relay_, route));
    ASSERT_TRUE(client);
    testagent::Faults faults;
    tc.fault(faults);
    RelayAgent agent(*relay_, route, pairing.AgentConfig(faults));
    auto s = client->Open(base::Background(), "shell");
    ASSERT_FALSE(s) << tc.name;
    EXPECT_THAT(s.error().Text(), StartsWith(kFailedClosed + tc.cause)) << tc.name;
    // Every fault wraps the dual-identity sentinel and is not a retryable relay dial error, so
    // none is retried.
    EXPECT_TRUE(base::Is(s.error(), session::ErrDualIdentityRequired())) << tc.name;
    EXPECT_FALSE(retryableOpenError(s.error()) && base::As<relayDialError>(s.error())) << tc.name;
    agent.Cancel();
  }
  // Exactly one attempt each: the relay saw one admin upgrade per case.
  int admin_upgrades = 0;
  for (const auto& line : relay_->RequestLog())
    if (line.find("\"role\":\"admin\"") != std::string::npos) admin_upgrades++;
  // At least, not exactly: the relay's request log also holds the admin upgrades of other tests on
  // the same relay.
  EXPECT_GE(admin_upgrades, static_cast<int>(cases.size()));
}

TEST_F(RelayOpen, SilentAgentEndsAtTheConnectTimeoutWithTheContextsError) {
  ASSERT_NE(relay_, nullptr);
  Pairing pairing;
  const std::string route = uniqueRoute();
  Config c = pairing.ConfigFor(*relay_, route);
  c.ConnectTimeout = 3s;
  testagent::Held held;
  testagent::Faults faults;
  // The Agent goes silent instead of sending its proof and signals the test through `held` once it
  // holds the Admin.
  faults.silent_proof = true;
  faults.on_silent = held.Hook();
  RelayAgent agent(*relay_, route, pairing.AgentConfig(faults));
  // On virtual time: the time-out passes once the Agent holds the Admin.
  VirtualOpen open(c, "diagnostic");
  // The clock is advanced only after the Agent holds the Admin, so the 3-second time-out fires
  // during the proof wait and not earlier.
  const bool was_held = held.Wait();
  open.clock.Advance(3s);
  auto s = open.Wait();
  EXPECT_TRUE(was_held);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Text(), StartsWith(kFailedClosed));
  // The failure keeps both the context's deadline error and the dual-identity sentinel.
  EXPECT_TRUE(base::Is(s.error(), base::ErrDeadlineExceeded())) << s.error().Text();
  EXPECT_TRUE(base::Is(s.error(), session::ErrDualIdentityRequired()));
}

// No Agent joins this route, so the opening waits at the rendezvous until its time-out.
TEST_F(RelayOpen, NoPeerEndsAtTheConnectTimeoutWithTheContextsError) {
  ASSERT_NE(relay_, nullptr);
  Pairing pairing;
  Config c = pairing.ConfigFor(*relay_, uniqueRoute());
  c.ConnectTimeout = 2s;
  // On virtual time: the time-out passes while the Admin waits for a peer.
  VirtualOpen open(c, "diagnostic");
  // Advancing before the rendezvous timer is set would move the clock past an instant no timer yet
  // waits for, and the wait would never end.
  ASSERT_TRUE(open.AwaitRendezvous());
  open.clock.Advance(c.ConnectTimeout);
  auto s = open.Wait();
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Text(), StartsWith("relay rendezvous failed before timeout: wait for relay rendezvous: "));
  EXPECT_TRUE(base::Is(s.error(), base::ErrDeadlineExceeded())) << s.error().Text();
  // A rendezvous that ends with the time-out is marked as a relay dial error.
  EXPECT_NE(base::As<relayDialError>(s.error()), nullptr);
}

TEST_F(RelayOpen, CancellationEndsTheWaitWithTheCancellation) {
  ASSERT_NE(relay_, nullptr);
  Pairing pairing;
  // On virtual time, which then stands still: only the cancellation can
  // end the wait for a peer.
  VirtualOpen open(pairing.ConfigFor(*relay_, uniqueRoute()), "diagnostic");
  // The clock never moves, so the wait can end only with the cancellation, which must not look
  // like a deadline.
  ASSERT_TRUE(open.AwaitRendezvous());
  open.Cancel();
  auto s = open.Wait();
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), base::ErrCanceled())) << s.error().Text();
  EXPECT_FALSE(base::Is(s.error(), base::ErrDeadlineExceeded()));
}

TEST_F(RelayOpen, AlreadyEndedContextFailsBeforeAnyDial) {
  ASSERT_NE(relay_, nullptr);
  Pairing pairing;
  auto client = New(pairing.ConfigFor(*relay_, uniqueRoute()));
  ASSERT_TRUE(client);
  // The context is canceled before Open, so openFreshOn fails at the child context check before
  // any dial and the relay sees no request.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  const size_t before = relay_->RequestLog().size();
  auto s = client->Open(ctx, "diagnostic");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "secure session open failed before timeout: context canceled");
  EXPECT_TRUE(base::Is(s.error(), base::ErrCanceled()));
  EXPECT_EQ(relay_->RequestLog().size(), before);
}

// Every case fails while the opening is being prepared; comparing the relay's log size at the end
// shows none of them reached it.
TEST_F(RelayOpen, PreparationFailuresTouchNoNetwork) {
  ASSERT_NE(relay_, nullptr);
  state::Permission no_shell = fullPermission();
  no_shell.Shell = false;
  Pairing pairing(no_shell);
  const size_t before = relay_->RequestLog().size();
  Config c = pairing.ConfigFor(*relay_, uniqueRoute());
  auto client = New(c);
  ASSERT_TRUE(client);
  struct Case {
    std::string stream;
    std::string want;
  };
  // "shell" is refused by the pairing's permission; "exec" and the empty type are not stream types
  // at all.
  for (const Case& tc : std::vector<Case>{{"shell", "paired Agent does not authorize shell"},
                                          {"exec", "unsupported secure stream type"},
                                          {"", "unsupported secure stream type"}}) {
    auto s = client->Open(base::Background(), tc.stream);
    ASSERT_FALSE(s) << tc.stream;
    EXPECT_EQ(s.error().Text(), tc.want) << tc.stream;
  }

  Config other = c;
  other.AgentSubject = "agent-2";
  other.AgentInstance = "instance-2";
  // A different Agent selection finds no pairing in the same state.
  auto s = New(other)->Open(base::Background(), "diagnostic");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "selected agent identity is not paired");

  Config no_state = c;
  no_state.StatePath = c.StatePath + ".missing";
  s = New(no_state)->Open(base::Background(), "diagnostic");
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), state::ErrNotExist())) << s.error().Text();

  Config bad_ca = c;
  // The state file is JSON, so it holds no certificate for the relay CA.
  bad_ca.RelayCA = c.StatePath;  // JSON, no certificate
  s = New(bad_ca)->Open(base::Background(), "diagnostic");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "relay CA file contains no usable certificate");

  Config no_token = c;
  no_token.TokenFile = c.TokenFile + ".missing";
  s = New(no_token)->Open(base::Background(), "diagnostic");
  ASSERT_FALSE(s);

  // The local-only settings lack relay URL, route and token file; openFreshOn checks these first,
  // even when a direct address is given.
  auto none = New(pairing.LocalConfig());
  ASSERT_TRUE(none);
  s = none->Open(base::Background(), "diagnostic");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "relay URL, route, and token file are required");
  s = none->openFreshOn(base::Background(), "diagnostic", "127.0.0.1:9", "0123456789abcdef0123456789abcdef");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "relay URL, route, and token file are required");

  EXPECT_EQ(relay_->RequestLog().size(), before);
}

TEST_F(RelayOpen, DelegationOutsideItsWindowIsRefused) {
  ASSERT_NE(relay_, nullptr);
  Pairing pairing(fullPermission(), "delegation");
  auto client = New(pairing.ConfigFor(*relay_, uniqueRoute()));
  ASSERT_TRUE(client);
  auto s = client->Open(base::Background(), "diagnostic");
  ASSERT_FALSE(s);
  // The pairing built with the "delegation" kind is refused by the validity window check before
  // any carrier is chosen.
  EXPECT_EQ(s.error().Text(), "delegated Agent authorization is outside its validity interval");
}

TEST(RelayRefusal, ClientErrorsAreNotRetried) {
  // 401 and 403 refusals end the opening at the first attempt: the relay logs a single request and
  // the error is not a relay dial error.
  for (int status : {401, 403}) {
    auto relay = startRelay({.refuse_status = status});
    ASSERT_NE(relay, nullptr);
    Pairing pairing;
    Config c = pairing.ConfigFor(*relay, uniqueRoute());
    auto s = New(c)->Open(base::Background(), "diagnostic");
    ASSERT_FALSE(s);
    const auto* refused = base::As<transport::wss::HTTPStatusError>(s.error());
    ASSERT_NE(refused, nullptr) << s.error().Text();
    EXPECT_EQ(refused->StatusCode, status);
    EXPECT_THAT(s.error().Text(),
                StartsWith("relay rejected WebSocket upgrade with HTTP " + std::to_string(status) + ": "));
    EXPECT_EQ(base::As<relayDialError>(s.error()), nullptr);
    EXPECT_EQ(relay->RequestLog().size(), 1u) << status;
  }
}

// A 503 refusal is retried after each pause until the connect time-out ends the opening.
TEST(RelayRefusal, ServerErrorsAreRetriedUntilTheConnectTimeout) {
  auto relay = startRelay({.refuse_status = 503});
  ASSERT_NE(relay, nullptr);
  Pairing pairing;
  Config c = pairing.ConfigFor(*relay, uniqueRoute());
  c.ConnectTimeout = 2s;
  VirtualOpen open(c, "diagnostic");
  // Two refused attempts, a pause after each; the time-out ends the second.
  ASSERT_TRUE(open.AwaitRetryPause());
  // Advancing by one retry interval ends the first pause, and the second attempt is refused in
  // turn.
  open.clock.Advance(kRelayRetryInterval);
  ASSERT_TRUE(open.AwaitRetryPause());
  EXPECT_EQ(relay->RequestLog().size(), 2u);
  // Advancing by the whole time-out ends the context during the second pause, so no third attempt
  // is made.
  open.clock.Advance(c.ConnectTimeout);
  auto s = open.Wait();
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Text(),
              StartsWith("relay rendezvous failed before timeout: relay rejected WebSocket upgrade with HTTP 503: "));
  EXPECT_EQ(base::As<relayDialError>(s.error()), nullptr);
  EXPECT_EQ(relay->RequestLog().size(), 2u);
}

// The relay accepts no connections until Listen is called; the test calls it during the first
// pause.
TEST(RelayRefusal, RefusedConnectionsAreRetriedUntilTheRelayListens) {
  auto relay = startRelay({.listen_on_signal = true});
  ASSERT_NE(relay, nullptr);
  Pairing pairing;
  const std::string route = uniqueRoute();
  // On virtual time: the first attempt is refused; the relay listens
  // during the pause, and the attempt after it gets through.
  VirtualOpen open(pairing.ConfigFor(*relay, route), "file");
  ASSERT_TRUE(open.AwaitRetryPause());
  ASSERT_TRUE(relay->Listen());
  // The Agent joins only after the relay listens, so the retried attempt finds it at the
  // rendezvous.
  RelayAgent agent(*relay, route, pairing.AgentConfig());
  open.clock.Advance(kRelayRetryInterval);
  auto s = open.Wait();
  ASSERT_TRUE(s) << s.error().Text();
  s->Close();
  EXPECT_EQ(s->Info.SessionID, agent.Wait().session_id);
}

TEST(RelayRefusal, RefusedConnectionsUntilTheTimeoutAreARelayDialError) {
  auto listener = netio::Listener::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(listener);
  // The port is the text after the last colon; once the listener closes, connections to it are
  // refused.
  const std::string port = (*listener)->Addr().address.substr((*listener)->Addr().address.rfind(':') + 1);
  (*listener)->Close();  // nothing listens there any more
  auto relay = startRelay();
  ASSERT_NE(relay, nullptr);
  Pairing pairing;
  Config c = pairing.ConfigFor(*relay, uniqueRoute());
  c.RelayURL = "wss://127.0.0.1:" + port + "/v1/connect";
  c.ConnectTimeout = 2s;
  VirtualOpen open(c, "diagnostic");
  // The time-out ends the pause after a refused attempt.
  ASSERT_TRUE(open.AwaitRetryPause());
  open.clock.Advance(c.ConnectTimeout);
  auto s = open.Wait();
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Text(), StartsWith("relay rendezvous failed before timeout: connect to relay: "));
  EXPECT_THAT(s.error().Text(), HasSubstr("connection refused"));
  const auto* marker = base::As<relayDialError>(s.error());
  ASSERT_NE(marker, nullptr);
  // The marker wraps the whole error, so its text equals the error's own.
  EXPECT_EQ(marker->Err.Text(), s.error().Text());
  EXPECT_TRUE(base::Is(s.error(), base::ErrDeadlineExceeded()));
}

// A URL with the wrong path is accepted by New and refused only when dialed; that refusal is
// retried like the others until the time-out.
TEST(RelayRefusal, OtherPathPassesNewAndFailsAtTheDial) {
  auto relay = startRelay();
  ASSERT_NE(relay, nullptr);
  Pairing pairing;
  Config c = pairing.ConfigFor(*relay, uniqueRoute());
  c.RelayURL = "wss://127.0.0.1:" + std::to_string(relay->Port()) + "/other";
  auto client = New(c);
  ASSERT_TRUE(client);
  // Set after the first client is built; VirtualOpen builds its own client from `c` and gets the
  // 1-second time-out.
  c.ConnectTimeout = 1s;
  VirtualOpen open(c, "diagnostic");
  ASSERT_TRUE(open.AwaitRetryPause());
  open.clock.Advance(c.ConnectTimeout);
  auto s = open.Wait();
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Text(), HasSubstr("relay URL must be wss://host/v1/connect"));
}

// The direct road: a TCP connection straight to the Agent.
TEST(DirectOpen, OpensOverTCPWithThePathGeneration) {
  // The relay is started but never contacted: a direct opening must leave its request log empty.
  auto relay = startRelay();
  ASSERT_NE(relay, nullptr);
  Pairing pairing;
  auto client = New(pairing.ConfigFor(*relay, uniqueRoute()));
  ASSERT_TRUE(client);
  auto listener = netio::Listener::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(listener);
  const testagent::Config agent_config = pairing.AgentConfig();
  // Accepts exactly one connection and serves it as the Agent; setup failures are returned as the
  // report's error.
  auto served = std::async(std::launch::async, [&]() -> testagent::Report {
    auto conn = (*listener)->Accept();
    testagent::Report failed;
    if (!conn) {
      failed.error = conn.error().Text();
      return failed;
    }
    auto server = testagent::ServerContext(agent_config);
    if (!server) {
      failed.error = server.error().Text();
      return failed;
    }
    return testagent::ServeSession(base::Background(), agent_config, server->get(), *conn);
  });
  std::vector<std::string> stages;
  Context ctx = WithConnectionTrace(base::Background(),
                                    [&](std::string_view stage, std::chrono::nanoseconds) { stages.emplace_back(stage); });
  // A direct address and a path generation of 32 hexadecimal characters select the direct TCP
  // carrier.
  auto s = client->openFreshOn(ctx, "tcp-forward", (*listener)->Addr().address, "0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(s) << s.error().Text();
  s->Close();
  testagent::Report report = served.get();
  EXPECT_EQ(report.error, "");
  EXPECT_EQ(s->Info.Transport, "direct-tcp");
  EXPECT_EQ(s->Info.PathGeneration, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(s->Info.SessionID, report.session_id);
  EXPECT_EQ(stages, (std::vector<std::string>{"local-state", "identity-prep", "direct-connect", "endpoint-auth",
                                              "open-total"}));
  EXPECT_TRUE(relay->RequestLog().empty());
}

TEST(DirectOpen, RefusedDialIsADirectDialError) {
  auto listener = netio::Listener::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(listener);
  const std::string address = (*listener)->Addr().address;
  (*listener)->Close();
  Pairing pairing;
  Config c = pairing.LocalConfig();
  // The token file is pointed elsewhere: the direct path needs the relay settings to be non-empty
  // but never reads the token.
  pairing.WriteToken(std::string(40, 't'));
  c.RelayURL = "wss://relay.invalid/v1/connect";
  c.Route = "r";
  c.TokenFile = c.StatePath + ".token-not-read";  // the direct road reads no token
  auto client = New(c);
  ASSERT_TRUE(client);
  std::vector<std::string> stages;
  Context ctx = WithConnectionTrace(base::Background(),
                                    [&](std::string_view stage, std::chrono::nanoseconds) { stages.emplace_back(stage); });
  auto s = client->openFreshOn(ctx, "diagnostic", address, "0123456789abcdef0123456789abcdef");
  ASSERT_FALSE(s);
  const auto* marker = base::As<directDialError>(s.error());
  ASSERT_NE(marker, nullptr) << s.error().Text();
  EXPECT_EQ(s.error().Text(), marker->Err.Text());
  EXPECT_THAT(s.error().Text(), HasSubstr("connection refused"));
  EXPECT_FALSE(base::Is(s.error(), base::ErrDeadlineExceeded()));
  // The trace ends at "direct-connect" because the dial failed before authentication.
  EXPECT_EQ(stages, (std::vector<std::string>{"local-state", "identity-prep", "direct-connect"}));
}

// A listener at the direct address that is no Agent fails the handshake
// before it has sent any credentials: that is a failed direct dial, like a
// refused connection. A certificate that fails the check is no such thing.
TEST(DirectOpen, AListenerThatShowsNoCredentialsIsADirectDialError) {
  Pairing pairing;
  Config c = pairing.LocalConfig();
  c.RelayURL = "wss://relay.invalid/v1/connect";
  c.Route = "r";
  c.TokenFile = c.StatePath + ".token-not-read";
  // Only the connect time-out ends the "stall" case, whose error text then reads "deadline
  // exceeded".
  c.ConnectTimeout = 2s;  // what ends the stall
  auto client = New(c);
  ASSERT_TRUE(client);
  auto other = identity::Generate("agent-1", "agent", "example-ns", 0ns, std::nullopt);
  ASSERT_TRUE(other);
  testagent::Faults other_certificate;
  other_certificate.other_certificate = *other;
  struct Case {
    std::string name;
    testagent::DirectFaults faults;
    bool unreachable;  // a directDialError
    std::string text;  // in the error's text
  };
  // The first four impostors fail before the Agent's credentials arrive and count as unreachable;
  // a wrong certificate did arrive and failed the check, so it is an authentication failure.
  const std::vector<Case> cases = {
      {"a reset", {.impostor = "reset"}, true, "connection reset by peer"},
      {"the end of the stream", {.impostor = "close"}, true, "unexpected EOF"},
      {"silence", {.impostor = "stall"}, true, "deadline exceeded"},
      {"an answer that is not TLS", {.impostor = "garbage"}, true, "tls handshake: "},
      {"another certificate", {.session = other_certificate}, false, "certificate verify failed"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto listener = testagent::DirectListener::Start(pairing.AgentConfig(), tc.faults);
    ASSERT_TRUE(listener) << listener.error().Text();
    auto s = client->openFreshOn(base::Background(), "diagnostic", (*listener)->Address(),
                                 "0123456789abcdef0123456789abcdef");
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().Text(), StartsWith(kFailedClosed + "secure channel handshake: "));
    EXPECT_THAT(s.error().Text(), HasSubstr(tc.text));
    EXPECT_EQ(base::As<directDialError>(s.error()) != nullptr, tc.unreachable) << s.error().Text();
    // One connection per case: openFreshOn makes a single attempt and does not retry.
    EXPECT_EQ((*listener)->Connections(), 1);
  }
}

TEST(AuthorizeStream, EveryStreamTypeAgainstThePermission) {
  state::PairingRecord none;
  state::PairingRecord all;
  all.Permissions = fullPermission();
  state::PairingRecord delegated = all;
  delegated.AuthorizationKind = "delegation";
  struct Case {
    std::string stream;
    const state::PairingRecord* pairing;
    std::string want;
  };
  // "path-selection" needs the diagnostics permission; privileged actions are refused to a
  // delegated pairing but not to an empty direct one; type names are case-sensitive, so "File" is
  // unknown.
  const std::vector<Case> cases = {
      {"file", &none, "paired Agent does not authorize file transfer"},
      {"shell", &none, "paired Agent does not authorize shell"},
      {"diagnostic", &none, "paired Agent does not authorize diagnostics"},
      {"tcp-forward", &none, "paired Agent does not authorize TCP forwarding"},
      {"path-selection", &none, "paired Agent does not authorize diagnostics"},
      {"privileged-action", &delegated, "delegated Admin cannot request privileged actions"},
      {"privileged-action", &none, ""},
      {"File", &all, "unsupported secure stream type"},
      {"exec", &all, "unsupported secure stream type"},
      {"file", &all, ""},
      {"shell", &all, ""},
      {"diagnostic", &delegated, ""},
      {"tcp-forward", &all, ""},
      {"path-selection", &all, ""},
  };
  for (const Case& tc : cases) {
    auto s = authorizeStream(tc.stream, *tc.pairing);
    if (tc.want.empty()) {
      EXPECT_TRUE(s) << tc.stream << ": " << s.error().Text();
    } else {
      ASSERT_FALSE(s) << tc.stream;
      EXPECT_EQ(s.error().Text(), tc.want) << tc.stream;
    }
  }
}

// The audit writer creates its signing key under the name "audit-" plus the local keyset
// identifier.
TEST(AuditWriter, BesideTheStateFileWithTheKeysetReference) {
  Pairing pairing;
  auto client = New(pairing.LocalConfig());
  ASSERT_TRUE(client);
  auto local = client->load();
  ASSERT_TRUE(local) << local.error().Text();
  auto writer = client->auditWriter(*local);
  ASSERT_TRUE(writer) << writer.error().Text();
  auto key = local->Keys->Get("audit-" + local->Data.Local.KeysetID);
  EXPECT_TRUE(key) << "the audit key is created under the keyset reference";
}

}  // namespace
}  // namespace brantel::admincore
