// WebSocket frames (RFC 6455, section 5) as pure functions of bytes.
//
// The encoder writes one whole frame; the decoder takes bytes as they arrive
// and yields events: data payload as soon as it is received (a large frame
// comes out in pieces), control frames whole. Neither does any I/O, so a
// time-out in the middle of a frame loses nothing: the bytes stay buffered
// and decoding continues with the next bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace brantel::transport::wss {

enum class Opcode : uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

// Close status codes used by this client.
inline constexpr uint16_t kCloseNormal = 1000;
inline constexpr uint16_t kCloseProtocolError = 1002;
inline constexpr uint16_t kCloseUnsupportedData = 1003;
inline constexpr uint16_t kCloseNoStatus = 1005;  // never sent; "no code in the frame"
inline constexpr uint16_t kCloseInvalidPayload = 1007;
inline constexpr uint16_t kClosePolicyViolation = 1008;
inline constexpr uint16_t kCloseTooBig = 1009;

// Largest payload of a control frame.
inline constexpr size_t kMaxControlPayload = 125;

using MaskKey = std::array<uint8_t, 4>;

// Payload of an error that breaks the WebSocket protocol: the status code
// to send in the close frame that answers it.
struct ProtocolViolation {
  uint16_t close_code = kCloseProtocolError;
};

struct FrameEvent {
  enum class Kind { kData, kPing, kPong, kClose };
  Kind kind = Kind::kData;
  // kData: the opcode of the message (text or binary) this piece belongs to.
  Opcode message_opcode = Opcode::kBinary;
  // kData: true on the last piece of the message.
  bool message_end = false;
  // Data piece, or the whole control payload (for kClose: the reason only).
  std::string payload;
  // kClose: the peer's code, kCloseNoStatus when its frame had none.
  uint16_t close_code = kCloseNoStatus;
};

class FrameDecoder {
 public:
  // `expect_masked`: a server decodes masked client frames, a client
  // unmasked server frames; the other kind is a protocol violation.
  explicit FrameDecoder(bool expect_masked) : expect_masked_(expect_masked) {}

  void Feed(std::string_view bytes) { buffer_.append(bytes); }

  // The next event from the buffered bytes, or nullopt when more bytes are
  // needed. A violation returns an error with a ProtocolViolation payload;
  // the decoder then stays failed. After a close event nothing more is
  // decoded (nullopt).
  base::Result<std::optional<FrameEvent>> Next();

  // Bytes fed but not yet consumed.
  size_t Buffered() const { return buffer_.size() - pos_; }
  // True between frames: no part of a frame is buffered or pending.
  bool AtFrameBoundary() const { return !in_frame_ && Buffered() == 0; }

  // Inside the payload of a data frame with none of it buffered: the caller
  // may read up to PayloadLeft() bytes of it from the connection itself and
  // hand them to TakePayload, which saves copying them through the decoder.
  bool AwaitsPayload() const;
  uint64_t PayloadLeft() const { return length_ - done_; }
  // The opcode of the data message the current frame belongs to.
  Opcode MessageOpcode() const { return message_opcode_; }
  // How many more bytes the decoder needs to finish the frame header or the
  // control frame it is in (at least 1): reading no more than that leaves a
  // data frame's payload to the caller.
  size_t Wanted() const;
  // Payload bytes the caller read itself (at most PayloadLeft()), unmasked
  // in place; true when they end the message.
  bool TakePayload(std::span<uint8_t> bytes);

 private:
  base::Status ParseHeader(size_t* header_size);
  base::Error Violation(std::string text, uint16_t code = kCloseProtocolError);
  void Compact();

  bool expect_masked_;
  std::string buffer_;
  size_t pos_ = 0;
  std::optional<base::Error> failed_;
  bool closed_ = false;

  // The frame being decoded (when in_frame_).
  bool in_frame_ = false;
  bool fin_ = false;
  Opcode opcode_ = Opcode::kBinary;
  bool masked_ = false;
  MaskKey mask_{};
  uint64_t length_ = 0;
  uint64_t done_ = 0;

  // A data message in progress (a fragmented one spans frames).
  bool in_message_ = false;
  Opcode message_opcode_ = Opcode::kBinary;
};

}  // namespace brantel::transport::wss
