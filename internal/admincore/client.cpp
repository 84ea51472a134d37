/*
 * Builds a Client from checked settings and chooses, at each opening, the road its session takes:
 * the broker socket when configured, the pool when Reuse is set and a pool was given, else a fresh
 * relay session. The other steps supply what those roads build on. They load the local node
 * through its key store, select the paired Agent from it, and check a stream type against the
 * pairing's permissions. They also make the outer relay TLS from an optional CA file.
 */
#include "internal/admincore/client.h"

#include <filesystem>

#include "internal/admincore/internal.h"
#include "internal/base/privatefile.h"
#include "internal/base/stagetrace.h"
#include "internal/identity/identity.h"

namespace brantel::admincore {

// Settings that fail checkedConfig yield no Client; the pool pointer is stored, not owned.
Result<Client> New(admincore::Config config, base::Clocks clocks, PooledOpener* pool) {
  auto checked = checkedConfig(std::move(config));
  if (!checked) return base::Fail(checked.error());
  return Client(std::move(*checked), clocks, pool);
}

Result<SecureSession> Client::Open(const base::Context& ctx, std::string_view stream_type) const {
  // A broker socket wins over Reuse, and Reuse without a pool falls back to a fresh session.
  if (!config_.BrokerSocket.empty()) return openBroker(ctx, stream_type);
  if (config_.Reuse && pool_ != nullptr) return pool_->open(ctx, *this, stream_type);
  return openFresh(ctx, stream_type);
}

Result<SecureSession> Client::openFresh(const base::Context& ctx, std::string_view stream_type) const {
  return openFreshOn(ctx, stream_type, "", "");
}

Result<node::Local> Client::load() const {
  base::StageSpan span("local-load");
  // The key store is opened first because node::Load reads the state with it.
  auto keys = node::KeyStore(config_.KeyStore, config_.KeyDir);
  if (!keys) return base::Fail(keys.error());
  return node::Load(config_.StatePath, *keys);
}

Result<state::PairingRecord> Client::pairedAgent(const node::Local& local) const {
  return local.PairedPeerIdentity(identity::kRoleAgent, config_.AgentSubject, config_.AgentInstance);
}

// The copy keeps the same pool pointer and shares the ICE test hooks through their shared pointer.
std::shared_ptr<const Opener> Client::share() const { return std::make_shared<const Client>(*this); }

Result<audit::Writer> Client::auditWriter(const node::Local& local) const {
  // For a state path "/var/x/state.json" the log is "/var/x/audit.jsonl".
  const std::filesystem::path dir = std::filesystem::path(config_.StatePath).parent_path();
  base::StageSpan span("audit-key");
  return audit::OpenWriterWithStore((dir / "audit.jsonl").string(), local.Keys.get(),
                                    "audit-" + local.Data.Local.KeysetID);
}

Status authorizeStream(std::string_view stream_type, const state::PairingRecord& pairing) {
  const state::Permission& p = pairing.Permissions;
  if (stream_type == session::kStreamFile) {
    if (p.FileRoots.empty()) return base::Fail("paired Agent does not authorize file transfer");
  } else if (stream_type == session::kStreamShell) {
    if (!p.Shell) return base::Fail("paired Agent does not authorize shell");
  } else if (stream_type == session::kStreamDiagnostic || stream_type == session::kStreamPathSelection) {
    if (!p.Diagnostic) return base::Fail("paired Agent does not authorize diagnostics");
  } else if (stream_type == session::kStreamTCPForward) {
    if (p.TCPTargets.empty()) return base::Fail("paired Agent does not authorize TCP forwarding");
  } else if (stream_type == session::kStreamPrivilegedAction) {
    if (pairing.AuthorizationKind == state::kAuthorizationDelegation)
      return base::Fail("delegated Admin cannot request privileged actions");
  } else {
    return base::Fail("unsupported secure stream type");
  }
  return base::Ok();
}

Result<std::string> readRelayCA(const std::string& path) {
  // Opened without blocking and examined through the descriptor like every
  // other input: a FIFO or a device named as the CA is refused at once, and
  // no more than the limit plus one byte is read. A CA is public, so any
  // owner and mode will do.
  base::PrivateFileOptions options = base::PrivateFileOptions::AnyMode(kMaxRelayCASize);
  options.follow_symlinks = true;
  return base::ReadPrivateFile(path, options);
}

Result<transport::wss::TLSConfig> outerTLS(const std::string& relay_ca_path, const std::string& relay_server_name) {
  std::optional<std::string> pem;
  // Without a CA path pem stays empty, so NewTLSConfig receives nullopt.
  if (!relay_ca_path.empty()) {
    auto contents = readRelayCA(relay_ca_path);
    if (!contents) return base::Fail(contents.error());
    pem = std::move(*contents);
  }
  return transport::wss::NewTLSConfig(pem, relay_server_name);
}

}  // namespace brantel::admincore
