// The peer-to-peer road of a pooled entry: a relay session carries the
// signalling, the ICE/QUIC carrier finds and opens the path, and a fresh
// "diagnostic" session is authenticated on the QUIC stream.
#include <optional>

#include "internal/admincore/client.h"
#include "internal/admincore/ice_hints.h"
#include "internal/admincore/internal.h"
#include "internal/base/ipaddr.h"
#include "internal/base/stagetrace.h"
#include "internal/netio/tls.h"
#include "internal/securechannel/securechannel.h"
#include "internal/session/proof.h"
#include "internal/transport/ice/offer.h"
#include "internal/transport/ice/options.h"
#include "internal/transport/ice/path.h"
#include "internal/transport/icequic/signaling.h"
#include "internal/transport/quic/quic.h"

namespace brantel::admincore {

namespace {

using base::Context;
namespace icequic = transport::icequic;

inline constexpr std::string_view kErrSignalingTransport =
    "path selection requires the existing authenticated endpoint transport";

// The QUIC connection's remote endpoint, when it reads as IP and port.
std::optional<icequic::AddrPort> remoteEndpoint(const icequic::Conn& conn) {
  auto parsed = base::ParseAddrPort(conn.RemoteAddr().String());
  if (!parsed) return std::nullopt;
  auto ip = icequic::Addr::Parse(parsed->Addr());
  if (!ip) return std::nullopt;
  return icequic::AddrPort{*ip, parsed->port};
}

}  // namespace

Result<SecureSession> Client::openICE(const Context& ctx, uint16_t version) const {
  base::StageSpan signaling_span("ice-signalling-session");
  auto signaling = openFresh(ctx, session::kStreamPathSelection);
  signaling_span.End();
  if (!signaling) return base::Fail(signaling.error());
  // The signalling session lives only as long as this opening.
  struct CloseSignaling {
    SecureSession& s;
    ~CloseSignaling() { (void)s.Close(); }
  } close_signaling{*signaling};

  auto tls = securechannel::ClientConfig(signaling->Local.Data.Local, signaling->Local.Secrets, signaling->Pairing.Peer);
  if (!tls) return base::Fail(tls.error());

  icequic::Binding binding;
  binding.Admin = signaling->Local.Data.Local.DeviceInstanceID;
  binding.Agent = signaling->Pairing.Peer.DeviceInstanceID;
  binding.Session = signaling->Info.SessionID;

  auto* stream = dynamic_cast<netio::TlsConn*>(signaling->Secure.get());
  if (!stream) return base::Fail(std::string(kErrSignalingTransport));

  icequic::Options options;
  options.Version = version;
  options.STUN = config_.P2PSTUN;
  options.PortPrediction = config_.P2PPortPrediction;
  if (ice_test_) options.IncludeLoopback = ice_test_->include_loopback;
  const std::string hint_binding = iceHintBinding(*signaling);
  const std::string observer = iceHintObserver(*signaling);
  if (options.PortPrediction) {
    options.PeerHintsForIP = [state_path = config_.StatePath, hint_binding, observer,
                              wall = clocks_.wall](const icequic::Addr& ip) {
      return loadICEHintsForIP(state_path, hint_binding, observer, ip, wall->Now());
    };
  }

  const IceDialFunc& dial = ice_test_ && ice_test_->dial ? ice_test_->dial : IceDialFunc(icequic::Dial);
  auto conn = dial(ctx, *stream, *tls, options, binding);
  if (!conn) return base::Fail(conn.error());

  std::shared_ptr<netio::Conn> carrier = *conn;
  // The hello and the proofs bound their I/O by `ctx` in deadline scopes.
  base::StageSpan authentication("quic-authentication");
  auto info = session::OpenAuthenticatedClient(ctx, **conn, session::kStreamDiagnostic, signaling->Local.Data.Local,
                                               signaling->Local.Secrets, signaling->Pairing.Peer);
  authentication.End();
  if (!info) {
    (void)carrier->Close();
    return base::Fail(base::Wrap("QUIC dual-identity session failed closed", info.error()));
  }
  if (auto err = ctx.Err()) {
    // Authenticated, but the context ended meanwhile: the path is not
    // handed out.
    (void)carrier->Close();
    return base::Fail(*err);
  }
  info->Transport = std::string(kTransportDirectQUIC);
  info->PathGeneration = (*conn)->Generation();

  if (options.PortPrediction) {
    if (auto endpoint = remoteEndpoint(**conn))
      rememberICEObservation(config_.StatePath, hint_binding, observer, clocks_.wall->Now(), *endpoint);
  }

  SecureSession s;
  s.Local = signaling->Local;
  s.Pairing = signaling->Pairing;
  s.Carrier = carrier;
  s.Secure = std::move(carrier);
  s.Info = std::move(*info);
  return s;
}

}  // namespace brantel::admincore
