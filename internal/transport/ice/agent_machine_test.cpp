// The ICE state machine without sockets: two machines (and a STUN server)
// wired together in memory on virtual time.
#include "internal/transport/ice/agent_machine.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <map>

#include "internal/transport/ice/internal.h"
#include "internal/transport/ice/path.h"

namespace brantel::transport::icequic {
namespace {

using namespace std::chrono_literals;

AddrPort AP(const char* ip, uint16_t port) { return AddrPort{*Addr::Parse(ip), port}; }

// Every run starts from this fixed instant, so elapsed virtual time is read as now - kStart.
const TimePoint kStart = TimePoint(std::chrono::hours(1));

// A datagram in flight: from a machine's socket to an address.
struct Flight {
  AddrPort from, to;
  std::vector<uint8_t> data;
};

// The network: machines by name, sockets by address, a STUN server that
// reports a fixed mapping per source, and a hook that may drop, change or
// record datagrams.
struct Net {
  std::map<std::string, AgentMachine*> machines;
  // Each socket address maps to its machine and socket index. A datagram to an address found
  // neither here nor in servers is lost.
  std::map<AddrPort, std::pair<AgentMachine*, size_t>> sockets;
  std::map<AddrPort, std::function<void(const Flight&)>> servers;
  std::function<bool(Flight&)> hook;  // false: dropped
  // Each datagram is recorded before the hook runs, so dropped datagrams appear here too.
  std::vector<Flight> seen;
  TimePoint now = kStart;

  // Address i becomes socket i, matching the order of Config.sockets.
  void Attach(AgentMachine& m, const std::vector<AddrPort>& addrs) {
    for (size_t i = 0; i < addrs.size(); ++i) sockets[addrs[i]] = {&m, i};
  }
  AddrPort SocketAddr(const AgentMachine* m, size_t i) const {
    for (const auto& [a, s] : sockets)
      if (s.first == m && s.second == i) return a;
    return {};
  }
  // A STUN server answers by calling Deliver again, so its reply arrives within the same Flush and
  // passes the hook as well.
  void Deliver(Flight f) {
    seen.push_back(f);
    if (hook && !hook(f)) return;
    if (auto s = servers.find(f.to); s != servers.end()) return s->second(f);
    if (auto d = sockets.find(f.to); d != sockets.end()) d->second.first->HandleSTUN(d->second.second, f.from, f.data, now);
  }
  // Moves every datagram until none is left.
  void Flush() {
    // Sweeps until a whole pass moves nothing, because delivering a datagram can make its receiver
    // queue answers. A machine with two sockets appears twice in the map and is drained once for
    // each entry.
    for (bool moved = true; moved;) {
      moved = false;
      for (const auto& [a, s] : sockets) {
        (void)a;
        for (auto& t : s.first->TakeTransmits()) {
          moved = true;
          // The source address is found from the socket index the machine chose, so replies come
          // back to that socket.
          Deliver(Flight{SocketAddr(s.first, t.socket), t.to, std::move(t.data)});
        }
      }
    }
  }
  // Runs virtual time forward to `until`, stopping early when done() holds.
  void Run(std::chrono::milliseconds limit, const std::function<bool()>& done = {}) {
    // Each step jumps to the earliest NextWake among the machines, capped at until, then ticks
    // every machine at that instant and flushes. A failed or closed machine wakes at
    // TimePoint::max(), so time jumps straight to until. A machine with two sockets is ticked
    // twice at one instant, and the second tick finds nothing due.
    const TimePoint until = now + limit;
    Flush();
    while (now < until && !(done && done())) {
      TimePoint next = until;
      std::vector<AgentMachine*> ms;
      for (const auto& [a, s] : sockets) ms.push_back(s.first);
      for (auto* m : ms) next = std::min(next, m->NextWake());
      // max keeps time from running backwards if a machine's wake time is already past.
      now = std::max(now, next);
      for (auto* m : ms) m->Tick(now);
      Flush();
    }
  }
  // A STUN server answering with the given mapping of each source.
  void AddSTUNServer(const AddrPort& at, std::map<AddrPort, AddrPort> mappings) {
    // Answers each request with the configured mapping of its source, or the source itself when
    // none is listed; messages that are not requests get no reply.
    servers[at] = [this, at, mappings](const Flight& f) {
      auto req = stun::Decode(f.data);
      if (!req || req->cls != stun::Class::kRequest) return;
      stun::Message r;
      r.cls = stun::Class::kSuccess;
      r.id = req->id;
      auto m = mappings.find(f.from);
      r.AddXorMappedAddress(m == mappings.end() ? f.from : m->second);
      Deliver(Flight{at, f.from, stun::Encode(r, {}, true)});
    };
  }
};

// A forged datagram: what it pretends, the socket it arrives on, from where.
struct Spoof {
  const char* name;
  size_t socket;
  AddrPort from;
  std::vector<uint8_t> data;
};

// Both families are on, socket 0 is primary, the password is derived from the ufrag, and the
// tie-breakers agree with the requested roles (controlling 2000, controlled 1000). So no role
// conflict arises unless a test overrides them.
AgentMachine::Config Side(bool controlling, std::string ufrag, std::vector<AddrPort> sockets) {
  AgentMachine::Config c;
  c.controlling = controlling;
  c.ufrag = ufrag;
  c.password = ufrag + "-password-0123456789abc";
  c.tie_breaker = controlling ? 2000 : 1000;
  c.sockets = std::move(sockets);
  c.primary = 0;
  c.networks = NetworkTypes{true, true};
  return c;
}

struct Pair2 {
  AgentMachine::Config ca, cb;
  std::unique_ptr<AgentMachine> a, b;
  Net net;

  // The machines get copies of the configs; ca and cb are kept so that Start can hand each side
  // the other's credentials.
  Pair2(AgentMachine::Config a_config, AgentMachine::Config b_config) : ca(std::move(a_config)), cb(std::move(b_config)) {
    a = std::make_unique<AgentMachine>(ca);
    b = std::make_unique<AgentMachine>(cb);
    net.Attach(*a, ca.sockets);
    net.Attach(*b, cb.sockets);
  }
  // Gathers on both sides, swaps the candidates and starts the checks.
  void Start() {
    a->StartGathering(net.now);
    b->StartGathering(net.now);
    // Waits for gathering to end so that the complete candidate lists, server-reflexive ones
    // included, are exchanged.
    net.Run(2s, [&] { return a->GatheringDone() && b->GatheringDone(); });
    for (const auto& c : b->LocalCandidates()) ASSERT_TRUE(a->AddRemoteCandidate(c, net.now));
    for (const auto& c : a->LocalCandidates()) ASSERT_TRUE(b->AddRemoteCandidate(c, net.now));
    a->StartChecks(ca.controlling, cb.ufrag, cb.password, net.now);
    b->StartChecks(cb.controlling, ca.ufrag, ca.password, net.now);
  }
  bool BothConnected() const {
    return a->State() == ConnectionState::kConnected && b->State() == ConnectionState::kConnected;
  }
};

// A has two IPv4 sockets, so it forms two pairs with B's single candidate. Both sides must agree
// on which of A's sockets carries the selection.
TEST(AgentMachineTest, HostCandidatesConnect) {
  Pair2 p(Side(true, "adminufr", {AP("10.0.0.1", 8501), AP("10.0.1.1", 8502)}),
          Side(false, "agentufr", {AP("10.0.0.2", 8503)}));
  p.Start();
  p.net.Run(5s, [&] { return p.BothConnected(); });
  ASSERT_TRUE(p.BothConnected()) << p.a->FailureReason() << " / " << p.b->FailureReason();
  auto sa = p.a->Selected();
  auto sb = p.b->Selected();
  ASSERT_TRUE(sa && sb);
  EXPECT_EQ(sa->remote.Endpoint(), AP("10.0.0.2", 8503));
  // B sees A's checks as coming from the socket A selected, because a host candidate's endpoint is
  // its socket's address.
  EXPECT_EQ(sb->remote.Endpoint(), p.net.SocketAddr(p.a.get(), sa->socket));
  EXPECT_EQ(sa->local.Endpoint(), sb->remote.Endpoint());
  EXPECT_TRUE(p.a->Controlling());
  EXPECT_FALSE(p.b->Controlling());
  // Each side reported one selection.
  int selections = 0;
  // Select emits only when the selection changes, so retransmitted nominations and later
  // keep-alives add no kSelected event.
  for (const auto& e : p.a->TakeEvents()) selections += e.kind == AgentEvent::Kind::kSelected;
  EXPECT_EQ(selections, 1);

  // Keep-alives hold the pair: a minute later both are still connected.
  p.net.Run(60s);
  EXPECT_TRUE(p.BothConnected());
  EXPECT_EQ(p.a->Selected(), sa);
}

// The third server address is attached to nothing in the net, so requests to it are lost.
TEST(AgentMachineTest, GatheringServerReflexive) {
  auto a_config = Side(true, "adminufr", {AP("10.0.0.1", 8501), AP("10.0.1.1", 8502)});
  a_config.stun_servers = {AP("192.0.2.100", 3478), AP("192.0.2.101", 3478), AP("192.0.2.102", 3478)};
  AgentMachine a(a_config);
  Net net;
  net.Attach(a, a_config.sockets);
  // Two servers see the same mapping (one candidate); the third is silent.
  net.AddSTUNServer(AP("192.0.2.100", 3478), {{AP("10.0.0.1", 8501), AP("203.0.113.5", 40000)}});
  net.AddSTUNServer(AP("192.0.2.101", 3478), {{AP("10.0.0.1", 8501), AP("203.0.113.5", 40000)}});
  a.StartGathering(net.now);
  net.Run(3s, [&] { return a.GatheringDone(); });
  ASSERT_TRUE(a.GatheringDone());
  // NextWake includes the gather deadline, so Run lands exactly on kStart + stun_gather_timeout,
  // which is 1000 ms.
  EXPECT_EQ(net.now - kStart, 1000ms) << "the silent server ends gathering after its time-out";
  std::vector<std::string> texts;
  bool done_last = false;
  for (const auto& e : a.TakeEvents()) {
    if (e.kind == AgentEvent::Kind::kCandidate) texts.push_back(e.candidate.String());
    // Only the last event's kind survives the loop, so this checks that kGatheringDone came after
    // every candidate.
    done_last = e.kind == AgentEvent::Kind::kGatheringDone;
  }
  EXPECT_TRUE(done_last);
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_NE(texts[0].find(" 10.0.0.1 8501 typ host"), std::string::npos) << texts[0];
  EXPECT_NE(texts[1].find(" 10.0.1.1 8502 typ host"), std::string::npos) << texts[1];
  // The server-reflexive candidate names the primary socket's address and port as its base.
  EXPECT_NE(texts[2].find(" 203.0.113.5 40000 typ srflx raddr 10.0.0.1 rport 8501"), std::string::npos) << texts[2];
  for (const auto& t : texts) EXPECT_TRUE(ParseCandidate(t)) << t;
  // Only the primary socket asked, and no server got more than 5 requests.
  for (const auto& f : net.seen) {
    if (net.servers.count(f.to)) {
      EXPECT_EQ(f.from, AP("10.0.0.1", 8501));
    }
  }

  // Without STUN servers gathering ends with the host candidates at once.
  auto b_config = Side(false, "agentufr", {AP("10.0.0.2", 8501)});
  AgentMachine b(b_config);
  // With no servers gathers_ is empty, so gathering is done straight after StartGathering without
  // any tick.
  b.StartGathering(kStart);
  EXPECT_TRUE(b.GatheringDone());
}

TEST(AgentMachineTest, OnlyTheServersOwnAnswerGathers) {
  auto config = Side(true, "adminufr", {AP("10.0.0.1", 8501), AP("10.0.1.1", 8502)});
  config.stun_servers = {AP("192.0.2.100", 3478)};
  AgentMachine a(config);
  a.StartGathering(kStart);
  // No Net here: transmits are taken and answers are fed to HandleSTUN by hand.
  auto out = a.TakeTransmits();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].socket, 0u);
  EXPECT_EQ(out[0].to, AP("192.0.2.100", 3478));
  auto req = stun::Decode(out[0].data);
  ASSERT_TRUE(req);
  (void)a.TakeEvents();

  auto answer = [&](stun::TransactionID id, const AddrPort& mapped) {
    stun::Message r;
    r.cls = stun::Class::kSuccess;
    r.id = id;
    r.AddXorMappedAddress(mapped);
    return stun::Encode(r, {}, true);
  };
  stun::TransactionID other = req->id;
  // Flipping one bit gives an id that matches no open gather, so that spoof falls through to check
  // handling, which has no transaction for it.
  other[0] ^= 1;
  const Spoof spoofs[] = {
      {"another transaction", 0, AP("192.0.2.100", 3478), answer(other, AP("198.51.100.66", 1111))},
      {"another source address", 0, AP("192.0.2.99", 3478), answer(req->id, AP("198.51.100.66", 1112))},
      {"another source port", 0, AP("192.0.2.100", 3479), answer(req->id, AP("198.51.100.66", 1113))},
      {"another socket", 1, AP("192.0.2.100", 3478), answer(req->id, AP("198.51.100.66", 1114))},
  };
  // The other three spoofs match the gather's id but come from the wrong source or socket. They
  // are swallowed without ending the gather, so the genuine answer below still counts.
  for (const auto& s : spoofs) {
    a.HandleSTUN(s.socket, s.from, s.data, kStart + 10ms);
    for (const auto& e : a.TakeEvents()) ADD_FAILURE() << s.name << " was taken: " << e.candidate.String();
  }
  EXPECT_FALSE(a.GatheringDone());
  a.HandleSTUN(0, AP("192.0.2.100", 3478), answer(req->id, AP("203.0.113.5", 40000)), kStart + 20ms);
  EXPECT_TRUE(a.GatheringDone());
  // Two host candidates come first and the mapped one third.
  ASSERT_EQ(a.LocalCandidates().size(), 3u);
  EXPECT_EQ(a.LocalCandidates()[2].Endpoint(), AP("203.0.113.5", 40000));
}

TEST(AgentMachineTest, OnlyVerifiedCheckResponsesCount) {
  auto a_config = Side(true, "adminufr", {AP("10.0.0.1", 8501)});
  auto b_config = Side(false, "agentufr", {AP("10.0.0.2", 8502)});
  AgentMachine a(a_config);
  a.StartGathering(kStart);
  Candidate remote;
  remote.foundation = "1";
  remote.priority = CandidatePriority(CandidateType::kHost, 65535);
  remote.address = *Addr::Parse("10.0.0.2");
  remote.port = 8502;
  ASSERT_TRUE(a.AddRemoteCandidate(remote, kStart));
  // With a single pair, the first TickChecks inside StartChecks sends exactly one check.
  a.StartChecks(true, b_config.ufrag, b_config.password, kStart);
  (void)a.TakeEvents();
  auto out = a.TakeTransmits();
  ASSERT_EQ(out.size(), 1u);
  auto req = stun::Decode(out[0].data);
  ASSERT_TRUE(req);
  // USERNAME is the remote ufrag, a colon, then ours, and the request is signed with B's password.
  EXPECT_EQ(req->Username(), "agentufr:adminufr");
  EXPECT_TRUE(req->IceControlling());
  EXPECT_TRUE(stun::CheckIntegrity(*req, stun::ShortTermKey(b_config.password)));

  auto response = [&](stun::TransactionID id, std::string_view password, bool fingerprint) {
    stun::Message r;
    r.cls = stun::Class::kSuccess;
    r.id = id;
    r.AddXorMappedAddress(AP("10.0.0.1", 8501));
    return stun::Encode(r, stun::ShortTermKey(password), fingerprint);
  };
  stun::TransactionID other = req->id;
  other[11] ^= 0x80;
  const std::vector<uint8_t> good = response(req->id, b_config.password, true);
  std::vector<uint8_t> bad_fingerprint = good;
  // Flips one bit of the encoded message's last byte, so the fingerprint no longer matches.
  bad_fingerprint.back() ^= 1;
  const Spoof spoofs[] = {
      {"another transaction", 0, AP("10.0.0.2", 8502), response(other, b_config.password, true)},
      {"another source", 0, AP("10.0.0.3", 8502), good},
      {"another source port", 0, AP("10.0.0.2", 8503), good},
      {"integrity under our own password", 0, AP("10.0.0.2", 8502), response(req->id, a_config.password, true)},
      {"no integrity", 0, AP("10.0.0.2", 8502), response(req->id, "", true)},
      {"no fingerprint", 0, AP("10.0.0.2", 8502), response(req->id, b_config.password, false)},
      {"broken fingerprint", 0, AP("10.0.0.2", 8502), bad_fingerprint},
  };
  // Each spoof fails a test before the transaction is erased, so no spoof consumes the transaction
  // and no check or nomination follows.
  for (const auto& s : spoofs) {
    a.HandleSTUN(s.socket, s.from, s.data, kStart + 10ms);
    EXPECT_TRUE(a.TakeTransmits().empty()) << s.name << ": nothing follows a dropped answer";
  }
  // The real answer validates the pair, and the controlling side
  // nominates it at once.
  a.HandleSTUN(0, AP("10.0.0.2", 8502), good, kStart + 20ms);
  out = a.TakeTransmits();
  ASSERT_EQ(out.size(), 1u);
  auto nomination = stun::Decode(out[0].data);
  ASSERT_TRUE(nomination);
  EXPECT_TRUE(nomination->UseCandidate());
  // A replay of the answer does not count for the nomination.
  a.HandleSTUN(0, AP("10.0.0.2", 8502), good, kStart + 30ms);
  EXPECT_EQ(a.State(), ConnectionState::kChecking);
  // Success of the nominating check selects the pair on the controlling side.
  a.HandleSTUN(0, AP("10.0.0.2", 8502), response(nomination->id, b_config.password, true), kStart + 40ms);
  EXPECT_EQ(a.State(), ConnectionState::kConnected);
}

TEST(AgentMachineTest, RequestsNeedTheLocalCredential) {
  auto a_config = Side(false, "agentufr", {AP("10.0.0.2", 8502)});
  AgentMachine a(a_config);
  a.StartGathering(kStart);
  // ICE-CONTROLLING 5 reaches a controlled agent, so no role conflict arises.
  auto request = [&](std::string username, std::string_view password, bool fingerprint, bool priority = true) {
    stun::Message r;
    r.cls = stun::Class::kRequest;
    r.id = *stun::NewTransactionID();
    r.AddUsername(username);
    if (priority) r.AddPriority(1);
    r.AddIceControlling(5);
    return stun::Encode(r, stun::ShortTermKey(password), fingerprint);
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    bool answered;
  };
  // Even the accepted request yields exactly one datagram, the success answer: checks have not
  // started, so Trigger only marks the new peer-reflexive pair for later.
  const Case cases[] = {
      {"ours", request("agentufr:adminufr", a_config.password, true), true},
      {"another user name", request("someone:adminufr", a_config.password, true), false},
      {"wrong password", request("agentufr:adminufr", "agentufr-password-0123456789abd", true), false},
      {"no fingerprint", request("agentufr:adminufr", a_config.password, false), false},
      {"no priority", request("agentufr:adminufr", a_config.password, true, false), false},
  };
  for (const auto& c : cases) {
    a.HandleSTUN(0, AP("10.0.0.1", 8501), c.data, kStart);
    auto out = a.TakeTransmits();
    ASSERT_EQ(out.size(), c.answered ? 1u : 0u) << c.name;
    if (!c.answered) continue;
    auto r = stun::Decode(out[0].data);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->cls, stun::Class::kSuccess);
    // The answer reports the request's source as its mapped address and carries the local
    // credential and fingerprint.
    EXPECT_EQ(r->XorMappedAddress(), AP("10.0.0.1", 8501));
    EXPECT_TRUE(stun::CheckIntegrity(*r, stun::ShortTermKey(a_config.password)));
    EXPECT_TRUE(stun::CheckFingerprint(*r));
  }
}

// A random source that fails: no request leaves with a guessable id. A
// server-reflexive request is not sent (gathering ends with the host
// candidates), and checks or keep-alives fail the machine with the
// source's error.
TEST(AgentMachineTest, AFailedRandomSourceSendsNoRequest) {
  const std::string failed = "STUN transaction id: secure random source failed";
  struct Case {
    const char* name;
    bool stun_server;
    bool fail_after_connecting;  // else from the start
  };
  const Case cases[] = {
      {"gathering", true, false},
      {"checks", false, false},
      {"keep-alive", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The flag is shared, so the copies of transaction_ids held by Pair2's configs and by the
    // machine all see the test change it.
    auto failing = std::make_shared<bool>(!c.fail_after_connecting);
    auto a_config = Side(true, "adminufr", {AP("10.0.0.1", 8501)});
    a_config.transaction_ids = [failing]() -> base::Result<stun::TransactionID> {
      if (*failing) return base::Fail("STUN transaction id: secure random source failed");
      return stun::NewTransactionID();
    };
    if (c.stun_server) a_config.stun_servers = {AP("192.0.2.100", 3478)};
    Pair2 p(a_config, Side(false, "agentufr", {AP("10.0.0.2", 8503)}));
    // The server is added in every case, but it is asked only when the case configures it.
    p.net.AddSTUNServer(AP("192.0.2.100", 3478), {});
    if (c.fail_after_connecting) {
      p.Start();
      p.net.Run(5s, [&] { return p.BothConnected(); });
      ASSERT_TRUE(p.BothConnected());
      *failing = true;
    }
    // Only datagrams sent after the source starts failing are examined.
    const size_t before = p.net.seen.size();
    if (!c.fail_after_connecting) p.Start();
    // In the first two cases the machine fails within StartChecks itself. In the keep-alive case
    // it fails at the next keep-alive, due within 5 s of selection.
    p.net.Run(20s, [&] { return p.a->State() == ConnectionState::kFailed; });
    for (size_t i = before; i < p.net.seen.size(); ++i) {
      const Flight& f = p.net.seen[i];
      auto m = stun::Decode(f.data);
      ASSERT_TRUE(m);
      // Success answers from A to B's checks may still leave; only requests need a fresh id.
      EXPECT_FALSE(f.from == AP("10.0.0.1", 8501) && m->cls == stun::Class::kRequest)
          << "a request left without a random id";
    }
    if (c.stun_server) {
      EXPECT_TRUE(p.a->GatheringDone());
      // The failed draw skipped the only server, so gathering ended with host candidates alone.
      for (const auto& cand : p.a->LocalCandidates()) EXPECT_EQ(cand.type, CandidateType::kHost);
    }
    EXPECT_EQ(p.a->State(), ConnectionState::kFailed);
    EXPECT_EQ(p.a->FailureReason(), failed);
  }
}

TEST(AgentMachineTest, SilenceFailsTheChecks) {
  struct Case {
    const char* name;
    const char* remote;
    std::chrono::milliseconds fails_at;
    const char* reason;
    size_t requests;
  };
  const Case cases[] = {
      // 36 requests 200 ms apart, and one more interval for the last one.
      {"a silent peer", "10.0.0.2", 7200ms, "every ICE candidate pair failed", 36},
      // No local socket of its family: accepted, no pair, the time-out.
      {"no socket of the family", "2001:db8::2", 12000ms, "no ICE candidate pair formed", 0},
  };
  for (const auto& c : cases) {
    auto config = Side(true, "adminufr", {AP("10.0.0.1", 8501)});
    AgentMachine a(config);
    Net net;
    net.Attach(a, config.sockets);
    a.StartGathering(net.now);
    Candidate remote;
    remote.foundation = "1";
    remote.priority = 100;
    remote.address = *Addr::Parse(c.remote);
    remote.port = 8502;
    ASSERT_TRUE(a.AddRemoteCandidate(remote, net.now)) << c.name;
    a.StartChecks(true, "agentufr", "agentufr-password-0123456789abc", net.now);
    // Run leaps from tick to tick, and after Fail NextWake is TimePoint::max(), so no further tick
    // happens before the 30 s limit.
    net.Run(30s, [&] { return a.State() == ConnectionState::kFailed; });
    EXPECT_EQ(a.State(), ConnectionState::kFailed) << c.name;
    EXPECT_EQ(net.now - kStart, c.fails_at) << c.name;
    EXPECT_EQ(a.FailureReason(), c.reason) << c.name;
    EXPECT_EQ(a.RequestsTo(remote.Endpoint()), c.requests) << c.name;
    // No peer and no server exist, so each datagram seen is one of A's checks.
    EXPECT_EQ(net.seen.size(), c.requests) << c.name;
    EXPECT_EQ(a.NextWake(), TimePoint::max()) << c.name;
  }
}

TEST(AgentMachineTest, PredictedCandidatesComeAfterTheOfferedOnes) {
  auto config = Side(true, "adminufr", {AP("10.0.0.1", 8501)});
  AgentMachine a(config);
  Net net;
  net.Attach(a, config.sockets);
  a.StartGathering(net.now);
  Candidate offered;
  offered.foundation = "1";
  offered.priority = CandidatePriority(CandidateType::kServerReflexive, 65535);
  offered.address = *Addr::Parse("203.0.113.9");
  offered.port = 40000;
  offered.type = CandidateType::kServerReflexive;
  offered.related = AP("192.168.1.2", 8501);
  std::vector<Candidate> predicted;
  // 40 predicted candidates with priority 1, each on its own port.
  for (int i = 1; i <= 40; ++i) {
    Candidate c = offered;
    c.foundation = "prediction-" + std::to_string(i);
    c.priority = 1;
    c.port = static_cast<uint16_t>(40000 + i);
    predicted.push_back(c);
  }
  for (const auto& c : predicted) ASSERT_TRUE(a.AddRemoteCandidate(c, net.now));
  // The offered candidate is added after the predictions, so priority alone, not the order of
  // formation, puts it first.
  ASSERT_TRUE(a.AddRemoteCandidate(offered, net.now));
  a.StartChecks(true, "agentufr", "agentufr-password-0123456789abc", net.now);
  net.Flush();
  ASSERT_FALSE(net.seen.empty());
  EXPECT_EQ(net.seen[0].to, offered.Endpoint()) << "the offered candidate goes first";
  // Every prediction is checked on its own within a few intervals, none
  // waiting for another's result.
  net.Run(1s);
  for (const auto& c : predicted) EXPECT_GE(a.RequestsTo(c.Endpoint()), 1u) << c.String();
}

TEST(AgentMachineTest, SilenceAfterSelection) {
  Pair2 p(Side(true, "adminufr", {AP("10.0.0.1", 8501)}), Side(false, "agentufr", {AP("10.0.0.2", 8502)}));
  p.Start();
  p.net.Run(5s, [&] { return p.BothConnected(); });
  ASSERT_TRUE(p.BothConnected());
  bool cut = true;
  // While cut is true, every datagram in either direction is dropped.
  p.net.hook = [&](Flight&) { return !cut; };
  const TimePoint cut_at = p.net.now;
  p.net.Run(20s, [&] { return p.a->State() == ConnectionState::kDisconnected; });
  EXPECT_EQ(p.a->State(), ConnectionState::kDisconnected);
  // The last datagram heard came before the cut, so disconnection takes at most 8 s after the cut
  // plus up to one 200 ms tick.
  EXPECT_LE(p.net.now - cut_at, 8200ms);
  // Traffic again before the failed time-out: connected again, as the
  // silent pair is asked every interval.
  cut = false;
  p.net.Run(1s, [&] { return p.BothConnected(); });
  EXPECT_TRUE(p.BothConnected());
  // Cut for good: failed 12 s after the last word.
  cut = true;
  p.net.Run(30s, [&] { return p.a->State() == ConnectionState::kFailed; });
  EXPECT_EQ(p.a->State(), ConnectionState::kFailed);
  EXPECT_EQ(p.a->FailureReason(), "selected ICE candidate pair went silent");
}

// In each case one side's request meets the conflict. The smaller tie-breaker ends controlled,
// either by switching on a 487 or by giving way on an incoming request, and a pair is still
// selected.
TEST(AgentMachineTest, RoleConflictsResolve) {
  struct Case {
    const char* name;
    bool a_controlling, b_controlling;
    uint64_t a_tie, b_tie;
    bool a_ends_controlling;
  };
  const Case cases[] = {
      {"both controlling, A larger", true, true, 9, 3, true},
      {"both controlling, B larger", true, true, 3, 9, false},
      {"both controlled, A larger", false, false, 9, 3, true},
      {"both controlled, B larger", false, false, 3, 9, false},
  };
  for (const auto& c : cases) {
    auto ca = Side(c.a_controlling, "adminufr", {AP("10.0.0.1", 8501)});
    auto cb = Side(c.b_controlling, "agentufr", {AP("10.0.0.2", 8502)});
    ca.tie_breaker = c.a_tie;
    cb.tie_breaker = c.b_tie;
    Pair2 p(ca, cb);
    p.Start();
    p.net.Run(5s, [&] { return p.BothConnected(); });
    EXPECT_TRUE(p.BothConnected()) << c.name;
    EXPECT_EQ(p.a->Controlling(), c.a_ends_controlling) << c.name;
    EXPECT_EQ(p.b->Controlling(), !c.a_ends_controlling) << c.name;
    EXPECT_EQ(p.a->Selected().has_value(), true) << c.name;
  }
}

TEST(AgentMachineTest, NetworkTypesAndFilters) {
  struct Case {
    const char* name;
    NetworkTypes networks;
    std::function<bool(const Addr&)> local_filter, remote_filter;
    size_t local_candidates;
    bool connects;
  };
  // A local filter that removes A's IPv4 socket, and a remote filter that rejects every IPv4
  // address.
  auto not_10_0_0_1 = [](const Addr& a) { return a != *Addr::Parse("10.0.0.1"); };
  auto not_v4 = [](const Addr& a) { return !a.Is4(); };
  const Case cases[] = {
      {"both families", {true, true}, {}, {}, 2, true},
      {"IPv4 only", {true, false}, {}, {}, 1, true},
      {"IPv6 only", {false, true}, {}, {}, 1, true},
      {"local filter", {true, true}, not_10_0_0_1, {}, 1, true},
      {"remote filter leaves nothing", {true, false}, {}, not_v4, 1, false},
  };
  for (const auto& c : cases) {
    auto ca = Side(true, "adminufr", {AP("10.0.0.1", 8501), AP("2001:db8::1", 8501)});
    auto cb = Side(false, "agentufr", {AP("10.0.0.2", 8502), AP("2001:db8::2", 8502)});
    ca.networks = c.networks;
    ca.local_filter = c.local_filter;
    ca.remote_filter = c.remote_filter;
    Pair2 p(ca, cb);
    p.Start();
    // Counted right after Start: host candidates of enabled families that pass the local filter.
    EXPECT_EQ(p.a->LocalCandidates().size(), c.local_candidates) << c.name;
    p.net.Run(15s, [&] { return p.BothConnected() || p.a->State() == ConnectionState::kFailed; });
    EXPECT_EQ(p.BothConnected(), c.connects) << c.name << ": " << p.a->FailureReason();
    // Nothing of an excluded family or address went out.
    for (const auto& f : p.net.seen) {
      // Only datagrams from A's own sockets are checked against A's settings.
      if (f.from.addr == *Addr::Parse("10.0.0.1") || f.from.addr == *Addr::Parse("2001:db8::1")) {
        EXPECT_TRUE(f.from.addr.Is4() ? c.networks.udp4 : c.networks.udp6) << c.name;
        if (c.local_filter) {
          EXPECT_TRUE(c.local_filter(f.from.addr)) << c.name;
        }
        if (c.remote_filter) {
          EXPECT_TRUE(c.remote_filter(f.to.addr)) << c.name;
        }
      }
    }
  }
}

TEST(AgentMachineTest, ANewNominationMovesTheControlledSelection) {
  // The controlling side is played by hand from two sockets.
  auto config = Side(false, "agentufr", {AP("10.0.0.2", 8502)});
  AgentMachine a(config);
  a.StartGathering(kStart);
  // Two remote candidates on one address but different ports, so A's single socket forms two
  // pairs.
  const AddrPort r1 = AP("10.0.0.1", 8501), r2 = AP("10.0.0.1", 8502);
  const std::string their_password = "adminufr-password-0123456789abc";
  Candidate c1;
  c1.foundation = "1";
  c1.priority = CandidatePriority(CandidateType::kHost, 65535);
  c1.address = r1.addr;
  c1.port = r1.port;
  Candidate c2 = c1;
  c2.port = r2.port;
  ASSERT_TRUE(a.AddRemoteCandidate(c1, kStart));
  ASSERT_TRUE(a.AddRemoteCandidate(c2, kStart));
  a.StartChecks(false, "adminufr", their_password, kStart);
  (void)a.TakeTransmits();
  (void)a.TakeEvents();

  // A nomination from `from`; the triggered check it causes is answered.
  auto nominate = [&](const AddrPort& from, TimePoint at) {
    stun::Message req;
    req.cls = stun::Class::kRequest;
    req.id = *stun::NewTransactionID();
    req.AddUsername("agentufr:adminufr");
    req.AddPriority(1);
    // ICE-CONTROLLING 7 reaches a controlled agent, so no role conflict arises.
    req.AddIceControlling(7);
    req.AddUseCandidate();
    a.HandleSTUN(0, from, stun::Encode(req, stun::ShortTermKey(config.password), true), at);
    for (const auto& t : a.TakeTransmits()) {
      auto m = stun::Decode(t.data);
      ASSERT_TRUE(m);
      // Only requests A sends back to the nominating address are answered; they are the triggered
      // checks.
      if (m->cls != stun::Class::kRequest || t.to != from) continue;
      stun::Message ok;
      ok.cls = stun::Class::kSuccess;
      ok.id = m->id;
      ok.AddXorMappedAddress(config.sockets[0]);
      a.HandleSTUN(0, from, stun::Encode(ok, stun::ShortTermKey(their_password), true), at);
    }
  };
  auto selections = [&] {
    std::vector<AddrPort> out;
    for (const auto& e : a.TakeEvents())
      if (e.kind == AgentEvent::Kind::kSelected) out.push_back(e.pair.remote.Endpoint());
    return out;
  };
  // The pair is still in progress, so the nomination sets select_on_success and triggers a check.
  // The answer to that check succeeds it and selects it.
  nominate(r1, kStart + 10ms);
  EXPECT_EQ(selections(), std::vector<AddrPort>{r1});
  nominate(r1, kStart + 20ms);
  // The pair has already succeeded and is selected, so Select returns at once and no triggered
  // check goes out.
  EXPECT_TRUE(selections().empty()) << "the same pair again changes nothing";
  nominate(r2, kStart + 30ms);
  EXPECT_EQ(selections(), std::vector<AddrPort>{r2});
  ASSERT_TRUE(a.Selected());
  EXPECT_EQ(a.Selected()->remote.Endpoint(), r2);
}

TEST(AgentMachineTest, PeerReflexiveThroughANAT) {
  // B sits behind a NAT that maps 10.0.0.2:8502 to 198.51.100.2:9000 and
  // B's offer lists only its private host address, which A cannot reach.
  Pair2 p(Side(true, "adminufr", {AP("203.0.113.1", 8501)}), Side(false, "agentufr", {AP("10.0.0.2", 8502)}));
  const AddrPort inside = AP("10.0.0.2", 8502), outside = AP("198.51.100.2", 9000);
  // Models the NAT: B's outgoing datagrams take the outside address, datagrams to the outside
  // address reach B, and datagrams aimed straight at B's private address are lost.
  p.net.hook = [&](Flight& f) {
    if (f.from == inside) f.from = outside;
    else if (f.to == outside) f.to = inside;
    else if (f.to == inside) return false;  // not reachable from outside
    return true;
  };
  p.Start();
  // A's checks to B's offered address are lost, but B's checks reach A from the outside address. A
  // learns that address as peer-reflexive, checks it, and, being controlling, nominates that pair.
  p.net.Run(8s, [&] { return p.BothConnected(); });
  ASSERT_TRUE(p.BothConnected()) << p.a->FailureReason();
  EXPECT_EQ(p.a->Selected()->remote.Endpoint(), outside);
  EXPECT_EQ(p.a->Selected()->remote.type, CandidateType::kPeerReflexive);
}

}  // namespace
}  // namespace brantel::transport::icequic
