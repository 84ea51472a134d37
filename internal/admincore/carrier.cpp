// The relay and the direct TCP carrier of a fresh opening.
#include "internal/admincore/carrier_internal.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>

#include "internal/admincore/client.h"
#include "internal/admincore/opener/retry.h"
#include "internal/admincore/trace.h"
#include "internal/netio/socket.h"
#include "internal/node/node.h"
#include "internal/transport/wss/dial.h"
#include "internal/transport/wss/tls_config.h"

namespace brantel::admincore {

namespace {

using base::Context;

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

// The relay dial with its retries: the relay carrier's Dial as "admin" with
// 5 s handshake and rendezvous time-outs, again every 300 ms until ctx
// ends. A refusal with an HTTP status from 400 to 499 is returned at once,
// as it is. When ctx ends: "relay rendezvous failed before timeout: %w"
// around the last dial error (or ctx's error when no attempt was made).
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
  return base::Fail(base::Wrap("relay rendezvous failed before timeout", cause));
}

class RelayCarrier final : public CarrierDialer {
 public:
  RelayCarrier(const Config& config, std::string token, transport::wss::TLSConfig outer)
      : url_(config.RelayURL), route_(config.Route), token_(std::move(token)), outer_(std::move(outer)) {}

  std::string_view Transport() const override { return kTransportRelayWSS; }
  std::string_view Stage() const override { return kStageRelayRendezvous; }
  Result<std::shared_ptr<netio::Conn>> Dial(const Context& ctx) const override {
    auto c = dialCarrier(ctx, url_, route_, token_, outer_);
    if (!c && relayNetworkUnavailable(c.error())) return base::Fail(newRelayDialError(c.error(), ctx.Err()));
    return c;
  }

 private:
  std::string url_, route_, token_;
  transport::wss::TLSConfig outer_;
};

class DirectCarrier final : public CarrierDialer {
 public:
  explicit DirectCarrier(std::string_view address) : address_(address) {}

  std::string_view Transport() const override { return kTransportDirectTCP; }
  std::string_view Stage() const override { return kStageDirectConnect; }
  Result<std::shared_ptr<netio::Conn>> Dial(const Context& ctx) const override {
    auto [dial_ctx, cancel] = base::WithTimeout(ctx, kDirectConnectTimeout);
    auto conn = netio::DialTCP(dial_ctx, address_);
    cancel();
    if (!conn) return base::Fail(newDirectDialError(markDialError(conn.error()), ctx.Err()));
    setKeepAlive(**conn, kDirectKeepAlive);
    return std::shared_ptr<netio::Conn>(*conn);
  }

 private:
  std::string address_;
};

}  // namespace

Result<std::unique_ptr<CarrierDialer>> chooseCarrier(const Config& config, std::string_view direct_address) {
  if (!direct_address.empty()) return std::make_unique<DirectCarrier>(direct_address);
  auto token = node::ReadSecretFile(config.TokenFile);
  if (!token) return base::Fail(token.error());
  auto outer = outerTLS(config.RelayCA, config.RelayServerName);
  if (!outer) return base::Fail(outer.error());
  return std::make_unique<RelayCarrier>(config, std::move(*token), std::move(*outer));
}

}  // namespace brantel::admincore
