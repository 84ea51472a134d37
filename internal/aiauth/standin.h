// TEMPORARY: stands in for the shared strict JSON check and user directory
// lookup until they land; remove then.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "internal/base/error.h"

namespace brantel::aiauth::standin {

inline std::string fold(std::string_view s) {
  std::string out;
  int32_t i = 0, n = static_cast<int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, n, c);
    c = u_foldCase(c, U_FOLD_CASE_DEFAULT);
    char buf[4];
    int32_t len = 0;
    UBool err = false;
    U8_APPEND(reinterpret_cast<uint8_t*>(buf), len, 4, c, err);
    (void)err;
    out.append(buf, len);
  }
  return out;
}

struct Sax : nlohmann::json_sax<nlohmann::json> {
  std::vector<std::unordered_set<std::string>> keys;
  std::string error;
  int depth = 0;
  bool enter() { return ++depth <= 17 || (error = "JSON nesting exceeds limit", false); }
  bool null() override { return depth < 17 || (error = "JSON nesting exceeds limit", false); }
  bool boolean(bool) override { return null(); }
  bool number_integer(number_integer_t) override { return null(); }
  bool number_unsigned(number_unsigned_t) override { return null(); }
  bool number_float(number_float_t, const string_t&) override { return null(); }
  bool string(string_t&) override { return null(); }
  bool binary(binary_t&) override { return null(); }
  bool start_object(std::size_t) override { keys.emplace_back(); return enter(); }
  bool key(string_t& k) override {
    if (!keys.back().insert(fold(k)).second) { error = "duplicate JSON member"; return false; }
    if (keys.back().size() > 128) { error = "JSON object exceeds member limit"; return false; }
    return true;
  }
  bool end_object() override { keys.pop_back(); --depth; return true; }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override { --depth; return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = ex.what();
    if (error.find("expected end of input") != std::string::npos) error = "JSON must contain exactly one value";
    return false;
  }
};

inline base::Status ValidateJSON(std::string_view in) {
  for (int32_t i = 0, n = static_cast<int32_t>(in.size()); i < n;) {
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(in.data()), i, n, c);
    if (c < 0) return base::Fail("JSON must be valid UTF-8");
  }
  Sax sax;
  bool ok = nlohmann::json::sax_parse(in, &sax, nlohmann::json::input_format_t::json, true);
  if (!ok || !sax.error.empty()) return base::Fail(sax.error.empty() ? "invalid JSON" : sax.error);
  return base::Ok();
}

inline base::Result<std::string> UserConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && xdg[0] == '/') return std::string(xdg);
  const char* home = std::getenv("HOME");
  if (!home || !*home) return base::Fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return std::string(home) + "/.config";
}

}  // namespace brantel::aiauth::standin
