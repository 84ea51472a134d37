// The pool's side of the path machine: it starts the probes the machine
// asks for, runs them, reports their outcome, adopts a new parent and
// retires an entry whose streams must outlive it.
#include <algorithm>

#include "internal/admincore/opener/retry.h"
#include "internal/admincore/pool/internal.h"
#include "internal/admincore/pool/pool.h"
#include "internal/base/defer.h"
#include "internal/session/multiplex.h"

namespace brantel::admincore {

namespace {

using base::Context;

}  // namespace

PathMachine::ProbeFacts poolEntry::probeFactsLocked() const {
  return {owner.Config().TransportMode == kTransportRelayOnly,
          current && current->parent.Info.Transport == kTransportRelayWSS, !draining.empty(), ctx.Done()};
}

void poolEntry::startProbeLocked(SessionPool& pool, bool refresh) {
  if (auto start = path.ProbeDue(now(), refresh, probeFactsLocked())) runProbeLocked(pool, std::move(*start));
}

void poolEntry::runProbeLocked(SessionPool& pool, PathMachine::ProbeStart start) {
  wg.Add();
  auto self = shared_from_this();
  if (auto st = pool.spawn([&pool, self, start = std::move(start)] { pool.preparePath(self, start); }); !st) {
    // No thread: stay on the relay and try again after the back-off.
    wg.Done();
    path.ProbeNotStarted(now());
  }
}

void poolEntry::retry(session::DiagnosticResponse answer, std::string_view why) {
  std::lock_guard lk(mu);
  if (ctx.Done()) return;
  path.NoPath(now(), std::move(answer), why);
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
  path.Close();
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

void SessionPool::preparePath(std::shared_ptr<poolEntry> entry, PathMachine::ProbeStart start) {
  base::Defer done([&wg = entry->wg] { wg.Done(); });

  session::DiagnosticResponse answer = std::move(start.answer);
  // A child of the entry's context: closing the entry aborts every step.
  // Its limit and its steps' limits run on the pool's steady clock.
  auto [timed, stop_clock] = base::WithClock(entry->ctx, *options_.clocks.steady);
  auto [probe, cancel] = base::WithTimeout(timed, start.limit);
  base::Defer cancel_on_exit([cancel = cancel, stop_clock = stop_clock] {
    cancel();
    stop_clock();
  });

  if (start.refresh) {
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
    if (!start.ice_v3 && OffersICEv3(fresh->Response)) {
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
      if (!entry->path.Closed()) taken = entry->retireLocked(nullptr);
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
    if (entry->ctx.Done() ||
        !entry->path.Adopt(prepared.Reason, {entry->current != nullptr, !entry->draining.empty()}))
      return false;
    const PoolTime t = now();
    auto parent = std::make_shared<reusableParent>(
        reusableParent{entry->owner, t, t, 0, mux, ParentSession(std::move(*prepared.Parent))});
    prepared.Parent.reset();
    std::shared_ptr<reusableParent> former = std::move(entry->current);
    entry->current = std::move(parent);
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
