// Connections: the blocking, deadline-aware byte streams every layer uses.
//
// A Conn is a full-duplex byte stream. Rules of use:
//  - Read and Write block. One thread may read while another writes; two
//    readers (or two writers) at once are serialized.
//  - Close may be called from any thread at any time and wakes every blocked
//    call, which then fails with ErrClosed(). Later calls fail the same way.
//  - Deadlines are steady-clock time points that apply to pending and future
//    calls. A call blocked past its deadline fails with ErrTimeout(); the
//    connection stays usable and a later deadline (or none) lets it go on.
//    TimePoint{} (the zero value) clears a deadline. Changing a deadline from
//    another thread wakes a blocked call so it sees the new value.
//  - End of stream is ErrEOF() itself. Operating-system failures keep their
//    errno (ErrnoOf) and the usual text: "read: connection reset by peer",
//    "write: broken pipe".
//
// Optional abilities are small interfaces (facets) below. Find one with
// FacetOf<F>(conn): it tries the connection's own type first and then asks
// Conn::Facet, through which a wrapper can offer a facet of what it wraps.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <typeinfo>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"

namespace brantel::netio {

using base::Error;
using base::Result;
using base::Status;

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// A network address as its network name ("tcp", "unix", "pipe", "wss"...)
// and its text ("127.0.0.1:443", "[::1]:8080", "/run/x.sock").
struct Addr {
  std::string network;
  std::string address;
  const std::string& String() const { return address; }
  bool operator==(const Addr&) const = default;
};

class Conn : public base::Reader, public base::Writer {
 public:
  ~Conn() override = default;

  Result<size_t> Read(std::span<uint8_t> buf) override = 0;
  Result<size_t> Write(std::span<const uint8_t> buf) override = 0;

  // Closes both directions and wakes blocked calls. A second Close fails
  // with ErrClosed().
  virtual Status Close() = 0;

  // Sets the read and the write deadline.
  virtual Status SetDeadline(TimePoint t) {
    if (auto s = SetReadDeadline(t); !s) return s;
    return SetWriteDeadline(t);
  }
  virtual Status SetReadDeadline(TimePoint t) = 0;
  virtual Status SetWriteDeadline(TimePoint t) = 0;

  virtual Addr LocalAddr() const = 0;
  virtual Addr RemoteAddr() const = 0;

  // A facet this connection offers without being of that type (a wrapper
  // passing on its carrier's or parent's), or nullptr. `type` is the facet
  // interface's typeid; the result points to an object of that interface.
  virtual void* Facet(const std::type_info& type) {
    (void)type;
    return nullptr;
  }
};

// Half-close: the peer reads end of stream, this side can still read.
class CloseWriter {
 public:
  virtual ~CloseWriter() = default;
  virtual Status CloseWrite() = 0;
};

// What a TLS connection negotiated, as every layer above sees it.
struct ConnectionState {
  uint16_t version = 0;  // 0x0304 for TLS 1.3
  bool handshake_complete = false;
  bool did_resume = false;
  uint16_t group = 0;        // TLS code point of the key exchange group, 4588 for X25519MLKEM768
  std::string group_name;    // its registered name, "X25519MLKEM768"
  std::string cipher_suite;  // e.g. "TLS_AES_256_GCM_SHA384"
  std::string negotiated_protocol;  // ALPN, empty when none
  bool negotiated_protocol_is_mutual = false;
  std::string server_name;
  std::vector<std::vector<uint8_t>> peer_certificates;  // DER, leaf first

  // RFC 8446 section 7.5 exporter of this session. Empty before the handshake
  // completed.
  using Exporter = std::function<Result<std::vector<uint8_t>>(
      std::string_view label, std::span<const uint8_t> context, size_t length)>;
  Exporter export_keying_material;
};

class ConnectionStateSource {
 public:
  virtual ~ConnectionStateSource() = default;
  virtual netio::ConnectionState ConnectionState() = 0;
};

// Runs (or for a connection that needs none, checks) the handshake, bound to
// the context: when it ends, the failure is the context's error.
class HandshakeRunner {
 public:
  virtual ~HandshakeRunner() = default;
  virtual Status HandshakeContext(const base::Context& ctx) = 0;
};

// A connection that is one scoped part of a larger session (a multiplexed
// stream, a path) names that scope; session identifiers cover it.
class SessionScoper {
 public:
  virtual ~SessionScoper() = default;
  virtual std::string SessionScope() = 0;
};

template <class F>
F* FacetOf(Conn& conn) {
  if (auto* f = dynamic_cast<F*>(&conn)) return f;
  return static_cast<F*>(conn.Facet(typeid(F)));
}

// Closes `conn` on a short-lived thread of its own (inline if no thread can
// be started). For callbacks that must stay quick, such as AfterFunc's: a
// TLS close may wait on its carrier to send close_notify.
void CloseInBackground(std::shared_ptr<Conn> conn);

// The context's deadline as a deadline for a real connection: none when the
// context runs on a clock other than the system's steady clock (a test's
// virtual time), whose times mean nothing to a socket; its end is then
// enforced only by closing the connection or pulling its deadline in (see
// DeadlineScope).
std::optional<TimePoint> ConnDeadline(const base::Context& ctx);

}  // namespace brantel::netio
