/*
 * Holds the shared parts of the CBOR and JSON codecs. These are error messages that name the
 * offending kind, key or field, and the size checks and strict decoding that bracket each CBOR
 * marshal and unmarshal. The file also has the float codec's conversions from either format and a
 * JSON parser. ParseJSON builds the tree from the tokenizer's tokens with an explicit stack of
 * open arrays and objects instead of recursion, so a counter bounds the nesting rather than the
 * call stack.
 */
#include "internal/codec/codec.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "internal/base/encoding.h"
#include "internal/codec/internal.h"
#include "internal/codec/json_check.h"

namespace brantel::codec {

namespace detail {

namespace {

std::string JSONKindName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      // A non-finite number gets a fixed phrase instead of its dumped text.
      if (!std::isfinite(j.get<double>())) return "number out of range";
      return "number " + j.dump();
    default: return "value";
  }
}

std::string KeyText(const Value& key) {
  switch (key.kind()) {
    case Value::Kind::kUnsigned: return std::to_string(key.Uint());
    // CBOR stores a negative integer as an argument n meaning -1-n. For example, NegArg 4 prints
    // "-1-4" for the key -5.
    case Value::Kind::kNegative: return fmt::format("-1-{}", key.NegArg());
    case Value::Kind::kText: return "\"" + key.Str() + "\"";
    default: return Value::KindName(key.kind());
  }
}

}  // namespace

Error TypeMismatch(const Value& v, const std::string& type) {
  return Error(fmt::format("cannot unmarshal {} into {}", Value::KindName(v.kind()), type));
}

Error JSONTypeMismatch(const Json& j, const std::string& type) {
  return Error(fmt::format("cannot unmarshal {} into {}", JSONKindName(j), type));
}

Error FieldError(std::string_view field, const Error& cause) {
  return base::Wrap(fmt::format("field {}", field), cause);
}

Error RepeatedKey(const Value& key) { return Error("repeated map key " + KeyText(key)); }

Error UnknownKey(const Value& key) { return Error("unknown field for map key " + KeyText(key)); }

Error UnknownJSONMember(std::string_view name) { return Error(fmt::format("unknown field \"{}\"", name)); }

std::string Base64Encode(std::span<const uint8_t> b) {
  return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

Result<Bytes> Base64Decode(std::string_view s) {
  auto d = base::Base64Decode(s);
  if (!d) return base::Fail(d.error());
  return Bytes(d->begin(), d->end());
}

Status CheckDocumentSize(size_t n) {
  if (n > kMaxDocumentSize)
    return base::Fail(fmt::format("CBOR document is {} bytes, maximum is {}", n, kMaxDocumentSize));
  return base::Ok();
}

Result<Bytes> FinishMarshal(const Value& v) {
  auto enc = EncodeCanonical(v);
  if (!enc) return base::Fail(base::Wrap("encode canonical CBOR", enc.error()));
  // The limit also applies to the output, so marshalling never produces a document that
  // StartUnmarshal would refuse for its size.
  if (enc->size() > kMaxDocumentSize)
    return base::Fail(
        fmt::format("encoded document is {} bytes, maximum is {}", enc->size(), kMaxDocumentSize));
  return enc;
}

Result<Value> StartUnmarshal(std::span<const uint8_t> data) {
  // An empty input is refused with its own message before the size check and the decoder see it.
  if (data.empty()) return base::Fail("empty CBOR document");
  if (auto st = CheckDocumentSize(data.size()); !st) return base::Fail(st.error());
  auto v = DecodeStrict(data);
  if (!v) return base::Fail(WrapDecode(v.error()));
  return v;
}

Error WrapDecode(const Error& e) { return base::Wrap("decode strict CBOR", e); }

}  // namespace detail

Status Codec<double>::FromCBOR(const Value& v, double& out) {
  switch (v.kind()) {
    case Value::Kind::kFloat: out = v.AsFloat(); return base::Ok();
    case Value::Kind::kUnsigned: out = static_cast<double>(v.Uint()); return base::Ok();
    // For example, a NegArg of 9 gives -1.0 - 9 = -10.0.
    case Value::Kind::kNegative: out = -1.0 - static_cast<double>(v.NegArg()); return base::Ok();
    default: return base::Fail(detail::TypeMismatch(v, TypeName()));
  }
}

Status Codec<double>::FromJSON(const Json& j, double& out, JSONMode) {
  if (!j.is_number()) return base::Fail(detail::JSONTypeMismatch(j, TypeName()));
  const double d = j.get<double>();
  // NumberFromText turns a literal beyond the range of double into an infinity, which is refused
  // here.
  if (!std::isfinite(d)) return base::Fail(Error("cannot unmarshal a number out of range into float64"));
  out = d;
  return base::Ok();
}

namespace {

constexpr size_t kMaxParseDepth = 10000;

Json NumberFromText(const std::string& t) {
  // Only text without a fraction or exponent is tried as an integer, and the sign picks signed or
  // unsigned. For example, 18446744073709551615 fits uint64, while -9223372036854775809 overflows
  // int64 and falls through to strtod. The end-pointer check demands that the whole text was
  // consumed.
  if (t.find_first_of(".eE") == std::string::npos) {
    if (t[0] == '-') {
      int64_t i;
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), i);
      if (ec == std::errc() && p == t.data() + t.size()) return Json(i);
    } else {
      uint64_t u;
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), u);
      if (ec == std::errc() && p == t.data() + t.size()) return Json(u);
    }
  }
  // Beyond every integer width, or a fraction: a float, infinite when out of
  // range (which no field accepts).
  return Json(std::strtod(t.c_str(), nullptr));
}

}  // namespace

Result<Json> ParseJSON(std::string_view text) {
  // An open array or object. For an object, key holds a member name that has been read but not yet
  // given its value.
  struct Frame {
    Json value;
    std::string key;
    bool have_key = false;
  };
  std::vector<Frame> stack;
  JSONTokenizer tok(text);
  using Kind = JSONTokenizer::Kind;
  for (;;) {
    auto t = tok.Next();
    if (!t) return base::Fail(base::Wrap("json", t.error()));
    Json v;
    switch (t->kind) {
      case Kind::kBeginArray:
      case Kind::kBeginObject:
        // With kMaxParseDepth containers already open, one more fails the whole parse.
        if (stack.size() >= kMaxParseDepth) return base::Fail("json: exceeded max depth");
        stack.push_back(Frame{t->kind == Kind::kBeginArray ? Json::array() : Json::object(), {}, false});
        continue;
      case Kind::kEndArray:
      case Kind::kEndObject:
        // A closed container becomes a finished value, and the code below places it into its
        // parent like any scalar.
        v = std::move(stack.back().value);
        stack.pop_back();
        break;
      case Kind::kString:
        // Inside an object, a string that arrives while no name is pending is a member name, not a
        // value. It is stored, and the loop goes on to read the value.
        if (!stack.empty() && stack.back().value.is_object() && !stack.back().have_key) {
          stack.back().key = std::move(t->text);
          stack.back().have_key = true;
          continue;
        }
        v = std::move(t->text);
        break;
      case Kind::kNumber: v = NumberFromText(t->text); break;
      case Kind::kTrue: v = true; break;
      case Kind::kFalse: v = false; break;
      case Kind::kNull: v = nullptr; break;
    }
    // A value completed with no container open is the whole document, so the next token must be
    // the end signal. For example, "1 2" fails as invalid data after the top-level value.
    if (stack.empty()) {
      auto extra = tok.Next();
      if (extra) return base::Fail("json: invalid data after top-level value");
      // Any error other than the end signal comes from the tokenizer and is passed on wrapped.
      if (!base::Is(extra.error(), ErrJSONEnd())) return base::Fail(base::Wrap("json", extra.error()));
      return v;
    }
    Frame& top = stack.back();
    if (top.value.is_array()) {
      top.value.push_back(std::move(v));
    } else {
      // A repeated name keeps its first place and takes the last value.
      top.value[top.key] = std::move(v);
      // Cleared so that the next string in this object is read as a name again.
      top.have_key = false;
    }
  }
}

}  // namespace brantel::codec
