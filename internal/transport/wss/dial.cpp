/*
 * Dials the relay carrier in two bounded stages. Under the handshake time-out, Upgrade has OpenTCP
 * reach the relay, either directly or through an HTTP CONNECT proxy. It then layers the outer TLS
 * client on that connection and runs the WebSocket opening handshake. Dial then reads the fixed
 * rendezvous marker under a separate read deadline. Each `fail` lambda closes the connection it
 * holds before returning, so no failed path leaves a socket open.
 */
#include "internal/transport/wss/dial.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "internal/netio/deadline_scope.h"
#include "internal/netio/socket.h"
#include "internal/netio/tls.h"
#include "internal/transport/wss/handshake_internal.h"
#include "internal/transport/wss/internal.h"
#include "internal/transport/wss/url.h"

namespace brantel::transport::wss {

namespace {

using base::Context;
using base::Error;
using base::Result;
using base::Status;

// Built once and returned by reference, so every handshake offers exactly the one relay
// subprotocol from the same vector.
const std::vector<std::string>& Offer() {
  static const std::vector<std::string> offer = {std::string(kSubprotocol)};
  return offer;
}

// TLS 1.3 at least, the server name sent (for host names) and checked
// against the certificate (host name or IP address).
Status ConfigureClient(SSL* ssl, const std::string& server_name) {
  // Only raises the minimum. A context already at TLS 1.3 or above keeps its setting, and an unset
  // minimum (0) is raised to TLS 1.3.
  if (SSL_get_min_proto_version(ssl) < TLS1_3_VERSION && SSL_set_min_proto_version(ssl, TLS1_3_VERSION) != 1)
    return base::Fail("tls: cannot require TLS 1.3");
  unsigned char addr[sizeof(in6_addr)];
  const bool is_ip = inet_pton(AF_INET, server_name.c_str(), addr) == 1 ||
                     inet_pton(AF_INET6, server_name.c_str(), addr) == 1;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // Addresses get no SNI and are matched against the certificate's IP entries. Names are sent as
  // SNI and matched as host names.
  if (is_ip) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, server_name.c_str()) != 1)
      return base::Fail("tls: invalid relay server address \"" + server_name + "\"");
  } else {
    if (SSL_set_tlsext_host_name(ssl, server_name.c_str()) != 1 || SSL_set1_host(ssl, server_name.c_str()) != 1)
      return base::Fail("tls: invalid relay server name \"" + server_name + "\"");
  }
  // With no verify callback, a chain or name mismatch fails the handshake.
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  return base::Ok();
}

Status WriteAll(netio::Conn& conn, std::string_view text) {
  return base::WriteFull(conn, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// The TCP connection to the relay, through the proxy the environment names
// (never for loopback).
Result<std::shared_ptr<netio::Conn>> OpenTCP(const Context& ctx, const DialConfig& config, const URL& url) {
  // A URL without a port means the relay listens on 443.
  const std::string port = url.PortOr("443");
  auto proxy = ProxyFor(ProxyConfigFromEnvironment(config.Environment), url.host, port);
  if (!proxy) return base::Fail(proxy.error());
  // An empty proxy result means a direct connection, for example for loopback.
  if (!*proxy) return config.Dial(ctx, netio::JoinHostPort(url.host, static_cast<uint16_t>(std::stoi(port))));

  const ProxyTarget& target = **proxy;
  auto conn = config.Dial(ctx, netio::JoinHostPort(target.host, static_cast<uint16_t>(std::stoi(target.port))));
  if (!conn) return base::Fail(Wrap("proxyconnect tcp", conn.error()));
  // Closes the proxy connection and labels every later failure as a proxy failure.
  auto fail = [&](Error e) -> Result<std::shared_ptr<netio::Conn>> {
    (void)(*conn)->Close();
    return base::Fail(Wrap("proxyconnect tcp", base::ContextErrorOr(ctx, e)));
  };
  {
    // The deadline covers only the CONNECT exchange and is removed when this block ends.
    netio::DeadlineScope bounded(ctx, **conn);
    if (!bounded.Applied()) return fail(bounded.Applied().error());
    if (auto st = WriteAll(**conn, ConnectRequest(target, url.host, port)); !st) return fail(st.error());
    std::string rest;
    auto head = ReadResponseHead(**conn, rest);
    if (!head) return fail(head.error());
    if (head->status != 200)
      return fail(Error("proxy refused CONNECT with HTTP " + std::to_string(head->status)));
    // Nothing may come before our TLS hello.
    if (!rest.empty()) return fail(Error("proxy sent data before the tunnel was used"));
  }
  // Checked after the scope, so a context that ended during the exchange still fails.
  if (auto err = ctx.Err()) return fail(*err);
  return *conn;
}

// TCP (perhaps through the proxy), outer TLS and the WebSocket opening
// handshake, all bounded by ctx.
Result<ClientHandshakeResult> Upgrade(const Context& ctx, const DialConfig& config, const URL& url) {
  auto tcp = OpenTCP(ctx, config, url);
  if (!tcp) return base::Fail(tcp.error());
  std::shared_ptr<netio::Conn> conn = *tcp;
  auto fail = [&](const Error& e) -> Result<ClientHandshakeResult> {
    (void)conn->Close();
    // Upgrade-status errors pass through unchanged, so Dial can find them and build an
    // HTTPStatusError.
    if (base::As<UpgradeResponseStatus>(e)) return base::Fail(e);
    return base::Fail(base::ContextErrorOr(ctx, e));
  };
  // The TCP connection carries the deadline of every step below; leaving
  // the scope takes it off again.
  netio::DeadlineScope bounded(ctx, **tcp);
  // Every step below runs under this deadline, which is taken off when Upgrade returns.
  if (!bounded.Applied()) return fail(bounded.Applied().error());

  // An explicit TLS server name overrides the URL host for both SNI and certificate checks.
  const std::string server_name = config.TLS.ServerName.empty() ? url.host : config.TLS.ServerName;
  netio::TlsOptions options;
  options.role = netio::TlsRole::kClient;
  options.configure = [server_name](SSL* ssl) -> Status { return ConfigureClient(ssl, server_name); };
  auto secure = netio::TlsConn::New(config.TLS.Context.get(), conn, std::move(options));
  if (!secure) return fail(secure.error());
  // From here on, `fail` closes the TLS connection instead of the bare TCP one.
  conn = *secure;
  if (auto st = (*secure)->HandshakeContext(ctx); !st) return fail(st.error());

  auto result = ClientHandshake(conn, url.Authority(), kPath, Offer(),
                                {{"Authorization", "Bearer " + config.Token},
                                 {"X-Brantel-Route", config.Route},
                                 {"X-Brantel-Role", config.Role}});
  if (!result) return fail(result.error());
  // A context that ended just as the handshake finished still fails the dial.
  if (auto err = ctx.Err()) return fail(*err);
  return result;
}

// Attaches the payload so base::As can find HTTPStatusError, and records `err` as the wrapped
// cause.
Error NewHTTPStatusError(int status, const Error& err) {
  return Error::WithPayload("relay rejected WebSocket upgrade with HTTP " + std::to_string(status) + ": " + err.Text(),
                            HTTPStatusError{status, err}, &err);
}

}  // namespace

Result<std::shared_ptr<WebSocketConn>> Dial(const Context& ctx, DialConfig config) {
  // Zero and negative durations both fall back to the defaults (15 s and 30 s).
  if (config.HandshakeTimeout <= std::chrono::nanoseconds::zero()) config.HandshakeTimeout = kDefaultHandshakeTimeout;
  if (config.RendezvousTimeout <= std::chrono::nanoseconds::zero()) config.RendezvousTimeout = kDefaultRendezvousTimeout;

  auto url = ParseURL(config.RelayURL);
  if (!url || url->scheme != "wss" || url->host.empty() || url->path != kPath)
    return base::Fail("relay URL must be wss://host/v1/connect");
  // All checks run before any network use. For example, a 31-byte token is refused here.
  if (config.Route.empty() || (config.Role != "admin" && config.Role != "agent") || config.Token.size() < 32 ||
      !config.TLS.Context)
    return base::Fail("incomplete WSS dial configuration");
  if (!config.Dial) {
    // The default dialer only turns DialTCP's result into the shared pointer that DialConfig::Dial
    // returns.
    config.Dial = [](const Context& c, std::string_view address) -> Result<std::shared_ptr<netio::Conn>> {
      auto conn = netio::DialTCP(c, address);
      if (!conn) return base::Fail(conn.error());
      return std::shared_ptr<netio::Conn>(*std::move(conn));
    };
  }
  if (!config.Environment) config.Environment = ProcessEnvironment();

  std::shared_ptr<WebSocketConn> ws;
  {
    // The handshake context lives only for Upgrade. Calling cancel right after it ends means the
    // WebSocket is not bound to hctx afterwards.
    auto [hctx, cancel] =
        base::WithTimeout(ctx, std::chrono::duration_cast<Context::Clock::duration>(config.HandshakeTimeout));
    auto up = Upgrade(hctx, config, *url);
    cancel();
    if (!up) {
      if (const auto* status = base::As<UpgradeResponseStatus>(up.error()))
        return base::Fail(NewHTTPStatusError(status->status, up.error()));
      return base::Fail(Wrap("connect to relay", up.error()));
    }
    ws = up->conn;
    // A relay that picked no subprotocol, or another one, is closed with 1008 before any marker is
    // read.
    if (up->subprotocol != kSubprotocol) {
      (void)ws->CloseWithStatus(kClosePolicyViolation, "subprotocol required");
      return base::Fail("relay did not negotiate required subprotocol");
    }
  }

  // Wait for the marker: bounded by the rendezvous time-out (on the
  // context's clock) and ended at once by the end of the caller's context.
  std::array<uint8_t, kMarker.size()> marker{};
  Status got = base::Ok();
  {
    // Only reads are bounded, by the rendezvous time-out measured against ctx.
    netio::DeadlineScope rendezvous(ctx, *ws, std::chrono::duration_cast<netio::Clock::duration>(config.RendezvousTimeout),
                                    netio::DeadlineScope::Direction::Read);
    if (!rendezvous.Applied()) {
      (void)ws->Close();
      return base::Fail(Wrap("set rendezvous deadline", rendezvous.Applied().error()));
    }
    // ReadFull needs all 18 marker bytes, so a short read or a closed relay fails the wait.
    got = base::ReadFull(*ws, marker);
    // A context that ended as the marker came still fails the dial.
    if (got && ctx.Done()) got = base::Fail(ctx.Err().value_or(base::ErrCanceled()));
  }
  if (!got) {
    (void)ws->Close();
    return base::Fail(Wrap("wait for relay rendezvous", base::ContextErrorOr(ctx, got.error())));
  }
  // Compares byte for byte; any difference means the relay did not confirm the pairing.
  if (std::memcmp(marker.data(), kMarker.data(), kMarker.size()) != 0) {
    (void)ws->Close();
    return base::Fail("relay returned an invalid rendezvous marker");
  }
  return ws;
}

}  // namespace brantel::transport::wss
