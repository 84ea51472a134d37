// The ICE agent over real sockets: a thin driver that runs the state
// machine of agent_machine.h on one thread of its own.
//
// The thread is the only reader of the local sockets. It polls them and a
// wake-up descriptor, hands STUN datagrams to the machine, passes other
// datagrams from the selected pair to the selected path, sends what the
// machine asks for, and sleeps until the machine's next wake-up on the
// injected steady clock (a timer of that clock wakes it, so tests move
// virtual time). Callbacks run on that thread, outside the agent's lock;
// they may call the agent's methods (Close from a callback does not wait
// for the thread).
//
// Typical use (both roles): New with the sockets, GatherCandidates, report
// every candidate to the other side until "gathering done", add the other
// side's candidates with AddRemoteCandidate, then Dial (controlling) or
// Accept (controlled) with its credentials. The returned path carries the
// selected pair's non-STUN traffic; STUN stays with the agent, which keeps
// answering checks and sending keep-alives while QUIC runs over the path.
// The path's Done ends when the selected pair changes, when the pair fails
// or when the agent closes; closing the path closes the agent.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/transport/ice/agent_machine.h"
#include "internal/transport/ice/candidate.h"
#include "internal/transport/ice/options.h"
#include "internal/transport/ice/path.h"

namespace brantel::transport::icequic {

struct AgentConfig {
  // The host set: every local socket the agent gathers host candidates on
  // and listens to. The agent never closes them (the caller owns them).
  std::vector<std::shared_ptr<UDPPath>> sockets;
  // One of `sockets`, through which the STUN servers are asked; none
  // means no server-reflexive gathering.
  std::shared_ptr<UDPPath> primary;
  std::vector<STUNURI> stun;
  NetworkTypes networks;
  // Address filters over local and remote addresses; empty passes all.
  std::function<bool(const Addr&)> local_filter;
  std::function<bool(const Addr&)> remote_filter;
  AgentSettings settings;
  const base::SteadyClock* clock = &base::SystemSteadyClock();
  // A gathered local candidate; nullopt once, when gathering is done.
  std::function<void(const std::optional<Candidate>&)> on_candidate;
  // A newly selected pair (first selection and every change).
  std::function<void(const CandidatePair&)> on_selected;
};

class Agent {
 public:
  // Starts the agent's thread; incoming checks are answered from now on.
  // Errors: "ICE agent needs at least one socket", "ICE primary socket is
  // not one of the agent's sockets", and the operating system's.
  static Result<std::unique_ptr<Agent>> New(AgentConfig config);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  const std::string& LocalUfrag() const;
  const std::string& LocalPassword() const;

  // Reports the host candidates and asks the STUN servers (each within the
  // gathering time-out). Errors: ErrClosed() after Close.
  Status GatherCandidates();
  // Errors: a candidate without an IP address, not of component 1 or not
  // UDP; ErrClosed() after Close. An admissible candidate that no local
  // socket can reach is accepted and simply forms no pair.
  Status AddRemoteCandidate(const Candidate& c);

  // Run the connectivity checks in the controlling (Dial) or controlled
  // (Accept) role with the other side's credentials, and wait under ctx for
  // a selected pair. Errors: why the checks failed ("every ICE candidate
  // pair failed", "no ICE candidate pair succeeded in time", "no ICE
  // candidate pair formed"); the context's error; ErrClosed() after Close.
  Result<std::shared_ptr<DatagramPath>> Dial(const base::Context& ctx, std::string remote_ufrag,
                                             std::string remote_password);
  Result<std::shared_ptr<DatagramPath>> Accept(const base::Context& ctx, std::string remote_ufrag,
                                               std::string remote_password);

  std::optional<CandidatePair> Selected() const;
  ConnectionState State() const;

  // Stops the thread and ends the path. Idempotent; the sockets stay open.
  void Close();

  struct Core;

 private:
  explicit Agent(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace brantel::transport::icequic
