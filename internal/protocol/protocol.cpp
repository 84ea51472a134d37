#include "internal/protocol/protocol.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace brantel::protocol {

namespace {

Status writeFrames(base::Writer& w, std::span<const std::span<const uint8_t>> payloads) {
  size_t total = 0;
  for (const auto& payload : payloads) {
    if (payload.empty() || payload.size() > codec::kMaxDocumentSize)
      return base::Fail(fmt::format("invalid protocol frame size {}", payload.size()));
    total += kHeaderSize + payload.size();
  }
  // Headers and payloads leave in one buffer: on a multiplexed stream or a
  // TLS connection a write of its own would make the 4 header bytes a frame
  // or a record of their own, and frames sent together cost one write.
  std::vector<uint8_t> frames(total);
  // Where each frame's payload starts, for telling a failure in a header
  // from one in a payload.
  std::vector<size_t> payload_at;
  payload_at.reserve(payloads.size());
  size_t at = 0;
  for (const auto& payload : payloads) {
    const uint32_t n = static_cast<uint32_t>(payload.size());
    frames[at] = static_cast<uint8_t>(n >> 24);
    frames[at + 1] = static_cast<uint8_t>(n >> 16);
    frames[at + 2] = static_cast<uint8_t>(n >> 8);
    frames[at + 3] = static_cast<uint8_t>(n);
    std::memcpy(frames.data() + at + kHeaderSize, payload.data(), payload.size());
    payload_at.push_back(at + kHeaderSize);
    at += kHeaderSize + payload.size();
  }
  size_t done = 0;
  while (done < frames.size()) {
    auto wrote = w.Write(std::span<const uint8_t>(frames).subspan(done));
    std::optional<base::Error> err;
    if (!wrote) err = wrote.error();
    else if (*wrote == 0) err = base::ErrShortWrite();
    else if (*wrote > frames.size() - done) err = base::Error("writer returned an invalid byte count");
    if (err) {
      // The frame the first unwritten byte belongs to: its header while
      // that byte lies before the frame's payload.
      auto next = std::upper_bound(payload_at.begin(), payload_at.end(), done);
      const bool in_header = next != payload_at.end() && done + kHeaderSize >= *next;
      return base::Fail(base::Wrap(in_header ? "write frame header" : "write frame payload", *err));
    }
    done += *wrote;
  }
  return base::Ok();
}

}  // namespace

Status WritePayload(base::Writer& w, std::span<const uint8_t> payload) {
  const std::span<const uint8_t> one[] = {payload};
  return writeFrames(w, one);
}

Status WritePayloads(base::Writer& w, std::span<const codec::Bytes> payloads) {
  const std::vector<std::span<const uint8_t>> spans(payloads.begin(), payloads.end());
  return writeFrames(w, spans);
}

Result<codec::Bytes> ReadPayload(base::Reader& r) {
  std::array<uint8_t, kHeaderSize> header{};
  if (auto st = base::ReadFull(r, header); !st) return base::Fail(base::Wrap("read frame header", st.error()));
  const uint32_t n = FrameLength(header);
  if (n == 0 || n > codec::kMaxDocumentSize)
    return base::Fail(fmt::format("invalid protocol frame size {}", n));
  codec::Bytes payload(n);
  if (auto st = base::ReadFull(r, payload); !st) return base::Fail(base::Wrap("read frame payload", st.error()));
  return payload;
}

}  // namespace brantel::protocol
