/*
 * Checks the canonical encoder and the strict decoder against expected hex strings and exact error
 * texts. Enc encodes a Value and formats it as hex, and Hex turns test strings into input bytes.
 * The encoder tests cover head sizes, the choice of float precision, map key order and refusals.
 * The decoder tests cover accepted non-canonical input, nesting and count limits at their
 * boundaries, and each refusal message with the offset it reports. The last test checks EqualFold
 * and FoldCase.
 */
#include "internal/codec/value.h"

#include <gtest/gtest.h>

#include "internal/codec/internal.h"
#include "internal/codec/testing_hex.h"

#include <cmath>
#include <limits>
#include <string>

namespace brantel::codec {
namespace {

using testing::Hex;
using testing::ToHex;

// When encoding fails, this records a non-fatal failure and returns an empty string, so the
// caller's comparison fails too.
std::string Enc(const Value& v) {
  auto b = EncodeCanonical(v);
  EXPECT_TRUE(b) << b.error().Text();
  return b ? ToHex(*b) : "";
}

TEST(Encode, IntegersInShortestHead) {
  struct Case {
    Value v;
    std::string hex;
  } cases[] = {
      {Value::Uint(0), "00"},
      {Value::Uint(23), "17"},
      {Value::Uint(24), "1818"},
      {Value::Uint(255), "18ff"},
      {Value::Uint(256), "190100"},
      {Value::Uint(65535), "19ffff"},
      {Value::Uint(65536), "1a00010000"},
      {Value::Uint(4294967295u), "1affffffff"},
      {Value::Uint(4294967296u), "1b0000000100000000"},
      {Value::Uint(std::numeric_limits<uint64_t>::max()), "1bffffffffffffffff"},
      {Value::Int(-1), "20"},
      {Value::Int(-24), "37"},
      {Value::Int(-25), "3818"},
      {Value::Int(-256), "38ff"},
      {Value::Int(-257), "390100"},
      {Value::Int(std::numeric_limits<int64_t>::min()), "3b7fffffffffffffff"},
      {Value::NegativeArg(std::numeric_limits<uint64_t>::max()), "3bffffffffffffffff"},
  };
  // INT64_MIN maps to argument 2^63 - 1 through the overflow-free -(i + 1) in Value::Int.
  // NegativeArg with the largest argument reaches -2^64, below any int64_t.
  for (const auto& c : cases) EXPECT_EQ(Enc(c.v), c.hex);
}

TEST(Encode, FloatsInShortestExactPrecision) {
  struct Case {
    double d;
    std::string hex;
  } cases[] = {
      {0.0, "f90000"},
      {-0.0, "f98000"},
      {1.0, "f93c00"},
      {1.5, "f93e00"},
      {-4.0, "f9c400"},
      {65504.0, "f97bff"},
      {5.960464477539063e-8, "f90001"},
      {6.103515625e-05, "f90400"},
      {100000.0, "fa47c35000"},
      {65505.0, "fa477fe100"},
      {3.4028234663852886e+38, "fa7f7fffff"},
      {1.1, "fb3ff199999999999a"},
      {1.0e300, "fb7e37e43c8800759c"},
      {std::numeric_limits<double>::infinity(), "f97c00"},
      {-std::numeric_limits<double>::infinity(), "f9fc00"},
      {std::numeric_limits<double>::quiet_NaN(), "f97e00"},
      {-std::numeric_limits<double>::quiet_NaN(), "f97e00"},
  };
  // Each case lands on the shortest exact form that PutFloat picks: 65504 is the largest half,
  // 65505 needs single precision, 1.1 needs double, and both NaN signs give one encoding.
  for (const auto& c : cases) EXPECT_EQ(Enc(Value::Float(c.d)), c.hex) << c.d;
}

TEST(Encode, OtherKinds) {
  EXPECT_EQ(Enc(Value::Bool(false)), "f4");
  EXPECT_EQ(Enc(Value::Bool(true)), "f5");
  EXPECT_EQ(Enc(Value::Null()), "f6");
  EXPECT_EQ(Enc(Value::Undefined()), "f7");
  EXPECT_EQ(Enc(Value::Simple(16)), "f0");
  EXPECT_EQ(Enc(Value::Simple(255)), "f8ff");
  EXPECT_EQ(Enc(Value::Text("")), "60");
  EXPECT_EQ(Enc(Value::Text("a")), "6161");
  EXPECT_EQ(Enc(Value::ByteString(Bytes{})), "40");
  EXPECT_EQ(Enc(Value::ByteString(Bytes{1, 2})), "420102");
  EXPECT_EQ(Enc(Value::Array()), "80");
  EXPECT_EQ(Enc(Value::Array({Value::Uint(1), Value::Array({Value::Uint(2)})})), "82018102");
  EXPECT_EQ(Enc(Value::Map()), "a0");
  EXPECT_EQ(Enc(Value::Text(std::string(24, 'x'))).substr(0, 4), "7818");
}

TEST(Encode, MapKeysOrderedByEncodedBytes) {
  // Shorter encoded keys first, then bytewise: 1 < 23 < 24 (two-byte head)
  // < -1 ... and text keys by length first: "shell" < "diagnostic" < "file_roots".
  Value m = Value::Map({
      {Value::Text("file_roots"), Value::Uint(3)},
      {Value::Uint(24), Value::Uint(0)},
      {Value::Text("diagnostic"), Value::Uint(2)},
      {Value::Uint(1), Value::Uint(0)},
      {Value::Text("shell"), Value::Uint(1)},
      {Value::Int(-1), Value::Uint(0)},
      {Value::Uint(23), Value::Uint(0)},
  });
  // The expected bytes list the pairs by encoded key, not in insertion order. -1 takes one byte,
  // so it precedes the two-byte key 24.
  EXPECT_EQ(Enc(m),
            "a7"
            "0100"
            "1700"
            "2000"
            "181800"
            "657368656c6c01"
            "6a646961676e6f7374696302"
            "6a66696c655f726f6f747303");
}

TEST(Encode, Refusals) {
  auto bad = EncodeCanonical(Value::Array({Value::Text("\xC3\x28")}));
  // A single invalid text string nested in an array fails the whole encode with the text error.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "text string is not valid UTF-8");
  auto dup = EncodeCanonical(Value::Map({{Value::Uint(1), Value::Null()}, {Value::Uint(1), Value::Null()}}));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Text(), "map has a repeated key");
  auto simple = EncodeCanonical(Value::Simple(24));
  ASSERT_FALSE(simple);
  EXPECT_EQ(simple.error().Text(), "invalid simple value");
}

TEST(Decode, AcceptsNonCanonicalForms) {
  // Longer heads than needed, keys out of order; re-encoding is canonical.
  auto v = DecodeStrict(Hex("a2" "1a00000002" "f5" "1801" "5900020102"));
  // Re-encoding shortens the heads and sorts the pairs, which shows that the decoder keeps values
  // rather than their wire form.
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(Enc(*v), "a201420102" "02f5");
  auto f = DecodeStrict(Hex("fb3ff8000000000000"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->AsFloat(), 1.5);
  EXPECT_EQ(Enc(*f), "f93e00");
  auto h = DecodeStrict(Hex("f90001"));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->AsFloat(), 5.960464477539063e-8);
  // Map-valued keys in any pair order; distinct keys stay distinct.
  auto keyed = DecodeStrict(Hex("a2" "a202000100" "00" "a201000201" "00"));
  // The two keys differ in one inner value, so they stay distinct. Re-encoding reorders the first
  // key's inner pairs.
  ASSERT_TRUE(keyed) << keyed.error().Text();
  EXPECT_EQ(Enc(*keyed), "a2" "a201000200" "00" "a201000201" "00");
  // A non-canonical NaN encoding is accepted and decodes to a NaN.
  auto nan = DecodeStrict(Hex("f97e01"));
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(nan->AsFloat()));
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Decode, Limits) {
  // Repeat("81", 15) + "80" nests 15 one-element arrays around an empty one, which is 16
  // containers, the most allowed. deep17 adds one more level.
  std::string deep16 = Repeat("81", 15) + "80";
  std::string deep17 = Repeat("81", 16) + "80";
  std::string deep_map16 = Repeat("a101", 15) + "a0";
  std::string deep_map17 = Repeat("a101", 16) + "a0";
  // An array head with a one-byte count announces 64 or 65 elements, followed by that many zero
  // integers.
  std::string arr64 = "9840" + Repeat("00", 64);
  std::string arr65 = "9841" + Repeat("00", 65);
  std::string map64 = "b840", map65 = "b841";
  // Keys 0 to 63, or 0 to 64 for map65, are written in canonical form with null values, so no key
  // repeats.
  for (int i = 0; i < 65; ++i) {
    Bytes k = *EncodeCanonical(Value::Uint(static_cast<uint64_t>(i)));
    if (i < 64) map64 += ToHex(k) + "f6";
    map65 += ToHex(k) + "f6";
  }
  EXPECT_TRUE(DecodeStrict(Hex(deep16)));
  EXPECT_TRUE(DecodeStrict(Hex(deep_map16)));
  EXPECT_TRUE(DecodeStrict(Hex(arr64)));
  EXPECT_TRUE(DecodeStrict(Hex(map64)));
  struct Case {
    std::string hex;
    std::string text;
  } cases[] = {
      {deep17, "exceeded max nested level 16"},
      {deep_map17, "exceeded max nested level 16"},
      {arr65, "array has 65 elements, maximum is 64"},
      {map65, "map has 65 pairs, maximum is 64"},
      // A huge announced count is refused before anything is read or allocated.
      {"9bffffffffffffffff", "array has 18446744073709551615 elements, maximum is 64"},
  };
  // Texts must match exactly, including the counts and limits formatted into them.
  for (const auto& c : cases) {
    auto v = DecodeStrict(Hex(c.hex));
    ASSERT_FALSE(v) << c.hex;
    EXPECT_EQ(v.error().Text(), c.text);
  }
}

TEST(Decode, Refusals) {
  struct Case {
    std::string hex;
    std::string text;
  } cases[] = {
      {"0000", "1 extraneous bytes after the data item"},
      {"a10100ff", "1 extraneous bytes after the data item"},
      {"c11a514b67b0", "tags are not allowed (offset 0)"},
      {"81d818426162", "tags are not allowed (offset 1)"},
      {"5f42010243030405ff", "indefinite-length data items are not allowed"},
      {"7f616161ff", "indefinite-length data items are not allowed"},
      {"9f01ff", "indefinite-length data items are not allowed"},
      {"bf0101ff", "indefinite-length data items are not allowed"},
      {"62c328", "invalid UTF-8 in text string at offset 0"},
      {"63eda080", "invalid UTF-8 in text string at offset 0"},
      {"a2010001f6", "map has a repeated key"},
      {"a201001801f6", "map has a repeated key"},
      {"a2616100616100", "map has a repeated key"},
      // Keys that are one map written in two pair orders, also deeper
      // inside a key: they encode alike, so they are one key.
      {"a2" "a201000200" "00" "a202000100" "00", "map has a repeated key"},
      {"a2" "81a201000200" "00" "81a202000100" "00", "map has a repeated key"},
      {"a2" "a101a201000200" "00" "a101a202000100" "00", "map has a repeated key"},
      {"a2" "a1f93c0000" "00" "a1fb3ff000000000000000" "00", "map has a repeated key"},
      {"ff", "unexpected break code at offset 0"},
      {"1c", "invalid additional information 28 at offset 0"},
      {"fc", "invalid additional information 28 at offset 0"},
      {"f81f", "invalid simple value 31 in two bytes at offset 0"},
      {"", "unexpected end of CBOR data"},
      {"18", "unexpected end of CBOR data"},
      {"1b00000000000000", "unexpected end of CBOR data"},
      {"430102", "unexpected end of CBOR data"},
      {"5bffffffffffffffff", "unexpected end of CBOR data"},
      {"a101", "unexpected end of CBOR data"},
      {"8201", "unexpected end of CBOR data"},
      {"f97c", "unexpected end of CBOR data"},
  };
  // Offsets in the texts are where the faulty item's head starts, e.g. 1 for a tag inside an
  // array.
  for (const auto& c : cases) {
    auto v = DecodeStrict(Hex(c.hex));
    ASSERT_FALSE(v) << c.hex;
    EXPECT_EQ(v.error().Text(), c.text) << c.hex;
  }
}

// Simple folding maps one code point to one code point, so a fold into two characters never
// matches. The test expects two different invalid byte strings to compare unequal.
TEST(Text, EqualFoldUsesSimpleCaseFolding) {
  EXPECT_TRUE(EqualFold("Shell", "shell"));
  EXPECT_TRUE(EqualFold("SESSIONID", "SessionID"));
  EXPECT_TRUE(EqualFold("k", "\xE2\x84\xAA"));       // KELVIN SIGN
  EXPECT_TRUE(EqualFold("\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89"));
  EXPECT_FALSE(EqualFold("shell", "shells"));
  EXPECT_FALSE(EqualFold("ss", "\xC3\x9F"));          // full folding only
  EXPECT_FALSE(EqualFold("a\xFF", "a\xFE"));
  EXPECT_EQ(FoldCase("AbC\xC3\x89"), "abc\xC3\xA9");
}

}  // namespace
}  // namespace brantel::codec
