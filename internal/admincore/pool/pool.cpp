/*
 * Pools one multiplexed parent connection per client key and gives each operation an authenticated
 * logical stream on it. `open` finds or creates an entry under the map lock, then holds only the
 * entry lock while it checks the entry, opens the first parent if needed (relay query, multiplex
 * check, yamux client) and counts the stream; `openLogical` then runs the per-stream handshake,
 * and the release callback gives the slot back. A single ticker thread serves the watchers of all
 * entries: it drops dead draining parents and lets the PathMachine keep, retire or close each
 * entry. Multiplexers are closed only after the entry lock is released, and entry tasks are
 * counted in the entry's wait group.
 */
#include "internal/admincore/pool/pool.h"

#include <algorithm>
#include <random>
#include <utility>

#include "internal/admincore/pool/internal.h"
#include "internal/admincore/released_conn.h"
#include "internal/admincore/trace.h"
#include "internal/base/stagetrace.h"
#include "internal/netio/deadline_scope.h"
#include "internal/session/logical.h"
#include "internal/session/multiplex.h"
#include "internal/session/proof.h"

namespace brantel::admincore {

namespace {

using base::Context;

}  // namespace

// Only raises the count and wakes nobody, so a waiter already blocked keeps waiting until enough
// Done calls arrive.
void WaitGroup::Add(int n) {
  std::lock_guard lk(mu_);
  count_ += n;
}

void WaitGroup::Done() {
  std::lock_guard lk(mu_);
  // Wakes every waiter once the count reaches zero or below; with more Done than Add calls, Wait
  // still returns because it tests `<= 0`.
  if (--count_ <= 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock lk(mu_);
  // The predicate covers spurious wakeups, and Wait returns at once when the count is already
  // zero.
  cv_.wait(lk, [&] { return count_ <= 0; });
}

// Draws uniformly from [0, limit); for example a limit of 3 s yields 0 to 2999999999 ns. The
// generator is seeded once per process and shared by all entries.
std::chrono::nanoseconds uniformJitter(std::chrono::nanoseconds limit) {
  static std::mutex mu;
  static std::mt19937_64 generator{std::random_device{}()};
  std::uniform_int_distribution<std::chrono::nanoseconds::rep> draw(0, limit.count() - 1);
  // mt19937_64 keeps internal state, so concurrent draws are serialized; only the generator is
  // shared, and the distribution is local to the call.
  std::lock_guard lk(mu);
  return std::chrono::nanoseconds(draw(generator));
}

// Exact string match against the Agent's announced capability list; an empty list means no
// multiplexing.
bool hasMultiplex(const std::vector<std::string>& capabilities) {
  return std::find(capabilities.begin(), capabilities.end(), session::kCapabilityMultiplex) != capabilities.end();
}

bool reusableParent::expired(const PoolTime& now) const {
  // A wall clock earlier than at creation means it stepped back, which expires the parent at once
  // whatever its streams.
  if (now.wall.time_since_epoch().count() < created.wall.time_since_epoch().count()) return true;
  // The age limit uses the steady clock and applies even while streams are still active on the
  // parent.
  if (now.steady - created.steady >= kPoolMaxParentAge) return true;
  const int configured = owner.Config().ConnectionIdleMinutes;
  // A setting of 0 selects the default; for example 30 configured minutes and a last release 31
  // minutes ago expire a parent whose active count is 0.
  const std::chrono::minutes idle(configured == 0 ? kDefaultConnectionIdleMinutes : configured);
  return active == 0 && now.steady - last.steady >= idle;
}

// ---------------------------------------------------------------------------
// Entries

poolEntry::poolEntry(const SessionPool& pool, Client owner_client, std::string entry_key)
    : owner(std::move(owner_client)),
      key(std::move(entry_key)),
      path(pool.options().jitter ? pool.options().jitter : JitterSource(uniformJitter)),
      clocks_(pool.options().clocks) {
  // The entry's context derives from the background, not from the request that created it, so the
  // entry outlives that request; only `cancel` (in close) ends it.
  std::tie(ctx, cancel) = base::WithCancel(base::Background());
}

PoolTime poolEntry::now() const { return {clocks_.wall->Now(), clocks_.steady->Now()}; }

// The snapshot puts the current parent first, then the draining ones, and swaps it in under its
// own lock so activeParents never waits on the entry lock.
void poolEntry::publishParentsLocked() {
  std::vector<std::shared_ptr<reusableParent>> list;
  if (current) list.push_back(current);
  list.insert(list.end(), draining.begin(), draining.end());
  std::lock_guard lk(published_mu_);
  published_ = std::move(list);
}

std::vector<std::shared_ptr<reusableParent>> poolEntry::publishedParents() {
  std::lock_guard lk(published_mu_);
  // Returns a copy, so callers iterate without holding any lock.
  return published_;
}

void poolEntry::close(const std::optional<base::Error>& err) {
  // Marks the path fatal under the entry lock and sets the atomic flag, so evictStaleFatal can see
  // it without taking that lock.
  if (err) {
    std::lock_guard lk(mu);
    path.Fail(*err);
    fatal_set_.store(true);
  }
  // Ends the entry context first; the ticker then treats the watcher as ended, and a waiting
  // legacy timer stops.
  cancel();
  std::vector<std::shared_ptr<reusableParent>> taken;
  {
    std::lock_guard lk(mu);
    path.Close();
    if (current) taken.push_back(std::move(current));
    current.reset();
    taken.insert(taken.end(), draining.begin(), draining.end());
    draining.clear();
    // Publishes the now-empty parent list, so activeParents stops counting these parents before
    // their multiplexers close.
    publishParentsLocked();
  }
  // Closing happens outside the entry lock because it may block on the network.
  for (const auto& p : taken)
    if (p->mux) (void)p->mux->Close();
}

void poolEntry::release(const std::shared_ptr<reusableParent>& p) {
  std::shared_ptr<reusableParent> drained;
  {
    std::lock_guard lk(mu);
    p->active--;
    // Stamps the release time, so the idle limit counts from the last stream that ended.
    p->last = now();
    // Only a draining parent is closed at zero streams; a current parent stays for reuse until
    // `expired` says otherwise.
    if (p->active <= 0) {
      auto it = std::find(draining.begin(), draining.end(), p);
      if (it != draining.end()) {
        drained = *it;
        draining.erase(it);
        publishParentsLocked();
      }
    }
  }
  if (drained && drained->mux) (void)drained->mux->Close();
}

// ---------------------------------------------------------------------------
// The pool

SessionPool::SessionPool(PoolOptions options) : options_(std::move(options)) {
  // A zero or negative tick is replaced by the default, because the ticker divides by the period
  // in multipleAfter.
  if (options_.tick <= std::chrono::nanoseconds::zero()) options_.tick = kPoolTickInterval;
}

SessionPool::~SessionPool() {
  // Close runs before the wait so that every entry context has ended and the watchers, probes and
  // timers can finish.
  Close();
  tasks_.Wait();
}

SessionPool& ProcessSessionPool() {
  // Never destroyed: watchers may still be ending while the process exits.
  static SessionPool* pool = new SessionPool();
  return *pool;
}

PoolTime SessionPool::now() const { return {options_.clocks.wall->Now(), options_.clocks.steady->Now()}; }

Result<std::string> SessionPool::keyOf(const Client& client) const {
  base::StageSpan span("pool-key");
  // The key comes from the client's reuse binding, evaluated with this pool's wall clock and
  // interface lister.
  return client.reuseBinding(*options_.clocks.wall, options_.interfaces);
}

// What a task holds (an entry, its Client) goes before it stops counting,
// so none of it outlives the pool.
Status SessionPool::spawn(std::function<void()> task) { return tasks_.Start(std::move(task)); }

void SessionPool::remove(const std::string& key, const poolEntry* entry) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(key);
  // Comparing the pointer keeps a stale caller from deleting a newer entry that has taken over the
  // same key.
  if (it != entries_.end() && it->second.get() == entry) entries_.erase(it);
}

std::shared_ptr<poolEntry> SessionPool::lookup(const std::string& key) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : it->second;
}

size_t SessionPool::size() {
  std::lock_guard lk(mu_);
  return entries_.size();
}

void SessionPool::evictStaleFatal() {
  std::vector<std::shared_ptr<poolEntry>> fatal;
  {
    // Fatal entries are collected under the map lock, but their keys are recomputed after it is
    // released, since keyOf may read files.
    std::lock_guard lk(mu_);
    for (const auto& [key, entry] : entries_)
      if (entry->isFatal()) fatal.push_back(entry);
  }
  for (const auto& entry : fatal) {
    auto key = keyOf(entry->owner);
    // A key that still matches keeps the fatal entry in place; one that changed or fails to
    // compute frees the slot.
    if (!key || *key != entry->key) remove(entry->key, entry.get());
  }
}

int64_t SessionPool::activeParents() {
  std::vector<std::shared_ptr<poolEntry>> list;
  {
    std::lock_guard lk(mu_);
    for (const auto& [key, entry] : entries_) list.push_back(entry);
    // Retired entries whose last holder has gone are pruned here; live ones still count, since
    // their parents may still drain.
    std::erase_if(retired_, [](const std::weak_ptr<poolEntry>& w) { return w.expired(); });
    for (const auto& w : retired_)
      if (auto entry = w.lock()) list.push_back(std::move(entry));
  }
  int64_t n = 0;
  for (const auto& entry : list)
    for (const auto& p : entry->publishedParents())
      if (p->mux && !p->mux->IsClosed()) n++;
  return n;
}

void SessionPool::Close() {
  std::vector<std::shared_ptr<poolEntry>> old;
  {
    std::lock_guard lk(mu_);
    // Entries and retired entries leave the map in one step under the lock, so later requests
    // create new entries.
    for (auto& [key, entry] : entries_) old.push_back(std::move(entry));
    entries_.clear();
    for (const auto& w : retired_)
      if (auto entry = w.lock()) old.push_back(std::move(entry));
    retired_.clear();
  }
  for (const auto& entry : old) entry->close();
  // Every entry is closed before any wait, so the entries' tasks end concurrently rather than one
  // after another.
  for (const auto& entry : old) entry->wg.Wait();
}

Result<SecureSession> SessionPool::open(const Context& ctx, const Client& client, std::string_view stream_type) {
  // The configuration is copied once, so both pairing lookups in this request use the same values.
  const admincore::Config config = client.Config();
  {
    auto local = client.load();
    if (!local) return base::Fail(local.error());
    auto pairing = local->PairedPeerIdentity("agent", config.AgentSubject, config.AgentInstance);
    if (!pairing) return base::Fail(pairing.error());
    if (auto s = authorizeStream(stream_type, *pairing); !s) return base::Fail(s.error());
    // Without the diagnostic switch the Agent cannot be asked whether it
    // multiplexes: one fresh session per operation.
    if (!pairing->Permissions.Diagnostic) return client.openFresh(ctx, stream_type);
  }
  auto key = keyOf(client);
  if (!key) return base::Fail(key.error());

  // Allows one eviction sweep per request; a pool that is still full after it returns the
  // pool-full error.
  bool swept = false;
  for (;;) {
    // The retry loop ends with the request: every pass checks the caller's context first.
    if (auto err = ctx.Err()) return base::Fail(*err);

    std::shared_ptr<poolEntry> entry;
    bool full = false;
    {
      std::lock_guard lk(mu_);
      auto it = entries_.find(*key);
      if (it != entries_.end()) {
        entry = it->second;
      } else if (entries_.size() >= options_.max_entries) {
        full = true;
      } else {
        entry = std::make_shared<poolEntry>(*this, client, *key);
        entries_.emplace(*key, entry);
      }
    }
    if (full) {
      if (swept) return base::Fail(std::string(kErrPoolFull));
      evictStaleFatal();
      swept = true;
      continue;
    }

    // The entry lock stays held across openParentLocked, so concurrent requests for this key wait
    // and then share the new parent.
    std::unique_lock lk(entry->mu);
    if (const auto& fatal = entry->path.Fatal()) return base::Fail(*fatal);
    // A closed entry is dropped from the map and the loop retries, which creates a fresh entry for
    // the key.
    if (entry->path.Closed() || entry->ctx.Done()) {
      lk.unlock();
      remove(*key, entry.get());
      continue;
    }
    // A legacy entry only answers that this Agent cannot multiplex; each request gets its own
    // fresh session and no stream slot.
    if (entry->path.Phase() == PathPhase::kLegacy) {
      lk.unlock();
      return client.openFresh(ctx, stream_type);
    }
    // Retiring instead of closing leaves streams on the draining parents running; the loop then
    // starts a new entry for the key.
    if (entry->current && entry->current->mux->IsClosed() && !entry->draining.empty()) {
      // A dead current parent (a direct one whose link broke) must not take
      // the streams still draining on the former parent with it.
      auto taken = entry->retireLocked(entry->current);
      lk.unlock();
      for (const auto& p : taken) (void)p->mux->Close();
      retired(entry);
      continue;
    }
    // With nothing draining, a dead or expired current parent closes the whole entry, including
    // any streams still on it.
    if (entry->current && (entry->current->mux->IsClosed() || entry->current->expired(now()))) {
      lk.unlock();
      entry->close();
      remove(*key, entry.get());
      continue;
    }
    if (!entry->current) {
      auto opened = openParentLocked(ctx, entry, client);
      // A failed first opening closes and drops the entry, so the next request starts again from
      // scratch.
      if (!opened) {
        lk.unlock();
        entry->close();
        remove(*key, entry.get());
        return base::Fail(opened.error());
      }
      if (*opened == ParentResult::kLegacy) {
        lk.unlock();
        return client.openFresh(ctx, stream_type);
      }
    }

    // The limit counts all parents of the entry; for example 5 streams on the current parent and 3
    // draining reach 8 and are refused.
    int active = entry->current->active;
    for (const auto& p : entry->draining) active += p->active;
    if (active >= kPoolMaxActiveStreams) return base::Fail(std::string(kErrStreamLimit));

    std::shared_ptr<reusableParent> parent = entry->current;
    // The slot is taken before the lock is released, so concurrent requests cannot exceed the
    // limit together.
    parent->active++;
    parent->last = now();
    // A probe may start in the background; the lock is still held, as startProbeLocked requires.
    entry->startProbeLocked(*this, false);
    session::Info info = parent->parent.Info;
    // The path state and reason are read under the entry lock, so the session reports them as they
    // were when its slot was taken.
    info.PathState = std::string(entry->path.State());
    info.PathReason = entry->path.Reason();
    lk.unlock();
    // The release callback holds the entry and the parent, so both stay alive until the stream
    // gives its slot back.
    return openLogical(ctx, client, stream_type, parent, std::move(info),
                       [entry, parent] { entry->release(parent); });
  }
}

Result<SessionPool::ParentResult> SessionPool::openParentLocked(const Context& ctx,
                                                                const std::shared_ptr<poolEntry>& entry,
                                                                const Client& client) {
  // The opening ends with the request or with the entry.
  auto [open_ctx, cancel_open] = base::WithCancel(ctx);
  // The relay opening is cancelled either by the request's context or, through AfterFunc, by the
  // entry's context.
  base::AfterFuncHandle with_entry = base::AfterFunc(entry->ctx, cancel_open);
  auto relay = reusableRelay(open_ctx, client);
  // The hook is stopped and the derived context cancelled in every case, so neither outlives the
  // opening.
  with_entry.Stop();
  cancel_open();
  if (!relay) return base::Fail(relay.error());

  // Without multiplexing, the query session is closed and the entry switches to legacy mode, with
  // a timer task that later ends it.
  if (!hasMultiplex(relay->Response.Capabilities)) {
    (void)relay->Session.Close();
    entry->path.LegacyStarted(now());
    entry->wg.Add();
    if (auto st = spawn([this, entry] { legacyTimer(entry); }); !st) {
      // Spawn failure undoes the wait-group count, so Close does not wait for a timer that never
      // started.
      entry->wg.Done();
      return base::Fail(st.error());
    }
    return ParentResult::kLegacy;
  }

  // The yamux client runs over the relay's secure connection; the session itself becomes the
  // parent's ParentSession.
  auto mux = yamux::Session::Client(relay->Session.Secure, session::MultiplexAdminConfig());
  if (!mux) {
    (void)relay->Session.Close();
    return base::Fail(mux.error());
  }
  const PoolTime t = now();
  // Creation and last-use time are the same instant, and no stream is active yet.
  auto parent = std::make_shared<reusableParent>(
      reusableParent{client, t, t, 0, std::move(*mux), ParentSession(std::move(relay->Session))});
  entry->current = parent;
  entry->path.RelayOpened(parent->parent.Info.PathReason, std::move(relay->Response));
  entry->publishParentsLocked();
  // A failed watcher start takes the parent back out and closes it; a parent with no watcher would
  // never be checked.
  if (auto st = watch(entry); !st) {
    entry->current.reset();
    entry->publishParentsLocked();
    (void)parent->mux->Close();
    (void)parent->parent.Close();
    return base::Fail(st.error());
  }
  return ParentResult::kReady;
}

namespace {

using SteadyTime = base::SteadyClock::TimePoint;

// The first whole multiple of `period` after `t`.
SteadyTime multipleAfter(SteadyTime t, SteadyTime::duration period) {
  // Rounds down to a multiple and adds one period: with a 1 s period, 5.3 s gives 6.0 s and 5.0 s
  // gives 6.0 s, always strictly later.
  return t - t.time_since_epoch() % period + period;
}

}  // namespace

Status SessionPool::watch(const std::shared_ptr<poolEntry>& entry) {
  // Every watcher ticks on the whole multiples of the period, so that one
  // thread serves all of them and they share each tick's interface list;
  // the first tick comes no sooner than a period after the start.
  const auto period = std::chrono::duration_cast<SteadyTime::duration>(options_.tick);
  entry->path.Watched(now());
  // Adding the period minus one tick makes the first tick at least one period away: 5.3 s gives
  // 7.0 s and 5.0 s gives 6.0 s.
  entry->firstTick = multipleAfter(options_.clocks.steady->Now() + period - SteadyTime::duration(1), period);
  // The count is taken before the entry joins the ticker; the ticker calls Done once it sees the
  // entry's context ended.
  entry->wg.Add();
  {
    // Started under the lock, so that no entry joins a ticker that failed
    // to start.
    std::lock_guard lk(watch_mu_);
    if (!ticker_running_) {
      if (auto st = spawn([this] { tickWatchers(); }); !st) {
        entry->wg.Done();
        return st;
      }
      ticker_running_ = true;
    }
    watched_.push_back(entry);
  }
  // When the entry's context ends, the ticker is woken so it can drop the watcher without waiting
  // for the next tick.
  entry->wakeTicker = base::AfterFunc(entry->ctx, [this] { wakeTickerNow(); });
  return base::Ok();
}

void SessionPool::wakeTickerNow() {
  std::lock_guard lk(watch_mu_);
  // The callback is empty while the ticker is not waiting, and then the call has no effect.
  if (wake_ticker_) wake_ticker_();
}

void SessionPool::tickWatchers() {
  const auto period = std::chrono::duration_cast<SteadyTime::duration>(options_.tick);
  // The waits run on the pool's steady clock, so tests that move that clock also drive the ticks.
  auto [ticks, stop_ticks] = base::WithClock(base::Background(), *options_.clocks.steady);
  for (;;) {
    const auto tick = multipleAfter(ticks.Now(), period);
    std::vector<std::shared_ptr<poolEntry>> ended, due;
    Context wait;
    bool last = false;
    {
      std::lock_guard lk(watch_mu_);
      // Walks backwards so that each erase shifts only entries already visited.
      for (size_t i = watched_.size(); i-- > 0;) {
        if (!watched_[i]->ctx.Done()) continue;
        ended.push_back(std::move(watched_[i]));
        watched_.erase(watched_.begin() + static_cast<std::ptrdiff_t>(i));
      }
      // Once it is false, a new entry starts a new ticker.
      last = watched_.empty();
      // Clearing the flag under the same lock as the empty check means any later watch call starts
      // a new ticker.
      if (last) ticker_running_ = false;
      base::CancelFunc wake;
      // Each round uses a fresh cancellable wait; wakeTickerNow cancels it through wake_ticker_.
      std::tie(wait, wake) = base::WithCancel(ticks);
      wake_ticker_ = last ? base::CancelFunc{} : wake;
    }
    for (const auto& entry : ended) {
      entry->wakeTicker.Stop();
      bool fatal;
      {
        std::lock_guard lk(entry->mu);
        fatal = entry->path.Fatal().has_value();
      }
      // A fatal entry stays in the map so it keeps refusing requests with its error; other ended
      // entries are removed.
      if (!fatal) remove(entry->key, entry.get());
      entry->wg.Done();
    }
    if (last) break;
    // Woken early: an entry ended; look again.
    if (wait.WaitUntil(tick)) continue;
    {
      std::lock_guard lk(watch_mu_);
      // From here until the next round's wait, an ending entry does not wake the ticker; the next
      // round sees it.
      wake_ticker_ = {};
      for (const auto& entry : watched_)
        if (entry->firstTick <= tick && !entry->ctx.Done()) due.push_back(entry);
    }
    // Every watcher looks first; the closing, which may wait on the
    // network, comes after, so that one entry's close does not delay the
    // others' checks.
    std::vector<std::shared_ptr<reusableParent>> taken;
    std::vector<std::shared_ptr<poolEntry>> retiring, closing;
    for (const auto& entry : due) {
      bool retire = false;
      if (!tickEntry(entry, tick, taken, retire)) closing.push_back(entry);
      if (retire) retiring.push_back(entry);
    }
    for (const auto& p : taken) (void)p->mux->Close();
    for (const auto& entry : retiring) retired(entry);
    for (const auto& entry : closing) entry->close();
  }
  stop_ticks();
}

bool SessionPool::tickEntry(const std::shared_ptr<poolEntry>& entry, SteadyTime tick,
                            std::vector<std::shared_ptr<reusableParent>>& taken, bool& retire) {
  // The key is recomputed without any lock: it lists the interfaces, and
  // reads the state, the key store, the token and the CA files when they
  // may have changed since the last tick.
  auto key = entry->watchedKey.Key(entry->owner, *options_.clocks.wall, [&] { return networksAt(tick); });
  const PoolTime t = now();

  std::lock_guard lk(entry->mu);
  bool dropped = false;
  for (size_t i = entry->draining.size(); i-- > 0;) {
    const auto& p = entry->draining[i];
    // Draining parents drop once their multiplexer closes or they expire, even by age while
    // streams are still on them.
    if (p->mux->IsClosed() || p->expired(t)) {
      taken.push_back(p);
      entry->draining.erase(entry->draining.begin() + static_cast<std::ptrdiff_t>(i));
      dropped = true;
    }
  }
  if (dropped) entry->publishParentsLocked();
  const auto& current = entry->current;
  // The PathMachine decides from the facts alone: key still equal, current present, closed or
  // expired, plus the probe facts.
  const PathMachine::TickFacts facts{key && *key == entry->key, current != nullptr,
                                     current && current->mux->IsClosed(), current && current->expired(t),
                                     entry->probeFactsLocked()};
  auto step = entry->path.Tick(t, facts);
  switch (step.action) {
    case PathMachine::TickAction::kRetire: {
      auto dead = entry->retireLocked(current);
      taken.insert(taken.end(), dead.begin(), dead.end());
      retire = true;
      // A retired entry is not closed; its parents are queued in `taken`, and the caller moves the
      // entry out of the map.
      return true;
    }
    case PathMachine::TickAction::kClose:
      return false;
    case PathMachine::TickAction::kKeep:
      break;
  }
  // A probe is started only when the entry is kept.
  if (step.probe) entry->runProbeLocked(*this, std::move(*step.probe));
  return true;
}

Result<std::string> SessionPool::networksAt(base::SteadyClock::TimePoint tick) {
  std::lock_guard lk(networks_mu_);
  // The first watcher to reach a tick lists the interfaces; the others reuse the result for that
  // tick, including an error.
  if (networks_tick_ != tick) {
    networks_ = interfacesText(options_.interfaces);
    networks_tick_ = tick;
  }
  return networks_;
}

void SessionPool::legacyTimer(std::shared_ptr<poolEntry> entry) {
  auto [ticks, stop_ticks] = base::WithClock(entry->ctx, *options_.clocks.steady);
  base::SteadyClock::TimePoint wake;
  {
    std::lock_guard lk(entry->mu);
    wake = entry->path.NextWake();
  }
  // A wake time of `max` means no deadline, and the task just ends; if the entry ends first,
  // WaitUntil returns true and nothing closes.
  if (wake != base::SteadyClock::TimePoint::max() && !ticks.WaitUntil(wake)) {
    bool expired;
    {
      std::lock_guard lk(entry->mu);
      expired = entry->path.LegacyExpired(now());
    }
    if (expired) {
      // Closing and removing the entry makes the next request query the Agent again.
      entry->close();
      remove(entry->key, entry.get());
    }
  }
  stop_ticks();
  entry->wg.Done();
}

Result<SecureSession> SessionPool::openLogical(const Context& ctx, const Client& client, std::string_view stream_type,
                                               const std::shared_ptr<reusableParent>& parent, session::Info info,
                                               std::function<void()> release) {
  auto stream = parent->mux->OpenStream();
  if (!stream) {
    // Every failure path calls `release` exactly once before returning; on success `releaseOnDone`
    // takes it over.
    release();
    return base::Fail(stream.error());
  }
  const uint32_t id = (*stream)->StreamID();
  std::shared_ptr<netio::Conn> logical =
      session::LogicalConnection(*stream, id, parent->parent.Secure, parent->parent.Info);

  const admincore::Config config = client.Config();
  // The state and pairing are loaded again for each stream, since the parent does not keep them.
  auto local = client.load();
  Result<state::PairingRecord> pairing = local ? local->PairedPeerIdentity("agent", config.AgentSubject,
                                                                           config.AgentInstance)
                                               : Result<state::PairingRecord>(base::Fail(local.error()));
  if (!pairing) {
    (void)logical->Close();
    release();
    return base::Fail(pairing.error());
  }

  // The hello and the proofs bound their I/O by `ctx` in deadline scopes.
  const auto start = Context::Clock::now();
  auto authed =
      session::OpenAuthenticatedClient(ctx, *logical, stream_type, local->Data.Local, local->Secrets, pairing->Peer);
  traceConnection(ctx, kStageLogicalAuth, start);
  if (!authed) {
    (void)logical->Close();
    release();
    return base::Fail(base::Wrap(kErrLogicalFailedClosed, authed.error()));
  }
  // Checked after authentication as well, so a request that ended during the handshake does not
  // receive a session.
  if (auto err = ctx.Err()) {
    // Authenticated, but the request is already over.
    (void)logical->Close();
    release();
    return base::Fail(*err);
  }

  session::Info out = std::move(*authed);
  // The session keeps its authenticated description but takes the parent's session id, transport
  // and generation, and the path state captured earlier.
  out.ParentSessionID = parent->parent.Info.SessionID;
  out.Transport = parent->parent.Info.Transport;
  out.PathGeneration = parent->parent.Info.PathGeneration;
  out.PathState = std::move(info.PathState);
  out.PathReason = std::move(info.PathReason);

  std::shared_ptr<releasedConn> conn = releaseOnDone(ctx, std::move(logical), std::move(release));
  SecureSession s;
  s.Local = std::move(*local);
  s.Pairing = std::move(*pairing);
  s.Carrier = conn;
  s.Secure = conn;
  s.Info = std::move(out);
  return s;
}

// ---------------------------------------------------------------------------
// Relay parents and their query

Result<session::DiagnosticResponse> queryParent(const Context& ctx, SecureSession& s, bool path) {
  // The query's I/O is bounded by both the request's context and kParentQueryTimeout.
  netio::DeadlineScope query(ctx, *s.Secure, kParentQueryTimeout);
  Result<session::DiagnosticResponse> response = [&]() -> Result<session::DiagnosticResponse> {
    // `path` asks the transport question, whose answer may carry a direct offer; otherwise only
    // the capability list is requested.
    if (path) return session::DiagnosticTransport(*s.Secure);
    auto capabilities = session::DiagnosticCapabilities(*s.Secure);
    if (!capabilities) return base::Fail(capabilities.error());
    session::DiagnosticResponse r;
    r.Capabilities = std::move(*capabilities);
    return r;
  }();
  // Failures pass through the deadline scope's Report.
  if (!response) return base::Fail(query.Report(response.error()));
  return response;
}

Result<RelayParent> SessionPool::reusableRelay(const Context& ctx, const Client& client) {
  const bool relay_only = client.Config().TransportMode == kTransportRelayOnly;
  auto s = client.openFresh(ctx, session::kStreamDiagnostic);
  if (!s) return base::Fail(s.error());
  // The reason is set before the query and replaced by "legacy-agent" if the fallback below runs.
  s->Info.PathReason = std::string(relay_only ? kPathReasonRelayOnly : kPathReasonAgentDirectDisabled);
  auto response = queryParent(ctx, *s, !relay_only);
  if (!response) {
    (void)s->Close();
    return base::Fail(response.error());
  }
  // An answer with neither capabilities nor a direct offer makes the code ask again on a second
  // fresh session for capabilities only.
  if (!relay_only && response->Capabilities.empty() && !response->Direct) {
    // An Agent that does not know the path question: ask the older one.
    (void)s->Close();
    s = client.openFresh(ctx, session::kStreamDiagnostic);
    if (!s) return base::Fail(s.error());
    response = queryParent(ctx, *s, false);
    if (!response) {
      (void)s->Close();
      return base::Fail(response.error());
    }
    s->Info.PathReason = std::string(kPathReasonLegacyAgent);
    return RelayParent{std::move(*s), std::move(*response)};
  }
  if (!relay_only && response->Direct) {
    // The direct offer is checked against the peer's and this device's instance ids and the
    // client's wall clock; in relay-only mode it is never checked.
    if (auto v = response->Direct->Validate(s->Pairing.Peer.DeviceInstanceID, s->Local.Data.Local.DeviceInstanceID,
                                            client.Clocks().wall->Now());
        !v) {
      (void)s->Close();
      return base::Fail(v.error());
    }
  }
  return RelayParent{std::move(*s), std::move(*response)};
}

}  // namespace brantel::admincore
