// TEMPORARY: stands in for the shared JSON text writer until it lands; remove then.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace brantel::buildinfo::standin {

inline void AppendJSONString(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) out += fmt::format("\\u{:04x}", c);
        else out += static_cast<char>(c);
    }
  }
  out += '"';
}

}  // namespace brantel::buildinfo::standin
