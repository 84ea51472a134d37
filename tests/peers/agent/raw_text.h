// Frames whose text fields hold exactly the bytes a fault switch asked for,
// valid UTF-8 or not. Our encoder refuses text that is not UTF-8, so each
// such field is encoded as a stand-in of the same length (its text header
// stays the same) whose bytes are then replaced by the asked-for ones.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/base/utf8.h"
#include "internal/codec/codec.h"
#include "internal/protocol/protocol.h"

namespace brantel::testagent {

template <class T>
base::Status WriteRawText(base::Writer& w, T msg, std::initializer_list<std::string T::*> fields) {
  std::vector<std::pair<std::string, std::string>> swaps;  // stand-in, asked-for bytes
  uint8_t mark = 1;
  for (std::string T::*field : fields) {
    std::string& text = msg.*field;
    if (base::ValidUTF8(text)) continue;
    std::string stand_in(text.size(), static_cast<char>(mark++));
    swaps.emplace_back(stand_in, std::exchange(text, stand_in));
  }
  auto payload = codec::Marshal(msg);
  if (!payload) return base::Fail(payload.error());
  for (const auto& [stand_in, raw] : swaps) {
    auto at = std::search(payload->begin(), payload->end(), stand_in.begin(), stand_in.end());
    if (at == payload->end()) return base::Fail("raw text stand-in not found in its encoding");
    std::copy(raw.begin(), raw.end(), at);
  }
  return protocol::WritePayload(w, *payload);
}

}  // namespace brantel::testagent
