#include "internal/protocol/protocol.h"

#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace brantel::protocol {

Status WritePayload(base::Writer& w, std::span<const uint8_t> payload) {
  if (payload.empty() || payload.size() > codec::kMaxDocumentSize)
    return base::Fail(fmt::format("invalid protocol frame size {}", payload.size()));
  const uint32_t n = static_cast<uint32_t>(payload.size());
  // Header and payload leave in one buffer: on a multiplexed stream or a
  // TLS connection a write of its own would make the 4 header bytes a frame
  // or a record of their own. A failure is the header's while any of its
  // bytes is still unwritten, the payload's after.
  std::vector<uint8_t> frame(kHeaderSize + payload.size());
  frame[0] = static_cast<uint8_t>(n >> 24);
  frame[1] = static_cast<uint8_t>(n >> 16);
  frame[2] = static_cast<uint8_t>(n >> 8);
  frame[3] = static_cast<uint8_t>(n);
  std::memcpy(frame.data() + kHeaderSize, payload.data(), payload.size());
  size_t done = 0;
  while (done < frame.size()) {
    auto wrote = w.Write(std::span<const uint8_t>(frame).subspan(done));
    std::optional<base::Error> err;
    if (!wrote) err = wrote.error();
    else if (*wrote == 0) err = base::ErrShortWrite();
    else if (*wrote > frame.size() - done) err = base::Error("writer returned an invalid byte count");
    if (err) return base::Fail(base::Wrap(done < kHeaderSize ? "write frame header" : "write frame payload", *err));
    done += *wrote;
  }
  return base::Ok();
}

Result<codec::Bytes> ReadPayload(base::Reader& r) {
  std::array<uint8_t, kHeaderSize> header{};
  if (auto st = base::ReadFull(r, header); !st) return base::Fail(base::Wrap("read frame header", st.error()));
  const uint32_t n = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) | (uint32_t{header[2]} << 8) |
                     uint32_t{header[3]};
  if (n == 0 || n > codec::kMaxDocumentSize)
    return base::Fail(fmt::format("invalid protocol frame size {}", n));
  codec::Bytes payload(n);
  if (auto st = base::ReadFull(r, payload); !st) return base::Fail(base::Wrap("read frame payload", st.error()));
  return payload;
}

}  // namespace brantel::protocol
