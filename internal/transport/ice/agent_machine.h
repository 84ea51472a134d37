// The ICE agent (RFC 8445) as a pure state machine: gathering of host and
// server-reflexive candidates, the check list, nomination, role conflicts
// and the keep-alive and time-out rules of a selected pair. It does no I/O
// and reads no clock: the driver hands it received STUN datagrams and the
// time, calls Tick at NextWake, and sends what TakeTransmits returns, so
// that two machines wired together in memory run a whole exchange on
// virtual time.
//
// Rules of this agent (where RFC 8445 leaves the choice to us):
// - Every pair is paced on its own (no frozen foundations): a check goes out
//   every check interval to each pair in progress, up to the per-pair limit,
//   and at most kNewPairsPerTick waiting pairs start per interval, in pair
//   priority order. So predicted candidates (priority 1) never wait behind
//   one another and are checked after the offered ones.
// - The controlling agent nominates the best pair that has succeeded by a
//   check carrying USE-CANDIDATE, and selects it on that check's success.
//   The controlled agent selects a pair nominated to it once its own check
//   of the pair has succeeded (a triggered check when needed); a later
//   nomination of another pair moves the selection.
// - Only our own answers count: a response is accepted only with the
//   transaction id of one of our requests, arriving on the socket the
//   request left from and from the address it went to, and (checks) with a
//   valid MESSAGE-INTEGRITY under the remote password and FINGERPRINT.
//   Requests need USERNAME, a valid MESSAGE-INTEGRITY under the local
//   password and FINGERPRINT. Everything else is dropped without answer.
// - Checks fail when every pair has failed or when the failed time-out
//   passes after the checks began with no pair selected. A selected pair
//   that hears nothing (STUN or other traffic) for the disconnected time-out
//   is disconnected, and for the failed time-out failed.
// - No request leaves without a fresh random transaction id: when the random
//   source fails, a server-reflexive request is not sent (that server gives
//   no candidate) and the checks fail with the source's error.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/transport/ice/candidate.h"
#include "internal/transport/ice/stun.h"

namespace brantel::transport::icequic {

using TimePoint = base::SteadyClock::TimePoint;

struct AgentSettings {
  std::chrono::milliseconds check_interval{200};
  int max_binding_requests = 36;
  std::chrono::milliseconds keepalive_interval{5000};
  std::chrono::milliseconds disconnected_timeout{8000};
  std::chrono::milliseconds failed_timeout{12000};
  std::chrono::milliseconds stun_gather_timeout{1000};
};

// Waiting pairs started per check interval.
inline constexpr size_t kNewPairsPerTick = 16;

// Which address families take part ("udp4", "udp6").
struct NetworkTypes {
  bool udp4 = true;
  bool udp6 = false;
};

enum class ConnectionState { kNew, kChecking, kConnected, kDisconnected, kFailed, kClosed };

struct CandidatePair {
  size_t socket = 0;  // index of the local socket
  Candidate local;    // its host candidate
  Candidate remote;
  bool operator==(const CandidatePair&) const = default;
};

struct Transmit {
  size_t socket = 0;
  AddrPort to;
  std::vector<uint8_t> data;
};

struct AgentEvent {
  enum class Kind { kCandidate, kGatheringDone, kSelected, kState };
  Kind kind = Kind::kCandidate;
  Candidate candidate;  // kCandidate
  CandidatePair pair;   // kSelected
  ConnectionState state = ConnectionState::kNew;  // kState
};

class AgentMachine {
 public:
  struct Config {
    bool controlling = false;
    std::string ufrag;     // local credentials
    std::string password;
    uint64_t tie_breaker = 0;
    // The local sockets' addresses, by socket index.
    std::vector<AddrPort> sockets;
    // The socket through which the STUN servers are asked.
    std::optional<size_t> primary;
    std::vector<AddrPort> stun_servers;
    NetworkTypes networks;
    // Address filters; empty means every address passes.
    std::function<bool(const Addr&)> local_filter;
    std::function<bool(const Addr&)> remote_filter;
    AgentSettings settings;
    // The source of transaction ids; empty means stun::NewTransactionID.
    std::function<base::Result<stun::TransactionID>()> transaction_ids;
  };

  explicit AgentMachine(Config config);

  // Reports the host candidates and asks every STUN server (through the
  // primary socket, when its family matches the server's).
  void StartGathering(TimePoint now);
  // Errors: a candidate without an IP address or of another component. A
  // candidate outside the network types or the remote filter, or of a
  // family no local socket has, is accepted and forms no pair.
  base::Status AddRemoteCandidate(const Candidate& c, TimePoint now);
  // Begins the checks in a role with the other side's credentials.
  void StartChecks(bool controlling, std::string remote_ufrag, std::string remote_password, TimePoint now);
  // A datagram that IsSTUN accepted, received on `socket` from `from`.
  void HandleSTUN(size_t socket, const AddrPort& from, std::span<const uint8_t> data, TimePoint now);
  // Other traffic that the driver passed on from the selected pair.
  void NoteTraffic(TimePoint now);
  void Tick(TimePoint now);
  // When Tick wants to run next (TimePoint::max() when never).
  TimePoint NextWake() const;
  void Close();

  std::vector<Transmit> TakeTransmits();
  std::vector<AgentEvent> TakeEvents();

  ConnectionState State() const { return state_; }
  std::optional<CandidatePair> Selected() const;
  bool Controlling() const { return controlling_; }
  bool GatheringDone() const { return gathering_done_; }
  const std::vector<Candidate>& LocalCandidates() const { return local_; }
  // Why the checks failed, once State() is kFailed.
  const std::string& FailureReason() const { return failure_; }
  // Requests sent over each remote endpoint so far (for tests).
  size_t RequestsTo(const AddrPort& remote) const;

 private:
  enum class PairState { kWaiting, kInProgress, kSucceeded, kFailed };
  struct Pair {
    size_t socket = 0;
    Candidate remote;
    uint64_t priority = 0;
    PairState state = PairState::kWaiting;
    int requests = 0;
    TimePoint next_send{};
    bool nominating = false;  // controlling: our checks carry USE-CANDIDATE
    int nominate_requests = 0;
    bool select_on_success = false;  // controlled: nominated to us
    bool trigger_pending = false;    // a triggered check waits for credentials
  };
  struct Transaction {
    size_t pair = 0;
    TimePoint sent{};
    bool use_candidate = false;
    bool controlling = false;  // our role when it was sent
    bool keepalive = false;
  };
  struct Gather {
    AddrPort server;
    stun::TransactionID id{};
    TimePoint next_send{}, deadline{};
    bool done = false;
  };

  bool Admissible(const Addr& a, const std::function<bool(const Addr&)>& filter) const;
  void Emit(AgentEvent e) { events_.push_back(std::move(e)); }
  void SetState(ConnectionState s);
  void Fail(std::string reason);
  void Send(size_t socket, const AddrPort& to, std::vector<uint8_t> data);
  base::Result<stun::TransactionID> NewTransactionID() const;
  void AddPairs(const Candidate& remote, TimePoint now);
  std::optional<size_t> FindPair(size_t socket, const AddrPort& remote) const;
  uint64_t PairPriority(const Pair& p) const;
  void SetRole(bool controlling);
  void Heard(TimePoint now);
  std::vector<size_t> ByPriority() const;
  // False when no id could be drawn: the checks have failed then.
  bool SendCheck(size_t pair, TimePoint now, bool use_candidate, bool keepalive = false);
  void Trigger(size_t pair, TimePoint now);
  void Nominate(TimePoint now);
  void Select(size_t pair, TimePoint now);
  void HandleRequest(size_t socket, const AddrPort& from, const stun::Message& m, TimePoint now);
  void HandleResponse(size_t socket, const AddrPort& from, const stun::Message& m, TimePoint now);
  bool HandleGatherResponse(size_t socket, const AddrPort& from, const stun::Message& m);
  void TickGathering(TimePoint now);
  void TickChecks(TimePoint now);
  void TickSelected(TimePoint now);
  void MaybeGatheringDone();

  Config config_;
  bool controlling_;
  std::vector<std::optional<Candidate>> host_;  // by socket; none when filtered out
  std::vector<Candidate> local_;                // gathered, in order
  std::vector<Gather> gathers_;
  bool gathering_started_ = false, gathering_done_ = false;

  std::string remote_ufrag_, remote_password_;
  bool checking_ = false;
  TimePoint checks_started_{};
  std::vector<Pair> pairs_;
  std::map<stun::TransactionID, Transaction> txns_;
  std::optional<size_t> selected_;
  TimePoint last_received_{}, last_keepalive_{};
  TimePoint next_tick_ = TimePoint::max();
  size_t prflx_count_ = 0;

  ConnectionState state_ = ConnectionState::kNew;
  std::string failure_;
  std::vector<Transmit> out_;
  std::vector<AgentEvent> events_;
};

}  // namespace brantel::transport::icequic
