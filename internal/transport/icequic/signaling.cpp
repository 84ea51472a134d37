#include "internal/transport/icequic/signaling.h"

#include <cctype>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "internal/base/defer.h"
#include "internal/base/stagetrace.h"
#include "internal/protocol/protocol.h"
#include "internal/transport/ice/peer.h"
#include "internal/transport/ice/sockets.h"
#include "internal/transport/icequic/internal.h"

namespace brantel::transport::icequic {

namespace {

// "ICE UDP path unavailable: <detail>", the sentinel attached.
Error Unavailable(std::string_view detail) {
  return Error::WithCause(ErrPathUnavailable().Text() + ": " + std::string(detail), ErrPathUnavailable());
}

// The selected pair as the QUIC connection's path: it keeps the peer alive
// as long as the connection (the peer's own path only points back at it)
// and, in the coordinated discovery, closes the shared sockets with itself.
class OwnedPath final : public ForwardingPath {
 public:
  OwnedPath(std::shared_ptr<DatagramPath> inner, std::shared_ptr<peer> owner,
            std::optional<candidateSockets> sockets)
      : ForwardingPath(std::move(inner)), owner_(std::move(owner)), sockets_(std::move(sockets)) {}
  void Close() override {
    ForwardingPath::Close();
    owner_->Close();
    if (sockets_) sockets_->Close();
  }

 private:
  std::shared_ptr<peer> owner_;
  std::optional<candidateSockets> sockets_;
};

Error ContextError(const base::Context& ctx) { return ctx.Err().value_or(base::ErrCanceled()); }

// Reads one frame into `out`: false when it does not decode as the
// message (a malformed message), a read failure as it is.
template <class T>
Result<bool> readMessage(Signaling& signaling, T& out) {
  auto payload = protocol::ReadPayload(signaling);
  if (!payload) return base::Fail(payload.error());
  return static_cast<bool>(codec::Unmarshal(*payload, out));
}

// Reads the reply to `own` and returns the Agent's offer. `invalid` is the
// text of a malformed reply; a read failure is returned as it is.
Result<Offer> readReply(Signaling& signaling, const Offer& own, std::string_view invalid) {
  offerReply reply;
  auto got = readMessage(signaling, reply);
  if (!got) return base::Fail(got.error());
  if (!*got) return base::Fail(std::string(invalid));
  if (reply.Version != own.Version || reply.Round != own.Round) return base::Fail(std::string(invalid));
  if (!reply.Offer) {
    if (reply.Reason == kReasonPathUnavailable) return base::Fail(ErrPathUnavailable());
    return base::Fail(std::string(invalid));
  }
  if (!reply.Reason.empty()) return base::Fail(std::string(invalid));
  return std::move(*reply.Offer);
}

// Reads the Agent's readiness for `own`: true when ready, false when it
// reports "udp-unreachable".
Result<bool> readStatus(Signaling& signaling, const Offer& own, std::string_view invalid) {
  status st;
  auto got = readMessage(signaling, st);
  if (!got) return base::Fail(got.error());
  if (!*got) return base::Fail(std::string(invalid));
  if (st.Version != own.Version || st.Round != own.Round) return base::Fail(std::string(invalid));
  if (st.Ready && st.Reason.empty()) return true;
  if (!st.Ready && st.Reason == kReasonUDPUnreachable) return false;
  return base::Fail(std::string(invalid));
}

// One exchange of versions 1 and 2.
Result<std::shared_ptr<Conn>> dialSingle(const base::Context& caller, Signaling& signaling,
                                         const securechannel::ClientConfiguration& tls, const Options& options,
                                         const Binding& binding, const DialSettings& settings) {
  auto [ctx, cancel] = base::WithTimeout(caller, settings.exchange);
  (void)signaling.SetDeadline(netio::Clock::now() +
                              std::chrono::duration_cast<netio::Clock::duration>(settings.exchange));
  base::Defer cleanup([&signaling, cancel = cancel] {
    (void)signaling.SetDeadline(netio::TimePoint{});
    cancel();
  });

  base::StageSpan gathering("ice-gathering");
  auto built = newPeer(ctx, binding, options, "admin", settings.clocks);
  gathering.End();
  if (!built) return base::Fail(built.error());
  std::shared_ptr<peer> p = *built;
  // The end of the dial context ends the attempt, not the path it gave.
  auto watch = base::AfterFunc(ctx, [weak = std::weak_ptr<peer>(p)] {
    if (auto q = weak.lock()) q->Close();
  });

  auto result = [&]() -> Result<std::shared_ptr<Conn>> {
    const Offer& own = p->offer();
    base::StageSpan exchange("ice-offer-exchange");
    if (auto st = protocol::Write(signaling, own); !st) return base::Fail(st.error());
    auto agent = readReply(signaling, own, kErrOfferResponse);
    exchange.End();
    if (!agent) return base::Fail(agent.error());
    if (auto v = agent->Validate(binding, "agent", options, settings.clocks.wall->Now()); !v)
      return base::Fail(v.error());
    auto scope = negotiationScope(signaling, own, *agent);
    if (!scope) return base::Fail(scope.error());
    base::StageSpan checks("ice-checks");
    auto path = p->connect(ctx, *agent);
    checks.End();
    if (!path) return base::Fail(path.error());
    base::StageSpan readiness("ice-readiness");
    auto ready = readStatus(signaling, own, kErrReadiness);
    readiness.End();
    if (!ready) {
      (*path)->Close();
      return base::Fail(ready.error());
    }
    if (!*ready) {
      (*path)->Close();
      return base::Fail(ErrPathUnavailable());
    }
    base::StageSpan handshake("quic-handshake");
    return dialQUIC(ctx, std::make_shared<OwnedPath>(*path, p, std::nullopt), tls, *scope, own.Version);
  }();

  const bool ended = !watch.Stop();
  if (!result) {
    p->Close();
    return result;
  }
  if (ended) {
    (void)(*result)->Close();
    p->Close();
    return base::Fail(ContextError(ctx));
  }
  return result;
}

struct RoundResult {
  std::shared_ptr<Conn> conn;  // set when the round connected
  Offer agent;                 // the Agent's offer, for the replay check
};

Result<RoundResult> dialDiscoveryRound(const base::Context& discovery, const base::Context& round,
                                       Signaling& signaling, const securechannel::ClientConfiguration& tls,
                                       const std::shared_ptr<peer>& p, const Options& options,
                                       const std::vector<Offer>& earlier, const candidateSockets& sockets,
                                       const base::Clocks& clocks) {
  const Offer& own = p->offer();
  base::StageSpan exchange("ice-offer-exchange");
  if (auto st = protocol::Write(signaling, own); !st) return base::Fail(st.error());
  auto agent = readReply(signaling, own, kErrCoordinatedOffer);
  exchange.End();
  if (!agent) return base::Fail(agent.error());
  if (auto v = agent->Validate(own.Binding, "agent", options, clocks.wall->Now()); !v)
    return base::Fail(v.error());
  if (auto st = freshDiscoveryOffer(*agent, earlier); !st) return base::Fail(st.error());
  auto scope = negotiationScope(signaling, own, *agent);
  if (!scope) return base::Fail(scope.error());
  if (auto st = protocol::Write(signaling, discoveryAck{own.Version, own.Round, std::string(kPhaseProbe), true}); !st)
    return base::Fail(st.error());

  base::StageSpan checks("ice-checks");
  auto path = p->connect(round, *agent);
  checks.End();
  if (!path && !base::Is(path.error(), ErrPathUnavailable())) return base::Fail(path.error());
  base::StageSpan readiness("ice-readiness");
  auto ready = readStatus(signaling, own, kErrCoordinatedReadiness);
  readiness.End();
  if (!ready) {
    if (path) (*path)->Close();
    return base::Fail(ready.error());
  }
  const bool connected = path && *ready;
  if (auto st = protocol::Write(signaling, discoveryAck{own.Version, own.Round, std::string(kPhaseResult), connected});
      !st) {
    if (path) (*path)->Close();
    return base::Fail(st.error());
  }
  if (!connected) {
    if (path) (*path)->Close();
    return RoundResult{nullptr, std::move(*agent)};
  }
  // The handshake runs under the discovery, not the round, which ends now.
  base::StageSpan handshake("quic-handshake");
  auto conn = dialQUIC(discovery, std::make_shared<OwnedPath>(*path, p, sockets), tls, *scope, own.Version);
  if (!conn) return base::Fail(conn.error());
  return RoundResult{*conn, std::move(*agent)};
}

// The coordinated discovery (version 3).
Result<std::shared_ptr<Conn>> dialCoordinated(const base::Context& ctx, Signaling& signaling,
                                              const securechannel::ClientConfiguration& tls, const Options& options,
                                              const Binding& binding, const DialSettings& settings = {});

// Ties the signalling deadline to ctx: the deadline is ctx's (none without
// one), and the end of ctx pulls it to now so that blocked reads and writes
// fail at once. The returned stop function unregisters that, waits for a
// pull already under way, clears the deadline, and tells whether the pull
// ran (ctx ended before the stop).
using DeadlineStop = std::function<bool()>;
DeadlineStop discoveryDeadline(const base::Context& ctx, Signaling& signaling);

// The discovery's sockets, shared by its rounds. Errors: ValidateOptions'
// as they are; "%w: initialize discovery sockets: %v" (%w is
// ErrPathUnavailable).
Result<candidateSockets> discoverySockets(const base::Context& ctx, const Options& options);

}  // namespace

Result<std::shared_ptr<Conn>> Dial(const base::Context& ctx, Signaling& signaling,
                                   const securechannel::ClientConfiguration& tls, const Options& options,
                                   const Binding& binding) {
  return dialWith(ctx, signaling, tls, options, binding, DialSettings{});
}

Result<std::shared_ptr<Conn>> dialWith(const base::Context& ctx, Signaling& signaling,
                                       const securechannel::ClientConfiguration& tls, const Options& options,
                                       const Binding& binding, const DialSettings& settings) {
  if (options.Version == 3) return dialCoordinated(ctx, signaling, tls, options, binding, settings);
  return dialSingle(ctx, signaling, tls, options, binding, settings);
}

namespace {

Result<std::shared_ptr<Conn>> dialCoordinated(const base::Context& ctx, Signaling& signaling,
                                              const securechannel::ClientConfiguration& tls, const Options& options,
                                              const Binding& binding, const DialSettings& settings) {
  if (!binding.valid()) return base::Fail(std::string(kErrDiscoveryBinding));
  auto [discovery, cancel] = base::WithTimeout(ctx, settings.discovery);
  DeadlineStop stop = discoveryDeadline(discovery, signaling);

  Result<std::shared_ptr<Conn>> result = base::Fail(Unavailable(kErrRoundsExhausted));
  base::StageSpan opening("ice-sockets");
  auto sockets = discoverySockets(discovery, options);
  opening.End();
  if (!sockets) {
    result = base::Fail(sockets.error());
  } else {
    Options round_options = options;
    std::vector<Offer> earlier;
    for (int r = 1; r <= kDiscoveryRounds; ++r) {
      round_options.round = static_cast<uint8_t>(r);
      auto [round, end_round] = base::WithTimeout(discovery, settings.round);
      base::StageSpan gathering("ice-gathering");
      auto built = newPeerWithSockets(round, binding, *sockets, round_options, "admin", settings.clocks);
      gathering.End();
      if (!built) {
        end_round();
        result = base::Fail(built.error());
        break;
      }
      auto outcome = dialDiscoveryRound(discovery, round, signaling, tls, *built, round_options, earlier, *sockets,
                                        settings.clocks);
      end_round();
      if (outcome && outcome->conn) {
        result = outcome->conn;
        break;
      }
      (*built)->Close();
      if (!outcome) {
        result = base::Fail(outcome.error());
        break;
      }
      earlier.push_back(std::move(outcome->agent));
    }
  }

  // The discovery's end must not leave a connection it already closed, or
  // a deadline change after we return.
  const bool ended = stop();
  if (result && ended) {
    (void)(*result)->Close();
    result = base::Fail(ContextError(discovery));
  }
  if (!result && sockets) sockets->Close();
  cancel();
  return result;
}

// The generation names 16 bytes in hexadecimal of either case: the same
// bytes in the other case are the same generation.
bool SameGeneration(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}
}  // namespace

Status freshDiscoveryOffer(const Offer& offer, const std::vector<Offer>& earlier) {
  for (const auto& e : earlier)
    if (SameGeneration(e.Generation, offer.Generation) || e.Ufrag == offer.Ufrag || e.Password == offer.Password)
      return base::Fail(std::string(kErrReplayed));
  return base::Ok();
}

namespace {

DeadlineStop discoveryDeadline(const base::Context& ctx, Signaling& signaling) {
  (void)signaling.SetDeadline(netio::ConnDeadline(ctx).value_or(netio::TimePoint{}));
  struct Pull {
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
  };
  auto pull = std::make_shared<Pull>();
  Signaling* conn = &signaling;
  auto handle = base::AfterFunc(ctx, [pull, conn] {
    (void)conn->SetDeadline(netio::Clock::now());
    std::lock_guard lock(pull->mu);
    pull->finished = true;
    pull->cv.notify_all();
  });
  return [pull, conn, handle]() mutable {
    bool ran = false;
    // Not stopped: the pull has run or is running (we stop only once).
    if (!handle.Stop()) {
      std::unique_lock lock(pull->mu);
      pull->cv.wait(lock, [&] { return pull->finished; });
      ran = true;
    }
    (void)conn->SetDeadline(netio::TimePoint{});
    return ran;
  };
}

Result<candidateSockets> discoverySockets(const base::Context& ctx, const Options& options) {
  auto stun = ValidateOptions(options);
  if (!stun) return base::Fail(stun.error());
  auto sockets = newCandidateSockets(ctx, *stun, options);
  if (!sockets)
    return base::Fail(Unavailable(std::string(kErrDiscoverySockets) + ": " + sockets.error().Text()));
  return std::move(*sockets);
}

}  // namespace

}  // namespace brantel::transport::icequic
