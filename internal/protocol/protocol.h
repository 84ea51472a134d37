// Length-prefixed frames: a 4-byte unsigned big-endian payload length (1 to
// 65536), then one canonical CBOR document of exactly that length.
//
// Write hands the header and the payload to the writer together (a writer
// may still take them in several calls): a stream with more than one
// writing thread must serialise whole Write calls. Read must not be called
// from two threads on one stream.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/codec/codec.h"

namespace brantel::protocol {

using base::Result;
using base::Status;

inline constexpr size_t kHeaderSize = 4;

// Writes one framed payload that is already a canonical document.
// Errors: "invalid protocol frame size %d" (empty or above 65536; nothing
// written), "write frame header: %w", "write frame payload: %w".
Status WritePayload(base::Writer& w, std::span<const uint8_t> payload);
// Writes several framed payloads with one call of the writer where it
// takes them all (the same checks and errors, for the frame the failure
// falls in; nothing is written when any size is refused).
Status WritePayloads(base::Writer& w, std::span<const codec::Bytes> payloads);

// The payload length a frame header announces (big-endian).
inline uint32_t FrameLength(std::span<const uint8_t, kHeaderSize> header) {
  return (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) | (uint32_t{header[2]} << 8) | uint32_t{header[3]};
}

// Whether `bytes` begin with a whole frame (header and payload), so that
// reading it from a buffer that holds them cannot wait.
inline bool WholeFrameAt(std::span<const uint8_t> bytes) {
  if (bytes.size() < kHeaderSize) return false;
  return bytes.size() - kHeaderSize >= FrameLength(bytes.first<kHeaderSize>());
}

// Reads one frame's payload. Errors: "read frame header: %w" (end of stream
// before any byte: ErrEOF; after some: ErrUnexpectedEOF, both kept);
// "invalid protocol frame size %d" (0 or above 65536; no payload byte read);
// "read frame payload: %w".
Result<codec::Bytes> ReadPayload(base::Reader& r);

// Encodes the value with codec::Marshal (its error returned as it is,
// nothing written) and writes it as one frame.
template <class T>
Status Write(base::Writer& w, const T& value) {
  auto payload = codec::Marshal(value);
  if (!payload) return base::Fail(payload.error());
  return WritePayload(w, *payload);
}

// Encodes every value (the first codec::Marshal error returned as it is,
// nothing written) and writes them as frames with WritePayloads.
template <class T>
Status WriteBatch(base::Writer& w, std::span<const T> values) {
  std::vector<codec::Bytes> payloads;
  payloads.reserve(values.size());
  for (const T& value : values) {
    auto payload = codec::Marshal(value);
    if (!payload) return base::Fail(payload.error());
    payloads.push_back(std::move(*payload));
  }
  return WritePayloads(w, payloads);
}

// Reads one frame and decodes it with codec::Unmarshal, whose error is
// returned as it is.
template <class T>
Status Read(base::Reader& r, T& out) {
  auto payload = ReadPayload(r);
  if (!payload) return base::Fail(payload.error());
  return codec::Unmarshal(*payload, out);
}

}  // namespace brantel::protocol
