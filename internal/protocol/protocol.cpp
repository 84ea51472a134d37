#include "internal/protocol/protocol.h"

#include <fmt/format.h>

namespace brantel::protocol {

Status WritePayload(base::Writer& w, std::span<const uint8_t> payload) {
  if (payload.empty() || payload.size() > codec::kMaxDocumentSize)
    return base::Fail(fmt::format("invalid protocol frame size {}", payload.size()));
  const uint32_t n = static_cast<uint32_t>(payload.size());
  const std::array<uint8_t, kHeaderSize> header{static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                                                static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  if (auto st = writeFull(w, header); !st) return base::Fail(base::Wrap("write frame header", st.error()));
  if (auto st = writeFull(w, payload); !st) return base::Fail(base::Wrap("write frame payload", st.error()));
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
