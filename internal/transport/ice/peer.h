// The ICE peer: one ICE agent for one path attempt (versions 1 and 2) or
// one discovery round (version 3), with this system's fixed settings over
// the candidate sockets. It gathers the local candidates, composes and
// checks its own offer, and once the other side's offer has arrived admits
// its candidates, adds predicted ones (the Admin with prediction on) and
// runs the connectivity checks, giving the selected pair as a datagram
// path for QUIC.
//
// The peer's path context ends at the first change of the selected pair or
// at Close, never with a caller's context: the dial and round contexts
// bound only gathering and the checks, not the path that they produce.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/transport/ice/agent.h"
#include "internal/transport/ice/offer.h"
#include "internal/transport/ice/options.h"
#include "internal/transport/ice/path.h"
#include "internal/transport/ice/sockets.h"

namespace brantel::transport::icequic {

// How long an own offer stays acceptable.
inline constexpr std::chrono::seconds kOfferLifetime{45};
// The most candidates an own offer carries.
inline constexpr size_t kMaxOfferCandidates = 8;

class peer : public std::enable_shared_from_this<peer> {
 public:
  // The own offer as sent.
  const Offer& offer() const { return offer_; }
  // Ends when the selected pair changes or the peer closes.
  base::Context path() const { return path_; }

  // Admits the other side's offer and runs the checks under ctx (which
  // bounds them alone). Errors: the offer check's, as they are;
  // "%w: no admissible on-link/private or public candidate"; an agent's
  // refusal of a candidate, as it is; "%w: connectivity checks: %v" (%w
  // is ErrPathUnavailable). The returned path's Close closes the peer.
  Result<std::shared_ptr<DatagramPath>> connect(const base::Context& ctx, const Offer& remote);

  // Cancels the path, closes the agent, and the sockets when the peer
  // opened them. Idempotent; any thread.
  void Close();

  ~peer();

  // newPeerWithSockets' body.
  static Result<std::shared_ptr<peer>> build(const base::Context& ctx, const Binding& binding,
                                             std::optional<candidateSockets> sockets, const Options& options,
                                             std::string_view role, base::Clocks clocks);

  struct Private;
  peer(Private, Options opts, base::Clocks clocks);

 private:
  void OnCandidate(const std::optional<Candidate>& c);
  void OnSelected(const CandidatePair& pair);

  std::unique_ptr<Agent> agent_;
  Offer offer_;
  Options opts_;
  base::Clocks clocks_;
  std::once_flag closed_;
  candidateSockets sockets_;
  base::Context path_;
  base::CancelFunc cancel_;
  bool owns_sockets_ = false;

  std::mutex mu_;
  std::condition_variable cv_;
  // Under mu_:
  std::vector<std::string> gathered_;  // candidate texts, at most kMaxOfferCandidates
  bool gathering_done_ = false;
  std::optional<std::pair<AddrPort, AddrPort>> selected_;  // local and remote of the selected pair
};

// Builds the peer for `role` ("admin", the controlling side, or "agent")
// over the given sockets, or over sockets of its own when none are given
// (the peer then owns and closes them). ctx bounds opening the sockets
// and gathering. Errors, in the order they can occur:
//   "invalid local ICE configuration or binding"
//   "%w: initialize interface sockets: %v"
//   "%w: initialize ICE: %v"
//   "%w: gather ICE candidates: %v"
//   "%w: candidate gathering timeout"
//   failures of the random source, as they are
//   "%w: local ICE candidates unavailable: %v"
//   "%w: recent ICE candidates invalid: %v" (version 3)
// where %w is ErrPathUnavailable.
inline Result<std::shared_ptr<peer>> newPeerWithSockets(const base::Context& ctx, const Binding& binding,
                                                        std::optional<candidateSockets> sockets,
                                                        const Options& options, std::string_view role,
                                                        base::Clocks clocks = {}) {
  return peer::build(ctx, binding, std::move(sockets), options, role, clocks);
}
inline Result<std::shared_ptr<peer>> newPeer(const base::Context& ctx, const Binding& binding, const Options& options,
                                             std::string_view role, base::Clocks clocks = {}) {
  return newPeerWithSockets(ctx, binding, std::nullopt, options, role, clocks);
}

}  // namespace brantel::transport::icequic
