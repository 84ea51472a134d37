// The admin client: the one facade through which every operation gets an
// authenticated session to a paired Agent. It is the Opener that the
// operations on sessions (internal/admincore/operations) are given.
//
// A Client holds its own copy of the settings with the defaults filled in
// and is immutable after New, so it may be shared between threads. Every
// opening loads the state and the secrets afresh: a pairing revoked or
// changed between two operations takes effect at the next opening.
//
// Failures are returned, never logged. Preparation failures (settings,
// local state, pairing, stream type, secrets, TLS configuration) never touch
// the network. Authentication failures read "dual-identity session failed
// closed: ..." and keep session::ErrDualIdentityRequired() recognisable;
// they are final. Only the relay dial is retried: every 300 ms until the
// connect time-out, unless the relay refuses the upgrade with an HTTP status
// from 400 to 499. When the caller's context or the connect time-out ends
// the opening, the failure carries the context's error (base::Is finds
// ErrDeadlineExceeded or ErrCanceled).
//
// A road, in comments here and in the commands, tests and benchmarks, is the
// way an operation's session reaches the Agent: through the Core broker (the
// broker road), the session pool (the pooled road, on the relay until an
// upgrade moves it to the direct or the peer-to-peer road), or a fresh
// session over the relay (the relay road) or one TCP connection (the direct
// road). The commands' device road goes through the broker; their explicit
// relay road opens fresh sessions in the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/admincore/config.h"
#include "internal/admincore/opener/opener.h"
#include "internal/audit/audit.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/netio/conn.h"
#include "internal/node/node.h"
#include "internal/platform/interfaces.h"
#include "internal/session/session.h"
#include "internal/state/state.h"
#include "internal/transport/wss/tls_config.h"

namespace brantel::securechannel {
struct ClientConfiguration;
}
namespace brantel::transport::icequic {
class Conn;
struct Options;
struct Binding;
}  // namespace brantel::transport::icequic

namespace brantel::admincore {

// Transports an opening reports in Info.
inline constexpr std::string_view kTransportRelayWSS = "relay-wss";
inline constexpr std::string_view kTransportDirectTCP = "direct-tcp";
inline constexpr std::string_view kTransportDirectQUIC = "direct-quic";

// Timing of the carriers.
inline constexpr std::chrono::nanoseconds kRelayRetryInterval = std::chrono::milliseconds(300);
inline constexpr std::chrono::nanoseconds kRelayHandshakeTimeout = std::chrono::seconds(5);
inline constexpr std::chrono::nanoseconds kRelayRendezvousTimeout = std::chrono::seconds(5);
inline constexpr std::chrono::nanoseconds kDirectConnectTimeout = std::chrono::milliseconds(750);
inline constexpr std::chrono::seconds kDirectKeepAlive{30};

// The network interfaces with their addresses (platform::Interfaces unless
// a test gives its own).
using InterfaceLister = std::function<Result<std::vector<platform::Interface>>()>;

class Client;

// The pooled road as a Client sees it. The session pool
// (internal/admincore/pool) implements it; the pool sits above the Client
// and opens its parents and streams through the Client's own steps, so the
// Client reaches it only through this interface, given to New.
class PooledOpener {
 public:
  // A session for `stream_type` toward `client`'s paired Agent.
  virtual Result<SecureSession> open(const base::Context& ctx, const Client& client,
                                     std::string_view stream_type) = 0;

 protected:
  ~PooledOpener() = default;
};

class Client final : public Opener {
 public:
  // A copy of the settings, defaults filled in.
  admincore::Config Config() const { return config_; }
  // The wall and steady clocks every operation of this Client reads.
  base::Clocks Clocks() const override { return clocks_; }

  // A secure session for `stream_type`: with a broker socket through the
  // Core broker (openBroker), else with Reuse through the session pool
  // given to New, else openFresh (also with Reuse when New got no pool).
  Result<SecureSession> Open(const base::Context& ctx, std::string_view stream_type) const override;

  // The operation binding: the SHA-256 (lowercase hex) of the compact JSON
  // {"Local": local bundle, "Pairing": the Agent's pairing record, "Config":
  // the settings without the STUN list, port prediction, transport mode and
  // idle minutes}, with "<", ">" and "&" escaped. Load and pairing errors as
  // they are; "operation authorization expired" when now lies outside the
  // local bundle's, the Agent bundle's or the record's window.
  Result<std::string> OperationBinding() const;
  Result<std::string> OperationBinding(const base::WallClock& clock) const;

  // Test seams of the peer-to-peer road, shared by copies of the Client:
  // a dial in place of transport::icequic::Dial, and isolated
  // loopback operation (loopback candidates only) for tests on one host.
  using IceDialFunc = std::function<Result<std::shared_ptr<transport::icequic::Conn>>(
      const base::Context&, netio::Conn& signaling, const securechannel::ClientConfiguration&,
      const transport::icequic::Options&, const transport::icequic::Binding&)>;
  struct IceTestHooks {
    IceDialFunc dial{};
    bool include_loopback = false;
  };

  // The steps that Open, the operations, the session pool (a layer above:
  // it opens its relay parents, path probes and fresh sessions with them)
  // and the local trust functions build on, and that tests drive one at a
  // time.

  // openFreshOn through the relay, without path generation.
  Result<SecureSession> openFresh(const base::Context& ctx, std::string_view stream_type) const;

  // One fresh session in this process: the relay settings must be present
  // ("relay URL, route, and token file are required", also for a direct
  // dial), then load, the paired Agent (PairedPeerIdentity; its error as it
  // is), a delegation's validity window ("delegated Agent authorization is
  // outside its validity interval"), authorizeStream, the relay token and
  // outer TLS (relay road only), the end-to-end TLS configuration; then,
  // within the connect time-out ("secure session open failed before
  // timeout: %w" when the context is already over), the carrier that
  // chooseCarrier gives for `direct_address` (direct TCP when it is set,
  // else the relay) and the authentication ("dual-identity session failed
  // closed: %w"; on the direct road a directDialError as well when the
  // listener failed the handshake before it sent any credentials).
  // Info.Transport is "direct-tcp" or "relay-wss" and Info.PathGeneration
  // is `path_generation`.
  Result<SecureSession> openFreshOn(const base::Context& ctx, std::string_view stream_type,
                                    std::string_view direct_address, std::string_view path_generation) const;

  // The local node: the key store of the settings' mode and directory, then
  // the state at the state path; their errors as they are.
  Result<node::Local> load() const override;

  // The Agent pairing in `local` that the settings' Agent subject and
  // instance select (node::Local::PairedPeerIdentity).
  Result<state::PairingRecord> pairedAgent(const node::Local& local) const override;
  std::shared_ptr<const Opener> share() const override;

  // The audit log beside the state file ("audit.jsonl"), signed with the key
  // "audit-" + the local keyset identifier in the node's key store.
  Result<audit::Writer> auditWriter(const node::Local& local) const override;

  // The pool key: the SHA-256 (lowercase hex) of, each followed by a zero
  // byte, the operation binding, the transport mode, the STUN list joined
  // with "|", the port prediction ("true"/"false"), the idle duration
  // ("1h0m0s" for 60 minutes), the relay token, the relay CA file's bytes
  // (empty without one) and the sorted interface texts
  // "name:flags:address/bits" of the interfaces that are up, joined with
  // "|". Any input's failure is the key's failure.
  Result<std::string> reuseBinding() const;
  Result<std::string> reuseBinding(const base::WallClock& clock, const InterfaceLister& interfaces) const;

  // An authenticated session over the peer-to-peer ICE/QUIC path of
  // `version` (1 to 3): a fresh relay "path-selection" session carries the
  // signalling (its opening error as it is; "path selection requires the
  // existing authenticated endpoint transport" unless its stream is the
  // end-to-end TLS connection), the ICE/QUIC dial with the settings' STUN
  // servers and port prediction (its error as it is; no path this time
  // wraps transport::icequic::ErrPathUnavailable()), then a "diagnostic"
  // session on the QUIC stream ("QUIC dual-identity session failed closed:
  // %w"). Info.Transport is "direct-quic" and Info.PathGeneration the
  // path binding value. With port prediction on, the Agent's remembered
  // endpoints feed the dial and the endpoint reached is remembered; with it
  // off the hint file is never touched. The signalling session is closed on
  // return, and on every failure the QUIC connection too; until return the
  // end of `ctx` closes the QUIC connection. The result owns the connection.
  Result<SecureSession> openICE(const base::Context& ctx, uint16_t version) const;

  // Sets the test seams of the peer-to-peer road (see IceTestHooks).
  void setICETestHooks(IceTestHooks hooks) { ice_test_ = std::make_shared<const IceTestHooks>(std::move(hooks)); }

 private:
  // The broker road: brokerExchange (path and peer checks, request, answer
  // checks; its errors as they are, the broker's failure as a plain error
  // with exactly its text), then load and the paired Agent
  // (PairedPeerIdentity; their errors as they are). The socket connection is
  // both Carrier and Secure and is closed when `ctx` ends; Info is the
  // broker's.
  Result<SecureSession> openBroker(const base::Context& ctx, std::string_view stream_type) const;

  Client(admincore::Config config, base::Clocks clocks, PooledOpener* pool)
      : config_(std::move(config)), clocks_(clocks), pool_(pool) {}

  friend Result<Client> New(admincore::Config config, base::Clocks clocks, PooledOpener* pool);

  admincore::Config config_;
  base::Clocks clocks_;
  // Not owned: the pool outlives every Client it serves (the process's
  // pool is never destroyed), and the copies of a Client that the pool's
  // entries keep point back to it.
  PooledOpener* pool_ = nullptr;
  std::shared_ptr<const IceTestHooks> ice_test_;
};

// Checks the settings in this order and makes no Client on the first
// failure:
//  1. the STUN list by the peer-to-peer option rules (their error as it is);
//  2. ValidateTransportMode; 3. ValidateConnectionIdle;
//  4. DefaultConfig (its error as it is) fills an empty state path, key
//     directory and key store, and a zero connect time-out becomes 30 s;
//  5. "connect timeout must be between zero and five minutes" (1 ns..5 min);
//  6. "relay URL, route, and token file must be configured together";
//  7. "relay URL must be a wss:// endpoint without user info, query, or
//     fragment";
//  8. "admin configuration value exceeds limit" (route 256, token file and
//     relay CA 4096, relay server name 253 bytes);
//  9. "Agent subject and instance must be selected together", then
//     "selected Agent identity exceeds limit" (256 bytes each).
// The Client reads `clocks` (the system's unless a test gives its own);
// with Reuse it opens through `pool` (may be null).
Result<Client> New(admincore::Config config, base::Clocks clocks = {}, PooledOpener* pool = nullptr);

// The stream type against the pairing's permission, before any network use:
//   "file"              needs a file root   "paired Agent does not authorize file transfer"
//   "shell"             the shell switch    "paired Agent does not authorize shell"
//   "diagnostic"        the diagnostic switch "paired Agent does not authorize diagnostics"
//   "tcp-forward"       a TCP target        "paired Agent does not authorize TCP forwarding"
//   "path-selection"    the diagnostic switch "paired Agent does not authorize diagnostics"
//   "privileged-action" a direct pairing    "delegated Admin cannot request privileged actions"
//   anything else                           "unsupported secure stream type"
Status authorizeStream(std::string_view stream_type, const state::PairingRecord& pairing);

// The outer TLS toward the relay: TLS 1.3, the given server name (empty:
// the URL's host), and with a CA path the PEM certificates of that file as
// the only roots (its read error as it is; "relay CA file contains no
// usable certificate"), else the system's trust store.
Result<transport::wss::TLSConfig> outerTLS(const std::string& relay_ca_path, const std::string& relay_server_name);

// A relay CA bundle of a few hundred KiB at most; 1 MiB is generous.
inline constexpr std::size_t kMaxRelayCASize = 1 << 20;

}  // namespace brantel::admincore
