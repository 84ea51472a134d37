// Package-private parts of codec: the canonical encoder of one value, which
// Marshal runs, and the case folding behind the JSON member check.
// Used by the package's sources and tests only.
#pragma once

#include <string>
#include <string_view>

#include "internal/codec/value.h"

namespace brantel::codec {

// The canonical encoding of one value. Fails for text that is not valid
// UTF-8, a map with two equal keys and a simple value from 24 to 31 (none of
// which a decoded value holds). No size limit is applied here (Marshal
// applies it).
Result<Bytes> EncodeCanonical(const Value& v);

// The simple case folding of a valid UTF-8 text (used as a set key).
std::string FoldCase(std::string_view s);

}  // namespace brantel::codec
