/*
 * Builds and runs one ICE agent per peer. build opens or adopts the candidate sockets and
 * configures the agent with fixed timings, network families and an address filter. It then waits
 * until the agent reports that gathering has ended, and composes and validates the own offer.
 * connect validates the other side's offer and admits its usable candidates. On the admin side
 * with prediction on, it also adds predicted ones, then dials or accepts and wraps the selected
 * pair in a PeerPath. The agent's callbacks reach the peer through weak pointers and share mu_ and
 * cv_ with build's wait.
 */
#include "internal/transport/ice/peer.h"

#include <openssl/rand.h>

#include "internal/base/encoding.h"
#include "internal/transport/directtcp/offer.h"
#include "internal/transport/ice/internal.h"
#include "internal/transport/ice/prediction.h"

namespace brantel::transport::icequic {

namespace {

// "ICE UDP path unavailable: <detail>", the sentinel attached.
Error Unavailable(std::string_view detail) {
  // The text is the sentinel's own text plus the detail, and the sentinel is also kept as the
  // cause, so base::Is matches ErrPathUnavailable on it, as the tests check.
  return Error::WithCause(ErrPathUnavailable().Text() + ": " + std::string(detail), ErrPathUnavailable());
}

// Passes the address through Normalize with a zero port and keeps only the address, so the filters
// and the private-range check see one form of each address.
Addr Unmapped(const Addr& a) { return Normalize(AddrPort{a, 0}).addr; }

bool PrivateIPv4(const Addr& a) {
  // Function-local statics are parsed once, on the first call; these are the three IPv4 private
  // ranges.
  static const Addr k10 = *Addr::Parse("10.0.0.0"), k172 = *Addr::Parse("172.16.0.0"),
                    k192 = *Addr::Parse("192.168.0.0");
  return a.Is4() && (a.InPrefix(k10, 8) || a.InPrefix(k172, 12) || a.InPrefix(k192, 16));
}

int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  // duration_cast truncates toward zero; the result feeds the offer's Expires.
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// A path over the selected pair whose Close closes the peer (and with it
// the sockets it owns), as a QUIC connection's close must.
class PeerPath final : public ForwardingPath {
 public:
  // The owner is held weakly so the path does not keep the peer alive; once the peer is gone,
  // Close only closes the path.
  PeerPath(std::shared_ptr<DatagramPath> inner, std::weak_ptr<peer> owner)
      : ForwardingPath(std::move(inner)), owner_(std::move(owner)) {}
  void Close() override {
    ForwardingPath::Close();
    // peer::Close runs its body once, so closing the path after the peer was already closed does
    // nothing more to the peer.
    if (auto p = owner_.lock()) p->Close();
  }

 private:
  std::weak_ptr<peer> owner_;
};

// The agent settings of the peer.
AgentSettings peerAgentSettings() {
  AgentSettings s;
  s.check_interval = std::chrono::milliseconds(200);
  s.max_binding_requests = 36;
  s.keepalive_interval = std::chrono::seconds(5);
  s.disconnected_timeout = std::chrono::seconds(8);
  s.failed_timeout = std::chrono::seconds(12);
  s.stun_gather_timeout = std::chrono::seconds(1);
  return s;
}

// The network types of a path version: udp4 in version 1, udp4 and udp6
// from version 2 on, udp6 alone in an IPv6-only loopback test.
NetworkTypes peerNetworkTypes(const Options& options) {
  // Checked before the version, so the IPv6-only flag wins even at version 2, giving udp6 alone as
  // the test's third case expects.
  if (options.loopbackIPv6Only) return NetworkTypes{false, true};
  if (options.version() >= 2) return NetworkTypes{true, true};
  return NetworkTypes{true, false};
}

}  // namespace

struct peer::Private {};

// The path context hangs off Background rather than any caller's context, so it outlives build's
// and connect's contexts and ends only through cancel_.
peer::peer(Private, Options opts, base::Clocks clocks) : opts_(std::move(opts)), clocks_(clocks) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  path_ = ctx;
  cancel_ = cancel;
}

// Releases the agent and owned sockets even without an explicit Close; after one, call_once makes
// this a no-op.
peer::~peer() { Close(); }

// A null candidate marks the end of gathering and wakes build's wait. Only the first eight texts
// are kept, but the end marker still arrives after a ninth.
void peer::OnCandidate(const std::optional<Candidate>& c) {
  std::lock_guard lock(mu_);
  if (!c) {
    gathering_done_ = true;
    cv_.notify_all();
  } else if (gathered_.size() < kMaxOfferCandidates) {
    gathered_.push_back(c->String());  // later ones stay out of the offer
  }
}

void peer::OnSelected(const CandidatePair& pair) {
  // Both endpoints are normalized, so the same pair seen in another address form is not taken for
  // a change.
  const auto key = std::make_pair(Normalize(pair.local.Endpoint()), Normalize(pair.remote.Endpoint()));
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    // The first selection is only recorded; a change ends the path.
    changed = selected_ && *selected_ != key;
    selected_ = key;
  }
  // Outside the lock: what the path's end runs may close this peer.
  if (changed) cancel_();
}

Result<std::shared_ptr<peer>> peer::build(const base::Context& ctx, const Binding& binding,
                                          std::optional<candidateSockets> sockets, const Options& options,
                                          std::string_view role, base::Clocks clocks) {
  // ValidateOptions also yields the STUN URIs used below. Its failure, an invalid binding, or any
  // role other than the two gives one plain error without the sentinel.
  auto uris = ValidateOptions(options);
  if (!uris || !binding.valid() || (role != "admin" && role != "agent"))
    return base::Fail("invalid local ICE configuration or binding");

  // Only sockets this peer opened are closed by its Close; sockets passed in stay the caller's.
  bool owns = false;
  if (!sockets) {
    auto opened = newCandidateSockets(ctx, *uris, options);
    if (!opened) return base::Fail(Unavailable("initialize interface sockets: " + opened.error().Text()));
    sockets = std::move(*opened);
    owns = true;
  }

  auto p = std::make_shared<peer>(Private{}, options, clocks);
  p->sockets_ = *sockets;
  p->owns_sockets_ = owns;
  // The callbacks hold the peer weakly because the peer owns the agent that holds them; after the
  // peer is gone they do nothing.
  std::weak_ptr<peer> weak = p;

  AgentConfig config;
  config.sockets = sockets->host;
  config.primary = sockets->primary;
  // STUN servers are configured only when the primary socket is IPv4.
  if (sockets->primaryIPv4) config.stun = *uris;
  config.networks = peerNetworkTypes(options);
  auto filter = [options](const Addr& a) { return usableIP(Unmapped(a), options); };
  config.local_filter = filter;
  config.remote_filter = filter;
  config.settings = peerAgentSettings();
  config.clock = clocks.steady;
  config.on_candidate = [weak](const std::optional<Candidate>& c) {
    if (auto self = weak.lock()) self->OnCandidate(c);
  };
  config.on_selected = [weak](const CandidatePair& pair) {
    if (auto self = weak.lock()) self->OnSelected(pair);
  };
  auto agent = Agent::New(std::move(config));
  if (!agent) {
    if (owns) sockets->Close();
    // Cleared because the sockets were just closed here, so the destructor's Close does not close
    // them a second time.
    p->owns_sockets_ = false;
    return base::Fail(Unavailable("initialize ICE: " + agent.error().Text()));
  }
  p->agent_ = std::move(*agent);
  // From here on every failure closes the peer (and its own sockets).
  auto fail = [&](Error e) -> Result<std::shared_ptr<peer>> {
    p->Close();
    return base::Fail(std::move(e));
  };

  if (auto st = p->agent_->GatherCandidates(); !st) return fail(Unavailable("gather ICE candidates: " + st.error().Text()));
  {
    // cv_.wait rechecks its predicate only on a notify, so this wakes it when ctx ends. It takes
    // mu_ first, so the notify cannot slip between the predicate check and the wait.
    auto wake = base::AfterFunc(ctx, [weak] {
      if (auto self = weak.lock()) {
        std::lock_guard lock(self->mu_);
        self->cv_.notify_all();
      }
    });
    std::unique_lock lock(p->mu_);
    p->cv_.wait(lock, [&] { return p->gathering_done_ || ctx.Done(); });
    // Read under the lock; if gathering ended and ctx ended too, gathering wins and build goes on.
    const bool done = p->gathering_done_;
    lock.unlock();
    wake.Stop();
    if (!done) return fail(Unavailable("candidate gathering timeout"));
  }

  // 16 random bytes hex-encode to the 32-character Generation.
  std::string random(16, '\0');
  if (RAND_bytes(reinterpret_cast<uint8_t*>(random.data()), static_cast<int>(random.size())) != 1)
    return fail(Error("read random source: failed"));

  Offer& offer = p->offer_;
  {
    // gathered_ is read under mu_, since agent callbacks may still be appending.
    std::lock_guard lock(p->mu_);
    offer.Version = options.version();
    offer.Round = options.round;
    offer.Binding = binding;
    offer.Role = std::string(role);
    // Wall-clock seconds plus the 45-second lifetime: an offer built at 1000 s expires at 1045 s.
    offer.Expires = UnixSeconds(clocks.wall->Now()) + kOfferLifetime.count();
    offer.Generation = base::HexEncode(random);
    offer.Ufrag = p->agent_->LocalUfrag();
    offer.Password = p->agent_->LocalPassword();
    offer.Candidates = p->gathered_;
  }
  if (auto ok = offer.Validate(binding, role, options, clocks.wall->Now()); !ok)
    return fail(Unavailable("local ICE candidates unavailable: " + ok.error().Text()));

  // Version 3 with a mapping history merges in recently seen mappings, and the merged list is
  // validated again before it is sent.
  if (options.version() == 3 && p->sockets_.recent) {
    offer.Candidates = p->sockets_.recent->observeAndMerge(offer.Candidates, clocks.steady->Now());
    if (auto ok = offer.Validate(binding, role, options, clocks.wall->Now()); !ok)
      return fail(Unavailable("recent ICE candidates invalid: " + ok.error().Text()));
  }
  return p;
}

Result<std::shared_ptr<DatagramPath>> peer::connect(const base::Context& ctx, const Offer& remote) {
  const bool admin = offer_.Role == "admin";
  // The other side must hold the opposite role; an offer claiming our own role fails Validate.
  const std::string expected_role = admin ? "agent" : "admin";
  auto candidates = remote.Validate(offer_.Binding, expected_role, opts_, clocks_.wall->Now());
  if (!candidates) return base::Fail(candidates.error());

  size_t handed = 0;
  for (const auto& c : *candidates) {
    const Addr ip = Unmapped(c.address);
    if (!usableIP(ip, opts_)) continue;
    // A private address is worth a check only on a link we share.
    if (PrivateIPv4(ip) && !directtcp::OnLink(AddrPortString(AddrPort{ip, c.port}))) continue;
    // An agent's refusal aborts connect with its error unchanged, without the sentinel.
    if (auto st = agent_->AddRemoteCandidate(c); !st) return base::Fail(st.error());
    ++handed;
  }
  if (handed == 0) return base::Fail(Unavailable("no admissible on-link/private or public candidate"));

  // Only the admin side, with prediction enabled, adds predicted candidates.
  if (opts_.PortPrediction && admin) {
    std::vector<AddrPort> hints = opts_.PeerHints;
    // The callback's hints are only asked for when an eligible server-reflexive target exists.
    if (auto target = predictionTarget(*candidates); target && opts_.PeerHintsForIP) {
      auto more = opts_.PeerHintsForIP(*target);
      hints.insert(hints.end(), more.begin(), more.end());
    }
    // Priority 1: the agent checks the offered candidates first.
    for (const auto& c : predictedRemoteCandidatesWithHints(*candidates, hints))
      if (auto st = agent_->AddRemoteCandidate(c); !st) return base::Fail(st.error());
  }

  // The admin dials and the agent accepts; ctx bounds only these checks.
  auto selected = admin ? agent_->Dial(ctx, remote.Ufrag, remote.Password)
                        : agent_->Accept(ctx, remote.Ufrag, remote.Password);
  if (!selected) return base::Fail(Unavailable("connectivity checks: " + selected.error().Text()));
  return std::shared_ptr<DatagramPath>(std::make_shared<PeerPath>(*selected, weak_from_this()));
}

void peer::Close() {
  std::call_once(closed_, [this] {
    // The path context is cancelled before the agent closes, so the path ends first.
    cancel_();
    if (agent_) agent_->Close();
    // The agent keeps its server-reflexive gathering state to itself, so
    // shared sockets carry nothing of this peer into the next round.
    if (owns_sockets_) sockets_.Close();
  });
}

}  // namespace brantel::transport::icequic
