// The session pool: per connection key one authenticated parent connection
// to an Agent, and each operation a logical stream multiplexed over it with
// its own session hello and dual-identity proofs. Repeated operations thus
// skip the relay rendezvous and the outer and end-to-end handshakes.
//
// The pool lives only in the Core broker process: the broker gives
// ProcessSessionPool() to the Clients it makes (with Reuse and no broker
// socket), whose Open then reaches it as their PooledOpener. An entry starts
// on a relay parent; path upgrades may later add a better parent, which is
// why an entry has one current parent and a list of draining ones.
//
// Limits: 64 entries ("secure connection pool is full" for a new key), 8
// logical streams per entry over all its parents ("active logical stream
// limit reached"). A parent ends when it is 4 hours old (even with streams
// on it), when it carried no stream for the idle minutes (60 when 0), when
// its multiplexer closes, or when a tick of the 1 s watcher finds the key
// changed or failing or the wall clock stepped back or more than 10 s ahead;
// the entry then closes with every stream on it. One ticker thread runs the
// watchers of all entries, on the whole multiples of the tick period; it
// runs while some entry is watched. An Agent without the
// multiplexing capability gets fresh sessions for 5 minutes before it is
// asked again. A fatal entry refuses every request with its stored error
// until its key changes or the pool closes.
//
// Locks: the map lock is never held while an entry lock is taken nor across
// anything that blocks; an entry lock is held while the entry's first parent
// opens, so concurrent requests for one key wait and share it; multiplexers
// are closed only after the entry lock is released.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/admincore/client.h"
#include "internal/admincore/pool/path_machine.h"
#include "internal/admincore/pool_key.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/task_group.h"
#include "internal/session/diagnostic/diagnostic.h"
#include "internal/yamux/session.h"

namespace brantel::admincore {

inline constexpr size_t kPoolMaxEntries = 64;
inline constexpr int kPoolMaxActiveStreams = 8;
inline constexpr std::chrono::hours kPoolMaxParentAge{4};
inline constexpr std::chrono::seconds kPoolTickInterval{1};
inline constexpr std::chrono::seconds kParentQueryTimeout{15};

inline constexpr std::string_view kErrPoolFull = "secure connection pool is full";
inline constexpr std::string_view kErrStreamLimit = "active logical stream limit reached";
inline constexpr std::string_view kErrLogicalFailedClosed = "logical dual-identity session failed closed";
inline constexpr std::string_view kErrDirectListenerChanged =
    "direct TCP listener binding or capability changed; session failed closed";
inline constexpr std::string_view kErrQUICWithoutMultiplex = "QUIC peer omitted authenticated multiplex capability";

// What a pool depends on besides the network; tests move the clocks, draw
// the jitter and shorten the tick. The watchers' ticks and the legacy
// timers run on the steady clock, so ages and idle times pass in its time.
struct PoolOptions {
  base::Clocks clocks{};
  std::chrono::nanoseconds tick = kPoolTickInterval;
  InterfaceLister interfaces{};  // empty: platform::Interfaces
  size_t max_entries = kPoolMaxEntries;
  JitterSource jitter{};  // empty: uniformJitter
};

// Counts running tasks; Wait returns once the count is back at zero.
class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// What a pooled parent keeps of the session it was opened as: its
// connections and its description. The loaded state and the identity's
// secret that opened it are left behind: every stream on the parent loads
// its own, and a copy held per parent would cost each idle parent the whole
// state (every paired device's bundle) for as long as it is pooled.
struct ParentSession {
  std::shared_ptr<netio::Conn> Carrier;
  std::shared_ptr<netio::Conn> Secure;
  session::Info Info;

  ParentSession() = default;
  explicit ParentSession(SecureSession s)
      : Carrier(std::move(s.Carrier)), Secure(std::move(s.Secure)), Info(std::move(s.Info)) {}
  // Closes Carrier only; the secure stream ends with it.
  Status Close() {
    if (!Carrier) return base::Fail(base::ErrClosed());
    return Carrier->Close();
  }
};

// A new relay parent and the Agent's answer to its query.
struct RelayParent {
  SecureSession Session;
  session::DiagnosticResponse Response;
};

// What a path probe found: a new authenticated parent ("direct-ready"), or
// none and the reason the entry stays on the relay.
struct PreparedPath {
  std::optional<SecureSession> Parent;
  std::string Reason;
};

// One parent connection of an entry. `active` and `last` are guarded by
// the entry lock.
struct reusableParent {
  Client owner;  // its idle minutes set the idle limit
  PoolTime created;
  PoolTime last;  // the last stream opening or release
  int active = 0;
  std::shared_ptr<yamux::Session> mux;
  ParentSession parent;

  // The wall clock reads earlier than `created`; or 4 hours of age; or no
  // stream for the idle duration.
  bool expired(const PoolTime& now) const;
};

class SessionPool;

// An entry moves among the path states "relay", "probing" and "direct"
// ("blocked" once fatal), as its PathMachine decides. It probes, in the
// background, a direct TCP listener that the Agent offers on the local
// network, else the peer-to-peer path, and adopts the new parent when it
// authenticates and answers as the relay's answer promised; the former
// parent then drains. A probe that finds no path backs off; one that meets
// a changed or misbehaving peer blocks the entry. Never in "relay-only"
// mode.
struct poolEntry : std::enable_shared_from_this<poolEntry> {
  poolEntry(const SessionPool& pool, Client owner, std::string key);

  WaitGroup wg;  // the watcher, the running probe, the legacy timer
  std::mutex mu;  // guards everything below and the parents' active/last
  Client owner;
  const std::string key;
  base::Context ctx;  // a child of the background, ended by close
  base::CancelFunc cancel;
  std::shared_ptr<reusableParent> current;
  std::vector<std::shared_ptr<reusableParent>> draining;
  // The path state, the stored answer, the back-off and the fatal error.
  PathMachine path;
  // The owner's key as the watcher recomputes it each tick and its first
  // tick (the ticker's alone, so they need no lock).
  PoolKeyCache watchedKey;
  base::SteadyClock::TimePoint firstTick{};
  // Wakes the ticker when the entry's context ends.
  base::AfterFuncHandle wakeTicker;

  // Closes the entry: with an error it becomes fatal ("optional path
  // authentication/protocol failed closed: %w", path state "blocked") and
  // stays in the map; the entry context ends; every parent is taken and its
  // multiplexer closed after the lock is released.
  void close(const std::optional<base::Error>& err = std::nullopt);
  // Frees one stream's slot on `p`; a draining parent left without streams
  // is closed.
  void release(const std::shared_ptr<reusableParent>& p);
  // Gives up the entry without touching healthy streams (entry lock held):
  // no new stream opens on it; `dead` (may be null) is taken out, and so is
  // the current parent when it carries no stream; a current parent with
  // streams joins `draining`. Returns the parents whose multiplexers the
  // caller closes after the lock is released. The draining parents end by
  // their own rules (last stream, age) or when the entry closes.
  std::vector<std::shared_ptr<reusableParent>> retireLocked(std::shared_ptr<reusableParent> dead);
  // What the path machine needs to know of the parents (entry lock held).
  PathMachine::ProbeFacts probeFactsLocked() const;
  // Starts a probe of `pool` (entry lock held) when the path machine finds
  // one due (PathMachine::ProbeDue).
  void startProbeLocked(SessionPool& pool, bool refresh);
  // Runs the probe the path machine asked for on a task of `pool` (entry
  // lock held); when no thread can start, the machine is told.
  void runProbeLocked(SessionPool& pool, PathMachine::ProbeStart start);
  // A probe found no path (PathMachine::NoPath); nothing happens once the
  // entry is closing.
  void retry(session::DiagnosticResponse answer, std::string_view reason);

  // The parents whose multiplexers are counted by activeParents, kept apart
  // under a lock of their own that is never held across anything blocking,
  // so the count never waits for an opening parent. Call after each change
  // of `current` or `draining` (entry lock held).
  void publishParentsLocked();
  std::vector<std::shared_ptr<reusableParent>> publishedParents();

  // Set when the path machine fails closed, readable without the entry lock.
  bool isFatal() const { return fatal_set_.load(); }

 private:
  PoolTime now() const;

  base::Clocks clocks_;
  std::atomic<bool> fatal_set_{false};
  std::mutex published_mu_;
  std::vector<std::shared_ptr<reusableParent>> published_;
};

class SessionPool final : public PooledOpener {
 public:
  explicit SessionPool(PoolOptions options = {});
  // Closes the pool and waits for every task it started.
  ~SessionPool();
  SessionPool(const SessionPool&) = delete;
  SessionPool& operator=(const SessionPool&) = delete;

  // A session for `stream_type` toward the client's paired Agent. Load,
  // pairing and stream checks first (their errors as they are); a pairing
  // without the diagnostic switch gets a fresh relay session and no entry;
  // else the pool key, then the entry's parent (opened on first use) and a
  // logical stream on it. The session's Carrier and Secure are one
  // releasedConn; closing it frees the slot once.
  Result<SecureSession> open(const base::Context& ctx, const Client& client, std::string_view stream_type) override;

  // Live parents (current and draining, over all entries) whose multiplexer
  // is not closed. Never waits for an entry that is opening its parent.
  int64_t activeParents();

  // Closes every entry and waits for their watchers, probes and timers. The
  // pool stays usable: later requests start new entries.
  void Close();

  // Deletes `key` if it still maps to `entry`.
  void remove(const std::string& key, const poolEntry* entry);

  // The entry of a key, if any (for tests and the path machine).
  std::shared_ptr<poolEntry> lookup(const std::string& key);
  size_t size();

  // The pool key of `client` with this pool's wall clock and interfaces.
  Result<std::string> keyOf(const Client& client) const;
  PoolTime now() const;
  const PoolOptions& options() const { return options_; }

 private:
  friend struct poolEntry;
  Result<SecureSession> openLogical(const base::Context& ctx, const Client& client, std::string_view stream_type,
                                    const std::shared_ptr<reusableParent>& parent, session::Info info,
                                    std::function<void()> release);
  // A fresh "diagnostic" relay session of `client` queried for the Agent's
  // paths (the capabilities only in "relay-only" mode). An Agent that
  // answers the path question with nothing is asked again for its
  // capabilities on a second session ("legacy-agent"); a direct-TCP offer
  // must pass its checks at the client's wall clock. The session's
  // PathReason is "relay-only", "agent-direct-disabled" or "legacy-agent".
  // Every failure closes the session.
  static Result<RelayParent> reusableRelay(const base::Context& ctx, const Client& client);
  // A better path than the relay for an entry of `client`, from the Agent's
  // answer. With a direct-TCP offer: load and the paired Agent (their
  // errors as they are), the offer's checks at the pool's wall clock (their
  // error as it is), then, when its address is on a local network, a fresh
  // "diagnostic" session over one TCP dial to it with the offer's
  // generation, asked the path question again: the answer must carry a
  // valid offer with the same address and generation and the multiplexing
  // capability, else "direct TCP listener binding or capability changed;
  // session failed closed". A failed dial keeps the relay
  // ("direct-unreachable"), and so does a listener that failed the
  // handshake before it sent any credentials; an address off the local
  // networks too ("direct-off-link"). Then, when the Agent names an ICE
  // version, the client's peer-to-peer opening (openICE): a path
  // unavailable, or a QUIC handshake refused before the peer sent any
  // credentials, keeps the relay ("udp-unreachable"); the new path must
  // announce the multiplexing
  // capability, else "QUIC peer omitted authenticated multiplex
  // capability". Nothing offered: "agent-direct-disabled". Every other
  // failure is returned (the entry is blocked); a session is closed on
  // every failure. The pool's interfaces (empty: the platform's) decide
  // what is on a local network.
  Result<PreparedPath> prepareDirect(const base::Context& ctx, const Client& client,
                                     const session::DiagnosticResponse& answer) const;
  // Opens the entry's first parent (entry lock held). Returns a fresh
  // session instead when the Agent cannot multiplex.
  enum class ParentResult { kReady, kLegacy };
  Result<ParentResult> openParentLocked(const base::Context& ctx, const std::shared_ptr<poolEntry>& entry,
                                        const Client& client);
  // Adds the entry's watcher to the ticker (counted in the entry's wait
  // group until the watcher ends), starting the ticker when none runs.
  Status watch(const std::shared_ptr<poolEntry>& entry);
  // The ticker: at each tick, the watcher of every watched entry whose first
  // tick has come; the parents and entries they give up are closed after
  // all of them have looked. Ends when no entry is watched any more.
  void tickWatchers();
  // One watcher tick: false when the entry is to close. Parents to close go
  // into `taken`.
  bool tickEntry(const std::shared_ptr<poolEntry>& entry, base::SteadyClock::TimePoint tick,
                 std::vector<std::shared_ptr<reusableParent>>& taken, bool& retire);
  // Ends the ticker's current wait, so that it sees ended entries at once.
  void wakeTickerNow();
  // The probe task of runProbeLocked, counted in the entry's wait group.
  void preparePath(std::shared_ptr<poolEntry> entry, PathMachine::ProbeStart start);
  // Makes `prepared` the entry's current parent; false (and nothing
  // changed) when the entry closed, lost its parent or has one draining.
  bool adopt(const std::shared_ptr<poolEntry>& entry, const std::shared_ptr<yamux::Session>& mux,
             PreparedPath& prepared);
  // Takes a retired entry out of the map; it is still closed by Close and
  // its parents are still counted.
  void retired(const std::shared_ptr<poolEntry>& entry);
  // Closes a legacy entry when the path machine's lifetime for it ends.
  void legacyTimer(std::shared_ptr<poolEntry> entry);
  // The interface text of the watchers' tick at `tick`: the watchers tick
  // together on whole multiples of the tick period, and the first of them
  // to reach a tick lists the interfaces for all of them.
  Result<std::string> networksAt(base::SteadyClock::TimePoint tick);
  // Removes fatal entries whose key is no longer current, so that stale
  // keys cannot keep the map full.
  void evictStaleFatal();
  // Starts a task that the destructor waits for. Error: "start session
  // pool task: <OS error>" when no thread can be made (nothing started).
  Status spawn(std::function<void()> task);

  PoolOptions options_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<poolEntry>> entries_;
  std::vector<std::weak_ptr<poolEntry>> retired_;  // out of the map, parents still draining

  std::mutex networks_mu_;
  std::optional<base::SteadyClock::TimePoint> networks_tick_;
  Result<std::string> networks_{std::string()};

  // Held across nothing that blocks or takes another lock.
  std::mutex watch_mu_;
  std::vector<std::shared_ptr<poolEntry>> watched_;
  bool ticker_running_ = false;
  base::CancelFunc wake_ticker_;

  // Last, so that it is gone (every task waited for) before the rest.
  // Detached: the process's pool is never destroyed, and nothing would
  // join the thread that ended last.
  base::TaskGroup tasks_{
      base::TaskGroup::Options{.what = "session pool task", .limit = 0, .on_idle = {}, .detached = true}};
};

// The one pool of this process (created empty on first use, never
// destroyed).
SessionPool& ProcessSessionPool();

}  // namespace brantel::admincore
