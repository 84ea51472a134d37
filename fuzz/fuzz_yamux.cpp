// A yamux peer that sends arbitrary bytes: the session decodes every frame
// on its reader thread (headers, data against the windows, window updates,
// pings, go-aways) until the bytes end, while this side accepts the streams
// the peer opened and reads them dry. Nothing may crash or hang; the
// session must end when its connection does.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "fuzz/support.h"
#include "internal/base/context.h"
#include "internal/yamux/frame.h"
#include "internal/yamux/session.h"

namespace base = brantel::base;
namespace yamux = brantel::yamux;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // A header decodes the same as it encodes.
  if (size > yamux::kHeaderSize) {
    std::span<const uint8_t, yamux::kHeaderSize> first(data + 1, yamux::kHeaderSize);
    if (auto h = yamux::Decode(first); h && !std::equal(first.begin(), first.end(), yamux::Encode(*h).begin()))
      std::abort();
  }
  const bool client = data[0] & 1;
  const size_t chunk = (data[0] >> 1) % 64 + 1;
  // The peer's bytes in pieces, then the end of the stream.
  auto conn = std::make_shared<brantel::fuzz::ScriptedConn>(std::span(data + 1, size - 1), chunk);
  yamux::Config config = yamux::DefaultConfig();
  config.enable_keep_alive = false;
  config.accept_backlog = 4;
  auto session = client ? yamux::Session::Client(conn, config) : yamux::Session::Server(conn, config);
  if (!session) std::abort();
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto stream = (*session)->AcceptStream(base::Background());
    if (!stream) break;
    while ((*stream)->Read(buf)) {
    }
    (void)(*stream)->Close();
  }
  if (!(*session)->IsClosed()) std::abort();
  (void)(*session)->Close();
  return 0;
}
