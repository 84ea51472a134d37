/*
 * Checks MarshalJSON and EncodeJSONLine against fixed expected texts: string escaping with HTML
 * escaping on and off, scalars and number formatting, member order for ordered and sorted
 * documents, and the indented layout with prefix and indent. Each test runs a table of cases or
 * one sample value through the writer and compares the whole output, streaming the expected text
 * as the failure message so that a mismatch names its case.
 */
#include "internal/base/jsonwrite.h"

#include <limits>

#include <gtest/gtest.h>

namespace brantel::base {
namespace {

using nlohmann::ordered_json;

// Expected texts are what Go's encoding/json writes for the same values.
TEST(JSONWrite, StringEscapingMatchesGo) {
  // One input with both expected texts, because the two escaping modes give different output only
  // for "<", ">" and "&"; every other case repeats the same text twice.
  struct Case {
    std::string in;
    std::string html;    // json.Marshal
    std::string plain;   // Encoder with SetEscapeHTML(false)
  };
  const Case cases[] = {
      {"plain", R"("plain")", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")", R"("q\"b\\s/")"},
      {"\n\r\t", R"("\n\r\t")", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0b\x0c\x1f", 6), R"("\u0000\u0001\u0008\u000b\u000c\u001f")",
       R"("\u0000\u0001\u0008\u000b\u000c\u001f")"},
      {"\x7f", "\"\x7f\"", "\"\x7f\""},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")", R"("<a href='x'>&amp;</a>")"},
      {"\u2028x\u2029", R"("\u2028x\u2029")", R"("\u2028x\u2029")"},
      {"\u00e9\u4e16\U0001F600", "\"\u00e9\u4e16\U0001F600\"", "\"\u00e9\u4e16\U0001F600\""},
      {"\xff", R"("\ufffd")", R"("\ufffd")"},
      {"a\xc3", R"("a\ufffd")", R"("a\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\"", "\"\xef\xbf\xbd\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MarshalJSON(ordered_json(c.in)), c.html) << c.html;
    // The designated initializer changes only escape_html, so prefix and indent stay empty and the
    // output stays compact.
    EXPECT_EQ(MarshalJSON(ordered_json(c.in), {.escape_html = false}), c.plain) << c.plain;
  }
}

TEST(JSONWrite, ScalarsAndNumbers) {
  // The values go through ordered_json's own constructors, so int64 minimum, uint64 maximum and
  // doubles each reach their own number kind; 1e20 versus 1e21 and 0.000001 versus 1e-7 mark both
  // edges of fixed notation, and the two bytes 0xfb 0xff give three base64 characters, one "=" pad
  // and both "+" and "/".
  const std::pair<ordered_json, std::string> cases[] = {
      {nullptr, "null"},
      {true, "true"},
      {false, "false"},
      {0, "0"},
      {-42, "-42"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {1.5, "1.5"},
      {3.0, "3"},
      {0.1, "0.1"},
      {-0.0, "-0"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {123456789.125, "123456789.125"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {ordered_json::binary({0xfb, 0xff}), R"("+/8=")"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(MarshalJSON(v), want) << want;
}

// Insertion order here is not key order ("schema", "ok", "list"...), and the value holds both
// empty containers and a key containing "<", so one sample covers member order, the empty forms
// and HTML escaping inside keys.
ordered_json Sample() {
  ordered_json v = ordered_json::object();
  v["schema"] = "brantel.cli/v1";
  v["ok"] = true;
  v["list"] = {1, "two", nullptr};
  v["empty_object"] = ordered_json::object();
  v["empty_list"] = ordered_json::array();
  v["nested"] = {{"b<", 1}, {"a", ordered_json::array({ordered_json::object({{"k", "v"}})})}};
  return v;
}

TEST(JSONWrite, CompactKeepsStoredOrder) {
  EXPECT_EQ(MarshalJSON(Sample()),
            R"({"schema":"brantel.cli/v1","ok":true,"list":[1,"two",null],"empty_object":{},"empty_list":[],)"
            R"("nested":{"b\u003c":1,"a":[{"k":"v"}]}})");
  EXPECT_EQ(EncodeJSONLine(ordered_json::array()), "[]\n");
  // Sorted documents keep their (sorted) order too.
  nlohmann::json sorted = {{"z", 1}, {"a", 2}};
  // nlohmann::json keeps members sorted by key, so "a" is written first although "z" was given
  // first.
  EXPECT_EQ(MarshalJSON(sorted), R"({"a":2,"z":1})");
}

TEST(JSONWrite, IndentedLikeMarshalIndent) {
  // HTML escaping is off, so the key "b<" appears as it is; the empty object and array stay on one
  // line inside the indented output.
  EXPECT_EQ(MarshalJSON(Sample(), {.escape_html = false, .indent = "  "}),
            "{\n"
            "  \"schema\": \"brantel.cli/v1\",\n"
            "  \"ok\": true,\n"
            "  \"list\": [\n"
            "    1,\n"
            "    \"two\",\n"
            "    null\n"
            "  ],\n"
            "  \"empty_object\": {},\n"
            "  \"empty_list\": [],\n"
            "  \"nested\": {\n"
            "    \"b<\": 1,\n"
            "    \"a\": [\n"
            "      {\n"
            "        \"k\": \"v\"\n"
            "      }\n"
            "    ]\n"
            "  }\n"
            "}");
  // The prefix starts every line but the first.
  EXPECT_EQ(EncodeJSONLine(ordered_json{{"a", 1}}, {.prefix = ">", .indent = "\t"}), "{\n>\t\"a\": 1\n>}\n");
  // A scalar has no lines to break, so the indent leaves "5" unchanged.
  EXPECT_EQ(MarshalJSON(ordered_json(5), {.indent = "  "}), "5");
}

}  // namespace
}  // namespace brantel::base
