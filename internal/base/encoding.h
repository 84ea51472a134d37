// Byte encodings used in identifiers, digests and JSON byte fields.
//
// Decoders are strict: they accept only the canonical form their encoder
// produces (apart from hexadecimal upper case, which decodes too), and fail
// with an error naming the first bad input byte; they never skip white
// space or line breaks.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace brantel::base {

// Lowercase hexadecimal, two characters per byte.
std::string HexEncode(std::string_view bytes);
// Errors: "invalid hex: odd length"; "invalid hex: bad character at offset N".
Result<std::string> HexDecode(std::string_view text);

// Standard base64 (RFC 4648 section 4) with "=" padding.
std::string Base64Encode(std::string_view bytes);
// Requires the padded canonical form: length a multiple of 4, padding only at
// the end, unused trailing bits zero.
// Error: "invalid base64 at input byte N".
Result<std::string> Base64Decode(std::string_view text);

// Standard base64 without padding (Go's RawStdEncoding).
std::string Base64EncodeRaw(std::string_view bytes);
// Refuses any "=", a length of 1 modulo 4 and non-zero trailing bits.
// Error: "invalid base64 at input byte N".
Result<std::string> Base64DecodeRaw(std::string_view text);

}  // namespace brantel::base
