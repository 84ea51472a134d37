// The yamux wire format and the per-stream window arithmetic, as pure
// functions: no sockets, no threads.
//
// Every frame starts with a 12-byte big-endian header: version (always 0),
// type, flags, stream id, length. For data frames the length is the number
// of payload bytes that follow; for window updates it is the window delta;
// for pings an opaque value echoed back; for go-away the reason code.
// Stream id 0 names the session itself (ping, go-away). The client opens odd
// stream ids, the server even ones.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "internal/base/error.h"

namespace brantel::yamux {

using base::Error;
using base::Result;
using base::Status;

inline constexpr uint8_t kProtocolVersion = 0;
inline constexpr size_t kHeaderSize = 12;
// Every stream starts with this window in both directions.
inline constexpr uint32_t kInitialStreamWindow = 256 * 1024;

enum class Type : uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };

enum Flag : uint16_t {
  kFlagSYN = 0x1,  // opens a stream, or asks for a ping answer
  kFlagACK = 0x2,  // acknowledges a stream opening, or answers a ping
  kFlagFIN = 0x4,  // half-closes the sender's direction
  kFlagRST = 0x8,  // resets the stream at once
};

enum GoAwayCode : uint32_t {
  kGoAwayNormal = 0,
  kGoAwayProtocolError = 1,
  kGoAwayInternalError = 2,
};

struct Header {
  uint8_t version = kProtocolVersion;
  Type type = Type::kData;
  uint16_t flags = 0;
  uint32_t stream_id = 0;
  uint32_t length = 0;
  bool operator==(const Header&) const = default;
};

using HeaderBytes = std::array<uint8_t, kHeaderSize>;

HeaderBytes Encode(const Header& h);
// Refuses a version other than 0 (ErrInvalidVersion) and an unknown type
// (ErrInvalidMsgType).
Result<Header> Decode(std::span<const uint8_t, kHeaderSize> b);

// The receiving side of one stream. `max` is the configured stream window;
// the peer starts with kInitialStreamWindow and learns the rest from the
// first window update.
class RecvWindow {
 public:
  explicit RecvWindow(uint32_t max) : max_(max) {}
  // A data frame of n bytes arrived: refused with ErrRecvWindowExceeded
  // when it reaches past what this side granted.
  Status Receive(uint32_t n);
  // The application took n buffered bytes.
  void Consume(uint32_t n);
  // The delta to grant now, so that granted-but-unused plus buffered reaches
  // `max` again; 0 when it is below an eighth of `max` and nothing forces
  // a frame (`force`: flags must go out). Granting moves the window.
  // Granting early keeps the sender's window nearly full: what it may
  // have in flight is `max` less what waits to be granted, and a long
  // road (relay, several hops) needs most of the window in flight.
  uint32_t TakeUpdate(bool force);

  uint32_t window() const { return window_; }
  uint32_t buffered() const { return buffered_; }

 private:
  uint32_t max_;
  uint32_t window_ = kInitialStreamWindow;
  uint32_t buffered_ = 0;
};

// The sending side of one stream: bytes the peer still accepts.
class SendWindow {
 public:
  // Up to `want` bytes that may be sent now (0 when the window is shut).
  uint32_t Take(uint32_t want);
  void Grow(uint32_t delta);
  uint64_t window() const { return window_; }

 private:
  uint64_t window_ = kInitialStreamWindow;
};

// Error values of the multiplexer.
const Error& ErrInvalidVersion();         // "invalid protocol version"
const Error& ErrInvalidMsgType();         // "invalid msg type"
const Error& ErrSessionShutdown();        // "session shutdown"
const Error& ErrStreamsExhausted();       // "streams exhausted"
const Error& ErrDuplicateStream();        // "duplicate stream initiated"
const Error& ErrRecvWindowExceeded();     // "recv window exceeded"
const Error& ErrStreamReset();            // "stream reset"
const Error& ErrRemoteGoAway();           // "remote end is not accepting connections"
const Error& ErrKeepAliveTimeout();       // "keepalive timeout"
const Error& ErrConnectionWriteTimeout(); // "connection write timeout"
const Error& ErrUnexpectedFlag();         // "unexpected flag"
const Error& ErrBothClients();            // "both yamux endpoints are clients"

}  // namespace brantel::yamux
