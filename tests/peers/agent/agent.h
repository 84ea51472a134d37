// The test Agent's side of a session: a TLS 1.3 server with the hybrid
// group that requires the paired Admin's certificate, the hello
// acknowledgement, the session identifier and the dual-identity proofs,
// with switches for the faults the Admin must refuse.
//
// A "diagnostic" session answers one challenge: the echo, the Agent's clock
// and, when the challenge's marker asks for them, the capabilities and the
// direct-TCP offer. When a marked challenge came on a TLS connection and the
// Agent can multiplex, the Agent then serves the server side of the stream
// multiplexer on that connection: every stream the Admin opens is a logical
// connection of the parent that runs its own hello and proofs and then its
// stream protocol, each on a thread of its own.
//
// Used in-process by package tests and by the brantel-test-agent program.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/identity/identity.h"
#include "internal/netio/conn.h"
#include "internal/netio/tls.h"
#include "internal/session/diagnostic/diagnostic.h"
#include "internal/session/proof.h"
#include "internal/state/state.h"
#include "internal/transport/directtcp/offer.h"

namespace brantel::testagent {

using base::Error;
using base::Result;
using base::Status;

// What the Agent does wrong on purpose. The defaults are a correct Agent.
struct Faults {
  bool x25519_only = false;  // offer only the classical X25519 group
  bool no_alpn = false;      // select no application protocol
  std::string alpn = "brantel/1";
  // Present this certificate and key instead of the Agent's own.
  std::optional<identity::Generated> other_certificate;
  bool certificate_twice = false;  // send the certificate again as its own chain
  // The acknowledgement.
  uint16_t ack_version = 1;
  size_t ack_nonce_size = 32;
  bool silent_hello = false;  // read the hello, never answer
  // The Agent's proof frame.
  uint16_t proof_version = 1;
  std::string proof_profile = std::string(session::kSessionProfile);
  std::string proof_role = "agent";
  std::string proof_label = std::string(session::kAgentProofLabel);
  std::string proof_stream_type;  // sign for this stream type instead of the session's
  bool silent_proof = false;      // read the Admin's proof, never answer
  // Told when a silent fault begins to hold the Admin ("hello", "proof"),
  // so a test on virtual time moves it only once the Admin waits.
  std::function<void(std::string_view after)> on_silent;
  // Logical streams derive their session identifier without the stream's
  // scope (as if they were plain sessions on the parent's TLS state).
  bool unscoped_logical = false;
  // Reachability challenges (the diagnosis's; the pool's marked questions
  // are answered as usual): end the session unanswered for the first
  // `drop_challenges` of them, counted over every session served with
  // copies of these faults; answer with the challenge's last byte changed;
  // answer only after a delay.
  int64_t drop_challenges = 0;
  std::shared_ptr<std::atomic<int64_t>> challenges_dropped = std::make_shared<std::atomic<int64_t>>(0);
  bool wrong_echo = false;
  std::chrono::milliseconds answer_delay{0};
  // Capabilities that change under live connections: once this many path
  // questions were answered (counted over every session served with copies
  // of these faults), later path answers announce `later_capabilities`.
  int64_t capabilities_change_after = -1;
  std::vector<std::string> later_capabilities{};
  std::shared_ptr<std::atomic<int64_t>> path_answers = std::make_shared<std::atomic<int64_t>>(0);
};

struct Report;

struct Config {
  identity::Generated self;   // the Agent's identity
  identity::Bundle admin;     // the paired Admin's bundle
  Faults faults;
  // Serves the stream protocol once the session is open (by its stream
  // type, in the report); without it the Agent reads until the end.
  // Called on the stream's own thread; for a logical stream the report
  // already carries its parent's session identifier and its stream id.
  std::function<void(const base::Context&, Report&, netio::Conn&)> serve_stream{};
  // What the diagnostic answer announces; multiplexing is served only when
  // this holds session::kCapabilityMultiplex.
  std::vector<std::string> capabilities{std::string(session::kCapabilityMultiplex)};
  // The direct-TCP offer sent in answer to the path question (none when
  // unset or when it gives nullopt); asked anew for every answer.
  std::function<std::optional<transport::directtcp::Offer>()> direct_offer{};
  // Observers, called on the serving threads, several at once when logical
  // streams run concurrently (the callee synchronises; see ReportLog):
  // a parent begins to serve logical streams (its report so far), ...
  std::function<void(const Report&)> on_multiplex{};
  // ... and a logical stream has ended (its own report).
  std::function<void(const Report&)> on_logical{};
  // The grants of the paired Admin's pairing that the Agent holds: each
  // grant's delegate is accepted besides the paired Admin, and its sessions
  // run under that grant alone, as a real Agent holding it serves them:
  // only within the grant's window, only for the stream types it permits,
  // and the stream protocols narrow their file roots and TCP targets to
  // the grant's (Report::grant).
  std::vector<state::SignedDelegation> delegations{};
  // Set for one session (ForPeer): the grant its Admin is served under.
  std::optional<state::SignedDelegation> grant{};
};

// The configuration one session runs with: the Admin whose certificate
// the client presented and, for a delegate, its grant. Nullopt when the
// certificate is neither the paired Admin's nor a held grant's delegate's.
std::optional<Config> ForPeer(const Config& config, const std::vector<uint8_t>& certificate);

// Whether `grant` lets its delegate open a session of `stream_type`; the
// refusal names the grant.
Status GrantAllows(const state::SignedDelegation& grant, std::string_view stream_type);

// True when the configuration announces the multiplexing capability.
bool Multiplexes(const Config& config);

// The TLS server context of this configuration.
Result<std::shared_ptr<SSL_CTX>> ServerContext(const Config& config);

// What the Agent saw of one session.
struct Report {
  std::string session_id;
  std::string stream_type;
  std::string admin_subject;
  bool admin_proof_verified = false;
  std::string error;  // empty when the session went through
  // A logical stream: its parent's session identifier and its stream id.
  std::string parent_session_id;
  uint32_t stream_id = 0;
  // A diagnostic session: the question its challenge asked ("reachability",
  // "multiplex" or "path"; empty when no challenge came).
  std::string diagnostic;
  // The session served logical streams; how many it accepted.
  bool multiplexed = false;
  int logical_streams = 0;
  // A delegate's session: the grant it runs under, whose permissions the
  // stream protocols apply. Empty for the paired Admin.
  std::optional<state::DelegationGrant> grant;
};

// Collects reports from any thread; its callback fits Config's observers.
class ReportLog {
 public:
  void Add(const Report& r);
  std::function<void(const Report&)> Callback();
  std::vector<Report> All() const;
  // Waits until `done` holds for the reports so far; false after `timeout`.
  bool WaitFor(const std::function<bool(const std::vector<Report>&)>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Report> reports_;
};

// Serves one session on `carrier`: handshake, hello, acknowledgement, the
// Admin's proof, the Agent's proof, then the stream: a diagnostic answer
// (and the logical streams that may follow it), or `serve_stream`, or
// reading until the end. The report is filled as far as the session got; a
// silent fault waits until `ctx` ends or the peer closes. A multiplexing
// parent returns once its multiplexer has ended and every logical stream
// on it has finished.
Report ServeSession(const base::Context& ctx, const Config& config, SSL_CTX* tls, std::shared_ptr<netio::Conn> carrier);

// The same after the handshake, on an established TLS connection (the
// Admin's session identifier must match the one returned here). The
// multiplexer, when it runs, uses `tls` until this returns and closes it
// when it ends.
Report ServeOpened(const base::Context& ctx, const Config& config, netio::Conn& tls);

}  // namespace brantel::testagent
