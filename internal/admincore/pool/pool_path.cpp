// The pool's path machine: when a probe starts, the probe itself, its
// back-off, the adoption of a new parent and the retirement of an entry
// whose streams must outlive it.
#include <algorithm>

#include "internal/admincore/pool/pool.h"
#include "internal/admincore/retry.h"
#include "internal/base/defer.h"
#include "internal/session/multiplex.h"
#include "internal/transport/ice/options.h"

namespace brantel::admincore {

namespace {

using base::Context;

bool hasOptionalPath(const session::DiagnosticResponse& answer) {
  return answer.Direct.has_value() || transport::icequic::VersionForCapabilities(answer.Capabilities) != 0;
}

bool offersICEv3(const session::DiagnosticResponse& answer) {
  return transport::icequic::VersionForCapabilities(answer.Capabilities) == 3;
}

// An offer lives two minutes at most while the back-off reaches five: a
// stored offer that has expired can only be asked for again.
bool offerExpired(const session::DiagnosticResponse& answer, base::WallClock::TimePoint now) {
  return answer.Direct &&
         std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count() >= answer.Direct->ExpiresUnix;
}

}  // namespace

void poolEntry::startProbeLocked(SessionPool& pool, bool refresh) {
  if (closed || ctx.Done() || probing) return;
  if (owner.Config().TransportMode == kTransportRelayOnly) return;
  if (!current || current->parent.Info.Transport != kTransportRelayWSS) return;
  if (!hasOptionalPath(offer)) return;
  if (!draining.empty()) return;
  const PoolTime t = now();
  if (t.steady < nextProbe.steady) return;
  // Only the first probe may trust the answer the parent was opened with.
  if (retryDelay > std::chrono::nanoseconds::zero() || offerExpired(offer, t.wall)) refresh = true;

  probing = true;
  pathState = std::string(kPathStateProbing);
  reason = std::string(kPathReasonDirectProbing);
  wg.Add();
  auto self = shared_from_this();
  if (auto st = pool.spawn([&pool, self, refresh, answer = offer] { pool.preparePath(self, refresh, answer); });
      !st) {
    // No thread: stay on the relay and try again after the back-off.
    wg.Done();
    probing = false;
    pathState = std::string(kPathStateRelay);
    const std::chrono::nanoseconds first = kProbeFirstDelay;
    nextProbe = {t.wall + std::chrono::duration_cast<base::WallClock::TimePoint::duration>(first),
                 t.steady + first};
  }
}

void poolEntry::retry(session::DiagnosticResponse answer, std::string_view why) {
  std::lock_guard lk(mu);
  if (closed || ctx.Done()) return;
  offer = std::move(answer);
  probing = false;
  reason = std::string(why);
  pathState = std::string(kPathStateRelay);
  retryDelay = retryDelay == std::chrono::nanoseconds::zero()
                   ? std::chrono::nanoseconds(kProbeFirstDelay)
                   : std::min<std::chrono::nanoseconds>(retryDelay * 2, kProbeMaxDelay);
  const std::chrono::nanoseconds jitter = jitter_(retryDelay / 5);
  const PoolTime t = now();
  const auto wait = std::min<std::chrono::nanoseconds>(retryDelay + jitter, kProbeMaxDelay);
  nextProbe = {t.wall + std::chrono::duration_cast<base::WallClock::TimePoint::duration>(wait), t.steady + wait};
}

std::vector<std::shared_ptr<reusableParent>> poolEntry::retireLocked(std::shared_ptr<reusableParent> dead) {
  std::vector<std::shared_ptr<reusableParent>> taken;
  if (dead) taken.push_back(dead);
  if (current && current != dead) {
    if (current->active > 0)
      draining.push_back(current);
    else
      taken.push_back(current);
  }
  current.reset();
  closed = true;
  probing = false;
  publishParentsLocked();
  return taken;
}

void SessionPool::retired(const std::shared_ptr<poolEntry>& entry) {
  bool draining;
  {
    std::lock_guard lk(entry->mu);
    draining = !entry->draining.empty();
  }
  if (!draining) {
    remove(entry->key, entry.get());
    entry->close();
    return;
  }
  // Out of the map and into the retired list in one step, so that Close
  // always finds it in one of them.
  std::lock_guard lk(mu_);
  auto it = entries_.find(entry->key);
  if (it != entries_.end() && it->second == entry) entries_.erase(it);
  retired_.push_back(entry);
}

void SessionPool::preparePath(std::shared_ptr<poolEntry> entry, bool refresh, session::DiagnosticResponse answer) {
  base::Defer done([&wg = entry->wg] { wg.Done(); });

  const bool had_v3 = offersICEv3(answer);
  // A child of the entry's context: closing the entry aborts every step.
  // Its limit and its steps' limits run on the pool's steady clock.
  auto [timed, stop_clock] = base::WithClock(entry->ctx, *options_.clocks.steady);
  auto [probe, cancel] = base::WithTimeout(timed, had_v3 ? kProbeLimitICEv3 : kProbeLimit);
  base::Defer cancel_on_exit([cancel = cancel, stop_clock = stop_clock] {
    cancel();
    stop_clock();
  });

  if (refresh) {
    auto fresh = reusableRelay(probe, entry->owner);
    if (!fresh) {
      if (entry->ctx.Done()) return;
      if (base::As<relayDialError>(fresh.error())) {
        entry->retry(std::move(answer), kPathReasonRelayDiscoveryUnreachable);
      } else {
        entry->close(fresh.error());
      }
      return;
    }
    (void)fresh->Session.Close();
    if (!had_v3 && offersICEv3(fresh->Response)) {
      // The next probe gets the longer limit that ICE version 3 needs.
      entry->retry(std::move(fresh->Response), kPathReasonDirectDiscoveryUpdated);
      return;
    }
    answer = std::move(fresh->Response);
  }

  auto prepared = prepareDirect(probe, entry->owner, answer);
  if (!prepared) {
    if (!entry->ctx.Done()) entry->close(prepared.error());
    return;
  }
  if (!prepared->Parent) {
    entry->retry(std::move(answer), prepared->Reason);
    return;
  }
  // Not adopted: closed when the probe returns.
  struct CloseUnadopted {
    PreparedPath& p;
    ~CloseUnadopted() {
      if (p.Parent) (void)p.Parent->Close();
    }
  } close_unadopted{*prepared};

  auto key = keyOf(entry->owner);
  if (!key || *key != entry->key) {
    // The settings or the pairing changed under the probe: everything goes.
    if (!entry->ctx.Done()) {
      entry->close();
      remove(entry->key, entry.get());
    }
    return;
  }
  if (probe.Done()) {
    // The time limit ended with the new parent ready: give the entry up, but
    // leave the streams on the relay parent to end by themselves.
    if (entry->ctx.Done()) return;
    std::vector<std::shared_ptr<reusableParent>> taken;
    {
      std::lock_guard lk(entry->mu);
      if (!entry->closed) taken = entry->retireLocked(nullptr);
    }
    for (const auto& p : taken) (void)p->mux->Close();
    retired(entry);
    return;
  }
  auto mux = yamux::Session::Client(prepared->Parent->Secure, session::MultiplexAdminConfig());
  if (!mux) {
    if (!entry->ctx.Done()) entry->close(mux.error());
    return;
  }
  if (!adopt(entry, *mux, *prepared)) (void)(*mux)->Close();
}

bool SessionPool::adopt(const std::shared_ptr<poolEntry>& entry, const std::shared_ptr<yamux::Session>& mux,
                        PreparedPath& prepared) {
  std::shared_ptr<reusableParent> idle;
  {
    std::lock_guard lk(entry->mu);
    if (entry->closed || entry->ctx.Done() || !entry->current || !entry->draining.empty()) return false;
    const PoolTime t = now();
    auto parent = std::make_shared<reusableParent>(
        reusableParent{entry->owner, t, t, 0, mux, ParentSession(std::move(*prepared.Parent))});
    prepared.Parent.reset();
    std::shared_ptr<reusableParent> former = std::move(entry->current);
    entry->current = std::move(parent);
    entry->reason = prepared.Reason;
    entry->pathState = std::string(kPathStateDirect);
    entry->probing = false;
    entry->retryDelay = std::chrono::nanoseconds::zero();
    if (former->active > 0)
      entry->draining.push_back(std::move(former));
    else
      idle = std::move(former);
    entry->publishParentsLocked();
  }
  if (idle) (void)idle->mux->Close();
  return true;
}

}  // namespace brantel::admincore
