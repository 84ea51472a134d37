#include "internal/codec/codec.h"

#include <fmt/format.h>

#include "internal/base/encoding.h"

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
    case Json::value_t::number_float: return "number " + j.dump();
    default: return "value";
  }
}

std::string KeyText(const Value& key) {
  switch (key.kind()) {
    case Value::Kind::kUnsigned: return std::to_string(key.Uint());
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
  if (enc->size() > kMaxDocumentSize)
    return base::Fail(
        fmt::format("encoded document is {} bytes, maximum is {}", enc->size(), kMaxDocumentSize));
  return enc;
}

Result<Value> StartUnmarshal(std::span<const uint8_t> data) {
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
    case Value::Kind::kNegative: out = -1.0 - static_cast<double>(v.NegArg()); return base::Ok();
    default: return base::Fail(detail::TypeMismatch(v, TypeName()));
  }
}

Status Codec<double>::FromJSON(const Json& j, double& out, JSONMode) {
  if (!j.is_number()) return base::Fail(detail::JSONTypeMismatch(j, TypeName()));
  out = j.get<double>();
  return base::Ok();
}

Result<Json> ParseJSON(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return base::Fail(fmt::format("json: {}", e.what()));
  }
}

}  // namespace brantel::codec
