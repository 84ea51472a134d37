// The logical connection: one multiplexed stream of a pooled session, seen
// as a Connection of its own. Its bytes are the stream's; its TLS state and
// exporter are the parent session's; its scope "<parent session id>/<stream
// id>" enters the session identifier, so that a hello over the stream gets
// an identifier different from the parent's and from every other stream's.
#pragma once

#include <cstdint>
#include <memory>

#include "internal/netio/conn.h"
#include "internal/session/session.h"

namespace brantel::session {

// `stream` carries the bytes (Close closes the stream only, never the
// parent); `parent` is the pooled session's end-to-end connection, whose
// state every logical connection of it reads.
//
// Its HandshakeContext makes no handshake: the context's error when the
// context has ended; otherwise the parent must show a completed, not
// resumed TLS 1.3 handshake with the group X25519MLKEM768 and the
// application protocol "brantel/1", else "logical stream requires a fresh
// authenticated hybrid TLS parent".
std::shared_ptr<netio::Conn> LogicalConnection(std::shared_ptr<netio::Conn> stream, uint32_t stream_id,
                                               std::shared_ptr<netio::Conn> parent, const Info& parent_info);

}  // namespace brantel::session
