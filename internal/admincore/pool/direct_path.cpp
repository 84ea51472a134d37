// The better paths a pooled entry may move to: a direct TCP listener that
// the Agent offers on the local network, else the peer-to-peer ICE/QUIC
// path. Each is authenticated as a fresh "diagnostic" session and asked
// again what it offers before the pool adopts it.
#include "internal/admincore/client.h"
#include "internal/admincore/opener/retry.h"
#include "internal/admincore/pool/internal.h"
#include "internal/admincore/pool/pool.h"
#include "internal/admincore/trace.h"
#include "internal/transport/directtcp/offer.h"
#include "internal/transport/ice/path.h"
#include "internal/transport/quic/quic.h"
#include "internal/transport/ice/options.h"

namespace brantel::admincore {

namespace {

using base::Context;

bool onLink(std::string_view address, const InterfaceLister& interfaces) {
  if (!interfaces) return transport::directtcp::OnLink(address);
  auto list = interfaces();
  return list && transport::directtcp::onLinkIn(address, *list);
}

}  // namespace

Result<PreparedPath> SessionPool::prepareDirect(const Context& ctx, const Client& client,
                                                const session::DiagnosticResponse& answer) const {
  const base::WallClock& wall = *options_.clocks.wall;
  const InterfaceLister& interfaces = options_.interfaces;
  PreparedPath out{std::nullopt, std::string(kPathReasonAgentDirectDisabled)};
  if (answer.Direct) {
    const transport::directtcp::Offer& offer = *answer.Direct;
    auto local = client.load();
    if (!local) return base::Fail(local.error());
    const admincore::Config config = client.Config();
    auto pairing = local->PairedPeerIdentity("agent", config.AgentSubject, config.AgentInstance);
    if (!pairing) return base::Fail(pairing.error());
    const std::string agent_instance = pairing->Peer.DeviceInstanceID;
    const std::string admin_instance = local->Data.Local.DeviceInstanceID;
    if (auto v = offer.Validate(agent_instance, admin_instance, wall.Now()); !v) return base::Fail(v.error());
    out.Reason = std::string(kPathReasonDirectOffLink);
    if (onLink(offer.Address, interfaces)) {
      auto s = client.openFreshOn(ctx, session::kStreamDiagnostic, offer.Address, offer.Generation);
      if (s) {
        auto again = queryParent(ctx, *s, true);
        if (!again) {
          (void)s->Close();
          return base::Fail(again.error());
        }
        // The listener must still be the one the relay announced, and able
        // to carry logical streams.
        const bool same = again->Direct && again->Direct->Validate(agent_instance, admin_instance, wall.Now()) &&
                          again->Direct->Address == offer.Address && again->Direct->Generation == offer.Generation &&
                          hasMultiplex(again->Capabilities);
        if (!same) {
          (void)s->Close();
          return base::Fail(std::string(kErrDirectListenerChanged));
        }
        out.Parent = std::move(*s);
        out.Reason = std::string(kPathReasonDirectReady);
        return out;
      }
      if (!base::As<directDialError>(s.error()) || ctx.Done()) return base::Fail(s.error());
      traceConnection(ctx, kStageDirectUnreachableRelayRetained, Context::Clock::now());
      out.Reason = std::string(kPathReasonDirectUnreachable);
    }
  }

  const uint16_t version = transport::icequic::VersionForCapabilities(answer.Capabilities);
  if (version == 0) return out;
  auto s = client.openICE(ctx, version);
  if (!s) {
    // As on the direct road, a handshake that failed before the peer sent
    // its credentials shows no impostor, only a path not reached.
    const bool unreachable = base::Is(s.error(), transport::icequic::ErrPathUnavailable()) ||
                             base::As<transport::icequic::RefusedBeforeCredentials>(s.error());
    if (unreachable && !ctx.Done()) {
      out.Reason = std::string(kPathReasonUDPUnreachable);
      return out;
    }
    return base::Fail(s.error());
  }
  auto capabilities = queryParent(ctx, *s, false);
  if (!capabilities) {
    (void)s->Close();
    return base::Fail(capabilities.error());
  }
  if (!hasMultiplex(capabilities->Capabilities)) {
    (void)s->Close();
    return base::Fail(std::string(kErrQUICWithoutMultiplex));
  }
  out.Parent = std::move(*s);
  out.Reason = std::string(kPathReasonDirectReady);
  return out;
}

}  // namespace brantel::admincore
