// HTTP response heads as a relay or a proxy sends them, with the size limit
// taken from the first two bytes. A complete head must parse the same from
// exactly its own bytes, and no proper prefix of it may be complete.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/transport/wss/handshake_internal.h"

using brantel::transport::wss::ParseResponseHead;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t limit = (size_t(data[0]) << 8 | data[1]) + 1;
  std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);
  auto parsed = ParseResponseHead(bytes, limit);
  if (!parsed || !*parsed) return 0;
  const auto& head = **parsed;
  if (head.size == 0 || head.size > bytes.size()) std::abort();
  auto again = ParseResponseHead(bytes.substr(0, head.size), limit);
  if (!again || !*again || (*again)->size != head.size || (*again)->head.status != head.head.status ||
      (*again)->head.fields != head.head.fields)
    std::abort();
  auto shorter = ParseResponseHead(bytes.substr(0, head.size - 1), limit);
  if (shorter && *shorter) std::abort();
  for (const auto& field : head.head.fields) (void)head.head.Tokens(field.first);
  return 0;
}
