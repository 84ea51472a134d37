// JSON text as Go's encoding/json writes it, for every document the system
// emits (output envelopes, state and hint files, audit lines).
//
// Differences from nlohmann's dump(): never throws; invalid UTF-8 becomes
// the escape \ufffd; U+2028 and U+2029 are escaped; with HTML escaping on,
// "<", ">" and "&" become \u003c, \u003e, \u0026; control characters other
// than \n, \r and \t are written as \u00XX (lowercase hex); object members
// keep the stored order (use ordered_json for record field order); binary
// values are written as padded standard base64 strings (like Go's []byte).
// Floats use the shortest form that reads back exactly, in fixed notation
// from 1e-6 up to 1e21 and as "1e+21" / "1e-7" outside; NaN and infinities,
// which JSON cannot hold, are written as null.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace brantel::base {

struct JSONWriteOptions {
  // Go's default for json.Marshal; Encoder.SetEscapeHTML(false) turns it off.
  bool escape_html = true;
  // MarshalIndent's prefix and indent; an empty indent and prefix give the
  // compact form without any space.
  std::string prefix = {};
  std::string indent = {};
};

// json.Marshal (compact) or json.MarshalIndent (when an indent or prefix is
// set). Empty objects and arrays stay "{}" and "[]" when indented.
std::string MarshalJSON(const nlohmann::ordered_json& value, const JSONWriteOptions& options = {});
std::string MarshalJSON(const nlohmann::json& value, const JSONWriteOptions& options = {});

// json.Encoder.Encode: MarshalJSON followed by "\n".
std::string EncodeJSONLine(const nlohmann::ordered_json& value, const JSONWriteOptions& options = {});
std::string EncodeJSONLine(const nlohmann::json& value, const JSONWriteOptions& options = {});

// Appends s as a quoted JSON string with the escaping above.
void AppendJSONString(std::string& out, std::string_view s, bool escape_html = true);

}  // namespace brantel::base
