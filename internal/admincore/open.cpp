// The fresh opening of one session in this process.
#include "internal/admincore/carrier_internal.h"
#include "internal/admincore/client.h"
#include "internal/admincore/opener/retry.h"
#include "internal/admincore/trace.h"
#include "internal/base/defer.h"
#include "internal/securechannel/securechannel.h"
#include "internal/session/proof.h"

namespace brantel::admincore {

namespace {

using base::Context;
using base::Wrap;

// Ends the child context of an opening on every way out.
}  // namespace

Result<SecureSession> Client::openFreshOn(const Context& ctx, std::string_view stream_type,
                                          std::string_view direct_address, std::string_view path_generation) const {
  const auto start = Context::Clock::now();
  if (config_.RelayURL.empty() || config_.Route.empty() || config_.TokenFile.empty())
    return base::Fail("relay URL, route, and token file are required");

  auto local = load();
  if (!local) return base::Fail(local.error());
  traceConnection(ctx, kStageLocalState, start);
  const auto prepared_from = Context::Clock::now();

  auto pairing = local->PairedPeerIdentity("agent", config_.AgentSubject, config_.AgentInstance);
  if (!pairing) return base::Fail(pairing.error());
  if (auto s = delegationInWindow(*pairing, clocks_.wall->Now()); !s) return base::Fail(s.error());
  if (auto s = authorizeStream(stream_type, *pairing); !s) return base::Fail(s.error());

  auto dialer = chooseCarrier(config_, direct_address);
  if (!dialer) return base::Fail(dialer.error());
  auto tls = securechannel::ClientConfig(local->Data.Local, local->Secrets, pairing->Peer);
  if (!tls) return base::Fail(tls.error());
  traceConnection(ctx, kStageIdentityPrep, prepared_from);

  auto [child, cancel] = base::WithTimeout(ctx, config_.ConnectTimeout);
  base::Defer cancel_on_exit([cancel = cancel] { cancel(); });
  if (auto err = child.Err()) return base::Fail(Wrap("secure session open failed before timeout", *err));

  const auto carrier_from = Context::Clock::now();
  auto dialed = (*dialer)->Dial(child);
  traceConnection(ctx, (*dialer)->Stage(), carrier_from);
  if (!dialed) return base::Fail(dialed.error());
  std::shared_ptr<netio::Conn> carrier = std::move(*dialed);

  // Every step of the authentication bounds its I/O by `child` (the
  // handshake closes the carrier when it ends, the hello and the proofs run
  // in deadline scopes), so its end fails the step that runs.
  const auto auth_from = Context::Clock::now();
  std::shared_ptr<netio::TlsConn> secure;
  Result<session::Info> info = [&]() -> Result<session::Info> {
    auto conn = tls->Client(carrier);
    if (!conn) return base::Fail(conn.error());
    secure = *conn;
    return session::OpenAuthenticatedClient(child, *secure, stream_type, local->Data.Local, local->Secrets,
                                            pairing->Peer);
  }();
  if (info && child.Done()) {
    // Authenticated, but too late: the time-out or the caller ended it.
    traceConnection(ctx, kStageEndpointAuth, auth_from);
    (void)carrier->Close();
    return base::Fail(*child.Err());
  }
  traceConnection(ctx, kStageEndpointAuth, auth_from);
  if (!info) {
    (void)carrier->Close();
    const Error failed = Wrap("dual-identity session failed closed", info.error());
    // A direct listener that never sent the Agent's credentials (it reset,
    // ended the stream, fell silent or answered with bytes that are not
    // TLS) has shown nothing that failed a check: anyone on the network
    // could do as much, so it counts as a direct path not reached.
    if (!direct_address.empty() && secure && !secure->PeerCredentialsArrived())
      return base::Fail(newDirectDialError(failed, child.Err()));
    return base::Fail(failed);
  }

  info->Transport = std::string((*dialer)->Transport());
  info->PathGeneration = std::string(path_generation);
  traceConnection(ctx, kStageOpenTotal, start);
  SecureSession s;
  s.Local = std::move(*local);
  s.Pairing = std::move(*pairing);
  s.Carrier = std::move(carrier);
  s.Secure = std::move(secure);
  s.Info = std::move(*info);
  return s;
}

}  // namespace brantel::admincore
