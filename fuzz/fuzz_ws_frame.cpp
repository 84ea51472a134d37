// WebSocket frames as a server sends them to us (or, with the first byte's
// low bit set, as a client sends them to a server), fed to the decoder in
// pieces whose sizes the first byte chooses; with the second lowest bit set,
// a data frame's payload is taken past the decoder as the connection does
// (TakePayload), and headers are fed no more than the decoder wants. Every
// byte of data payload that comes out must have come in, and a failed
// decoder must stay failed.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "internal/transport/wss/frame.h"

using brantel::transport::wss::FrameDecoder;
using brantel::transport::wss::FrameEvent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool expect_masked = data[0] & 1;
  const bool direct = data[0] & 2;
  const size_t chunk = (data[0] >> 2) % 32 + 1;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  FrameDecoder d(expect_masked);
  size_t payload_bytes = 0;
  bool failed = false;
  for (size_t pos = 0; pos < input.size() && !failed;) {
    size_t n = std::min(chunk, input.size() - pos);
    if (direct && d.AwaitsPayload()) {
      n = static_cast<size_t>(std::min<uint64_t>(n, d.PayloadLeft()));
      std::vector<uint8_t> piece(input.begin() + pos, input.begin() + pos + n);
      d.TakePayload(piece);
      payload_bytes += n;
      pos += n;
      continue;
    }
    if (direct) {
      const size_t wanted = d.Wanted();
      if (wanted == 0) std::abort();
      n = std::min(n, wanted);
    }
    d.Feed(input.substr(pos, n));
    pos += n;
    for (;;) {
      auto ev = d.Next();
      if (!ev) {
        failed = true;
        break;
      }
      if (!*ev) break;
      const FrameEvent& e = **ev;
      if (e.kind != FrameEvent::Kind::kData && e.payload.size() > brantel::transport::wss::kMaxControlPayload)
        std::abort();
      payload_bytes += e.payload.size();
    }
  }
  if (payload_bytes > input.size()) std::abort();
  if (failed && d.Next()) std::abort();
  return 0;
}
