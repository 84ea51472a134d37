// The test Agent's side of the ICE signalling on an authenticated
// "path-selection" stream: it reads the Admin's offer, answers as the
// controlled ICE peer (role "agent") with its own offer, runs its checks,
// reports its readiness and, in version 3, follows the Admin's rounds and
// acknowledgements; then it serves QUIC on the selected pair. Its faults
// script the misbehaving Agents the Admin must survive.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/netio/conn.h"
#include "internal/transport/ice/options.h"
#include "internal/transport/icequic/signaling.h"
#include "tests/peers/agent/agent.h"

namespace brantel::testagent {

struct IceFaults {
  uint16_t version = 0;           // answer with this version (0: the Admin's)
  bool path_unavailable = false;  // reply "path-unavailable" without an offer
  // Answer the offer of round `wrong_round_at` with the Round `wrong_round`.
  int wrong_round_at = 0;
  uint8_t wrong_round = 0;
  // Rounds whose checks run but whose status says "udp-unreachable", and
  // rounds where the Agent runs no checks at all (and then says so too).
  std::set<int> unreachable_rounds;
  std::set<int> no_check_rounds;
  // In round `replay_round`, repeat round 1's field ("Generation", "Ufrag"
  // or "Password"), upper-cased when `replay_upper` (still a different
  // text only if round 1's had lower-case letters).
  int replay_round = 0;
  std::string replay_field = "Password";
  bool replay_upper = false;
  // From this round on (0 in versions 1 and 2), read the Admin's offer and
  // never answer; `on_silent` is told when the Admin is being held.
  std::optional<int> silent_round;
  std::function<void()> on_silent;
  bool drop_quic = false;   // pass the checks, then drop every QUIC datagram
  // Pass the checks, then, once the Admin's QUIC handshake has begun, move
  // the Admin's selected pair to another one (and answer no QUIC).
  bool pair_switch = false;
  bool no_multiplex = false;                          // announce no multiplexing
  std::optional<identity::Generated> other_certificate;  // present it on QUIC
  // Rewrites the reply before it is sent (round, reply), or replaces the
  // reply frame by these bytes.
  std::function<void(int, transport::icequic::offerReply&)> edit_reply;
  std::optional<std::vector<uint8_t>> raw_reply;
};

// What the Agent saw; filled while it serves.
struct IceReport {
  std::vector<transport::icequic::Offer> admin_offers;
  std::vector<transport::icequic::Offer> agent_offers;
  std::vector<transport::icequic::discoveryAck> acks;
  std::string error;  // why the exchange or the QUIC serving ended, if it failed
  bool quic_served = false;
};

struct IceConfig {
  Config agent;                         // identity, paired Admin, session faults
  transport::icequic::Binding binding;  // the signalling session's binding
  transport::icequic::Options options;  // the Agent's own (loopback in tests)
  IceFaults faults;
  // Serves the QUIC stream instead of a session (hello, proofs, stream).
  std::function<void(const base::Context&, netio::Conn&)> serve_quic;
};

// The QUIC server's bridge settings: the application protocol unless the
// session faults drop it, and a client certificate of the paired Admin or
// one of its delegates.
transport::icequic::BridgeOptions AdminBridge(const Config& config);

// Serves one path selection on `signaling` until it ends or ctx does.
// Thread-safe reading of the report through the mutex.
void ServePathSelection(const base::Context& ctx, netio::Conn& signaling, const IceConfig& config,
                        IceReport& report, std::mutex& mu);

}  // namespace brantel::testagent
