/*
 * Checks the hex and base64 codecs against known outputs and exact error texts. Hex is
 * round-tripped over all 256 byte values and decoded from a table of good and bad inputs. Base64
 * is checked with the RFC 4648 vectors in padded and raw form, then fed non-canonical inputs that
 * must fail at a given offset.
 */
#include "internal/base/encoding.h"

#include <gtest/gtest.h>

namespace brantel::base {
namespace {

TEST(Hex, EncodeIsLowercaseAndRoundTrips) {
  // Every byte value from 0 to 255 in order, so the encoding must start with "00010203" and end
  // with "feff".
  const std::string all = [] {
    std::string s;
    for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
    return s;
  }();
  std::string hex = HexEncode(all);
  EXPECT_EQ(hex.substr(0, 8), "00010203");
  EXPECT_EQ(hex.substr(hex.size() - 4), "feff");
  // Encoder output must be lowercase even though the decoder accepts uppercase.
  EXPECT_EQ(hex.find_first_of("ABCDEF"), std::string::npos);
  EXPECT_EQ(HexDecode(hex).value(), all);
  EXPECT_EQ(HexEncode(""), "");
}

TEST(Hex, DecodeTable) {
  struct Case {
    std::string in;
    std::string want;  // decoded bytes, or the error text
    bool ok;
  };
  // Each case holds either the decoded bytes or the exact error text; the space and newline cases
  // show that white space is refused, not skipped.
  const Case cases[] = {
      {"", "", true},
      {"00ff7a", std::string("\x00\xff\x7a", 3), true},
      {"DEADbeef", "\xde\xad\xbe\xef", true},
      {"abc", "invalid hex: odd length", false},
      {"zz", "invalid hex: bad character at offset 0", false},
      {"0g1", "invalid hex: bad character at offset 1", false},
      {"00 11", "invalid hex: bad character at offset 2", false},
      {"00\n", "invalid hex: bad character at offset 2", false},
  };
  // ASSERT stops the test on a success mismatch, so error() is never read from a successful
  // result.
  for (const Case& c : cases) {
    auto got = HexDecode(c.in);
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    EXPECT_EQ(c.ok ? *got : got.error().Text(), c.want) << c.in;
  }
}

TEST(Base64, EncodeKnownVectors) {
  // RFC 4648 section 10.
  const std::pair<std::string, std::string> padded[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},           {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  // Each vector is checked four ways; the raw form is the padded form cut at the first "=", and
  // find returns npos for unpadded outputs, so substr keeps the whole string.
  for (const auto& [in, out] : padded) {
    EXPECT_EQ(Base64Encode(in), out);
    EXPECT_EQ(Base64Decode(out).value(), in);
    std::string raw = out.substr(0, out.find('='));
    EXPECT_EQ(Base64EncodeRaw(in), raw);
    EXPECT_EQ(Base64DecodeRaw(raw).value(), in);
  }
  // Uses the last two alphabet characters: 0xfb 0xff splits into 62, 63 and 60 (the last group
  // zero-filled), giving "+", "/" and "8".
  EXPECT_EQ(Base64Encode("\xfb\xff"), "+/8=");
}

TEST(Base64, StrictDecodeRefusesNonCanonical) {
  struct Case {
    std::string in;
    std::string err;
  };
  // "Zh==" fails at byte 1 because "h" is 33, whose low 4 bits (0001) are left over and non-zero;
  // "Zg" fails at byte 2, the end, because its length is not a multiple of 4.
  const Case padded[] = {
      {"Zg", "invalid base64 at input byte 2"},         // padding missing
      {"Zg=", "invalid base64 at input byte 3"},        // padding short
      {"Zh==", "invalid base64 at input byte 1"},       // non-zero trailing bits
      {"Zm9=", "invalid base64 at input byte 2"},       // non-zero trailing bits
      {"Zm9v\n", "invalid base64 at input byte 4"},     // no line breaks
      {"Zm 9v", "invalid base64 at input byte 2"},      // no spaces
      {"Z===", "invalid base64 at input byte 1"},       // too much padding
      {"Zg==Zg==", "invalid base64 at input byte 2"},   // padding inside
      {"Zm9v-_==", "invalid base64 at input byte 4"},   // URL alphabet
  };
  for (const Case& c : padded) {
    auto got = Base64Decode(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Text(), c.err) << c.in;
  }
  // Raw decoding rejects "=" as a character, and lengths of 1 modulo 4 at their last byte: "Zm9vY"
  // fails at byte 4.
  const Case raw[] = {
      {"Zg==", "invalid base64 at input byte 2"},
      {"Z", "invalid base64 at input byte 0"},
      {"Zm9vY", "invalid base64 at input byte 4"},
      {"Zh", "invalid base64 at input byte 1"},
  };
  for (const Case& c : raw) {
    auto got = Base64DecodeRaw(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Text(), c.err) << c.in;
  }
}

}  // namespace
}  // namespace brantel::base
