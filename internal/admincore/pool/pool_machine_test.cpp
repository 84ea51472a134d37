// The pool's path machine on virtual time: no socket, no thread, no clock.
// Each test hands it events with a time of its own and checks what it
// answers: the phase and its text, the reason, the probes it asks for, the
// back-off, the watcher's tick steps and the next wake-up.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/admincore/pool/internal.h"
#include "internal/admincore/pool/path_machine.h"
#include "internal/admincore/pool/pool.h"
#include "internal/session/diagnostic/diagnostic.h"

namespace brantel::admincore {
namespace {

using namespace std::chrono_literals;
using SteadyTime = base::SteadyClock::TimePoint;

// Unix seconds where the virtual wall clock starts; every offer expiry in these tests is an offset
// from it.
constexpr int64_t kStartUnix = 1767225600;  // 2026-01-01T00:00:00Z

// A time both clocks agree on, moved by hand.
struct VirtualTime {
  // The wall clock starts at kStartUnix and the steady clock at an arbitrary ten hours, so the
  // tests depend only on differences between steady points.
  PoolTime now{base::WallClock::TimePoint(std::chrono::seconds(kStartUnix)), SteadyTime(10h)};
  // Moves both clocks by the same span. The wall side is cast to its own duration type. Tests that
  // need the clocks to disagree edit `now` directly instead.
  void Advance(std::chrono::nanoseconds d) {
    now.wall += std::chrono::duration_cast<base::WallClock::TimePoint::duration>(d);
    now.steady += d;
  }
};

// With zero jitter every back-off wait is exact: 30 s, then 60 s, and so on.
const JitterSource kNoJitter = [](std::chrono::nanoseconds) { return 0ns; };

// An answer that offers multiplexing and a direct TCP listener. By default it expires 120 s after
// the start, longer than any sequence below runs, so expiry never forces a refresh unless a test
// passes its own expiry.
session::DiagnosticResponse directOffer(int64_t expires_unix = kStartUnix + 120) {
  session::DiagnosticResponse r;
  r.Capabilities = {std::string(session::kCapabilityMultiplex)};
  transport::directtcp::Offer o;
  o.Address = "192.168.1.30:4242";
  o.ExpiresUnix = expires_unix;
  o.Generation = "0123456789abcdef0123456789abcdef";
  r.Direct = o;
  return r;
}

// An answer with capabilities only and no direct offer. Passing kCapabilityMultiplex lists it
// twice and yields an answer that offers no optional path.
session::DiagnosticResponse iceOffer(std::string_view capability) {
  session::DiagnosticResponse r;
  r.Capabilities = {std::string(session::kCapabilityMultiplex), std::string(capability)};
  return r;
}

// Only `on_relay` is set. These are the smallest facts under which a probe may start; every other
// flag left false.
const PathMachine::ProbeFacts kOnRelay{.on_relay = true};
// The only facts under which Adopt accepts: a current parent and nothing draining.
const PathMachine::AdoptFacts kAdoptable{.current = true};

// A machine on the relay with `answer`, as the entry's first parent leaves it.
PathMachine onRelay(const session::DiagnosticResponse& answer, JitterSource jitter = kNoJitter) {
  PathMachine m(std::move(jitter));
  // Leaves kOpening for kRelay with the agent-direct-disabled reason and stores `answer`, which
  // later probes start from.
  m.RelayOpened(std::string(kPathReasonAgentDirectDisabled), answer);
  return m;
}

// ---------------------------------------------------------------------------
// Texts

TEST(PathMachine, EachPhaseShowsItsPathStateText) {
  // Only relay, probing, direct and blocked have a text. Opening, legacy and closed all show the
  // empty string.
  const std::vector<std::pair<PathPhase, std::string>> cases = {
      {PathPhase::kOpening, ""}, {PathPhase::kLegacy, ""},         {PathPhase::kRelay, "relay"},
      {PathPhase::kProbing, "probing"}, {PathPhase::kDirect, "direct"}, {PathPhase::kClosed, ""},
      {PathPhase::kBlocked, "blocked"},
  };
  // On a failure the phase is printed as its integer value, since PathPhase has no stream operator
  // here.
  for (const auto& [phase, text] : cases) EXPECT_EQ(PathStateText(phase), text) << static_cast<int>(phase);
}

TEST(PathMachine, WhatAnAnswerOffers) {
  struct Case {
    std::string name;
    session::DiagnosticResponse answer;
    // `optional` is what HasOptionalPath should return and `v3` what OffersICEv3 should return.
    bool optional, v3;
  };
  // Multiplexing alone is no optional path. A direct listener or any ICE version is one, and only
  // version 3 sets the v3 flag.
  const std::vector<Case> cases = {
      {"nothing", iceOffer(session::kCapabilityMultiplex), false, false},
      {"a direct TCP listener", directOffer(), true, false},
      {"ICE version 1", iceOffer(session::kCapabilityICEQUICv1), true, false},
      {"ICE version 2", iceOffer(session::kCapabilityICEQUICv2), true, false},
      {"ICE version 3", iceOffer(session::kCapabilityICEQUICv3), true, true},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(HasOptionalPath(tc.answer), tc.optional) << tc.name;
    EXPECT_EQ(OffersICEv3(tc.answer), tc.v3) << tc.name;
  }
}

TEST(PathMachine, AnOfferExpiresAtItsWholeSecond) {
  // Builds a wall time `since` after kStartUnix, cast to the wall clock's own duration.
  const auto at = [](std::chrono::nanoseconds since) {
    return base::WallClock::TimePoint(std::chrono::seconds(kStartUnix)) +
           std::chrono::duration_cast<base::WallClock::TimePoint::duration>(since);
  };
  const session::DiagnosticResponse offer = directOffer(kStartUnix + 60);
  // An offer ending at kStartUnix + 60 is still valid 1 ns before that second and expired exactly
  // at it, so the end is inclusive.
  EXPECT_FALSE(OfferExpired(offer, at(60s - 1ns)));
  EXPECT_TRUE(OfferExpired(offer, at(60s)));
  EXPECT_TRUE(OfferExpired(offer, at(61s)));
  // An answer without a direct offer never expires, even an hour later.
  EXPECT_FALSE(OfferExpired(iceOffer(session::kCapabilityICEQUICv1), at(3600s))) << "no direct offer, no expiry";
}

// ---------------------------------------------------------------------------
// Transitions and the sequences that matter

// One event and what the machine shows after it.
struct Step {
  // Names the step in failure messages. `apply` performs the event and may run its own
  // expectations; `phase` and `reason` are what the machine must show afterwards.
  std::string event;
  std::function<void(PathMachine&, VirtualTime&)> apply;
  PathPhase phase;
  std::string reason;
};

// Applies the steps in order to one machine and one clock. After each step it checks the phase,
// that State() is exactly PathStateText of that phase, and the reason.
void run(const std::string& name, PathMachine& m, VirtualTime& vt, const std::vector<Step>& steps) {
  for (const Step& s : steps) {
    s.apply(m, vt);
    EXPECT_EQ(m.Phase(), s.phase) << name << ": after " << s.event;
    EXPECT_EQ(m.State(), PathStateText(s.phase)) << name << ": after " << s.event;
    EXPECT_EQ(m.Reason(), s.reason) << name << ": after " << s.event;
  }
}

// Events that check what they get back.
auto due(bool expect_refresh) {
  // Requires a probe to start and checks its refresh flag. The caller's own refresh is passed as
  // false, so the flag comes from the machine alone.
  return [expect_refresh](PathMachine& m, VirtualTime& vt) {
    auto start = m.ProbeDue(vt.now, false, kOnRelay);
    ASSERT_TRUE(start);
    EXPECT_EQ(start->refresh, expect_refresh);
  };
}
auto notDue() {
  // The probe request must be refused. It uses the same facts as `due`, so a refusal here comes
  // from the machine's phase or back-off, not from the facts.
  return [](PathMachine& m, VirtualTime& vt) { EXPECT_FALSE(m.ProbeDue(vt.now, false, kOnRelay)); };
}
auto noPath(std::string_view reason) {
  // Reports a failed probe. The answer is valid for an hour, so the retry's refresh comes from the
  // failure, not from expiry.
  return [reason](PathMachine& m, VirtualTime& vt) { m.NoPath(vt.now, directOffer(kStartUnix + 3600), reason); };
}
auto adopt(bool accepted) {
  return [accepted](PathMachine& m, VirtualTime&) {
    // Uses kAdoptable, so acceptance depends only on the machine's phase.
    EXPECT_EQ(m.Adopt(std::string(kPathReasonDirectReady), kAdoptable), accepted);
  };
}
auto after(std::chrono::nanoseconds d) {
  // Advances both clocks without touching the machine.
  return [d](PathMachine&, VirtualTime& vt) { vt.Advance(d); };
}

TEST(PathMachine, Sequences) {
  const std::string opened(kPathReasonAgentDirectDisabled), probing(kPathReasonDirectProbing),
      ready(kPathReasonDirectReady);
  // Used as the cause for Fail; its text is not checked here.
  const base::Error bad("direct TCP listener binding or capability changed; session failed closed");
  // Opens the relay with the default offer, which is still valid at the 30 s these sequences
  // reach. That keeps the `due(true)` after a failure attributable to the failure.
  const auto relayOpened = [](PathMachine& m, VirtualTime&) {
    m.RelayOpened(std::string(kPathReasonAgentDirectDisabled), directOffer());
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  // Shows four rules. Once closed, only Fail changes the phase. Once blocked, every event is
  // ignored. The reason keeps its last value through closing and blocking. A legacy entry never
  // probes or adopts and shows no reason. A failed probe waits the full 30 s, while a probe with
  // no thread leaves the same wait but no back-off step.
  const std::vector<Case> cases = {
      {"the first probe adopts",
       {{"the relay parent", relayOpened, PathPhase::kRelay, opened},
        {"a request", due(false), PathPhase::kProbing, probing},
        {"another request", notDue(), PathPhase::kProbing, probing},
        {"the direct parent", adopt(true), PathPhase::kDirect, ready},
        {"a request on the direct parent", notDue(), PathPhase::kDirect, ready}}},
      {"a probe failing, then succeeding",
       {{"the relay parent", relayOpened, PathPhase::kRelay, opened},
        {"a request", due(false), PathPhase::kProbing, probing},
        {"no path", noPath(kPathReasonDirectUnreachable), PathPhase::kRelay, "direct-unreachable"},
        {"29 s", after(29s), PathPhase::kRelay, "direct-unreachable"},
        {"a request within the back-off", notDue(), PathPhase::kRelay, "direct-unreachable"},
        {"1 s", after(1s), PathPhase::kRelay, "direct-unreachable"},
        {"a request after it: the answer asked again", due(true), PathPhase::kProbing, probing},
        {"the direct parent", adopt(true), PathPhase::kDirect, ready}}},
      {"closing while probing",
       {{"the relay parent", relayOpened, PathPhase::kRelay, opened},
        {"a request", due(false), PathPhase::kProbing, probing},
        {"close", [](PathMachine& m, VirtualTime&) { m.Close(); }, PathPhase::kClosed, probing},
        {"the probe's no path", noPath(kPathReasonDirectUnreachable), PathPhase::kClosed, probing},
        {"the probe's parent", adopt(false), PathPhase::kClosed, probing},
        {"a request", notDue(), PathPhase::kClosed, probing},
        {"a relay parent", relayOpened, PathPhase::kClosed, probing}}},
      {"failing closed while probing",
       {{"the relay parent", relayOpened, PathPhase::kRelay, opened},
        {"a request", due(false), PathPhase::kProbing, probing},
        {"a changed listener", [&](PathMachine& m, VirtualTime&) { m.Fail(bad); }, PathPhase::kBlocked, probing},
        {"another failure", [](PathMachine& m, VirtualTime&) { m.Fail(base::Error("later")); }, PathPhase::kBlocked,
         probing},
        {"close", [](PathMachine& m, VirtualTime&) { m.Close(); }, PathPhase::kBlocked, probing},
        {"the probe's no path", noPath(kPathReasonDirectUnreachable), PathPhase::kBlocked, probing},
        {"the probe's parent", adopt(false), PathPhase::kBlocked, probing}}},
      {"failing closed when retired",
       {{"the relay parent", relayOpened, PathPhase::kRelay, opened},
        {"retire", [](PathMachine& m, VirtualTime&) { m.Close(); }, PathPhase::kClosed, opened},
        {"a late probe's failure", [&](PathMachine& m, VirtualTime&) { m.Fail(bad); }, PathPhase::kBlocked,
         opened}}},
      {"no thread for the probe",
       {{"the relay parent", relayOpened, PathPhase::kRelay, opened},
        {"a request", due(false), PathPhase::kProbing, probing},
        {"no thread", [](PathMachine& m, VirtualTime& vt) { m.ProbeNotStarted(vt.now); }, PathPhase::kRelay,
         probing},
        {"29 s", after(29s), PathPhase::kRelay, probing},
        {"a request", notDue(), PathPhase::kRelay, probing},
        {"1 s", after(1s), PathPhase::kRelay, probing},
        // No back-off step was taken: the stored answer is still trusted.
        {"a request", due(false), PathPhase::kProbing, probing}}},
      {"a new relay parent after the adoption",
       {{"the relay parent", relayOpened, PathPhase::kRelay, opened},
        {"a request", due(false), PathPhase::kProbing, probing},
        {"the direct parent", adopt(true), PathPhase::kDirect, ready},
        {"a relay parent again", relayOpened, PathPhase::kRelay, opened}}},
      {"an Agent without multiplexing",
       {{"legacy", [](PathMachine& m, VirtualTime& vt) { m.LegacyStarted(vt.now); }, PathPhase::kLegacy, ""},
        {"a request", notDue(), PathPhase::kLegacy, ""},
        {"the probe's parent", adopt(false), PathPhase::kLegacy, ""},
        {"close", [](PathMachine& m, VirtualTime&) { m.Close(); }, PathPhase::kClosed, ""}}},
  };
  for (const Case& tc : cases) {
    // Each case gets a fresh machine and clock, so no back-off carries over between cases.
    PathMachine m(kNoJitter);
    VirtualTime vt;
    // A new machine is in kOpening with an empty state text.
    EXPECT_EQ(m.Phase(), PathPhase::kOpening);
    EXPECT_EQ(m.State(), "");
    run(tc.name, m, vt, tc.steps);
  }
}

TEST(PathMachine, AFailureIsKeptWrappedAndTheFirstWins) {
  // A machine already on the relay: not fatal and still open.
  PathMachine m = onRelay(directOffer());
  EXPECT_FALSE(m.Fatal());
  EXPECT_TRUE(m.Open());
  const base::Error cause("direct TCP offer has invalid identity binding, generation or expiry");
  m.Fail(cause);
  // Ignored: only the first failure is kept.
  m.Fail(base::Error("later"));
  ASSERT_TRUE(m.Fatal());
  // The kept error wraps the cause behind a fixed prefix.
  EXPECT_EQ(m.Fatal()->Text(),
            "optional path authentication/protocol failed closed: direct TCP offer has invalid identity binding, "
            "generation or expiry");
  // The wrap still matches the original cause through base::Is.
  EXPECT_TRUE(base::Is(*m.Fatal(), cause));
  // A failed entry counts as closed as well as fatal.
  EXPECT_TRUE(m.Closed());
  EXPECT_FALSE(m.Open());
}

TEST(PathMachine, AProbeIsDueOnlyOnTheRelayWhenTheFactsAllowIt) {
  struct Case {
    std::string name;
    session::DiagnosticResponse answer;
    PathMachine::ProbeFacts facts;
    bool due;
  };
  // A probe needs all of the following: something optional on offer, the current parent on the
  // relay, not relay-only mode, nothing draining and the entry not closing.
  const std::vector<Case> cases = {
      {"on the relay with a direct offer", directOffer(), kOnRelay, true},
      {"on the relay with an ICE version", iceOffer(session::kCapabilityICEQUICv1), kOnRelay, true},
      {"nothing offered", iceOffer(session::kCapabilityMultiplex), kOnRelay, false},
      {"relay-only mode", directOffer(), {.relay_only = true, .on_relay = true}, false},
      {"the current parent not on the relay", directOffer(), {}, false},
      {"a parent draining", directOffer(), {.on_relay = true, .draining = true}, false},
      {"the entry closing", directOffer(), {.on_relay = true, .closing = true}, false},
  };
  for (const Case& tc : cases) {
    VirtualTime vt;
    PathMachine m = onRelay(tc.answer);
    auto start = m.ProbeDue(vt.now, false, tc.facts);
    EXPECT_EQ(start.has_value(), tc.due) << tc.name;
    // A refused probe leaves the phase and the reason as RelayOpened set them.
    EXPECT_EQ(m.Phase(), tc.due ? PathPhase::kProbing : PathPhase::kRelay) << tc.name;
    EXPECT_EQ(m.Reason(), tc.due ? "direct-probing" : "agent-direct-disabled") << tc.name;
  }
  // Never before the first parent, never twice at once.
  VirtualTime vt;
  PathMachine opening(kNoJitter);
  // A machine that has not opened a parent never starts a probe.
  EXPECT_FALSE(opening.ProbeDue(vt.now, false, kOnRelay));
  PathMachine m = onRelay(directOffer());
  EXPECT_TRUE(m.ProbeDue(vt.now, false, kOnRelay));
  // Refused while a probe is already running, even with the caller asking for a refresh.
  EXPECT_FALSE(m.ProbeDue(vt.now, true, kOnRelay));
}

TEST(PathMachine, TheProbeAsksAgainUnlessItIsTheFirstOnAFreshAnswer) {
  struct Case {
    std::string name;
    session::DiagnosticResponse answer;
    std::chrono::nanoseconds wait;  // before the first request
    bool asked;                     // the caller's refresh (the watcher's ticks)
    bool refresh;
    std::chrono::seconds limit;
    bool v3;
  };
  // The first probe refreshes only if the caller asks or the stored offer has expired, which is
  // tested 1 ns before its end and exactly at it. The time limit is 20 s, or 60 s when the answer
  // offers ICE version 3.
  const std::vector<Case> cases = {
      {"the first, on a fresh offer", directOffer(), 0s, false, false, 20s, false},
      {"the first, asked to refresh", directOffer(), 0s, true, true, 20s, false},
      {"the first, the offer a nanosecond from its end", directOffer(kStartUnix + 60), 60s - 1ns, false, false,
       20s, false},
      {"the first, the offer expired", directOffer(kStartUnix + 60), 60s, false, true, 20s, false},
      {"ICE version 2", iceOffer(session::kCapabilityICEQUICv2), 0s, false, false, 20s, false},
      {"ICE version 3: the longer limit", iceOffer(session::kCapabilityICEQUICv3), 0s, false, false, 60s, true},
  };
  for (const Case& tc : cases) {
    VirtualTime vt;
    PathMachine m = onRelay(tc.answer);
    // Moves both clocks before the first request, so the expiry check sees the later wall time.
    vt.Advance(tc.wait);
    auto start = m.ProbeDue(vt.now, tc.asked, kOnRelay);
    ASSERT_TRUE(start) << tc.name;
    EXPECT_EQ(start->refresh, tc.refresh) << tc.name;
    EXPECT_EQ(start->limit, tc.limit) << tc.name;
    EXPECT_EQ(start->ice_v3, tc.v3) << tc.name;
    // The probe carries the stored answer itself, here compared by its capabilities.
    EXPECT_EQ(start->answer.Capabilities, tc.answer.Capabilities) << tc.name << ": the stored answer";
  }
  // Every probe after a failed one asks again.
  VirtualTime vt;
  PathMachine m = onRelay(directOffer(kStartUnix + 3600));
  ASSERT_TRUE(m.ProbeDue(vt.now, false, kOnRelay));
  // The failed probe's answer replaces the stored one: here a direct offer is replaced by ICE
  // version 3.
  m.NoPath(vt.now, iceOffer(session::kCapabilityICEQUICv3), kPathReasonDirectDiscoveryUpdated);
  // 30 s is the first back-off wait after a failure with no jitter.
  vt.Advance(30s);
  auto again = m.ProbeDue(vt.now, false, kOnRelay);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->refresh);
  EXPECT_TRUE(again->ice_v3) << "the answer the failed probe left";
  // The limit follows the replaced answer: ICE version 3 gives 60 s.
  EXPECT_EQ(again->limit, 60s);
}

TEST(PathMachine, AnAdoptionNeedsTheCurrentParentAndNothingDraining) {
  struct Case {
    std::string name;
    PathMachine::AdoptFacts facts;
    bool adopted;
  };
  const std::vector<Case> cases = {
      {"a current parent, nothing draining", kAdoptable, true},
      {"no current parent", {}, false},
      {"a parent draining", {.current = true, .draining = true}, false},
  };
  for (const Case& tc : cases) {
    VirtualTime vt;
    PathMachine m = onRelay(directOffer());
    // One failure first, so that the back-off is 30 s and its reset on adoption can be seen.
    ASSERT_TRUE(m.ProbeDue(vt.now, false, kOnRelay));
    m.NoPath(vt.now, directOffer(), kPathReasonDirectUnreachable);
    vt.Advance(30s);
    ASSERT_TRUE(m.ProbeDue(vt.now, false, kOnRelay));
    EXPECT_EQ(m.Adopt(std::string(kPathReasonDirectReady), tc.facts), tc.adopted) << tc.name;
    // A refused adoption leaves the probe running rather than falling back to the relay.
    EXPECT_EQ(m.Phase(), tc.adopted ? PathPhase::kDirect : PathPhase::kProbing) << tc.name;
    // An accepted adoption resets the back-off to zero; a refused one keeps it at 30 s.
    EXPECT_EQ(m.RetryDelay(), tc.adopted ? 0ns : 30s) << tc.name << ": an adoption resets the back-off";
  }
}

// ---------------------------------------------------------------------------
// The probe back-off

TEST(ProbeBackOff, DoublesToFiveMinutesWithAJitterBelowAFifthNeverAboveFiveMinutes) {
  // The largest jitter a source may return: 1 ns below its limit.
  const JitterSource largest = [](std::chrono::nanoseconds limit) { return limit - 1ns; };
  struct Case {
    std::string name;
    JitterSource jitter;
    std::vector<std::chrono::nanoseconds> waits;
  };
  // The base wait starts at 30 s, doubles after each failure and is capped at 300 s. The jitter
  // limit is a fifth of the base: 30 s plus at most 6 s − 1 ns gives 36 s − 1 ns. From the fifth
  // failure the base would be 480 s, and the result stays at 300 s even with the largest jitter,
  // so the cap applies after the jitter.
  const std::vector<Case> cases = {
      {"no jitter", kNoJitter, {30s, 60s, 120s, 240s, 300s, 300s}},
      {"the largest jitter", largest, {36s - 1ns, 72s - 1ns, 144s - 1ns, 288s - 1ns, 300s, 300s}},
  };
  for (const Case& tc : cases) {
    std::vector<std::chrono::nanoseconds> limits;
    VirtualTime vt;
    // Records every limit the machine asks the jitter source for, checked after the loop.
    PathMachine m = onRelay(directOffer(), [&](std::chrono::nanoseconds limit) {
      limits.push_back(limit);
      return tc.jitter(limit);
    });
    for (size_t i = 0; i < tc.waits.size(); ++i) {
      ASSERT_TRUE(m.ProbeDue(vt.now, false, kOnRelay)) << tc.name << " attempt " << i;
      // The probe takes 7 s. The checks below measure the wait from the NoPath call, so the wait
      // starts when the probe ends.
      vt.Advance(7s);
      session::DiagnosticResponse answer = directOffer(kStartUnix + 3600);
      // Marks each answer with its attempt number, so the kept answer can be told apart.
      answer.AgentTime = static_cast<int64_t>(i);
      m.NoPath(vt.now, answer, "direct-unreachable");
      EXPECT_EQ(m.NextProbe() - vt.now.steady, tc.waits[i]) << tc.name << " attempt " << i;
      // After a failure on the relay, the next wake-up is the end of the back-off.
      EXPECT_EQ(m.NextWake(), m.NextProbe()) << tc.name << " attempt " << i;
      EXPECT_FALSE(m.Probing()) << tc.name;
      EXPECT_EQ(m.State(), "relay") << tc.name;
      EXPECT_EQ(m.Reason(), "direct-unreachable") << tc.name;
      EXPECT_EQ(m.Offer().AgentTime, static_cast<int64_t>(i)) << tc.name << ": the answer is kept";
      // 1 ns before the wait ends no probe is due; exactly at its end the next iteration's
      // ProbeDue must succeed.
      vt.Advance(tc.waits[i] - 1ns);
      EXPECT_FALSE(m.ProbeDue(vt.now, false, kOnRelay)) << tc.name << " attempt " << i << ": within the wait";
      vt.Advance(1ns);
    }
    // Each limit is a fifth of the base wait before jitter; at the 300 s cap it is 60 s.
    EXPECT_EQ(limits, (std::vector<std::chrono::nanoseconds>{6s, 12s, 24s, 48s, 60s, 60s})) << tc.name;
    // After six failures the retry delay stays at the 300 s cap.
    EXPECT_EQ(m.RetryDelay(), 300s) << tc.name;

    // A closed entry backs off no more.
    const SteadyTime next = m.NextProbe();
    m.Close();
    // A failure reported after closing moves neither the next probe nor the reason.
    m.NoPath(vt.now, {}, "udp-unreachable");
    EXPECT_EQ(m.NextProbe(), next) << tc.name;
    EXPECT_EQ(m.Reason(), "direct-unreachable") << tc.name;
    // A closed entry asks never to be woken.
    EXPECT_EQ(m.NextWake(), SteadyTime::max()) << tc.name;
  }
}

TEST(ProbeBackOff, TheDefaultJitterIsDrawnBelowItsLimit) {
  // Includes 1 ns, where zero is the only value below the limit.
  for (std::chrono::nanoseconds limit : {1ns, 2ns, 6000000000ns, 60000000000ns}) {
    std::chrono::nanoseconds low = limit, high = 0ns;
    for (int i = 0; i < 2000; ++i) {
      const auto j = uniformJitter(limit);
      ASSERT_GE(j, 0ns) << limit.count();
      ASSERT_LT(j, limit) << limit.count();
      low = std::min(low, j);
      high = std::max(high, j);
    }
    // A spread check needs a range wider than two values.
    if (limit > 2ns) {
      // Spread over the range, not stuck at one end.
      EXPECT_LT(low, limit / 10) << limit.count();
      EXPECT_GT(high, limit - limit / 10) << limit.count();
    }
  }
}

// ---------------------------------------------------------------------------
// Expiry and the next wake-up

TEST(PathMachine, TheLegacyLifetimeEndsAfterFiveMinutes) {
  VirtualTime vt;
  PathMachine m(kNoJitter);
  // Before the first parent the machine has nothing to wait for.
  EXPECT_EQ(m.NextWake(), SteadyTime::max()) << "nothing to wait for before the first parent";
  m.LegacyStarted(vt.now);
  // A legacy entry wakes when its lifetime ends.
  EXPECT_EQ(m.NextWake(), vt.now.steady + kPoolLegacyLifetime);
  VirtualTime later = vt;
  later.Advance(5min - 1ns);
  EXPECT_FALSE(m.LegacyExpired(later.now));
  later.Advance(1ns);
  // Five minutes after LegacyStarted the lifetime has ended; 1 ns earlier it has not.
  EXPECT_TRUE(m.LegacyExpired(later.now));
  // A closed entry has no lifetime left to end.
  m.Close();
  // Closing clears both the expiry and the wake-up.
  EXPECT_FALSE(m.LegacyExpired(later.now));
  EXPECT_EQ(m.NextWake(), SteadyTime::max());
  // Only a legacy entry has one.
  PathMachine relay = onRelay(directOffer());
  // An entry on the relay never reports a legacy expiry.
  EXPECT_FALSE(relay.LegacyExpired(later.now));
}

TEST(PathMachine, TheNextWakeIsTheBackOffsEndOnTheRelayOnly) {
  VirtualTime vt;
  PathMachine m = onRelay(directOffer());
  // With a fresh offer and no back-off yet, the wake-up is already due.
  EXPECT_LE(m.NextWake(), vt.now.steady) << "a probe is due at once";
  // An answer with no optional path never needs a wake-up.
  EXPECT_EQ(onRelay(iceOffer(session::kCapabilityMultiplex)).NextWake(), SteadyTime::max()) << "nothing to probe";
  ASSERT_TRUE(m.ProbeDue(vt.now, false, kOnRelay));
  // While probing there is no wake-up, since the probe's time limit covers it.
  EXPECT_EQ(m.NextWake(), SteadyTime::max()) << "the probe's own limit bounds it";
  m.NoPath(vt.now, directOffer(), kPathReasonDirectOffLink);
  // After a failure the wake-up is the 30 s back-off end.
  EXPECT_EQ(m.NextWake(), vt.now.steady + 30s);
  vt.Advance(30s);
  ASSERT_TRUE(m.ProbeDue(vt.now, false, kOnRelay));
  ASSERT_TRUE(m.Adopt(std::string(kPathReasonDirectReady), kAdoptable));
  // Once on the direct path the machine needs no wake-up.
  EXPECT_EQ(m.NextWake(), SteadyTime::max());
}

// ---------------------------------------------------------------------------
// The watcher's tick

TEST(PathMachine, TheWatchersTick) {
  using Action = PathMachine::TickAction;
  // The facts under which a tick keeps the entry: the key is unchanged, the current parent is
  // live, and a probe is allowed on the relay.
  const PathMachine::TickFacts healthy{.key_unchanged = true, .current = true, .probe = kOnRelay};
  // Copies `healthy` and changes only what the case needs.
  auto with = [&](const std::function<void(PathMachine::TickFacts&)>& change) {
    PathMachine::TickFacts f = healthy;
    change(f);
    return f;
  };
  struct Case {
    std::string name;
    std::chrono::nanoseconds wall_step;  // the wall clock's move since the last tick (the steady clock moves 1 s)
    PathMachine::TickFacts facts;
    bool closed;  // the entry was retired before the tick
    Action action;
    bool probe;
  };
  // A wall clock moving back, or more than 10 s ahead since the last tick, closes the entry, as do
  // a changed key and a missing or expired current parent. A current parent that ended beside a
  // draining one retires the entry instead, unless the key changed. A retired entry is kept while
  // a parent drains, but is closed when nothing drains or the clock steps back. A probe comes only
  // with kKeep, and never while draining.
  const std::vector<Case> cases = {
      {"nothing changed: a refreshing probe", 1s, healthy, false, Action::kKeep, true},
      {"nothing to probe once draining", 1s, with([](auto& f) { f.probe.draining = true; }), false, Action::kKeep,
       false},
      {"the key changed", 1s, with([](auto& f) { f.key_unchanged = false; }), false, Action::kClose, false},
      {"the wall clock 1 ns back", -1ns, healthy, false, Action::kClose, false},
      {"the wall clock standing", 0s, healthy, false, Action::kKeep, true},
      {"the wall clock 10 s ahead", 10s, healthy, false, Action::kKeep, true},
      {"the wall clock 10 s and 1 ns ahead", 10s + 1ns, healthy, false, Action::kClose, false},
      {"no current parent", 1s, with([](auto& f) { f.current = false; }), false, Action::kClose, false},
      {"the current parent expired", 1s, with([](auto& f) { f.current_expired = true; }), false, Action::kClose,
       false},
      {"the current parent's multiplexer ended", 1s, with([](auto& f) { f.current_closed = true; }), false,
       Action::kClose, false},
      {"the current parent ended beside a draining one", 1s, with([](auto& f) {
         f.current_closed = true;
         f.probe.draining = true;
       }),
       false, Action::kRetire, false},
      {"the current parent ended beside a draining one, the key changed", 1s, with([](auto& f) {
         f.current_closed = true;
         f.probe.draining = true;
         f.key_unchanged = false;
       }),
       false, Action::kClose, false},
      {"retired, a parent still draining", 1s, with([](auto& f) {
         f.current = false;
         f.probe.draining = true;
       }),
       true, Action::kKeep, false},
      {"retired, nothing draining", 1s, with([](auto& f) { f.current = false; }), true, Action::kClose, false},
      {"retired, draining, the wall clock stepped back", -1s, with([](auto& f) {
         f.current = false;
         f.probe.draining = true;
       }),
       true, Action::kClose, false},
  };
  for (const Case& tc : cases) {
    VirtualTime vt;
    PathMachine m = onRelay(directOffer());
    // Sets the wall-clock reference that the first tick measures from.
    m.Watched(vt.now);
    // Retires the entry before the tick, for the retired cases.
    if (tc.closed) m.Close();
    // The steady clock always moves 1 s and the wall clock moves by the case's step, so the two
    // clocks can disagree.
    vt.now.steady += 1s;
    vt.now.wall += std::chrono::duration_cast<base::WallClock::TimePoint::duration>(tc.wall_step);
    const auto step = m.Tick(vt.now, tc.facts);
    EXPECT_EQ(step.action, tc.action) << tc.name;
    EXPECT_EQ(step.probe.has_value(), tc.probe) << tc.name;
    if (step.probe) {
      // A probe that a tick starts always refreshes, and the machine enters kProbing.
      EXPECT_TRUE(step.probe->refresh) << tc.name << ": a tick's probe asks again";
      EXPECT_EQ(m.Phase(), PathPhase::kProbing) << tc.name;
    }
  }
}

TEST(PathMachine, EachTickMeasuresTheWallClockFromTheLastOne) {
  // The same healthy facts as the previous test, built anew for this one.
  const PathMachine::TickFacts healthy{.key_unchanged = true, .current = true, .probe = kOnRelay};
  VirtualTime vt;
  PathMachine m = onRelay(directOffer());
  m.Watched(vt.now);
  // Three ticks 6 s apart: 18 s in all, each within the gap.
  for (int i = 0; i < 3; ++i) {
    vt.Advance(6s);
    EXPECT_EQ(m.Tick(vt.now, healthy).action, PathMachine::TickAction::kKeep) << i;
  }
  // The first tick counts from the watcher's start.
  PathMachine late = onRelay(directOffer());
  // A new watcher starts its reference at the current time.
  late.Watched(vt.now);
  vt.Advance(11s);
  // 11 s from Watched to the first tick is more than 10 s, so the entry is closed.
  EXPECT_EQ(late.Tick(vt.now, healthy).action, PathMachine::TickAction::kClose);
}

}  // namespace
}  // namespace brantel::admincore
