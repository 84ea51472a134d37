// Hex helpers for the codec tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "internal/base/encoding.h"
#include "internal/codec/value.h"

namespace brantel::codec::testing {

// On bad hex this records a non-fatal test failure and returns empty bytes, so the test keeps
// running.
inline Bytes Hex(std::string_view h) {
  auto d = base::HexDecode(h);
  EXPECT_TRUE(d) << h;
  return d ? Bytes(d->begin(), d->end()) : Bytes{};
}

// Views the bytes as chars for HexEncode, so encoder output can be compared with expected hex
// strings.
inline std::string ToHex(const Bytes& b) {
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

}  // namespace brantel::codec::testing
