// The session pool: per connection key one authenticated parent connection
// to an Agent, and each operation a logical stream multiplexed over it with
// its own session hello and dual-identity proofs. Repeated operations thus
// skip the relay rendezvous and the outer and end-to-end handshakes.
//
// The pool lives only in the Core broker process (Open of a Client with
// Reuse and no broker socket reaches ProcessSessionPool()). An entry starts
// on a relay parent; path upgrades may later add a better parent, which is
// why an entry has one current parent and a list of draining ones.
//
// Limits: 64 entries ("secure connection pool is full" for a new key), 8
// logical streams per entry over all its parents ("active logical stream
// limit reached"). A parent ends when it is 4 hours old (even with streams
// on it), when it carried no stream for the idle minutes (60 when 0), when
// its multiplexer closes, or when a tick of the 1 s watcher finds the key
// changed or failing or the wall clock stepped back or more than 10 s ahead;
// the entry then closes with every stream on it. An Agent without the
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
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/session/diagnostic.h"
#include "internal/yamux/session.h"

namespace brantel::admincore {

inline constexpr size_t kPoolMaxEntries = 64;
inline constexpr int kPoolMaxActiveStreams = 8;
inline constexpr std::chrono::hours kPoolMaxParentAge{4};
inline constexpr std::chrono::minutes kPoolLegacyLifetime{5};
inline constexpr std::chrono::seconds kPoolTickInterval{1};
inline constexpr std::chrono::seconds kPoolMaxTickGap{10};
inline constexpr std::chrono::seconds kParentQueryTimeout{15};

inline constexpr std::string_view kErrPoolFull = "secure connection pool is full";
inline constexpr std::string_view kErrStreamLimit = "active logical stream limit reached";
inline constexpr std::string_view kErrLogicalFailedClosed = "logical dual-identity session failed closed";
inline constexpr std::string_view kErrOptionalPathFailedClosed = "optional path authentication/protocol failed closed";

// Path states and reasons shown in a logical stream's Info.
inline constexpr std::string_view kPathStateRelay = "relay";
inline constexpr std::string_view kPathStateBlocked = "blocked";
inline constexpr std::string_view kPathReasonRelayOnly = "relay-only";
inline constexpr std::string_view kPathReasonAgentDirectDisabled = "agent-direct-disabled";
inline constexpr std::string_view kPathReasonLegacyAgent = "legacy-agent";

// One reading of both clocks: the wall clock tells steps of the system
// time apart, the steady clock measures ages and idle times.
struct poolTime {
  base::WallClock::TimePoint wall;
  base::SteadyClock::TimePoint steady;
};

// What a pool depends on besides the network; tests move the clocks and
// shorten the tick.
struct PoolOptions {
  const base::WallClock* wall = nullptr;      // nullptr: the system's
  const base::SteadyClock* steady = nullptr;  // nullptr: the system's
  std::chrono::nanoseconds tick = kPoolTickInterval;
  InterfaceLister interfaces{};  // empty: platform::Interfaces
  size_t max_entries = kPoolMaxEntries;
};

// Counts running tasks; Wait returns once the count is back at zero.
class waitGroup {
 public:
  void Add(int n = 1);
  void Done();
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// One parent connection of an entry. `active` and `last` are guarded by
// the entry lock.
struct reusableParent {
  Client owner;  // its idle minutes set the idle limit
  poolTime created;
  poolTime last;  // the last stream opening or release
  int active = 0;
  std::shared_ptr<yamux::Session> mux;
  SecureSession parent;

  // The wall clock reads earlier than `created`; or 4 hours of age; or no
  // stream for the idle duration.
  bool expired(const poolTime& now) const;
};

class SessionPool;

struct poolEntry {
  poolEntry(const SessionPool& pool, Client owner, std::string key);

  waitGroup wg;  // the watcher, the running probe, the legacy timer
  std::mutex mu;  // guards everything below and the parents' active/last
  Client owner;
  const std::string key;
  base::Context ctx;  // a child of the background, ended by close
  base::CancelFunc cancel;
  std::shared_ptr<reusableParent> current;
  std::vector<std::shared_ptr<reusableParent>> draining;
  session::DiagnosticResponse offer;
  bool legacy = false;
  bool closed = false;
  bool probing = false;
  std::optional<base::Error> fatal;
  std::string reason;
  std::string pathState;
  poolTime nextProbe{};
  std::chrono::nanoseconds retryDelay{0};

  // Closes the entry: with an error it becomes fatal ("optional path
  // authentication/protocol failed closed: %w", path state "blocked") and
  // stays in the map; the entry context ends; every parent is taken and its
  // multiplexer closed after the lock is released.
  void close(const std::optional<base::Error>& err = std::nullopt);
  // Frees one stream's slot on `p`; a draining parent left without streams
  // is closed.
  void release(const std::shared_ptr<reusableParent>& p);
  // Where the path machine starts a probe (entry lock held). Until it exists
  // no probe starts and the entry stays on the relay.
  void startProbeLocked(bool refresh);

  // The parents whose multiplexers are counted by activeParents, kept apart
  // under a lock of their own that is never held across anything blocking,
  // so the count never waits for an opening parent. Call after each change
  // of `current` or `draining` (entry lock held).
  void publishParentsLocked();
  std::vector<std::shared_ptr<reusableParent>> publishedParents();

  // Set with `fatal`, readable without the entry lock.
  bool isFatal() const { return fatal_set_.load(); }

 private:
  poolTime now() const;

  const base::WallClock* wall_;
  const base::SteadyClock* steady_;
  std::atomic<bool> fatal_set_{false};
  std::mutex published_mu_;
  std::vector<std::shared_ptr<reusableParent>> published_;
};

class SessionPool {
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
  Result<SecureSession> open(const base::Context& ctx, const Client& client, std::string_view stream_type);

  // Live parents (current and draining, over all entries) whose multiplexer
  // is not closed. Never waits for an entry that is opening its parent.
  int64_t activeParents();

  // Closes every entry and waits for their watchers and timers. The pool
  // stays usable: later requests start new entries.
  void Close();

  // Deletes `key` if it still maps to `entry`.
  void remove(const std::string& key, const poolEntry* entry);

  // The entry of a key, if any (for tests and the path machine).
  std::shared_ptr<poolEntry> lookup(const std::string& key);
  size_t size();

  // The pool key of `client` with this pool's wall clock and interfaces.
  Result<std::string> keyOf(const Client& client) const;
  poolTime now() const;
  const PoolOptions& options() const { return options_; }

 private:
  friend struct poolEntry;
  Result<SecureSession> openLogical(const base::Context& ctx, const Client& client, std::string_view stream_type,
                                    const std::shared_ptr<reusableParent>& parent, session::Info info,
                                    std::function<void()> release);
  // Opens the entry's first parent (entry lock held). Returns a fresh
  // session instead when the Agent cannot multiplex.
  enum class parentResult { kReady, kLegacy };
  Result<parentResult> openParentLocked(const base::Context& ctx, const std::shared_ptr<poolEntry>& entry,
                                        const Client& client);
  void watch(std::shared_ptr<poolEntry> entry);
  void legacyTimer(std::shared_ptr<poolEntry> entry, poolTime since);
  // Removes fatal entries whose key is no longer current, so that stale
  // keys cannot keep the map full.
  void evictStaleFatal();
  // Starts a task counted for the destructor. Error: "start session pool
  // task: <OS error>" when no thread can be made (nothing is counted then).
  Status spawn(std::function<void()> task);

  PoolOptions options_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<poolEntry>> entries_;

  std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;
  int tasks_ = 0;
};

// The one pool of this process (created empty on first use, never
// destroyed).
SessionPool& ProcessSessionPool();

// Asks the Agent on `s` (bounded by 15 s, the carrier closed if ctx ends):
// with `path` the capabilities and the direct-TCP offer, else the
// capabilities only.
Result<session::DiagnosticResponse> queryParent(const base::Context& ctx, SecureSession& s, bool path);

// The Agent accepts multiplexed logical streams.
bool hasMultiplex(const std::vector<std::string>& capabilities);

}  // namespace brantel::admincore
