// Package-private parts of the session opening: its steps (the stream type
// check, the hello, the opening itself, the TLS state of a connection), the
// multiplexer's base settings and a byte view of a text.
// Used by the package's sources and tests only.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "internal/base/context.h"
#include "internal/identity/identity.h"
#include "internal/netio/conn.h"
#include "internal/session/multiplex.h"
#include "internal/session/session.h"
#include "internal/yamux/session.h"

namespace brantel::session {

// True for exactly the six stream types; every other text is refused.
bool RequiresDualIdentityProof(std::string_view stream_type);

// Opens a session for `stream_type` on `conn`: the TLS handshake under a
// 15 s deadline (or the context's earlier one), the hello and its
// acknowledgement under a fresh 15 s window, then the identifier. `local`
// gives the Admin fields of the hello and `peer` the Agent fields; no role
// check is made here (the TLS profile made it).
// Errors: "secure channel handshake: %w"; "unsupported stream type" (checked
// only after the handshake); "invalid session hello acknowledgement"; those
// of deriveInfo; deadline, frame and random-source errors as they are. When
// the context has ended, the I/O failure it caused is the context's error.
// On failure the last deadline stays on the connection; the caller closes it.
// On success the connection has no deadline.
Result<Info> OpenClient(const base::Context& ctx, netio::Conn& conn, std::string_view stream_type,
                        const identity::Bundle& local, const identity::Bundle& peer);

// expectedHello with a fresh nonce from the secure random source.
Result<Hello> newHello(std::string_view stream_type, const identity::Bundle& local, const identity::Bundle& peer);

// The TLS state of a connection, or an error when it offers none.
Result<netio::ConnectionState> connectionStateOf(netio::Conn& conn);

// The multiplexer's defaults with keep-alive on, an accept backlog of 8, a
// 256 KiB stream window, a 5 s open and a 1 s close time-out, a 10 s
// connection write time-out and a keep-alive every 15 s.
yamux::Config MultiplexConfig();

// The bytes of a text, for hashing it with other byte strings.
inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace brantel::session
