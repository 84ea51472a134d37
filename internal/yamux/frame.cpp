/*
 * Encodes and decodes the 12-byte header, tracks each stream's receive and send windows as plain
 * counters, and defines the multiplexer's error values. Encode and Decode mirror each other byte
 * for byte, and Decode rejects bad version and type bytes. RecvWindow moves bytes from the granted
 * window into buffered on Receive, drains buffered on Consume, and TakeUpdate refills the window
 * until window plus buffered reaches the configured maximum again.
 */
#include "internal/yamux/frame.h"

#include <algorithm>

namespace brantel::yamux {

HeaderBytes Encode(const Header& h) {
  HeaderBytes b{};
  b[0] = h.version;
  b[1] = uint8_t(h.type);
  b[2] = uint8_t(h.flags >> 8);
  b[3] = uint8_t(h.flags);
  for (int i = 0; i < 4; ++i) {
    // Byte i takes bits 31-8i down, so the most significant byte comes first: stream id 0x01020304
    // becomes 1, 2, 3, 4.
    b[4 + i] = uint8_t(h.stream_id >> (24 - 8 * i));
    b[8 + i] = uint8_t(h.length >> (24 - 8 * i));
  }
  return b;
}

Result<Header> Decode(std::span<const uint8_t, kHeaderSize> b) {
  if (b[0] != kProtocolVersion) return base::Fail(ErrInvalidVersion());
  // Types are numbered 0 to 3 without gaps, so a single upper bound rejects every unknown type.
  if (b[1] > uint8_t(Type::kGoAway)) return base::Fail(ErrInvalidMsgType());
  Header h;
  h.version = b[0];
  h.type = Type(b[1]);
  h.flags = uint16_t((b[2] << 8) | b[3]);
  for (int i = 0; i < 4; ++i) {
    // Header's fields start at zero, so shifting left and or-ing in each byte rebuilds the
    // big-endian value.
    h.stream_id = (h.stream_id << 8) | b[4 + i];
    h.length = (h.length << 8) | b[8 + i];
  }
  return h;
}

Status RecvWindow::Receive(uint32_t n) {
  // A frame of exactly the remaining window is allowed and leaves the window at 0.
  if (n > window_) return base::Fail(ErrRecvWindowExceeded());
  window_ -= n;
  buffered_ += n;
  return base::Ok();
}

// Clamped at buffered_, so consuming more than was received cannot wrap the counter.
void RecvWindow::Consume(uint32_t n) { buffered_ -= std::min(n, buffered_); }

namespace {
constexpr uint32_t kUpdateFraction = 8;
}  // namespace

uint32_t RecvWindow::TakeUpdate(bool force) {
  // Summed in 64 bits so two large 32-bit counts cannot overflow.
  uint64_t held = uint64_t(buffered_) + window_;
  // With max 1 MiB, a fresh window of 256 KiB and nothing buffered, the delta is 768 KiB.
  uint32_t delta = held >= max_ ? 0 : uint32_t(max_ - held);
  // The threshold is max/8 (32 KiB for 256 KiB). A forced call returns the delta even when it is
  // 0.
  if (delta < max_ / kUpdateFraction && !force) return 0;
  window_ += delta;
  return delta;
}

uint32_t SendWindow::Take(uint32_t want) {
  uint32_t n = uint32_t(std::min<uint64_t>(want, window_));
  window_ -= n;
  return n;
}

// The window is held in 64 bits, so grants adding up past 4 GiB do not wrap.
void SendWindow::Grow(uint32_t delta) { window_ += delta; }

// Each accessor builds its Error once, as a function-local static, so every call returns a
// reference to the same object.
#define BRANTEL_YAMUX_ERROR(name, text) \
  const Error& name() {                 \
    static const Error e(text);         \
    return e;                           \
  }
BRANTEL_YAMUX_ERROR(ErrInvalidVersion, "invalid protocol version")
BRANTEL_YAMUX_ERROR(ErrInvalidMsgType, "invalid msg type")
BRANTEL_YAMUX_ERROR(ErrSessionShutdown, "session shutdown")
BRANTEL_YAMUX_ERROR(ErrStreamsExhausted, "streams exhausted")
BRANTEL_YAMUX_ERROR(ErrDuplicateStream, "duplicate stream initiated")
BRANTEL_YAMUX_ERROR(ErrRecvWindowExceeded, "recv window exceeded")
BRANTEL_YAMUX_ERROR(ErrStreamReset, "stream reset")
BRANTEL_YAMUX_ERROR(ErrRemoteGoAway, "remote end is not accepting connections")
BRANTEL_YAMUX_ERROR(ErrKeepAliveTimeout, "keepalive timeout")
BRANTEL_YAMUX_ERROR(ErrConnectionWriteTimeout, "connection write timeout")
BRANTEL_YAMUX_ERROR(ErrUnexpectedFlag, "unexpected flag")
BRANTEL_YAMUX_ERROR(ErrBothClients, "both yamux endpoints are clients")
#undef BRANTEL_YAMUX_ERROR

}  // namespace brantel::yamux
