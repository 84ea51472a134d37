// Records, their one field table, and the two forms driven by it: canonical
// CBOR (Marshal / Unmarshal) and JSON (ToJSON / FromJSON over
// nlohmann::ordered_json, members in table order).
//
// A record declares its table as a static member function:
//
//   struct PublicKey {
//     std::string Family;
//     Bytes KeyBytes;
//     static auto Fields() {
//       return std::tuple{codec::Field(1, "family", &PublicKey::Family),
//                         codec::Field(5, "bytes", &PublicKey::KeyBytes)};
//     }
//   };
//   struct Permission {
//     bool Diagnostic = false;
//     std::vector<std::string> FileRoots;
//     static auto Fields() {
//       return std::tuple{codec::Field("diagnostic", &Permission::Diagnostic),
//                         codec::Field("file_roots", &Permission::FileRoots, codec::kOmitEmpty)};
//     }
//   };
//
// A field with an integer key is keyed by it in CBOR and by its name in JSON;
// a field without one is keyed by its name in both. A field that must never
// be serialised is simply left out of the table. kCBOROnly / kJSONOnly keep a
// field out of the other form.
//
// Field kinds: bool, every integer width (range checked on decoding), double,
// std::string (text), Bytes (byte string; padded standard base64 in JSON),
// std::array<uint8_t, N> (byte string of exactly N bytes), std::vector<T>,
// std::optional<T> (absent = null; use it where absent and empty differ),
// std::map<std::string, T>, nested records, and Value (CBOR only). Other
// types join by specialising Codec<T> (see the built-in ones below).
//
// Decoding of a map into a record: an integer key matches the field with that
// key; a text key matches the field of that name exactly, or failing that
// ignoring case; an unmatched key is refused; two keys matching one field are
// a repeated key; null and undefined give a field its empty value.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/codec/value.h"

namespace brantel::codec {

using Json = nlohmann::ordered_json;

// ---------------------------------------------------------------------------
// Field tables

enum FieldFlags : unsigned {
  kNoFlags = 0,
  kOmitEmpty = 1u << 0,      // left out when empty, in CBOR and in JSON
  kOmitEmptyCBOR = 1u << 1,  // left out when empty in CBOR only
  kOmitEmptyJSON = 1u << 2,  // left out when empty in JSON only
  kCBOROnly = 1u << 3,       // no JSON form
  kJSONOnly = 1u << 4,       // no CBOR form
};

template <class R, class M>
struct FieldDesc {
  using Record = R;
  using Member = M;
  M R::*member;
  int64_t key;            // CBOR integer key, or -1: keyed by name
  std::string_view name;  // JSON name; CBOR text key when key is -1
  unsigned flags;

  bool InCBOR() const { return (flags & kJSONOnly) == 0; }
  bool InJSON() const { return (flags & kCBOROnly) == 0; }
  bool OmitEmptyCBOR() const { return (flags & (kOmitEmpty | kOmitEmptyCBOR)) != 0; }
  bool OmitEmptyJSON() const { return (flags & (kOmitEmpty | kOmitEmptyJSON)) != 0; }
};

// A field keyed by an integer in CBOR and by `json_name` in JSON.
template <class R, class M>
constexpr FieldDesc<R, M> Field(int64_t cbor_key, std::string_view json_name, M R::*member,
                                unsigned flags = kNoFlags) {
  return {member, cbor_key, json_name, flags};
}
// A field keyed by its name in both forms.
template <class R, class M>
constexpr FieldDesc<R, M> Field(std::string_view name, M R::*member, unsigned flags = kNoFlags) {
  return {member, -1, name, flags};
}

template <class T>
concept Record = requires { std::tuple_size<decltype(T::Fields())>::value; };

enum class JSONMode {
  kLenient,  // unknown members are ignored
  kStrict,   // unknown members are refused
};

// ---------------------------------------------------------------------------
// Per-type codecs. A specialisation provides:
//   static Value ToCBOR(const T&);
//   static Status FromCBOR(const Value&, T&);   // never given null/undefined
//   static bool IsEmpty(const T&);              // for the omit-when-empty rule
//   static Json ToJSON(const T&);
//   static Status FromJSON(const Json&, T&, JSONMode);  // never given null
//   static std::string TypeName();              // for error texts
// and optionally `static constexpr bool kContainer = true;` for lists, maps
// and byte strings (an optional one that is present but empty counts as
// empty).

template <class T, class Enable = void>
struct Codec;

namespace detail {
Error TypeMismatch(const Value& v, const std::string& type);
Error JSONTypeMismatch(const Json& j, const std::string& type);
Error FieldError(std::string_view field, const Error& cause);
Error RepeatedKey(const Value& key);
Error UnknownKey(const Value& key);
Error UnknownJSONMember(std::string_view name);
std::string Base64Encode(std::span<const uint8_t> b);
Result<Bytes> Base64Decode(std::string_view s);
Status CheckDocumentSize(size_t n);
Result<Bytes> FinishMarshal(const Value& v);
Result<Value> StartUnmarshal(std::span<const uint8_t> data);
Error WrapDecode(const Error& e);

template <class T>
constexpr bool IsContainer() {
  if constexpr (requires { Codec<T>::kContainer; }) return Codec<T>::kContainer;
  return false;
}
}  // namespace detail

// Decodes one value into `out`; null and undefined give the empty value.
template <class T>
Status FromValue(const Value& v, T& out) {
  if (v.IsNullish()) {
    out = T{};
    return base::Ok();
  }
  return Codec<T>::FromCBOR(v, out);
}
template <class T>
Value ToValue(const T& v) {
  return Codec<T>::ToCBOR(v);
}
template <class T>
Status FromJSONValue(const Json& j, T& out, JSONMode mode) {
  if (j.is_null()) {
    out = T{};
    return base::Ok();
  }
  return Codec<T>::FromJSON(j, out, mode);
}

template <>
struct Codec<bool> {
  static Value ToCBOR(bool b) { return Value::Bool(b); }
  static Status FromCBOR(const Value& v, bool& out) {
    if (v.kind() != Value::Kind::kBool) return base::Fail(detail::TypeMismatch(v, TypeName()));
    out = v.AsBool();
    return base::Ok();
  }
  static bool IsEmpty(bool b) { return !b; }
  static Json ToJSON(bool b) { return Json(b); }
  static Status FromJSON(const Json& j, bool& out, JSONMode) {
    if (!j.is_boolean()) return base::Fail(detail::JSONTypeMismatch(j, TypeName()));
    out = j.get<bool>();
    return base::Ok();
  }
  static std::string TypeName() { return "bool"; }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static Value ToCBOR(T x) {
    if constexpr (std::is_signed_v<T>) return Value::Int(static_cast<int64_t>(x));
    else return Value::Uint(static_cast<uint64_t>(x));
  }
  static Status FromCBOR(const Value& v, T& out) {
    if (v.kind() == Value::Kind::kUnsigned) {
      if (v.Uint() > static_cast<uint64_t>(std::numeric_limits<T>::max()))
        return base::Fail(Error("cannot unmarshal unsigned integer " + std::to_string(v.Uint()) +
                                " into " + TypeName() + " (overflow)"));
      out = static_cast<T>(v.Uint());
      return base::Ok();
    }
    if (v.kind() == Value::Kind::kNegative) {
      if constexpr (std::is_signed_v<T>) {
        // -1 - arg >= min  <=>  arg <= -(min + 1)
        const uint64_t limit = static_cast<uint64_t>(-(static_cast<int64_t>(std::numeric_limits<T>::min()) + 1));
        if (v.NegArg() <= limit) {
          out = static_cast<T>(-1 - static_cast<int64_t>(v.NegArg()));
          return base::Ok();
        }
        return base::Fail(Error("cannot unmarshal negative integer into " + TypeName() + " (overflow)"));
      }
    }
    return base::Fail(detail::TypeMismatch(v, TypeName()));
  }
  static bool IsEmpty(T x) { return x == 0; }
  static Json ToJSON(T x) { return Json(x); }
  static Status FromJSON(const Json& j, T& out, JSONMode) {
    if (j.is_number_unsigned()) {
      auto u = j.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<T>::max()))
        return base::Fail(Error("cannot unmarshal number " + j.dump() + " into " + TypeName()));
      out = static_cast<T>(u);
      return base::Ok();
    }
    if (j.is_number_integer()) {
      auto i = j.get<int64_t>();
      if (std::cmp_less(i, std::numeric_limits<T>::min()) || std::cmp_greater(i, std::numeric_limits<T>::max()))
        return base::Fail(Error("cannot unmarshal number " + j.dump() + " into " + TypeName()));
      out = static_cast<T>(i);
      return base::Ok();
    }
    return base::Fail(detail::JSONTypeMismatch(j, TypeName()));
  }
  static std::string TypeName() {
    return std::string(std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  }
};

template <>
struct Codec<double> {
  static Value ToCBOR(double d) { return Value::Float(d); }
  static Status FromCBOR(const Value& v, double& out);
  static bool IsEmpty(double d) { return d == 0; }
  static Json ToJSON(double d) { return Json(d); }
  static Status FromJSON(const Json& j, double& out, JSONMode);
  static std::string TypeName() { return "float64"; }
};

template <>
struct Codec<std::string> {
  static Value ToCBOR(const std::string& s) { return Value::Text(s); }
  static Status FromCBOR(const Value& v, std::string& out) {
    if (v.kind() != Value::Kind::kText) return base::Fail(detail::TypeMismatch(v, TypeName()));
    out = v.Str();
    return base::Ok();
  }
  static bool IsEmpty(const std::string& s) { return s.empty(); }
  static Json ToJSON(const std::string& s) { return Json(s); }
  static Status FromJSON(const Json& j, std::string& out, JSONMode) {
    if (!j.is_string()) return base::Fail(detail::JSONTypeMismatch(j, TypeName()));
    out = j.get<std::string>();
    return base::Ok();
  }
  static std::string TypeName() { return "string"; }
};

template <>
struct Codec<Bytes> {
  static constexpr bool kContainer = true;
  static Value ToCBOR(const Bytes& b) { return Value::ByteString(b); }
  static Status FromCBOR(const Value& v, Bytes& out) {
    if (v.kind() != Value::Kind::kBytes) return base::Fail(detail::TypeMismatch(v, TypeName()));
    auto s = v.ByteSpan();
    out.assign(s.begin(), s.end());
    return base::Ok();
  }
  static bool IsEmpty(const Bytes& b) { return b.empty(); }
  static Json ToJSON(const Bytes& b) { return Json(detail::Base64Encode(b)); }
  static Status FromJSON(const Json& j, Bytes& out, JSONMode) {
    if (!j.is_string()) return base::Fail(detail::JSONTypeMismatch(j, TypeName()));
    auto d = detail::Base64Decode(j.get_ref<const std::string&>());
    if (!d) return base::Fail(d.error());
    out = std::move(*d);
    return base::Ok();
  }
  static std::string TypeName() { return "bytes"; }
};

template <size_t N>
struct Codec<std::array<uint8_t, N>> {
  using A = std::array<uint8_t, N>;
  static Value ToCBOR(const A& a) { return Value::ByteString(a); }
  static Status FromCBOR(const Value& v, A& out) {
    if (v.kind() != Value::Kind::kBytes) return base::Fail(detail::TypeMismatch(v, TypeName()));
    return Fill(v.ByteSpan(), out);
  }
  static bool IsEmpty(const A&) { return N == 0; }
  static Json ToJSON(const A& a) { return Json(detail::Base64Encode(a)); }
  static Status FromJSON(const Json& j, A& out, JSONMode) {
    if (!j.is_string()) return base::Fail(detail::JSONTypeMismatch(j, TypeName()));
    auto d = detail::Base64Decode(j.get_ref<const std::string&>());
    if (!d) return base::Fail(d.error());
    return Fill(*d, out);
  }
  static std::string TypeName() { return "bytes[" + std::to_string(N) + "]"; }

 private:
  static Status Fill(std::span<const uint8_t> s, A& out) {
    if (s.size() != N)
      return base::Fail(Error("cannot unmarshal " + std::to_string(s.size()) + " bytes into " + TypeName()));
    std::copy(s.begin(), s.end(), out.begin());
    return base::Ok();
  }
};

template <class T>
struct Codec<std::vector<T>, std::enable_if_t<!std::is_same_v<T, uint8_t>>> {
  static constexpr bool kContainer = true;
  static Value ToCBOR(const std::vector<T>& v) {
    std::vector<Value> items;
    items.reserve(v.size());
    for (const T& x : v) items.push_back(Codec<T>::ToCBOR(x));
    return Value::Array(std::move(items));
  }
  static Status FromCBOR(const Value& v, std::vector<T>& out) {
    if (v.kind() != Value::Kind::kArray) return base::Fail(detail::TypeMismatch(v, TypeName()));
    out.clear();
    out.resize(v.Items().size());
    for (size_t i = 0; i < out.size(); ++i)
      if (auto st = FromValue(v.Items()[i], out[i]); !st) return st;
    return base::Ok();
  }
  static bool IsEmpty(const std::vector<T>& v) { return v.empty(); }
  static Json ToJSON(const std::vector<T>& v) {
    Json j = Json::array();
    for (const T& x : v) j.push_back(Codec<T>::ToJSON(x));
    return j;
  }
  static Status FromJSON(const Json& j, std::vector<T>& out, JSONMode mode) {
    if (!j.is_array()) return base::Fail(detail::JSONTypeMismatch(j, TypeName()));
    out.clear();
    out.resize(j.size());
    for (size_t i = 0; i < out.size(); ++i)
      if (auto st = FromJSONValue(j[i], out[i], mode); !st) return st;
    return base::Ok();
  }
  static std::string TypeName() { return "[]" + Codec<T>::TypeName(); }
};

template <class T>
struct Codec<std::optional<T>> {
  static Value ToCBOR(const std::optional<T>& v) { return v ? Codec<T>::ToCBOR(*v) : Value::Null(); }
  static Status FromCBOR(const Value& v, std::optional<T>& out) {
    out.emplace();
    return Codec<T>::FromCBOR(v, *out);
  }
  static bool IsEmpty(const std::optional<T>& v) {
    if (!v) return true;
    if constexpr (detail::IsContainer<T>()) return Codec<T>::IsEmpty(*v);
    return false;
  }
  static Json ToJSON(const std::optional<T>& v) { return v ? Codec<T>::ToJSON(*v) : Json(nullptr); }
  static Status FromJSON(const Json& j, std::optional<T>& out, JSONMode mode) {
    out.emplace();
    return Codec<T>::FromJSON(j, *out, mode);
  }
  static std::string TypeName() { return "*" + Codec<T>::TypeName(); }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static constexpr bool kContainer = true;
  using M = std::map<std::string, T>;
  static Value ToCBOR(const M& m) {
    std::vector<Value::Pair> pairs;
    pairs.reserve(m.size());
    for (const auto& [k, x] : m) pairs.emplace_back(Value::Text(k), Codec<T>::ToCBOR(x));
    return Value::Map(std::move(pairs));
  }
  static Status FromCBOR(const Value& v, M& out) {
    if (v.kind() != Value::Kind::kMap) return base::Fail(detail::TypeMismatch(v, TypeName()));
    out.clear();
    for (const auto& [k, x] : v.Pairs()) {
      if (k.kind() != Value::Kind::kText)
        return base::Fail(Error(std::string("cannot unmarshal ") + Value::KindName(k.kind()) +
                                " map key into string"));
      T& slot = out[k.Str()];
      if (auto st = FromValue(x, slot); !st) return st;
    }
    return base::Ok();
  }
  static bool IsEmpty(const M& m) { return m.empty(); }
  static Json ToJSON(const M& m) {
    Json j = Json::object();
    for (const auto& [k, x] : m) j[k] = Codec<T>::ToJSON(x);
    return j;
  }
  static Status FromJSON(const Json& j, M& out, JSONMode mode) {
    if (!j.is_object()) return base::Fail(detail::JSONTypeMismatch(j, TypeName()));
    out.clear();
    for (const auto& [k, x] : j.items())
      if (auto st = FromJSONValue(x, out[k], mode); !st) return st;
    return base::Ok();
  }
  static std::string TypeName() { return "map[string]" + Codec<T>::TypeName(); }
};

// A raw CBOR value, carried as it is (CBOR only).
template <>
struct Codec<Value> {
  static Value ToCBOR(const Value& v) { return v; }
  static Status FromCBOR(const Value& v, Value& out) {
    out = v;
    return base::Ok();
  }
  static bool IsEmpty(const Value& v) { return v.IsNullish(); }
  static std::string TypeName() { return "value"; }
};

// Records.
template <Record R>
struct Codec<R> {
  static Value ToCBOR(const R& r) {
    std::vector<Value::Pair> pairs;
    std::apply([&](const auto&... f) { (AddPair(pairs, r, f), ...); }, R::Fields());
    return Value::Map(std::move(pairs));
  }

  static Status FromCBOR(const Value& v, R& out) {
    if (v.kind() != Value::Kind::kMap) return base::Fail(detail::TypeMismatch(v, TypeName()));
    const auto fields = R::Fields();
    constexpr size_t n = std::tuple_size_v<decltype(R::Fields())>;
    std::array<bool, n> seen{};
    for (const auto& [k, x] : v.Pairs()) {
      size_t idx = MatchCBORKey(fields, k);
      if (idx == n) return base::Fail(detail::UnknownKey(k));
      if (seen[idx]) return base::Fail(detail::RepeatedKey(k));
      seen[idx] = true;
      Status st = base::Ok();
      VisitField(fields, idx, [&](const auto& f) {
        st = FromValue(x, out.*(f.member));
        if (!st) st = base::Fail(detail::FieldError(f.name, st.error()));
      });
      if (!st) return st;
    }
    return base::Ok();
  }

  static bool IsEmpty(const R&) { return false; }

  static Json ToJSON(const R& r) {
    Json j = Json::object();
    std::apply([&](const auto&... f) { (AddMember(j, r, f), ...); }, R::Fields());
    return j;
  }

  static Status FromJSON(const Json& j, R& out, JSONMode mode) {
    if (!j.is_object()) return base::Fail(detail::JSONTypeMismatch(j, TypeName()));
    const auto fields = R::Fields();
    constexpr size_t n = std::tuple_size_v<decltype(R::Fields())>;
    for (const auto& [name, x] : j.items()) {
      size_t idx = MatchJSONName(fields, name);
      if (idx == n) {
        if (mode == JSONMode::kStrict) return base::Fail(detail::UnknownJSONMember(name));
        continue;
      }
      Status st = base::Ok();
      VisitField(fields, idx, [&](const auto& f) {
        st = FromJSONValue(x, out.*(f.member), mode);
        if (!st) st = base::Fail(detail::FieldError(f.name, st.error()));
      });
      if (!st) return st;
    }
    return base::Ok();
  }

  static std::string TypeName() { return "record"; }

 private:
  template <class F>
  static void AddPair(std::vector<Value::Pair>& pairs, const R& r, const F& f) {
    if (!f.InCBOR()) return;
    using M = typename F::Member;
    const M& m = r.*(f.member);
    if (f.OmitEmptyCBOR() && Codec<M>::IsEmpty(m)) return;
    Value key = f.key >= 0 ? Value::Uint(static_cast<uint64_t>(f.key)) : Value::Text(std::string(f.name));
    pairs.emplace_back(std::move(key), Codec<M>::ToCBOR(m));
  }

  template <class F>
  static void AddMember(Json& j, const R& r, const F& f) {
    if (!f.InJSON()) return;
    using M = typename F::Member;
    const M& m = r.*(f.member);
    if (f.OmitEmptyJSON() && Codec<M>::IsEmpty(m)) return;
    j[std::string(f.name)] = Codec<M>::ToJSON(m);
  }

  template <class Tuple, class Fn, size_t... I>
  static void VisitFieldImpl(const Tuple& t, size_t idx, Fn&& fn, std::index_sequence<I...>) {
    ((I == idx ? (fn(std::get<I>(t)), 0) : 0), ...);
  }
  template <class Tuple, class Fn>
  static void VisitField(const Tuple& t, size_t idx, Fn&& fn) {
    VisitFieldImpl(t, idx, fn, std::make_index_sequence<std::tuple_size_v<Tuple>>{});
  }

  // Index of the field a CBOR key names, or the field count.
  template <class Tuple>
  static size_t MatchCBORKey(const Tuple& fields, const Value& k) {
    constexpr size_t n = std::tuple_size_v<Tuple>;
    size_t found = n;
    if (k.kind() == Value::Kind::kUnsigned) {
      size_t i = 0;
      std::apply([&](const auto&... f) {
        ((f.InCBOR() && f.key >= 0 && static_cast<uint64_t>(f.key) == k.Uint() && found == n ? found = i : 0, ++i), ...);
      }, fields);
      return found;
    }
    if (k.kind() != Value::Kind::kText) return n;
    size_t i = 0;
    std::apply([&](const auto&... f) {
      ((f.InCBOR() && f.key < 0 && f.name == k.Str() && found == n ? found = i : 0, ++i), ...);
    }, fields);
    if (found != n) return found;
    i = 0;
    std::apply([&](const auto&... f) {
      ((f.InCBOR() && f.key < 0 && found == n && EqualFold(f.name, k.Str()) ? found = i : 0, ++i), ...);
    }, fields);
    return found;
  }

  template <class Tuple>
  static size_t MatchJSONName(const Tuple& fields, std::string_view name) {
    constexpr size_t n = std::tuple_size_v<Tuple>;
    size_t found = n;
    size_t i = 0;
    std::apply([&](const auto&... f) {
      ((f.InJSON() && found == n && f.name == name ? found = i : 0, ++i), ...);
    }, fields);
    if (found != n) return found;
    i = 0;
    std::apply([&](const auto&... f) {
      ((f.InJSON() && found == n && EqualFold(f.name, name) ? found = i : 0, ++i), ...);
    }, fields);
    return found;
  }
};

// ---------------------------------------------------------------------------
// Documents

// The canonical CBOR encoding of one value.
// Errors: "encode canonical CBOR: %w" (text that is not valid UTF-8);
// "encoded document is %d bytes, maximum is %d" (over 65536 bytes).
template <class T>
Result<Bytes> Marshal(const T& value) {
  return detail::FinishMarshal(Codec<T>::ToCBOR(value));
}

// Decodes one strict CBOR document into `out`. Errors, checked in this
// order: "empty CBOR document"; "CBOR document is %d bytes, maximum is %d";
// "decode strict CBOR: %w". On an error `out` may be partly filled.
template <class T>
Status Unmarshal(std::span<const uint8_t> data, T& out) {
  auto v = detail::StartUnmarshal(data);
  if (!v) return base::Fail(v.error());
  if (auto st = FromValue(*v, out); !st) return base::Fail(detail::WrapDecode(st.error()));
  return base::Ok();
}

// The JSON form of a value: records as objects with members in table order.
template <class T>
Json ToJSON(const T& value) {
  return Codec<T>::ToJSON(value);
}

// Fills `out` from a JSON value. Member names match exactly first, then
// ignoring case; unknown members are ignored (kLenient) or refused
// (kStrict, `json: unknown field "name"`). Errors start with "json: ".
template <class T>
Status FromJSON(const Json& j, T& out, JSONMode mode) {
  if (auto st = FromJSONValue(j, out, mode); !st) return base::Fail(base::Wrap("json", st.error()));
  return base::Ok();
}

// Parses JSON text into a document (with the tokenizer of json_check.h, so
// that a number of any size parses and only fails where a field must hold
// it). A repeated member name keeps its first place and takes the last
// value; invalid UTF-8 in strings reads as U+FFFD. Errors start with
// "json: "; the end of input keeps ErrJSONEnd() attached.
Result<Json> ParseJSON(std::string_view text);

// Parses and decodes in one step.
template <class T>
Status DecodeJSON(std::string_view text, T& out, JSONMode mode) {
  auto j = ParseJSON(text);
  if (!j) return base::Fail(j.error());
  return FromJSON(*j, out, mode);
}

}  // namespace brantel::codec
