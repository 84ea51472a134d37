// The HTTP/1.1 side of the WebSocket opening (RFC 6455, section 4): the
// upgrade request, the response head and its checks. Pure functions of
// bytes; the connection code reads and writes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace brantel::transport::wss {

// A fresh Sec-WebSocket-Key: 16 random bytes in base64.
base::Result<std::string> NewClientKey();

// The Sec-WebSocket-Accept value a server must answer for `key`:
// base64(SHA-1(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11")).
std::string AcceptKey(std::string_view key);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// "GET <target> HTTP/1.1" with Host, the upgrade headers, the key, version
// 13, the offered subprotocols (if any) and `extra` headers. Fails when a
// name or value could change the request's shape (CR, LF, NUL, or a name
// that is not an HTTP token).
base::Result<std::string> UpgradeRequest(std::string_view host, std::string_view target,
                                         std::string_view key,
                                         const std::vector<std::string>& subprotocols,
                                         const HeaderList& extra);

// The status line and header fields of an HTTP/1.1 response.
struct ResponseHead {
  int status = 0;
  std::string reason;
  HeaderList fields;

  // The first value of a field (names compare ignoring case), or nullopt.
  std::optional<std::string> Field(std::string_view name) const;
  // Every value of a field, comma-separated lists split and trimmed.
  std::vector<std::string> Tokens(std::string_view name) const;
};

// Parses the response head at the start of `bytes`. nullopt: the head is
// not complete yet (read more and call again with all bytes so far).
// Otherwise the head and how many bytes it took; what follows is the body
// or, after an upgrade, WebSocket frames. A head over `limit` bytes or a
// malformed one fails.
struct ParsedHead {
  ResponseHead head;
  size_t size = 0;
};
base::Result<std::optional<ParsedHead>> ParseResponseHead(std::string_view bytes, size_t limit = 16384);

// Checks a response to an upgrade request sent with `key` and offering
// `subprotocols`: status 101, "Upgrade: websocket", "Connection: upgrade",
// the accept key, no extension, and a subprotocol (if the server chose one)
// among those offered. Returns the chosen subprotocol (empty when none).
base::Result<std::string> CheckUpgradeResponse(const ResponseHead& head, std::string_view key,
                                               const std::vector<std::string>& subprotocols);

}  // namespace brantel::transport::wss
