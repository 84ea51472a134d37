// Strict decoding with a larger element limit for chosen fields: a record
// whose list may hold more than the decoder's 64 items (a directory listing)
// names the integer key of that field in the document's top-level map and
// its own limit; every other container keeps kMaxContainerItems.
#pragma once

#include <cstdint>
#include <span>

#include "internal/codec/codec.h"
#include "internal/codec/value.h"

namespace brantel::codec {

struct ArrayLimit {
  uint64_t key;  // integer key in the top-level map
  size_t max_items;
};

// DecodeStrict with `limits` applied to the arrays under their keys.
Result<Value> DecodeStrict(std::span<const uint8_t> data, std::span<const ArrayLimit> limits);

// Unmarshal with `limits`: the same errors in the same order.
template <class T>
Status UnmarshalWithLimits(std::span<const uint8_t> data, T& out, std::span<const ArrayLimit> limits) {
  if (data.empty()) return base::Fail("empty CBOR document");
  if (auto st = detail::CheckDocumentSize(data.size()); !st) return base::Fail(st.error());
  auto v = DecodeStrict(data, limits);
  if (!v) return base::Fail(detail::WrapDecode(v.error()));
  if (auto st = FromValue(*v, out); !st) return base::Fail(detail::WrapDecode(st.error()));
  return base::Ok();
}

}  // namespace brantel::codec
