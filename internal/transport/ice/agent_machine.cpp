/*
 * Implements an ICE agent that does no I/O and reads no clock, moving data only through its calls
 * and queues. The constructor builds one host candidate per admitted socket. StartGathering
 * publishes those candidates and asks STUN servers, whose answers add server-reflexive candidates
 * through HandleSTUN. AddRemoteCandidate pairs each remote candidate with every local socket of
 * its family. StartChecks, Tick and incoming requests move pairs from waiting to succeeded or
 * failed; the controlling side nominates, and Select fixes the pair that TickSelected then keeps
 * alive or times out. Datagrams and events wait in out_ and events_ until TakeTransmits and
 * TakeEvents drain them.
 */
#include "internal/transport/ice/agent_machine.h"

#include <algorithm>

#include "internal/transport/ice/internal.h"
#include "internal/transport/ice/path.h"

namespace brantel::transport::icequic {

namespace {

// An IPv4-mapped IPv6 address counts as IPv4 here, so it matches a plain IPv4 address and not a
// native IPv6 one.
bool SameFamily(const Addr& a, const Addr& b) {
  const bool a4 = a.Is4() || a.Is4In6();
  const bool b4 = b.Is4() || b.Is4In6();
  return a4 == b4;
}

// Candidates with the same kind, the same base address and, for server-reflexive ones, the same
// STUN server get the same foundation: the decimal CRC32 of those parts joined by slashes. The
// base's port plays no part, so two host sockets on one address share a foundation.
std::string Foundation(std::string_view kind, const Addr& base, const AddrPort* server = nullptr) {
  std::string key = std::string(kind) + "/" + base.String();
  if (server) key += "/" + AddrPortString(*server);
  return std::to_string(stun::CRC32({reinterpret_cast<const uint8_t*>(key.data()), key.size()}));
}

// Local preference by socket order: the first socket is preferred.
uint16_t LocalPreference(size_t socket) { return static_cast<uint16_t>(65535 - std::min<size_t>(socket, 65535)); }

}  // namespace

AgentMachine::AgentMachine(Config config) : config_(std::move(config)), controlling_(config_.controlling) {
  host_.resize(config_.sockets.size());
  for (size_t i = 0; i < config_.sockets.size(); ++i) {
    const AddrPort local = Normalize(config_.sockets[i]);
    if (!Admissible(local.addr, config_.local_filter)) continue;
    Candidate c;
    c.foundation = Foundation("host", local.addr);
    c.priority = CandidatePriority(CandidateType::kHost, LocalPreference(i));
    c.address = local.addr;
    c.port = local.port;
    c.type = CandidateType::kHost;
    host_[i] = c;
  }
}

// Invalid addresses and families switched off in config_.networks are rejected before the optional
// filter runs, so a filter only sees addresses of enabled families.
bool AgentMachine::Admissible(const Addr& a, const std::function<bool(const Addr&)>& filter) const {
  if (!a.IsValid()) return false;
  const bool v4 = a.Is4() || a.Is4In6();
  if (v4 ? !config_.networks.udp4 : !config_.networks.udp6) return false;
  return !filter || filter(a);
}

// Setting the state it already has emits nothing, so callers may set the same state on every tick
// without flooding events.
void AgentMachine::SetState(ConnectionState s) {
  if (state_ == s) return;
  state_ = s;
  AgentEvent e;
  e.kind = AgentEvent::Kind::kState;
  e.state = s;
  Emit(std::move(e));
}

// Failed and closed are final here: the first failure reason is kept, and a later Fail cannot turn
// a closed agent into a failed one.
void AgentMachine::Fail(std::string reason) {
  if (state_ == ConnectionState::kFailed || state_ == ConnectionState::kClosed) return;
  failure_ = std::move(reason);
  SetState(ConnectionState::kFailed);
}

void AgentMachine::Send(size_t socket, const AddrPort& to, std::vector<uint8_t> data) {
  out_.push_back(Transmit{socket, to, std::move(data)});
}

// A configured source replaces stun::NewTransactionID entirely. Its error goes back to the caller,
// which then either skips a STUN server or fails the checks.
base::Result<stun::TransactionID> AgentMachine::NewTransactionID() const {
  return config_.transaction_ids ? config_.transaction_ids() : stun::NewTransactionID();
}

// Runs only once, and a closed agent gathers nothing. Host candidates are reported in socket order
// before any STUN request is queued.
void AgentMachine::StartGathering(TimePoint now) {
  if (gathering_started_ || state_ == ConnectionState::kClosed) return;
  gathering_started_ = true;
  for (const auto& h : host_) {
    if (!h) continue;
    local_.push_back(*h);
    AgentEvent e;
    e.kind = AgentEvent::Kind::kCandidate;
    e.candidate = *h;
    Emit(std::move(e));
  }
  // Servers are asked only when primary names a socket that survived the filters, and a server of
  // the other family than that socket's address is skipped. With no usable server gathers_ stays
  // empty, and MaybeGatheringDone below reports completion at once.
  if (config_.primary && *config_.primary < host_.size() && host_[*config_.primary]) {
    const Addr& base = host_[*config_.primary]->address;
    for (const auto& server : config_.stun_servers) {
      if (!SameFamily(server.addr, base)) continue;
      auto id = NewTransactionID();
      if (!id) continue;  // not asked: no candidate from this server
      Gather g;
      g.server = Normalize(server);
      g.id = *id;
      g.next_send = now;
      // With the default settings, a silent server is asked at 0, 200, 400, 600 and 800 ms and
      // given up at 1000 ms.
      g.deadline = now + config_.settings.stun_gather_timeout;
      gathers_.push_back(g);
    }
  }
  // next_send equals now, so the first request to each server is queued right here.
  TickGathering(now);
  MaybeGatheringDone();
  // The periodic tick is armed here only if StartChecks has not armed it already.
  if (next_tick_ == TimePoint::max()) next_tick_ = now + config_.settings.check_interval;
}

// kGatheringDone is emitted once, after gathering has started and each server has either answered
// or been given up on.
void AgentMachine::MaybeGatheringDone() {
  if (gathering_done_ || !gathering_started_) return;
  if (std::any_of(gathers_.begin(), gathers_.end(), [](const Gather& g) { return !g.done; })) return;
  gathering_done_ = true;
  AgentEvent e;
  e.kind = AgentEvent::Kind::kGatheringDone;
  Emit(std::move(e));
}

// The deadline is tested before the send, so a gather that reaches its deadline sends no final
// request.
void AgentMachine::TickGathering(TimePoint now) {
  for (auto& g : gathers_) {
    if (g.done) continue;
    if (now >= g.deadline) {
      g.done = true;  // this server stays silent: no candidate from it
      continue;
    }
    if (now >= g.next_send) {
      stun::Message req;
      req.cls = stun::Class::kRequest;
      req.id = g.id;  // a retransmission keeps its transaction
      Send(*config_.primary, g.server, stun::Encode(req, {}, false));
      g.next_send = now + config_.settings.check_interval;
    }
  }
  MaybeGatheringDone();
}

// Returns true whenever the id belongs to an open gather, so HandleSTUN then does not treat the
// message as a check response. A matching id from the wrong socket or address is swallowed without
// ending the gather, so such a message cannot use up the server's turn before the real answer
// arrives.
bool AgentMachine::HandleGatherResponse(size_t socket, const AddrPort& from, const stun::Message& m) {
  for (auto& g : gathers_) {
    if (g.done || g.id != m.id) continue;
    // Only the server asked, on the socket that asked it, answers.
    if (socket != *config_.primary || Normalize(from) != g.server) return true;
    // An error answer ends this server's gather without a candidate.
    if (m.cls != stun::Class::kSuccess) {
      g.done = true;
      MaybeGatheringDone();
      return true;
    }
    auto mapped = m.XorMappedAddress();
    if (!mapped) mapped = m.MappedAddress();
    if (!mapped) return true;  // not an answer we can use; wait for another
    g.done = true;
    const Candidate& base = *host_[socket];
    const AddrPort addr = Normalize(*mapped);
    const bool known = std::any_of(local_.begin(), local_.end(), [&](const Candidate& c) {
      return Normalize(c.Endpoint()) == addr;
    });
    // A mapping of the other family than the base is dropped, though the gather still counts as
    // answered.
    if (!known && SameFamily(addr.addr, base.address)) {
      Candidate c;
      c.foundation = Foundation("srflx", base.address, &g.server);
      c.priority = CandidatePriority(CandidateType::kServerReflexive, LocalPreference(socket));
      c.address = addr.addr;
      c.port = addr.port;
      c.type = CandidateType::kServerReflexive;
      c.related = base.Endpoint();
      local_.push_back(c);
      AgentEvent e;
      e.kind = AgentEvent::Kind::kCandidate;
      e.candidate = c;
      Emit(std::move(e));
    }
    MaybeGatheringDone();
    return true;
  }
  return false;
}

// Only malformed candidates are errors. One that is well formed but pairs with nothing is still
// accepted, and AddPairs quietly forms no pair for it.
base::Status AgentMachine::AddRemoteCandidate(const Candidate& c, TimePoint now) {
  if (!c.address.IsValid()) return base::Fail("ICE remote candidate has no IP address");
  if (c.component != 1) return base::Fail("ICE remote candidate is not of component 1");
  if (c.transport != "udp") return base::Fail("ICE remote candidate is not UDP");
  AddPairs(c, now);
  return base::Ok();
}

// The remote candidate is paired with each non-empty local socket of its family. pairs_ is only
// ever appended to, so a pair's index stays valid for transactions, selected_ and the tie-break in
// ByPriority.
void AgentMachine::AddPairs(const Candidate& remote, TimePoint now) {
  (void)now;
  if (!Admissible(remote.address, config_.remote_filter)) return;
  const AddrPort endpoint = Normalize(remote.Endpoint());
  for (size_t s = 0; s < host_.size(); ++s) {
    if (!host_[s] || !SameFamily(host_[s]->address, endpoint.addr)) continue;
    if (auto existing = FindPair(s, endpoint)) {
      // The same endpoint offered twice: keep the higher priority.
      Pair& p = pairs_[*existing];
      // A lower or equal priority leaves the pair untouched. Either way the pair keeps its state
      // and request counters.
      if (remote.priority > p.remote.priority) {
        p.remote = remote;
        p.priority = PairPriority(p);
      }
      continue;
    }
    Pair p;
    p.socket = s;
    p.remote = remote;
    p.priority = PairPriority(p);
    pairs_.push_back(p);
  }
}

// A linear scan that compares endpoints after Normalize on both sides, so one address written two
// ways still finds one pair.
std::optional<size_t> AgentMachine::FindPair(size_t socket, const AddrPort& remote) const {
  const AddrPort r = Normalize(remote);
  for (size_t i = 0; i < pairs_.size(); ++i)
    if (pairs_[i].socket == socket && Normalize(pairs_[i].remote.Endpoint()) == r) return i;
  return std::nullopt;
}

// G is always the controlling agent's candidate priority and D the controlled agent's, so both
// agents reach the same value when they see the same candidate priorities. Example, controlling
// with local 100 and remote 200: G=100 and D=200 give (100<<32) + 400 + 0. The controlled peer,
// seeing the same candidates, takes G=100 from its remote side and gets the same number.
uint64_t AgentMachine::PairPriority(const Pair& p) const {
  const uint64_t local = host_[p.socket]->priority;
  const uint64_t remote = p.remote.priority;
  const uint64_t g = controlling_ ? local : remote;
  const uint64_t d = controlling_ ? remote : local;
  return (std::min(g, d) << 32) + 2 * std::max(g, d) + (g > d ? 1 : 0);
}

// A role change recomputes every pair priority, since G and D swap, and stops any nomination under
// way, because only a controlling agent nominates.
void AgentMachine::SetRole(bool controlling) {
  if (controlling == controlling_) return;
  controlling_ = controlling;
  for (auto& p : pairs_) {
    p.priority = PairPriority(p);
    p.nominating = false;
  }
}

// Any sign of life on the selected pair restarts the silence clock read by TickSelected, and it
// lifts a disconnected state at once rather than at the next tick.
void AgentMachine::Heard(TimePoint now) {
  last_received_ = now;
  if (state_ == ConnectionState::kDisconnected) SetState(ConnectionState::kConnected);
}

// Indices are returned rather than references, so callers can change pairs_ entries while walking
// them in priority order.
std::vector<size_t> AgentMachine::ByPriority() const {
  std::vector<size_t> order(pairs_.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Equal priorities keep the order the pairs were formed in.
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return pairs_[a].priority != pairs_[b].priority ? pairs_[a].priority > pairs_[b].priority : a < b;
  });
  return order;
}

// Runs once, and never after failure or close. Checks that requests triggered before the remote
// credentials were known go out now, before the first regular round, and the tick is re-armed to
// one interval from now.
void AgentMachine::StartChecks(bool controlling, std::string remote_ufrag, std::string remote_password,
                               TimePoint now) {
  if (checking_ || state_ == ConnectionState::kClosed || state_ == ConnectionState::kFailed) return;
  SetRole(controlling);
  remote_ufrag_ = std::move(remote_ufrag);
  remote_password_ = std::move(remote_password);
  checking_ = true;
  checks_started_ = now;
  if (state_ == ConnectionState::kNew) SetState(ConnectionState::kChecking);
  for (size_t i = 0; i < pairs_.size(); ++i) {
    if (pairs_[i].trigger_pending) {
      pairs_[i].trigger_pending = false;
      Trigger(i, now);
    }
  }
  TickChecks(now);
  next_tick_ = now + config_.settings.check_interval;
}

// The id is drawn before anything changes, so a failing source stops the agent with no half-sent
// check. PRIORITY offers the value a peer-reflexive candidate learned through this socket would
// carry. Every request, keep-alive included, is recorded in txns_ for HandleResponse to match.
// Keep-alives touch no pair counter. A nomination counts against nominate_requests; any other
// check counts against requests and moves a waiting pair to in progress.
bool AgentMachine::SendCheck(size_t pair, TimePoint now, bool use_candidate, bool keepalive) {
  auto id = NewTransactionID();
  if (!id) {
    Fail(id.error().Text());
    return false;
  }
  Pair& p = pairs_[pair];
  stun::Message req;
  req.cls = stun::Class::kRequest;
  req.id = *id;
  req.AddUsername(remote_ufrag_ + ":" + config_.ufrag);
  req.AddPriority(CandidatePriority(CandidateType::kPeerReflexive, LocalPreference(p.socket)));
  if (controlling_) {
    req.AddIceControlling(config_.tie_breaker);
    if (use_candidate) req.AddUseCandidate();
  } else {
    req.AddIceControlled(config_.tie_breaker);
  }
  Transaction t;
  t.pair = pair;
  t.sent = now;
  // use_candidate is recorded only when USE-CANDIDATE was actually added, which happens only while
  // controlling.
  t.use_candidate = use_candidate && controlling_;
  t.controlling = controlling_;
  t.keepalive = keepalive;
  txns_[req.id] = t;
  Send(p.socket, Normalize(p.remote.Endpoint()), stun::Encode(req, stun::ShortTermKey(remote_password_), true));
  if (keepalive) return true;
  if (use_candidate) {
    ++p.nominate_requests;
  } else {
    ++p.requests;
    if (p.state == PairState::kWaiting) p.state = PairState::kInProgress;
  }
  p.next_send = now + config_.settings.check_interval;
  return true;
}

// Before StartChecks there is no remote password to sign with, so the pair is only marked for
// later. A succeeded pair needs no further check.
void AgentMachine::Trigger(size_t pair, TimePoint now) {
  Pair& p = pairs_[pair];
  if (!checking_) {
    p.trigger_pending = true;
    return;
  }
  if (p.state == PairState::kSucceeded) return;
  // A pair in progress is asked again at once rather than at its next
  // interval; a failed one starts over, as the other side reached us.
  if (p.state == PairState::kFailed) p.requests = 0;
  // A failed pair gets a fresh budget of max_binding_requests before it is set back to waiting.
  if (p.requests >= config_.settings.max_binding_requests) return;
  if (p.state == PairState::kFailed) p.state = PairState::kWaiting;
  SendCheck(pair, now, false);
}

// Both silence clocks restart, so the new pair gets the full disconnected and failed time-outs.
// Reselecting the current pair does nothing, so a repeated nomination raises no second event.
void AgentMachine::Select(size_t pair, TimePoint now) {
  if (selected_ == pair) return;
  selected_ = pair;
  last_received_ = now;
  last_keepalive_ = now;
  AgentEvent e;
  e.kind = AgentEvent::Kind::kSelected;
  e.pair = *Selected();
  Emit(std::move(e));
  SetState(ConnectionState::kConnected);
}

std::optional<CandidatePair> AgentMachine::Selected() const {
  if (!selected_) return std::nullopt;
  const Pair& p = pairs_[*selected_];
  return CandidatePair{p.socket, *host_[p.socket], p.remote};
}

// Only a controlling agent that is still checking and has nothing selected nominates, and only one
// pair at a time: the highest-priority pair that has succeeded. If none has succeeded yet nothing
// happens; HandleResponse calls again after each success.
void AgentMachine::Nominate(TimePoint now) {
  if (!controlling_ || selected_ || !checking_) return;
  if (std::any_of(pairs_.begin(), pairs_.end(), [](const Pair& p) { return p.nominating; })) return;
  for (size_t i : ByPriority()) {
    if (pairs_[i].state != PairState::kSucceeded) continue;
    pairs_[i].nominating = true;
    pairs_[i].nominate_requests = 0;
    SendCheck(i, now, true);
    return;
  }
}

// Socket indices beyond the configured sockets and methods other than Binding are ignored. Answers
// go to the gather logic first, and only those it does not claim are treated as check responses.
void AgentMachine::HandleSTUN(size_t socket, const AddrPort& from, std::span<const uint8_t> data, TimePoint now) {
  if (state_ == ConnectionState::kClosed || socket >= host_.size()) return;
  auto m = stun::Decode(data);
  if (!m || m->method != stun::kMethodBinding) return;
  switch (m->cls) {
    case stun::Class::kRequest: HandleRequest(socket, from, *m, now); break;
    case stun::Class::kSuccess:
    case stun::Class::kError:
      if (!HandleGatherResponse(socket, from, *m)) HandleResponse(socket, from, *m, now);
      break;
    case stun::Class::kIndication: break;  // nothing of ours uses them
  }
}

// Tests run in this order: FINGERPRINT and MESSAGE-INTEGRITY under the local password, then
// USERNAME starting with our ufrag and a colon, then PRIORITY, admissibility and family. A request
// that fails any test is dropped without an answer.
void AgentMachine::HandleRequest(size_t socket, const AddrPort& from_raw, const stun::Message& m, TimePoint now) {
  if (state_ == ConnectionState::kFailed || !host_[socket]) return;
  const AddrPort from = Normalize(from_raw);
  if (!stun::CheckFingerprint(m) || !stun::CheckIntegrity(m, stun::ShortTermKey(config_.password))) return;
  auto username = m.Username();
  const std::string prefix = config_.ufrag + ":";
  if (!username || !username->starts_with(prefix)) return;
  // Before StartChecks the remote ufrag is empty and any suffix passes, so the peer's early
  // requests are still answered.
  if (!remote_ufrag_.empty() && username->substr(prefix.size()) != remote_ufrag_) return;
  auto priority = m.Priority();
  if (!priority || !Admissible(from.addr, config_.remote_filter) || !SameFamily(from.addr, host_[socket]->address))
    return;

  auto respond = [&](stun::Message r) {
    r.id = m.id;
    Send(socket, from, stun::Encode(r, stun::ShortTermKey(config_.password), true));
  };
  // Role conflicts: the larger tie-breaker keeps or takes the controlling
  // role; the other side learns of it by a 487 answer.
  const auto their_controlling = m.IceControlling();
  const auto their_controlled = m.IceControlled();
  // Example, both sides controlling: with our tie-breaker 9 and theirs 3 we answer 487 and stay
  // controlling; with ours 3 and theirs 9 we switch to controlled and go on to answer normally.
  if (controlling_ && their_controlling) {
    if (config_.tie_breaker >= *their_controlling) {
      stun::Message r;
      r.cls = stun::Class::kError;
      r.AddErrorCode(stun::kRoleConflict, "Role Conflict");
      respond(std::move(r));
      return;
    }
    SetRole(false);
  } else if (!controlling_ && their_controlled) {
    if (config_.tie_breaker >= *their_controlled) {
      SetRole(true);
    } else {
      stun::Message r;
      r.cls = stun::Class::kError;
      r.AddErrorCode(stun::kRoleConflict, "Role Conflict");
      respond(std::move(r));
      return;
    }
  }

  stun::Message ok;
  ok.cls = stun::Class::kSuccess;
  ok.id = m.id;
  // The success answer reports the request's source address as this agent saw it.
  ok.AddXorMappedAddress(from);
  respond(std::move(ok));

  auto pair = FindPair(socket, from);
  if (!pair) {
    // A peer-reflexive remote candidate: the other side reached us from an
    // address it did not offer.
    Candidate c;
    // Peer-reflexive foundations are numbered in order, so each learned address gets its own. The
    // candidate's priority is the one the peer sent in PRIORITY.
    c.foundation = "prflx" + std::to_string(++prflx_count_);
    c.priority = *priority;
    c.address = from.addr;
    c.port = from.port;
    c.type = CandidateType::kPeerReflexive;
    c.related = AddrPort{};
    AddPairs(c, now);
    pair = FindPair(socket, from);
    if (!pair) return;
  }
  // A request arriving on the selected pair counts as life for the silence time-outs.
  if (selected_ == *pair) Heard(now);
  // Controlled side: a nomination selects the pair at once if our own check of it has already
  // succeeded. Otherwise select_on_success makes HandleResponse select it when the triggered check
  // below succeeds.
  if (!controlling_ && m.UseCandidate()) {
    if (pairs_[*pair].state == PairState::kSucceeded) {
      Select(*pair, now);
      return;
    }
    pairs_[*pair].select_on_success = true;
  }
  if (controlling_ && selected_) return;  // the checks are over
  Trigger(*pair, now);
}

// The transaction is erased only after the socket, source and integrity tests pass. A message that
// fails them leaves the transaction open for the genuine answer, and once it is erased a replay
// finds nothing. t is copied because its map entry is erased below.
void AgentMachine::HandleResponse(size_t socket, const AddrPort& from, const stun::Message& m, TimePoint now) {
  auto it = txns_.find(m.id);
  if (it == txns_.end()) return;
  const Transaction t = it->second;
  Pair& p = pairs_[t.pair];
  // Only the address the request went to, on the socket it left from, and
  // only with the other side's credential.
  if (socket != p.socket || Normalize(from) != Normalize(p.remote.Endpoint())) return;
  if (!stun::CheckFingerprint(m) || !stun::CheckIntegrity(m, stun::ShortTermKey(remote_password_))) return;
  txns_.erase(it);
  // After failure, answers are still consumed but change nothing.
  if (state_ == ConnectionState::kFailed) return;

  if (selected_ == t.pair) Heard(now);
  if (m.cls == stun::Class::kError) {
    auto code = m.ErrorCode();
    // The role flips only if it is still the role the request was sent under. If an incoming
    // request has already changed it, a late 487 does not flip it back. The pair is then retried
    // at once unless it has already succeeded.
    if (code && code->code == stun::kRoleConflict) {
      if (t.controlling == controlling_) SetRole(!controlling_);
      if (p.state != PairState::kSucceeded) {
        p.state = PairState::kWaiting;
        SendCheck(t.pair, now, false);
      }
      return;
    }
    // An error answer to a keep-alive does not fail the selected pair; only silence in
    // TickSelected does.
    if (!t.keepalive) {
      p.state = PairState::kFailed;
      p.nominating = false;
    }
    return;
  }
  if (!m.XorMappedAddress()) return;
  // A keep-alive success has already counted as life through Heard above and changes no pair
  // state.
  if (t.keepalive) return;
  p.state = PairState::kSucceeded;
  // Success of a nominating check selects the pair. The role is tested again because it may have
  // changed since the request left.
  if (t.use_candidate && controlling_) {
    p.nominating = false;
    Select(t.pair, now);
    return;
  }
  if (!controlling_ && p.select_on_success) {
    Select(t.pair, now);
    return;
  }
  // Any other success may be the first succeeded pair, so nomination is tried again.
  Nominate(now);
}

void AgentMachine::NoteTraffic(TimePoint now) {
  if (selected_) Heard(now);
}

// A nomination under way is resent every interval until max_binding_requests; then its pair fails
// and Nominate at the end picks the next succeeded pair in the same tick. Checks in progress
// resend on their own schedules. At most kNewPairsPerTick waiting pairs start per tick, in
// priority order. When SendCheck returns false, Fail has already run, so the tick stops.
void AgentMachine::TickChecks(TimePoint now) {
  if (!checking_) return;
  // Once a pair is selected only keep-alives and triggered checks remain.
  if (!selected_) {
    size_t started = 0;
    for (size_t i : ByPriority()) {
      Pair& p = pairs_[i];
      if (p.nominating && now >= p.next_send) {
        if (p.nominate_requests >= config_.settings.max_binding_requests) {
          p.nominating = false;
          p.state = PairState::kFailed;
        } else if (!SendCheck(i, now, true)) {
          return;
        }
        continue;
      }
      if (p.state == PairState::kInProgress && now >= p.next_send) {
        if (p.requests >= config_.settings.max_binding_requests) {
          p.state = PairState::kFailed;
        } else if (!SendCheck(i, now, false)) {
          return;
        }
      } else if (p.state == PairState::kWaiting && started < kNewPairsPerTick) {
        ++started;
        if (!SendCheck(i, now, false)) return;
      }
    }
    Nominate(now);
  }
  // Once a pair is selected, the check-phase failure rules no longer apply and TickSelected takes
  // over.
  if (selected_) return;
  // An empty list never counts as all failed, so with no pairs only the time-out below ends the
  // checks, with its own reason.
  if (!pairs_.empty() &&
      std::all_of(pairs_.begin(), pairs_.end(), [](const Pair& p) { return p.state == PairState::kFailed; })) {
    Fail("every ICE candidate pair failed");
    return;
  }
  // The time-out runs from StartChecks, not from when a pair was formed, so pairs added late get
  // less time.
  if (now - checks_started_ >= config_.settings.failed_timeout) {
    Fail(pairs_.empty() ? "no ICE candidate pair formed" : "no ICE candidate pair succeeded in time");
  }
}

// Silence is measured from the last Heard or from the selection. failed_timeout is tested first,
// so a long silence goes straight to failed. With the defaults, 8 s of silence disconnects the
// pair and 12 s fails it.
void AgentMachine::TickSelected(TimePoint now) {
  if (!selected_) return;
  const auto silent = now - last_received_;
  if (silent >= config_.settings.failed_timeout) {
    Fail("selected ICE candidate pair went silent");
    return;
  }
  if (silent >= config_.settings.disconnected_timeout) {
    SetState(ConnectionState::kDisconnected);
  } else if (state_ == ConnectionState::kDisconnected) {
    SetState(ConnectionState::kConnected);
  }
  // A silent pair is asked every interval, so that it recovers at once.
  const auto every = state_ == ConnectionState::kDisconnected ? std::chrono::milliseconds(config_.settings.check_interval)
                                                              : config_.settings.keepalive_interval;
  if (now - last_keepalive_ >= every) {
    last_keepalive_ = now;
    // The return value is not needed: if no id could be drawn, SendCheck has already failed the
    // agent.
    SendCheck(*selected_, now, false, true);
  }
}

// Gather retransmissions run on every call, but check and selection work runs only when next_tick_
// is due, so extra calls between intervals do nothing more. TickSelected is skipped when
// TickChecks has just failed the agent.
void AgentMachine::Tick(TimePoint now) {
  if (state_ == ConnectionState::kClosed || state_ == ConnectionState::kFailed) return;
  TickGathering(now);
  // Forget transactions nobody answered long ago.
  for (auto it = txns_.begin(); it != txns_.end();) {
    // Transactions unanswered for longer than failed_timeout are dropped to keep txns_ bounded; a
    // later answer to one of them is ignored.
    if (now - it->second.sent > config_.settings.failed_timeout) it = txns_.erase(it);
    else ++it;
  }
  if (now >= next_tick_) {
    TickChecks(now);
    if (state_ != ConnectionState::kFailed) TickSelected(now);
    next_tick_ = now + config_.settings.check_interval;
  }
}

// Open gathers can wake the driver before the check tick, either to resend a request or to give up
// on a server at its deadline.
TimePoint AgentMachine::NextWake() const {
  if (state_ == ConnectionState::kClosed || state_ == ConnectionState::kFailed) return TimePoint::max();
  TimePoint next = next_tick_;
  for (const auto& g : gathers_)
    if (!g.done) next = std::min({next, g.next_send, g.deadline});
  return next;
}

// Queued datagrams are discarded. Events, including the kClosed state change, stay for TakeEvents.
void AgentMachine::Close() {
  if (state_ == ConnectionState::kClosed) return;
  SetState(ConnectionState::kClosed);
  out_.clear();
}

std::vector<Transmit> AgentMachine::TakeTransmits() { return std::exchange(out_, {}); }
std::vector<AgentEvent> AgentMachine::TakeEvents() { return std::exchange(events_, {}); }

// Counts checks and nominations to the endpoint across all sockets. Keep-alives are not counted,
// because SendCheck leaves the counters alone for them.
size_t AgentMachine::RequestsTo(const AddrPort& remote) const {
  size_t n = 0;
  for (const auto& p : pairs_)
    if (Normalize(p.remote.Endpoint()) == Normalize(remote)) n += static_cast<size_t>(p.requests + p.nominate_requests);
  return n;
}

}  // namespace brantel::transport::icequic
