/*
 * Carries out the pure path machine of one pool entry: the phase-to-text mapping, the offer tests,
 * and each event's change of phase, reason, stored offer and probe back-off. Tick folds the
 * watcher's checks into one keep, retire or close answer that may carry a due probe. Closed and
 * blocked are end phases. RelayOpened, LegacyStarted and NoPath ignore them, Close leaves blocked
 * as it is, and Fail moves any phase to blocked.
 */
#include "internal/admincore/pool/path_machine.h"

#include <algorithm>
#include <utility>

#include "internal/admincore/pool/internal.h"
#include "internal/transport/ice/options.h"

namespace brantel::admincore {

std::string_view PathStateText(PathPhase phase) {
  switch (phase) {
    case PathPhase::kRelay:
      return kPathStateRelay;
    case PathPhase::kProbing:
      return kPathStateProbing;
    case PathPhase::kDirect:
      return kPathStateDirect;
    case PathPhase::kBlocked:
      return kPathStateBlocked;
    case PathPhase::kOpening:
    case PathPhase::kLegacy:
    case PathPhase::kClosed:
      break;
  }
  return "";
}

bool HasOptionalPath(const session::DiagnosticResponse& answer) {
  return answer.Direct.has_value() || transport::icequic::VersionForCapabilities(answer.Capabilities) != 0;
}

bool OffersICEv3(const session::DiagnosticResponse& answer) {
  return transport::icequic::VersionForCapabilities(answer.Capabilities) == 3;
}

// Only a direct-TCP offer expires. The wall time is floored to whole seconds, so at 1000.9 s an
// offer with ExpiresUnix 1000 has expired, while an answer with only an ICE version never does.
bool OfferExpired(const session::DiagnosticResponse& answer, base::WallClock::TimePoint now) {
  return answer.Direct &&
         std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count() >= answer.Direct->ExpiresUnix;
}

PathMachine::PathMachine(JitterSource jitter) : jitter_(std::move(jitter)) {}

bool PathMachine::Open() const {
  return phase_ == PathPhase::kRelay || phase_ == PathPhase::kProbing || phase_ == PathPhase::kDirect;
}

void PathMachine::RelayOpened(std::string reason, session::DiagnosticResponse answer) {
  if (Closed()) return;
  phase_ = PathPhase::kRelay;
  reason_ = std::move(reason);
  offer_ = std::move(answer);
}

// The end is measured on the steady clock, so a step of the wall clock does not shorten the legacy
// lifetime.
void PathMachine::LegacyStarted(const PoolTime& now) {
  if (Closed()) return;
  phase_ = PathPhase::kLegacy;
  legacy_end_ = now.steady + kPoolLegacyLifetime;
}

bool PathMachine::LegacyExpired(const PoolTime& now) const {
  return phase_ == PathPhase::kLegacy && now.steady >= legacy_end_;
}

// Each failed check returns nothing and changes no state; the phase moves to probing only when a
// probe is handed back.
std::optional<PathMachine::ProbeStart> PathMachine::ProbeDue(const PoolTime& now, bool refresh,
                                                             const ProbeFacts& facts) {
  if (phase_ != PathPhase::kRelay) return std::nullopt;
  if (facts.closing || facts.relay_only || !facts.on_relay || facts.draining) return std::nullopt;
  if (!HasOptionalPath(offer_)) return std::nullopt;
  if (now.steady < next_probe_) return std::nullopt;
  // Only the first probe may trust the answer the parent was opened with.
  if (retry_delay_ > std::chrono::nanoseconds::zero() || OfferExpired(offer_, now.wall)) refresh = true;
  phase_ = PathPhase::kProbing;
  reason_ = std::string(kPathReasonDirectProbing);
  const bool v3 = OffersICEv3(offer_);
  return ProbeStart{refresh, offer_, v3, v3 ? kProbeLimitICEv3 : kProbeLimit};
}

// retry_delay_ is untouched, and the next try waits a flat 30 s with no jitter.
void PathMachine::ProbeNotStarted(const PoolTime& now) {
  if (phase_ != PathPhase::kProbing) return;
  phase_ = PathPhase::kRelay;
  next_probe_ = now.steady + kProbeFirstDelay;
}

// The delay runs 0 to 30 s, then 60, 120 and 240, and 480 is capped to 300. The jitter limit is a
// fifth of the new delay (48 s at 240 s), so it stays above zero. At 300 s the second cap leaves
// the wait at exactly 300 s.
void PathMachine::NoPath(const PoolTime& now, session::DiagnosticResponse answer, std::string_view reason) {
  if (Closed()) return;
  offer_ = std::move(answer);
  phase_ = PathPhase::kRelay;
  reason_ = std::string(reason);
  retry_delay_ = retry_delay_ == std::chrono::nanoseconds::zero()
                     ? std::chrono::nanoseconds(kProbeFirstDelay)
                     : std::min<std::chrono::nanoseconds>(retry_delay_ * 2, kProbeMaxDelay);
  const std::chrono::nanoseconds jitter = jitter_(retry_delay_ / 5);
  next_probe_ = now.steady + std::min<std::chrono::nanoseconds>(retry_delay_ + jitter, kProbeMaxDelay);
}

// Resetting the delay makes the next NoPath start again at 30 s; next_probe_ keeps its value.
bool PathMachine::Adopt(std::string reason, const AdoptFacts& facts) {
  if (!Open() || !facts.current || facts.draining) return false;
  phase_ = PathPhase::kDirect;
  reason_ = std::move(reason);
  retry_delay_ = std::chrono::nanoseconds::zero();
  return true;
}

void PathMachine::Close() {
  if (phase_ != PathPhase::kBlocked) phase_ = PathPhase::kClosed;
}

void PathMachine::Fail(const base::Error& err) {
  if (!fatal_) fatal_ = base::Wrap(kErrOptionalPathFailedClosed, err);
  phase_ = PathPhase::kBlocked;
}

void PathMachine::Watched(const PoolTime& now) { watched_wall_ = now.wall; }

// The wall reading is stored on every call, so each gap spans one tick. With the last tick at 100
// s, a reading of 112 s (gap 12) or 99 s (negative) makes `unchanged` false.
PathMachine::TickStep PathMachine::Tick(const PoolTime& now, const TickFacts& facts) {
  const auto gap = now.wall - watched_wall_;
  watched_wall_ = now.wall;
  const bool unchanged =
      facts.key_unchanged && gap >= std::chrono::nanoseconds::zero() && gap <= kPoolMaxTickGap;
  if (Closed()) {
    // Retired: only its draining parents are left to watch.
    return {unchanged && facts.probe.draining ? TickAction::kKeep : TickAction::kClose, std::nullopt};
  }
  if (facts.current && facts.current_closed && facts.probe.draining && unchanged) {
    // A dead current parent goes alone; the draining streams go on.
    return {TickAction::kRetire, std::nullopt};
  }
  const bool ended = !facts.current || facts.current_closed || facts.current_expired;
  if (ended || !unchanged) return {TickAction::kClose, std::nullopt};
  // refresh is true here, so every probe started by a tick asks the Agent again.
  return {TickAction::kKeep, ProbeDue(now, true, facts.probe)};
}

base::SteadyClock::TimePoint PathMachine::NextWake() const {
  if (phase_ == PathPhase::kLegacy) return legacy_end_;
  if (phase_ == PathPhase::kRelay && HasOptionalPath(offer_)) return next_probe_;
  return base::SteadyClock::TimePoint::max();
}

}  // namespace brantel::admincore
