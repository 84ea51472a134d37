// Package-private parts of the relay carrier: the frame encoders, the
// proxy choice from the environment, percent-decoding, and the client's
// opening handshake that Dial runs.
// Used by the package's sources and tests only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/netio/conn.h"
#include "internal/transport/wss/frame.h"
#include "internal/transport/wss/handshake_internal.h"
#include "internal/transport/wss/proxy.h"
#include "internal/transport/wss/url.h"
#include "internal/transport/wss/websocket.h"

namespace brantel::transport::wss {

// --- frames ---------------------------------------------------------------

// XORs `data` with the key, `offset` being the position of data[0] within
// the frame's payload (so a payload can be unmasked in pieces).
void ApplyMask(char* data, size_t size, const MaskKey& key, uint64_t offset);

// One whole frame: header (with the shortest length encoding) and payload,
// masked with `mask` when given (a client must mask every frame).
std::string EncodeFrame(Opcode opcode, bool fin, std::string_view payload, const std::optional<MaskKey>& mask);
// The same into `out` (replacing what it held), so that a writer can keep
// one buffer for every frame.
void EncodeFrameInto(std::string& out, Opcode opcode, bool fin, std::string_view payload,
                     const std::optional<MaskKey>& mask);
// The same appended to what `out` holds, so that frames sent together are
// encoded straight into one buffer.
void AppendFrame(std::string& out, Opcode opcode, bool fin, std::string_view payload,
                 const std::optional<MaskKey>& mask);

// The payload of a close frame: the code in network order and the reason,
// cut at a character boundary so the payload fits a control frame.
std::string EncodeClosePayload(uint16_t code, std::string_view reason);

// True for codes a peer may put in a close frame.
bool ValidCloseCode(uint16_t code);

// --- proxy ----------------------------------------------------------------

// The process environment (getenv) as an EnvLookup.
EnvLookup ProcessEnvironment();

struct ProxyConfig {
  std::string https_proxy;
  std::string no_proxy;
};
ProxyConfig ProxyConfigFromEnvironment(const EnvLookup& env);

// Where to tunnel through, for an "http" proxy (a proxy value without a
// scheme is taken as http).
struct ProxyTarget {
  std::string host;  // without brackets
  std::string port;  // default 80
  // "Basic ..." when the proxy URL has user information, else empty.
  std::string authorization;
};

// The proxy for a connection to host:port, or nullopt for a direct one.
// A proxy value that does not parse, or one of an unsupported scheme, fails.
base::Result<std::optional<ProxyTarget>> ProxyFor(const ProxyConfig& config, std::string_view host,
                                                  std::string_view port);

// The CONNECT request for host:port through `proxy`.
std::string ConnectRequest(const ProxyTarget& proxy, std::string_view host, std::string_view port);

// --- URLs -----------------------------------------------------------------

// Percent-decodes user information ("%40" is "@"); an invalid escape fails.
base::Result<std::string> PercentDecode(std::string_view text);

// --- opening handshake ----------------------------------------------------

// Payload of a handshake failure after which a response head arrived: its
// status code (Dial turns it into an HTTPStatusError).
struct UpgradeResponseStatus {
  int status = 0;
};

struct ClientHandshakeResult {
  std::shared_ptr<WebSocketConn> conn;
  // The subprotocol the server chose, empty when it chose none (the
  // caller decides whether that will do).
  std::string subprotocol;
};

// Runs the client's opening handshake on `conn`: the upgrade request (a
// fresh key, Host `host`, the request target, the offered subprotocols and
// `headers`), the response head and its checks. Bytes read past the head
// stay with the WebSocket. Failures with a response carry an
// UpgradeResponseStatus; I/O errors are the connection's. `conn` is not
// closed on failure: the caller owns it until success.
Result<ClientHandshakeResult> ClientHandshake(const std::shared_ptr<netio::Conn>& conn, std::string_view host,
                                              std::string_view target, const std::vector<std::string>& subprotocols,
                                              const HeaderList& headers);

// Reads from `conn` until `bytes` holds a whole HTTP response head, returns
// it and leaves in `bytes` what followed it. End of stream before the end
// of the head is ErrUnexpectedEOF().
Result<ResponseHead> ReadResponseHead(netio::Conn& conn, std::string& bytes);

}  // namespace brantel::transport::wss
