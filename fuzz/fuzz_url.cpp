// Relay and proxy URLs as users and configuration give them. A parsed URL's
// host must hold no control character or space, and its authority must
// parse back to the same host and port.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/transport/wss/internal.h"
#include "internal/transport/wss/url.h"

using brantel::transport::wss::ParseURL;
using brantel::transport::wss::PercentDecode;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto url = ParseURL(text);
  (void)PercentDecode(text);
  if (!url) return 0;
  if (url->has_user) (void)PercentDecode(url->user);
  (void)url->PortOr("443");
  // What a host can hold: no control character, space or line break
  // (whatever the escapes were).
  for (char c : url->host)
    if (static_cast<unsigned char>(c) < 0x21 || c == 0x7f) std::abort();
  // Names of plain ASCII must come back from their authority as they were
  // (a zone's "%" and bytes beyond ASCII are written escaped in a URL).
  if (url->host.empty() || url->host.find('%') != std::string::npos) return 0;
  for (char c : url->host)
    if (static_cast<unsigned char>(c) >= 0x80) return 0;
  auto back = ParseURL(url->scheme + "://" + url->Authority());
  if (!back || back->host != url->host || back->port != url->port) std::abort();
  return 0;
}
