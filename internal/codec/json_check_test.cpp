/*
 * Tests ValidateJSON and JSONTokenizer on inputs written inline or built by Nested and ObjectOf.
 * The accepting and refusing tests together pin each limit at its boundary: 128 members and 17
 * levels of empty arrays pass, while 129 members, 18 empty levels, or 17 levels around a scalar
 * fail. Refusals are checked by their exact text. End-of-input failures must match ErrJSONEnd, and
 * other syntax errors are checked only for not matching it. The tokenizer test checks that numbers
 * keep their source text and that escapes in strings are decoded.
 */
#include "internal/codec/json_check.h"

#include <gtest/gtest.h>

#include <string>

namespace brantel::codec {
namespace {

// Wraps inner in `levels` brackets on each side, e.g. Nested(2, "1") is "[[1]]" and Nested(2, "")
// is "[[]]".
std::string Nested(int levels, const std::string& inner) {
  return std::string(static_cast<size_t>(levels), '[') + inner + std::string(static_cast<size_t>(levels), ']');
}

// Builds an object with `members` distinct keys m0, m1, ..., e.g. ObjectOf(2) is {"m0":0,"m1":1}.
std::string ObjectOf(int members) {
  std::string s = "{";
  // Only the first member (i == 0) is written without a leading comma.
  for (int i = 0; i < members; ++i) s += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":" + std::to_string(i);
  return s + "}";
}

TEST(ValidateJSON, Accepts) {
  // Huge or very long numbers are accepted, so validation does not check numeric range. Nested(17,
  // "") and ObjectOf(128) sit just inside the limits that the refusal test crosses.
  for (std::string in : {
           std::string("{}"), std::string("[]"), std::string("42"), std::string(" \t\r\n{\"a\": [1, 2.5e-3, -0, true, false, null]} \n"),
           std::string("1e999"), std::string("123456789012345678901234567890.123456789"),
           std::string("\"caf\xC3\xA9\""), std::string("{\"a\":{\"a\":{}}}"), std::string("{\"\\u00e9\":1,\"e\":2}"),
           std::string("\"\\ud83d\\ude00 \\ud800 \\/\\b\\f\\n\\r\\t\""),
           Nested(17, ""), ObjectOf(128),
       }) {
    auto st = ValidateJSON(in);
    EXPECT_TRUE(st) << in << ": " << st.error().Text();
  }
}

TEST(ValidateJSON, RefusesWithExactTexts) {
  struct Case {
    std::string in;
    std::string text;
  } cases[] = {
      {"\xC3\x28", "JSON must be valid UTF-8"},
      {"{\"a\":\"\xED\xA0\x80\"}", "JSON must be valid UTF-8"},
      {"{}{}", "JSON must contain exactly one value"},
      {"{} x", "JSON must contain exactly one value"},
      {"1 2", "JSON must contain exactly one value"},
      {"[] ]", "JSON must contain exactly one value"},
      {"{\"a\":1,\"A\":2}", "duplicate JSON member"},
      {"{\"name\":1,\"x\":{},\"NAME\":2}", "duplicate JSON member"},
      // Simple case folding: KELVIN SIGN folds to "k", LONG S to "s".
      {"{\"k\":1,\"\xE2\x84\xAA\":2}", "duplicate JSON member"},
      {"{\"s\":1,\"\xC5\xBF\":2}", "duplicate JSON member"},
      {"{\"a\":1,\"\\u0041\":2}", "duplicate JSON member"},
      {ObjectOf(129), "JSON object exceeds member limit"},
      {Nested(17, "1"), "JSON nesting exceeds limit"},
      {Nested(16, "{\"a\":1}"), "JSON nesting exceeds limit"},
      {Nested(18, ""), "JSON nesting exceeds limit"},
  };
  // The exact text is compared, so changing any message wording breaks these cases.
  for (const auto& c : cases) {
    auto st = ValidateJSON(c.in);
    ASSERT_FALSE(st) << c.in;
    EXPECT_EQ(st.error().Text(), c.text) << c.in;
  }
}

// With 128 members already present, a 129th member that folds to "m0" must be reported as a
// duplicate, not as the member limit.
TEST(ValidateJSON, DuplicateBeforeMemberLimit) {
  std::string in = ObjectOf(128);
  // Replaces the closing brace with a comma so that one more member can be appended.
  in.back() = ',';
  in += "\"M0\":1}";
  auto st = ValidateJSON(in);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "duplicate JSON member");
}

TEST(ValidateJSON, EndOfInput) {
  // Each input stops mid-value, including the empty and all-whitespace inputs, so each must fail
  // with the dedicated end-of-input error.
  for (std::string in : {"", "   ", "[", "{\"a\":", "\"abc", "[1,", "tru", "-", "nul", "1.", "1e", "1e+", "{\"a\"", "\"\\u12"}) {
    auto st = ValidateJSON(in);
    ASSERT_FALSE(st) << in;
    EXPECT_TRUE(base::Is(st.error(), ErrJSONEnd())) << in << ": " << st.error().Text();
  }
}

TEST(ValidateJSON, SyntaxErrors) {
  // The tokenizer's own texts: only their failure and that they are not the
  // end-of-input error matter.
  for (std::string in : {"[1 2]", "[1,]", "{\"a\" 1}", "{\"a\":1,}", "{1:2}", "{,}", "[,1]", "01x", "nux",
                         "\"a\x01\"", "\"\\x\"", "1.a", "1ex", "-a", "+1", "{\"a\":1]", "[}", "'a'", ":", ","}) {
    auto st = ValidateJSON(in);
    ASSERT_FALSE(st) << in;
    EXPECT_FALSE(base::Is(st.error(), ErrJSONEnd())) << in << ": " << st.error().Text();
  }
}

// The number tokens come back as their exact source text, e.g. "-0.50" keeps its trailing zero and
// 1e999 does not overflow. The string token comes back unescaped to UTF-8.
TEST(JSONTokenizer, NumbersKeptAsText) {
  JSONTokenizer tok("[1e999, -0.50, 18446744073709551616, \"x\\u00e9\"]");
  std::vector<std::string> texts;
  auto t = tok.Next();
  ASSERT_TRUE(t);
  ASSERT_EQ(t->kind, JSONTokenizer::Kind::kBeginArray);
  while (tok.More()) {
    auto v = tok.Next();
    ASSERT_TRUE(v) << v.error().Text();
    texts.push_back(v->text);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"1e999", "-0.50", "18446744073709551616", "x\xC3\xA9"}));
  auto end = tok.Next();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind, JSONTokenizer::Kind::kEndArray);
  // Reading past the closing bracket fails with the end-of-input error.
  auto after = tok.Next();
  ASSERT_FALSE(after);
  EXPECT_TRUE(base::Is(after.error(), ErrJSONEnd()));
}

}  // namespace
}  // namespace brantel::codec
