// The relay carrier: a WebSocket over TLS to the relay that joins the Admin
// and the Agent of one route. Dial opens it with the route, the role and
// the bearer token, insists on the relay's subprotocol and waits for the
// relay's rendezvous marker (the peer is there); from then on the WebSocket
// is a plain byte stream for the end-to-end TLS session.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/netio/conn.h"
#include "internal/transport/wss/proxy.h"
#include "internal/transport/wss/tls_config.h"
#include "internal/transport/wss/websocket.h"

namespace brantel::transport::wss {

inline constexpr std::string_view kPath = "/v1/connect";
inline constexpr std::string_view kSubprotocol = "brantel-relay-v1";
inline constexpr std::string_view kMarker = "Brantel-Paired-v1\n";  // 18 bytes
inline constexpr auto kDefaultHandshakeTimeout = std::chrono::seconds(15);
inline constexpr auto kDefaultRendezvousTimeout = std::chrono::seconds(30);

// Opens the TCP connection to "host:port" (the relay or the proxy).
using DialFunc =
    std::function<base::Result<std::shared_ptr<netio::Conn>>(const base::Context& ctx, std::string_view address)>;

struct DialConfig {
  // Exactly of the form wss://host[:port]/v1/connect.
  std::string RelayURL;
  // Names the Admin-Agent pair at the relay.
  std::string Route;
  // "admin" or "agent".
  std::string Role;
  // The bearer token, at least 32 bytes.
  std::string Token;
  // The outer TLS client configuration toward the relay (NewTLSConfig);
  // a connection never speaks below TLS 1.3, whatever its context allows.
  // Required (a null Context is refused).
  TLSConfig TLS;
  // Bounds the TCP and TLS connection, the upgrade and the wait for the
  // response head; zero: 15 s.
  std::chrono::nanoseconds HandshakeTimeout{0};
  // Bounds the wait for the marker; zero: 30 s.
  std::chrono::nanoseconds RendezvousTimeout{0};
  // Opens TCP connections; empty: netio's TCP dialer.
  DialFunc Dial;
  // Where the proxy variables are read; empty: the process environment.
  EnvLookup Environment;
};

// The relay answered the upgrade with an HTTP response that was not a
// successful upgrade. Found with base::As<HTTPStatusError>(err); the error
// itself reads "relay rejected WebSocket upgrade with HTTP <status>: <Err>"
// and unwraps (for Is) to Err.
struct HTTPStatusError {
  int StatusCode = 0;
  base::Error Err{""};
};

// Dials the relay. Errors, each closing whatever was opened:
//   "relay URL must be wss://host/v1/connect"
//   "incomplete WSS dial configuration"            (before any network use)
//   an HTTPStatusError                              (the relay refused)
//   "connect to relay: %w"                          (no response: TCP, proxy, TLS, I/O)
//   "relay did not negotiate required subprotocol"  (closed with 1008 "subprotocol required")
//   "set rendezvous deadline: %w"
//   "wait for relay rendezvous: %w"                 (no peer in time, context ended, relay closed)
//   "relay returned an invalid rendezvous marker"
//   "clear rendezvous deadline: %w"
// Once Dial has returned, the stream is no longer bound to `ctx`; its next
// bytes are the peer's.
base::Result<std::shared_ptr<WebSocketConn>> Dial(const base::Context& ctx, DialConfig config);

}  // namespace brantel::transport::wss
