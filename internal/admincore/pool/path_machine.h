// The path state of one pool entry as a pure machine: whether the entry
// waits for its first parent, hands out fresh sessions to an Agent that
// cannot multiplex, sits on the relay waiting out its probe back-off,
// probes, has adopted a direct parent, is closed, or is blocked with its
// stored error; with the back-off, the offer's and the legacy lifetime's
// expiry and the watcher's tick rules. It does no I/O, takes no lock,
// starts no thread and reads no clock: the entry (its edge) holds the lock,
// hands it the events with the time, and carries out what it answers (start
// a probe, adopt the new parent or drop it, keep, retire or close the
// entry), waking it at NextWake.
//
// Rules of use: one caller at a time (the entry lock). The one outside
// input it draws is the back-off's jitter, from the source it is given.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/session/diagnostic/diagnostic.h"

namespace brantel::admincore {

inline constexpr std::chrono::minutes kPoolLegacyLifetime{5};
inline constexpr std::chrono::seconds kPoolMaxTickGap{10};
// The probe back-off: 30 s, doubled after each failed probe, at most 300 s,
// plus a jitter below a fifth of the delay; the wait never exceeds 300 s.
inline constexpr std::chrono::seconds kProbeFirstDelay{30};
inline constexpr std::chrono::seconds kProbeMaxDelay{300};
// A probe's time limit: 60 s when the Agent offers ICE version 3, else 20 s.
inline constexpr std::chrono::seconds kProbeLimit{20};
inline constexpr std::chrono::seconds kProbeLimitICEv3{60};

inline constexpr std::string_view kErrOptionalPathFailedClosed = "optional path authentication/protocol failed closed";

// Path states and reasons shown in a logical stream's Info.
inline constexpr std::string_view kPathStateRelay = "relay";
inline constexpr std::string_view kPathStateProbing = "probing";
inline constexpr std::string_view kPathStateDirect = "direct";
inline constexpr std::string_view kPathStateBlocked = "blocked";
inline constexpr std::string_view kPathReasonRelayOnly = "relay-only";
inline constexpr std::string_view kPathReasonAgentDirectDisabled = "agent-direct-disabled";
inline constexpr std::string_view kPathReasonLegacyAgent = "legacy-agent";
inline constexpr std::string_view kPathReasonDirectProbing = "direct-probing";
inline constexpr std::string_view kPathReasonRelayDiscoveryUnreachable = "relay-discovery-unreachable";
inline constexpr std::string_view kPathReasonDirectDiscoveryUpdated = "direct-discovery-updated";
inline constexpr std::string_view kPathReasonDirectOffLink = "direct-off-link";
inline constexpr std::string_view kPathReasonDirectUnreachable = "direct-unreachable";
inline constexpr std::string_view kPathReasonUDPUnreachable = "udp-unreachable";
inline constexpr std::string_view kPathReasonDirectReady = "direct-ready";

// One reading of both clocks: the wall clock tells steps of the system
// time apart, the steady clock measures ages and idle times.
struct PoolTime {
  base::WallClock::TimePoint wall;
  base::SteadyClock::TimePoint steady;
};

// A uniform draw from [0, limit); limit is above zero.
using JitterSource = std::function<std::chrono::nanoseconds(std::chrono::nanoseconds limit)>;

enum class PathPhase {
  kOpening,  // no parent yet
  kLegacy,   // the Agent cannot multiplex: fresh sessions until the lifetime ends
  kRelay,    // on the relay parent, waiting out the back-off
  kProbing,  // a probe runs
  kDirect,   // a direct parent adopted
  kClosed,   // closed or retired: no stream opens on it any more
  kBlocked,  // failed closed: every request gets the stored error
};

// The path state shown for a phase: "relay", "probing", "direct",
// "blocked"; empty where the entry shows none (no parent, legacy, closed).
std::string_view PathStateText(PathPhase phase);

class PathMachine {
 public:
  explicit PathMachine(JitterSource jitter);

  // --- the parent ---------------------------------------------------------

  // A relay parent opened with `reason`, the Agent having answered `answer`.
  void RelayOpened(std::string reason, session::DiagnosticResponse answer);
  // The Agent cannot multiplex: fresh sessions until the legacy lifetime
  // (5 minutes from `now`) ends.
  void LegacyStarted(const PoolTime& now);
  // The legacy lifetime has ended: the edge closes the entry.
  bool LegacyExpired(const PoolTime& now) const;

  // --- probes -------------------------------------------------------------

  // What the edge knows of the entry's parents when a probe may start.
  struct ProbeFacts {
    bool relay_only = false;  // the transport mode is "relay-only"
    bool on_relay = false;    // the current parent exists and runs on the relay
    bool draining = false;    // some parent drains
    bool closing = false;     // the entry's context has ended
  };
  // A probe to start, with the answer it starts from.
  struct ProbeStart {
    // Ask the Agent again over a new relay session first.
    bool refresh = false;
    session::DiagnosticResponse answer;
    bool ice_v3 = false;  // the answer offers ICE version 3
    std::chrono::seconds limit{kProbeLimit};
  };
  // A probe is due when all hold: the entry is on the relay and probes
  // nothing yet; the facts allow it (not closing, not relay-only, on the
  // relay, nothing drains); the stored answer offers an optional path; the back-off has
  // passed. The phase is then "probing" ("direct-probing"). With `refresh`
  // (the watcher's ticks), and for every probe after the first or whose
  // stored offer has expired at `now`, the probe asks the Agent again.
  std::optional<ProbeStart> ProbeDue(const PoolTime& now, bool refresh, const ProbeFacts& facts);
  // The probe could not start (no thread): on the relay again, the next try
  // after the first delay; the back-off step stays.
  void ProbeNotStarted(const PoolTime& now);
  // A probe found no path: on the relay with `reason`, `answer` kept, the
  // next back-off step (30, 60, 120, 240, then 300 s, plus a jitter below a
  // fifth of it, never above 300 s). Nothing happens once closed.
  void NoPath(const PoolTime& now, session::DiagnosticResponse answer, std::string_view reason);
  // What the edge knows of the entry's parents when a probe's new parent is
  // ready.
  struct AdoptFacts {
    bool current = false;   // the entry has a current parent
    bool draining = false;  // some parent drains
  };
  // A probe's parent is ready: true when the edge makes it the current
  // parent (phase "direct" with `reason`, the back-off reset), false (and
  // nothing changed) when the entry has closed, lost its parent or has one
  // draining: the edge drops the new parent.
  bool Adopt(std::string reason, const AdoptFacts& facts);

  // --- the end ------------------------------------------------------------

  // Closed (or retired, its streams left to drain): no stream opens on it.
  void Close();
  // Failed closed: the first error is kept, wrapped as "optional path
  // authentication/protocol failed closed: %w", and refused to every request.
  void Fail(const base::Error& err);

  // --- the watcher's tick -------------------------------------------------

  // The watcher starts with the wall clock at `now`.
  void Watched(const PoolTime& now);
  // What the edge knows at a tick, after it dropped the draining parents
  // that ended or expired.
  struct TickFacts {
    bool key_unchanged = false;    // the key recomputed is the entry's
    bool current = false;          // the entry has a current parent
    bool current_closed = false;   // its multiplexer has ended
    bool current_expired = false;  // its age, idle time or the wall clock ended it
    ProbeFacts probe;
  };
  enum class TickAction {
    kKeep,    // watch on
    kRetire,  // give the entry up, the draining streams go on
    kClose,   // close the entry
  };
  struct TickStep {
    TickAction action = TickAction::kKeep;
    std::optional<ProbeStart> probe;  // with kKeep: a probe to start
  };
  // One tick at `now`: the entry stays while the key is unchanged and the
  // wall clock moved between 0 and 10 s since the last tick; a closed entry
  // stays only while its parents drain; a dead current parent with streams
  // draining beside it is retired alone; an ended or expired current parent
  // closes the entry; else a due probe starts (refreshing its answer).
  TickStep Tick(const PoolTime& now, const TickFacts& facts);

  // --- time ---------------------------------------------------------------

  // When the machine next has something to decide by time: the end of the
  // legacy lifetime, the back-off's end on the relay;
  // SteadyClock::TimePoint::max() when nothing.
  base::SteadyClock::TimePoint NextWake() const;

  // --- state --------------------------------------------------------------

  PathPhase Phase() const { return phase_; }
  // PathStateText of the phase.
  std::string_view State() const { return PathStateText(phase_); }
  const std::string& Reason() const { return reason_; }
  const std::optional<base::Error>& Fatal() const { return fatal_; }
  // Streams may open on the entry's parent (relay, probing, direct).
  bool Open() const;
  bool Closed() const { return phase_ == PathPhase::kClosed || phase_ == PathPhase::kBlocked; }
  bool Probing() const { return phase_ == PathPhase::kProbing; }
  const session::DiagnosticResponse& Offer() const { return offer_; }
  std::chrono::nanoseconds RetryDelay() const { return retry_delay_; }
  base::SteadyClock::TimePoint NextProbe() const { return next_probe_; }

 private:
  JitterSource jitter_;
  PathPhase phase_ = PathPhase::kOpening;
  std::string reason_;
  std::optional<base::Error> fatal_;
  session::DiagnosticResponse offer_;
  base::SteadyClock::TimePoint next_probe_{};
  std::chrono::nanoseconds retry_delay_{0};
  base::SteadyClock::TimePoint legacy_end_{};
  base::WallClock::TimePoint watched_wall_{};
};

}  // namespace brantel::admincore
