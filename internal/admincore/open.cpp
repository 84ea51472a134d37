// The fresh opening of one session in this process, and the relay dial
// with its retries.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>

#include "internal/admincore/client.h"
#include "internal/admincore/retry.h"
#include "internal/admincore/trace.h"
#include "internal/netio/socket.h"
#include "internal/securechannel/securechannel.h"
#include "internal/session/proof.h"

namespace brantel::admincore {

namespace {

using base::Context;
using base::Wrap;

// The platform's TCP dialer, its failures marked as failed dials.
Result<std::shared_ptr<netio::Conn>> dialTCPMarked(const Context& ctx, std::string_view address) {
  auto conn = netio::DialTCP(ctx, address);
  if (!conn) return base::Fail(markDialError(conn.error()));
  return std::shared_ptr<netio::Conn>(*conn);
}

// Keep-alive probes after `interval` of silence and then every `interval`.
void setKeepAlive(netio::SocketConn& conn, std::chrono::seconds interval) {
  const int fd = conn.NativeHandle();
  const int on = 1, secs = static_cast<int>(interval.count());
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

// The direct road's carrier: one TCP connection within 750 ms.
Result<std::shared_ptr<netio::Conn>> dialDirect(const Context& ctx, std::string_view address) {
  auto [dial_ctx, cancel] = base::WithTimeout(ctx, kDirectConnectTimeout);
  auto conn = netio::DialTCP(dial_ctx, address);
  cancel();
  if (!conn) return base::Fail(markDialError(conn.error()));
  setKeepAlive(**conn, kDirectKeepAlive);
  return std::shared_ptr<netio::Conn>(*conn);
}

// Ends the child context of an opening on every way out.
struct CancelOnExit {
  base::CancelFunc cancel;
  ~CancelOnExit() { cancel(); }
};

}  // namespace

Result<std::shared_ptr<netio::Conn>> dialCarrier(const Context& ctx, std::string_view relay_url,
                                                 std::string_view route, std::string_view token,
                                                 const transport::wss::TLSConfig& outer) {
  std::optional<base::Error> last;
  while (!ctx.Done()) {
    transport::wss::DialConfig config;
    config.RelayURL = std::string(relay_url);
    config.Route = std::string(route);
    config.Role = "admin";
    config.Token = std::string(token);
    config.TLS = outer;
    config.HandshakeTimeout = kRelayHandshakeTimeout;
    config.RendezvousTimeout = kRelayRendezvousTimeout;
    config.Dial = dialTCPMarked;
    auto conn = transport::wss::Dial(ctx, std::move(config));
    if (conn) return std::shared_ptr<netio::Conn>(*conn);
    if (const auto* refused = base::As<transport::wss::HTTPStatusError>(conn.error());
        refused && refused->StatusCode >= 400 && refused->StatusCode <= 499)
      return base::Fail(conn.error());
    // An attempt that the time-out cut short says only that time ran out;
    // the relay's last real answer (a 503, a refused connection) tells the
    // user more, so it stays the reported cause.
    if (!(ctx.Done() && last)) last = conn.error();
    if (!waitForRetry(ctx, kRelayRetryInterval)) break;
  }
  const base::Error cause = last ? *last : ctx.Err().value_or(base::ErrCanceled());
  return base::Fail(Wrap("relay rendezvous failed before timeout", cause));
}

Result<SecureSession> Client::openFreshOn(const Context& ctx, std::string_view stream_type,
                                          std::string_view direct_address, std::string_view path_generation) const {
  const auto start = Context::Clock::now();
  const bool direct = !direct_address.empty();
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

  std::string token;
  transport::wss::TLSConfig outer;
  if (!direct) {
    auto t = node::ReadSecretFile(config_.TokenFile);
    if (!t) return base::Fail(t.error());
    token = std::move(*t);
    auto o = outerTLS(config_.RelayCA, config_.RelayServerName);
    if (!o) return base::Fail(o.error());
    outer = std::move(*o);
  }
  auto tls = securechannel::ClientConfig(local->Data.Local, local->Secrets, pairing->Peer);
  if (!tls) return base::Fail(tls.error());
  traceConnection(ctx, kStageIdentityPrep, prepared_from);

  auto [child, cancel] = base::WithTimeout(ctx, config_.ConnectTimeout);
  CancelOnExit cancel_on_exit{cancel};
  if (auto err = child.Err()) return base::Fail(Wrap("secure session open failed before timeout", *err));

  const auto carrier_from = Context::Clock::now();
  std::shared_ptr<netio::Conn> carrier;
  if (direct) {
    auto c = dialDirect(child, direct_address);
    traceConnection(ctx, kStageDirectConnect, carrier_from);
    if (!c) return base::Fail(newDirectDialError(c.error(), child.Err()));
    carrier = std::move(*c);
  } else {
    auto c = dialCarrier(child, config_.RelayURL, config_.Route, token, outer);
    traceConnection(ctx, kStageRelayRendezvous, carrier_from);
    if (!c) {
      if (relayNetworkUnavailable(c.error())) return base::Fail(newRelayDialError(c.error(), child.Err()));
      return base::Fail(c.error());
    }
    carrier = std::move(*c);
  }

  const auto auth_from = Context::Clock::now();
  netio::CloseOnDone watcher(child, carrier);
  std::shared_ptr<netio::TlsConn> secure;
  Result<session::Info> info = [&]() -> Result<session::Info> {
    auto conn = tls->Client(carrier);
    if (!conn) return base::Fail(conn.error());
    secure = *conn;
    return session::OpenAuthenticatedClient(child, *secure, stream_type, local->Data.Local, local->Secrets,
                                            pairing->Peer);
  }();
  watcher.Release();
  if (info && child.Done()) {
    // Authenticated, but too late: the time-out or the caller ended it.
    traceConnection(ctx, kStageEndpointAuth, auth_from);
    (void)carrier->Close();
    return base::Fail(*child.Err());
  }
  traceConnection(ctx, kStageEndpointAuth, auth_from);
  if (!info) {
    (void)carrier->Close();
    return base::Fail(Wrap("dual-identity session failed closed", info.error()));
  }

  info->Transport = std::string(direct ? kTransportDirectTCP : kTransportRelayWSS);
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
