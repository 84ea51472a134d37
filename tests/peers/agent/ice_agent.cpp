/*
 * Runs the Agent's side of path selection on the signaling stream, one round per Admin offer: it
 * builds an ICE peer, answers with the peer's offer, reports whether the checks found a pair, and
 * for version 3 also reads the Admin's acknowledgements. A connected round goes on to a QUIC
 * handshake over the chosen pair and then the Agent session, unless a fault drains the path or
 * moves the pair. IceFaults bend each step, and every write to the shared report takes the
 * caller's mutex.
 */
#include "tests/peers/agent/ice_agent.h"

#include <poll.h>

#include <cctype>
#include <cstdint>

#include "internal/protocol/protocol.h"
#include "internal/transport/ice/peer.h"
#include "internal/transport/ice/stun.h"
#include "internal/transport/quic/quic.h"

namespace brantel::testagent {

namespace icequic = transport::icequic;
using namespace std::chrono_literals;

namespace {

std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Copies the one field named by replay_field from the first round's offer, upper-cased when
// replay_upper is set; any other name leaves the offer unchanged.
void Replay(icequic::Offer& offer, const icequic::Offer& first, const IceFaults& f) {
  auto pick = [&](std::string icequic::Offer::*field) {
    offer.*field = f.replay_upper ? Upper(first.*field) : first.*field;
  };
  if (f.replay_field == "Generation") pick(&icequic::Offer::Generation);
  if (f.replay_field == "Ufrag") pick(&icequic::Offer::Ufrag);
  if (f.replay_field == "Password") pick(&icequic::Offer::Password);
}

// Reads and drops the path's datagrams until ctx ends: checks pass, QUIC
// never starts.
void Drain(const base::Context& ctx, icequic::DatagramPath& path) {
  std::vector<uint8_t> buf(2048);
  while (!ctx.Done() && !path.Done().Done()) {
    icequic::AddrPort from;
    auto n = path.ReadFrom(buf, from);
    if (!n) return;
    // When a datagram was read and dropped, the loop reads again at once; when none is waiting, it
    // sleeps on the descriptor for at most 20 ms. A read error ends the drain.
    if (*n) continue;
    pollfd fd{path.Descriptor(), POLLIN, 0};
    ::poll(&fd, 1, 20);
  }
}

// The first host candidate of an offer whose family `like` matches (any
// family without it).
std::optional<icequic::Candidate> FirstHost(const icequic::Offer& offer, const icequic::Candidate* like = nullptr) {
  // Candidates that fail to parse, are not host candidates or lack a valid address are skipped.
  for (const auto& text : offer.Candidates) {
    auto c = icequic::ParseCandidate(text);
    if (c && c->type == icequic::CandidateType::kHost && c->address.IsValid() &&
        (!like || c->Network() == like->Network()))
      return *c;
  }
  return std::nullopt;
}

// Waits, bounded by ctx, for the first datagram the Admin sends over the
// selected pair (its QUIC handshake has begun), and drops it.
void AwaitFirstDatagram(const base::Context& ctx, icequic::DatagramPath& path) {
  std::vector<uint8_t> buf(2048);
  while (!ctx.Done() && !path.Done().Done()) {
    icequic::AddrPort from;
    auto n = path.ReadFrom(buf, from);
    if (!n || *n) return;
    pollfd fd{path.Descriptor(), POLLIN, 0};
    ::poll(&fd, 1, 20);
  }
}

// Moves the Admin's selected pair while its QUIC handshake runs. From a
// socket of our own, beside the agent's, we send the Admin a check that
// takes the controlling role (the largest tie-breaker) and nominates the
// pair from that socket; the Admin, now controlled, checks the pair back,
// and our answer selects it there. Both carry the credentials of the
// offers, so the Admin's agent takes them as ours.
void SwitchPair(const base::Context& ctx, const icequic::Offer& admin, const icequic::Offer& own) {
  auto target = FirstHost(admin);
  if (!target) return;
  auto ours = FirstHost(own, &*target);
  if (!ours) return;
  // Port 0 picks a fresh port on the address of our host candidate of the Admin's family.
  auto socket = icequic::UDPPath::Listen(icequic::AddrPort{ours->address, 0});
  if (!socket) return;
  auto id = icequic::stun::NewTransactionID();
  if (!id) return;
  icequic::stun::Message nominate;
  nominate.cls = icequic::stun::Class::kRequest;
  nominate.id = *id;
  // The username is the Admin's ufrag then ours, and the message is keyed with the Admin's
  // password, as a check from us to the Admin must be.
  nominate.AddUsername(admin.Ufrag + ":" + own.Ufrag);
  nominate.AddPriority(icequic::CandidatePriority(icequic::CandidateType::kPeerReflexive, 65535));
  nominate.AddIceControlling(UINT64_MAX);
  nominate.AddUseCandidate();
  const auto request = icequic::stun::Encode(nominate, icequic::stun::ShortTermKey(admin.Password), true);
  std::vector<uint8_t> buf(2048);
  // The request is sent up to 100 times, 50 ms apart, about five seconds in all. Only a request
  // that passes integrity with our own password is the Admin's check back, so replies to our own
  // request are skipped.
  for (int i = 0; i < 100 && !ctx.Done(); ++i) {
    (void)(*socket)->WriteTo(request, target->Endpoint());
    pollfd fd{(*socket)->Descriptor(), POLLIN, 0};
    ::poll(&fd, 1, 50);
    for (;;) {
      icequic::AddrPort from;
      auto n = (*socket)->ReadFrom(buf, from);
      if (!n || !*n) break;
      auto check = icequic::stun::Decode(std::span<const uint8_t>(buf.data(), **n));
      if (!check || check->cls != icequic::stun::Class::kRequest ||
          !icequic::stun::CheckIntegrity(*check, icequic::stun::ShortTermKey(own.Password)))
        continue;
      icequic::stun::Message ok;
      ok.cls = icequic::stun::Class::kSuccess;
      ok.id = check->id;
      ok.AddXorMappedAddress(from);
      (void)(*socket)->WriteTo(icequic::stun::Encode(ok, icequic::stun::ShortTermKey(own.Password), true), from);
      (*socket)->Close();
      return;
    }
  }
  (*socket)->Close();
}

}  // namespace

// The Admin is accepted only with exactly one certificate that ForPeer matches; config is captured
// by value, so the check keeps its own copy.
icequic::BridgeOptions AdminBridge(const Config& config) {
  icequic::BridgeOptions bridge;
  bridge.require_alpn = !config.faults.no_alpn;
  bridge.verify = [config](const netio::ConnectionState& s) -> Status {
    if (s.peer_certificates.size() != 1 || !ForPeer(config, s.peer_certificates[0]))
      return base::Fail("agent: client certificate is not the paired Admin's");
    return base::Ok();
  };
  return bridge;
}

void ServePathSelection(const base::Context& ctx, netio::Conn& signaling, const IceConfig& config,
                        IceReport& report, std::mutex& mu) {
  const IceFaults& f = config.faults;
  auto fail = [&](std::string why) {
    std::lock_guard lock(mu);
    report.error = std::move(why);
  };
  // Holds round one's own offer for the replay fault.
  std::optional<icequic::Offer> first;
  for (;;) {
    icequic::Offer admin;
    if (auto st = protocol::Read(signaling, admin); !st) return fail("read offer: " + st.error().Text());
    {
      std::lock_guard lock(mu);
      report.admin_offers.push_back(admin);
    }
    const int round = admin.Round;
    // Replies carry the fault's version when one is set, otherwise the Admin's; the peer itself is
    // always built with the Admin's version.
    const uint16_t version = f.version ? f.version : admin.Version;
    // From silent_round on, the Agent never answers: on_silent signals the hold, then a read
    // blocks until the Admin gives up.
    if (f.silent_round && round >= *f.silent_round) {
      if (f.on_silent) f.on_silent();
      // Hold the Admin: the next read ends only when the Admin gives up.
      icequic::Offer more;
      (void)protocol::Read(signaling, more);
      return;
    }
    if (f.path_unavailable) {
      icequic::offerReply reply{version, std::nullopt, std::string(icequic::kReasonPathUnavailable), admin.Round};
      (void)protocol::Write(signaling, reply);
      return;
    }

    icequic::Options options = config.options;
    options.Version = admin.Version;
    options.round = admin.Round;
    // Building the peer and running its checks share an eight-second bound per round.
    auto [round_ctx, end_round] = base::WithTimeout(ctx, 8s);
    auto built = icequic::newPeer(round_ctx, config.binding, options, "agent");
    if (!built) {
      end_round();
      return fail("peer: " + built.error().Text());
    }
    std::shared_ptr<icequic::peer> p = *built;
    icequic::Offer own = p->offer();
    // Replay runs before first is set, so round one's offer is never replayed into itself.
    if (f.replay_round == round && first) Replay(own, *first, f);
    if (!first) first = own;
    {
      std::lock_guard lock(mu);
      report.agent_offers.push_back(own);
    }
    icequic::offerReply reply{version, own, "", admin.Round};
    if (f.wrong_round_at == round) reply.Round = f.wrong_round;
    if (f.edit_reply) f.edit_reply(round, reply);
    // raw_reply replaces the encoded reply with its own bytes, exactly as given.
    Status sent = f.raw_reply ? protocol::WritePayload(signaling, *f.raw_reply) : protocol::Write(signaling, reply);
    if (!sent) {
      end_round();
      return fail("write reply: " + sent.error().Text());
    }
    auto scope = icequic::negotiationScope(signaling, admin, own);
    if (!scope) {
      end_round();
      return fail("scope: " + scope.error().Text());
    }
    auto read_ack = [&](std::string_view phase) -> std::optional<icequic::discoveryAck> {
      icequic::discoveryAck ack;
      if (auto st = protocol::Read(signaling, ack); !st) {
        fail("read " + std::string(phase) + ": " + st.error().Text());
        return std::nullopt;
      }
      std::lock_guard lock(mu);
      report.acks.push_back(ack);
      return ack;
    };
    // Version 3 adds a probe acknowledgement before the checks and a result acknowledgement after
    // the status.
    if (admin.Version == 3 && !read_ack(icequic::kPhaseProbe)) return end_round();

    Result<std::shared_ptr<icequic::DatagramPath>> path = base::Fail("no checks");
    if (!f.no_check_rounds.contains(round)) path = p->connect(round_ctx, admin);
    // no_check_rounds skip the checks, and unreachable_rounds report failure even when a pair was
    // found; in both cases the status names kReasonUDPUnreachable.
    const bool ready = path && !f.unreachable_rounds.contains(round) && !f.no_check_rounds.contains(round);
    icequic::status st{version, ready, ready ? "" : std::string(icequic::kReasonUDPUnreachable), admin.Round};
    if (auto w = protocol::Write(signaling, st); !w) {
      end_round();
      return fail("write status: " + w.error().Text());
    }
    bool connected = ready;
    if (admin.Version == 3) {
      auto ack = read_ack(icequic::kPhaseResult);
      if (!ack) return end_round();
      // In version 3 a round counts as connected only when the Admin also says so.
      connected = connected && ack->Connected;
    }
    end_round();
    if (!connected) {
      // Only version 3 retries: the peer is closed and the loop reads the Admin's next offer.
      // Other versions hold the stream instead.
      if (admin.Version == 3) {
        p->Close();
        continue;
      }
      // The Admin may still be checking the pair that we hold open: keep
      // it until the session ends.
      icequic::Offer more;
      (void)protocol::Read(signaling, more);
      return;
    }

    if (f.drop_quic) return Drain(ctx, **path);
    if (f.pair_switch) {
      AwaitFirstDatagram(ctx, **path);
      SwitchPair(ctx, admin, own);
      return Drain(ctx, **path);
    }
    // The TLS side uses a copy of the agent config, so no_multiplex and other_certificate change
    // only this session.
    Config agent = config.agent;
    if (f.no_multiplex) agent.capabilities.clear();
    if (f.other_certificate) agent.faults.other_certificate = f.other_certificate;
    auto tls = ServerContext(agent);
    if (!tls) return fail("tls: " + tls.error().Text());
    auto conn = icequic::acceptQUIC(ctx, *path, *tls, AdminBridge(agent), *scope, admin.Version);
    if (!conn) return fail("handshake: " + conn.error().Text());
    {
      std::lock_guard lock(mu);
      report.quic_served = true;
    }
    if (config.serve_quic) {
      config.serve_quic(ctx, **conn);
    } else {
      // The session runs with the Admin the certificate names.
      const auto state = (*conn)->ConnectionState();
      // With no peer certificate, or one that ForPeer does not match, the unchanged agent config
      // serves the session.
      const std::optional<Config> chosen =
          state.peer_certificates.empty() ? std::nullopt : ForPeer(agent, state.peer_certificates[0]);
      Report served = ServeOpened(ctx, chosen ? *chosen : agent, **conn);
      if (!served.error.empty()) fail(served.error);
    }
    (void)(*conn)->Close();
    return;
  }
}

}  // namespace brantel::testagent
