/*
 * Turns nlohmann json values into text by walking the tree itself rather than calling dump().
 * Strings, floats, binary data and indentation follow the rules set here. Writer recurses through
 * values carrying a depth. Newline writes the prefix and depth copies of the indent only in pretty
 * mode, and every string or key goes through AppendJSONString. The four public entry points share
 * the same template for ordered and plain json, and the line variants append "\n".
 */
#include "internal/base/jsonwrite.h"

#include <charconv>
#include <cmath>

#include "internal/base/encoding.h"
#include "internal/base/utf8.h"

namespace brantel::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// NaN and infinities become null. Zero and magnitudes from 1e-6 up to below 1e21 use fixed form,
// and the rest use scientific form. With no precision given, to_chars writes the shortest text
// that reads back to the same double.
void AppendFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  char buf[64];
  const double abs = std::fabs(f);
  const bool exp = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, f, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string text(s);
  if (exp) {
    // "1e-07" -> "1e-7", as Go writes it.
    const std::size_t n = text.size();
    // Only a two-digit negative exponent with a leading zero is shortened; positive exponents keep
    // to_chars' form.
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') text.erase(n - 2, 1);
  }
  out += text;
}

template <class J>
class Writer {
 public:
  // Pretty mode starts when either the indent or the prefix is non-empty.
  Writer(std::string& out, const JSONWriteOptions& o)
      : out_(out), o_(o), pretty_(!o.indent.empty() || !o.prefix.empty()) {}

  void Value(const J& v, int depth) {
    using T = nlohmann::detail::value_t;
    switch (v.type()) {
      case T::null:
      case T::discarded: out_ += "null"; return;
      case T::boolean: out_ += v.template get<bool>() ? "true" : "false"; return;
      case T::number_integer: out_ += std::to_string(v.template get<int64_t>()); return;
      case T::number_unsigned: out_ += std::to_string(v.template get<uint64_t>()); return;
      case T::number_float: AppendFloat(out_, v.template get<double>()); return;
      case T::string: AppendJSONString(out_, v.template get_ref<const std::string&>(), o_.escape_html); return;
      // Binary data is written as a quoted base64 string.
      case T::binary: {
        const auto& bin = v.get_binary();
        AppendJSONString(out_, Base64Encode(std::string_view(reinterpret_cast<const char*>(bin.data()), bin.size())),
                         o_.escape_html);
        return;
      }
      case T::array: {
        // Empty containers stay "[]" or "{}" with no line break, even in pretty mode.
        if (v.empty()) {
          out_ += "[]";
          return;
        }
        out_ += '[';
        bool first = true;
        for (const auto& e : v) {
          if (!first) out_ += ',';
          first = false;
          // Each element starts on its own line one level deeper, and the closing bracket returns
          // to the parent's depth.
          Newline(depth + 1);
          Value(e, depth + 1);
        }
        Newline(depth);
        out_ += ']';
        return;
      }
      case T::object: {
        if (v.empty()) {
          out_ += "{}";
          return;
        }
        out_ += '{';
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
          if (!first) out_ += ',';
          first = false;
          Newline(depth + 1);
          AppendJSONString(out_, it.key(), o_.escape_html);
          out_ += pretty_ ? ": " : ":";
          Value(it.value(), depth + 1);
        }
        Newline(depth);
        out_ += '}';
        return;
      }
    }
  }

 private:
  void Newline(int depth) {
    if (!pretty_) return;
    out_ += '\n';
    out_ += o_.prefix;
    for (int i = 0; i < depth; ++i) out_ += o_.indent;
  }

  // Both members are references: a Writer must not outlive the caller's string or options, which
  // Marshal ensures by using it in one expression.
  std::string& out_;
  const JSONWriteOptions& o_;
  const bool pretty_;
};

template <class J>
std::string Marshal(const J& v, const JSONWriteOptions& o) {
  std::string out;
  Writer<J>(out, o).Value(v, 0);
  return out;
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s, bool escape_html) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (b < 0x20 || (escape_html && (b == '<' || b == '>' || b == '&'))) {
            out += "\\u00";
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s, i);
    if (!d.valid) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      out += "\\u202";
      out += kHex[d.rune & 0xF];
    } else {
      out.append(s.substr(i, d.width));
    }
    i += d.width;
  }
  out += '"';
}

std::string MarshalJSON(const nlohmann::ordered_json& value, const JSONWriteOptions& options) {
  return Marshal(value, options);
}
std::string MarshalJSON(const nlohmann::json& value, const JSONWriteOptions& options) {
  return Marshal(value, options);
}
std::string EncodeJSONLine(const nlohmann::ordered_json& value, const JSONWriteOptions& options) {
  return Marshal(value, options) + "\n";
}
std::string EncodeJSONLine(const nlohmann::json& value, const JSONWriteOptions& options) {
  return Marshal(value, options) + "\n";
}

}  // namespace brantel::base
