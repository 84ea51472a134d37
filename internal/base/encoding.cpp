/*
 * Hex and standard base64 codecs in both directions. Hex encoding uses a lowercase digit table,
 * and HexDecode checks every character before it checks the length. Both base64 encoders share one
 * routine that differs only in whether "=" is appended. Padded decoding checks the length, strips
 * up to two trailing "=" and hands the rest to the same body decoder that raw decoding calls
 * directly. The body decoder rejects lengths of 1 modulo 4 and non-zero leftover bits, and each
 * base64 error names the input byte offset where decoding stopped.
 */
#include "internal/base/encoding.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace brantel::base {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Accepts both letter cases and returns -1 for any other character, which callers use as the
// rejection signal.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Built at compile time: every byte value maps to its 6-bit index in the alphabet, or to -1 when
// it is not in the alphabet, including "=".
constexpr std::array<int8_t, 256> MakeBase64Table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kBase64Values = MakeBase64Table();

std::string Base64EncodeImpl(std::string_view in, bool pad) {
  std::string out;
  // Four output characters per started group of three input bytes, for example 4 bytes reserve
  // (4+2)/3*4 = 8.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // Packs three bytes into the low 24 bits, then emits four 6-bit indexes from the top down.
    uint32_t v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out.push_back(kBase64Alphabet[(v >> 18) & 63]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out.push_back(kBase64Alphabet[(v >> 6) & 63]);
    out.push_back(kBase64Alphabet[v & 63]);
  }
  std::size_t rest = in.size() - i;
  if (rest == 0) return out;
  // Tail of 1 or 2 bytes, zero-filled on the right: "f" (0x66) gives v = 0x660000, indexes 25 and
  // 32, so "Zg", then "==" when padding.
  uint32_t v = static_cast<unsigned char>(in[i]) << 16;
  if (rest == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
  out.push_back(kBase64Alphabet[(v >> 18) & 63]);
  out.push_back(kBase64Alphabet[(v >> 12) & 63]);
  if (rest == 2) out.push_back(kBase64Alphabet[(v >> 6) & 63]);
  if (pad) out.append(rest == 1 ? "==" : "=");
  return out;
}

// The offset is a byte index into the text that was decoded.
Error Base64Error(std::size_t offset) { return Error(fmt::format("invalid base64 at input byte {}", offset)); }

// Decodes unpadded data (padding already removed and checked by the caller).
Result<std::string> Base64DecodeBody(std::string_view text) {
  // One character carries only 6 bits, too few for a byte, so such a length is blamed on its last
  // character.
  if (text.size() % 4 == 1) return Fail(Base64Error(text.size() - 1));
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  // Each character adds 6 bits to acc; bits counts the pending low bits, which never exceed 12
  // before a byte is taken, so bits shifted past the top of the 32-bit value are never needed.
  uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // "=" maps to -1 here, so padding that reaches the body, such as in raw "Zg==", fails at the
    // offset of the first "=".
    int8_t v = kBase64Values[static_cast<unsigned char>(text[i])];
    if (v < 0) return Fail(Base64Error(i));
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Left-over bits must be zero, so that each byte string has one encoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return Fail(Base64Error(text.size() - 1));
  return out;
}

}  // namespace

// Each byte becomes its high nibble digit, then its low nibble digit, for example 0xfe gives "fe".
std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kHexDigits[c >> 4]);
    out.push_back(kHexDigits[c & 0x0F]);
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Characters are checked before the length, so "0g1" reports offset 1 rather than odd length.
    if (HexValue(text[i]) < 0) return Fail(fmt::format("invalid hex: bad character at offset {}", i));
  }
  if (text.size() % 2 != 0) return Fail("invalid hex: odd length");
  for (std::size_t i = 0; i < text.size(); i += 2)
    out.push_back(static_cast<char>(HexValue(text[i]) << 4 | HexValue(text[i + 1])));
  return out;
}

// Only the padding flag differs between the two encoders.
std::string Base64Encode(std::string_view bytes) { return Base64EncodeImpl(bytes, true); }
std::string Base64EncodeRaw(std::string_view bytes) { return Base64EncodeImpl(bytes, false); }

Result<std::string> Base64Decode(std::string_view text) {
  // "=" is skipped by this scan, so misplaced padding in a wrong-length input is blamed on the
  // end: "Zg=" fails at byte 3, while "Zm 9v" fails at the space, byte 2.
  if (text.size() % 4 != 0) {
    // Report the first byte that cannot be right: a bad character before the
    // end, else the end itself.
    for (std::size_t i = 0; i < text.size(); ++i)
      if (kBase64Values[static_cast<unsigned char>(text[i])] < 0 && text[i] != '=') return Fail(Base64Error(i));
    return Fail(Base64Error(text.size()));
  }
  std::size_t pad = 0;
  // At most two trailing "=" count as padding; a third stays in the body and fails there, so
  // "Z===" fails at byte 1.
  if (!text.empty() && text.back() == '=') pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  std::string_view body = text.substr(0, text.size() - pad);
  if (pad > 0 && body.size() % 4 != 4 - pad) return Fail(Base64Error(body.size()));
  return Base64DecodeBody(body);
}

// No padding handling at all: any "=" is an invalid character to the body decoder.
Result<std::string> Base64DecodeRaw(std::string_view text) { return Base64DecodeBody(text); }

}  // namespace brantel::base
