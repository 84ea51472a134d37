/*
 * Implements the Value type, a canonical CBOR encoder and a strict recursive-descent decoder.
 * Value keeps scalars inline and holds array and map children through a shared pointer, which
 * MutableItems and MutablePairs clone before writing when it is shared. EncodeCanonical walks a
 * Value depth first into one byte buffer, encoding each map pair separately so that pairs can be
 * sorted by their encoded keys. DecodeStrict runs one Decoder with a cursor over the input and
 * builds Values while enforcing the nesting, count, UTF-8 and key rules. It calls EncodeCanonical
 * on every map key, so keys that encode alike count as repeats.
 */
#include "internal/codec/value.h"
#include "internal/codec/limits.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "internal/base/utf8.h"
#include "internal/codec/internal.h"

namespace brantel::codec {

namespace {

const std::vector<Value>& EmptyItems() {
  static const std::vector<Value> e;
  return e;
}
const std::vector<Value::Pair>& EmptyPairs() {
  static const std::vector<Value::Pair> e;
  return e;
}

}  // namespace

Value Value::Int(int64_t i) {
  // Non-negative inputs become kUnsigned, so Int(5) equals Uint(5).
  if (i >= 0) return Uint(static_cast<uint64_t>(i));
  // -1 - arg = i  =>  arg = -1 - i, computed without overflow.
  return NegativeArg(static_cast<uint64_t>(-(i + 1)));
}

// Simple values 20 to 23 become kBool, kNull or kUndefined, so kSimple never holds them. A decoded
// true therefore equals Bool(true) under operator==, which compares kinds first.
Value Value::Simple(uint8_t s) {
  switch (s) {
    case 20: return Bool(false);
    case 21: return Bool(true);
    case 22: return Null();
    case 23: return Undefined();
    default: break;
  }
  Value v;
  v.kind_ = Kind::kSimple;
  v.u_ = s;
  return v;
}

// c_ is always allocated here, so an array Value built this way never has a null child pointer.
Value Value::Array(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::kArray;
  v.c_ = std::make_shared<Children>();
  v.c_->items = std::move(items);
  return v;
}

// Repeated keys are not checked here; EncodeCanonical refuses them.
Value Value::Map(std::vector<Pair> pairs) {
  Value v;
  v.kind_ = Kind::kMap;
  v.c_ = std::make_shared<Children>();
  v.c_->pairs = std::move(pairs);
  return v;
}

// Any non-array Value, including a default one, yields the shared empty vector, so callers can
// iterate without checking the kind first.
const std::vector<Value>& Value::Items() const {
  return kind_ == Kind::kArray && c_ ? c_->items : EmptyItems();
}
const std::vector<Value::Pair>& Value::Pairs() const {
  return kind_ == Kind::kMap && c_ ? c_->pairs : EmptyPairs();
}

// A Value of another kind is first replaced by an empty array, which discards its old content.
// Children shared with a copy are cloned before the write, so the change never shows through the
// other Value.
std::vector<Value>& Value::MutableItems() {
  if (kind_ != Kind::kArray) *this = Array();
  if (c_.use_count() > 1) c_ = std::make_shared<Children>(*c_);
  return c_->items;
}
std::vector<Value::Pair>& Value::MutablePairs() {
  if (kind_ != Kind::kMap) *this = Map();
  if (c_.use_count() > 1) c_ = std::make_shared<Children>(*c_);
  return c_->pairs;
}

// A linear scan that returns the first matching pair. Only kUnsigned keys match, so a negative or
// float key never does.
const Value* Value::Find(uint64_t key) const {
  for (const auto& [k, v] : Pairs())
    if (k.kind_ == Kind::kUnsigned && k.u_ == key) return &v;
  return nullptr;
}
// Compares bytes exactly, with no case folding, unlike EqualFold.
const Value* Value::Find(std::string_view key) const {
  for (const auto& [k, v] : Pairs())
    if (k.kind_ == Kind::kText && k.s_ == key) return &v;
  return nullptr;
}

// Kinds must match first, so Uint(1) never equals Float(1.0). Containers compare element by
// element through this operator. Map pairs compare in stored order, so two maps with the same
// pairs in different orders are unequal here even though they encode alike.
bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Value::Kind::kUnsigned:
    case Value::Kind::kNegative:
    case Value::Kind::kBool:
    case Value::Kind::kSimple:
      return a.u_ == b.u_;
    // Comparing bits keeps 0.0 and -0.0 apart, which matches their different encodings.
    case Value::Kind::kFloat:
      // Same encoded value: NaNs are all one canonical NaN.
      return (std::isnan(a.f_) && std::isnan(b.f_)) ||
             std::bit_cast<uint64_t>(a.f_) == std::bit_cast<uint64_t>(b.f_);
    case Value::Kind::kBytes:
    case Value::Kind::kText:
      return a.s_ == b.s_;
    case Value::Kind::kArray:
      return a.Items() == b.Items();
    case Value::Kind::kMap:
      return a.Pairs() == b.Pairs();
    case Value::Kind::kNull:
    case Value::Kind::kUndefined:
      return true;
  }
  // Reached only for a kind_ outside the enumerators.
  return false;
}

const char* Value::KindName(Kind k) {
  switch (k) {
    case Kind::kUnsigned: return "positive integer";
    case Kind::kNegative: return "negative integer";
    case Kind::kBytes: return "byte string";
    case Kind::kText: return "UTF-8 text string";
    case Kind::kArray: return "array";
    case Kind::kMap: return "map";
    case Kind::kFloat: return "floating-point number";
    case Kind::kBool: return "boolean";
    case Kind::kNull: return "null";
    case Kind::kUndefined: return "undefined";
    case Kind::kSimple: return "simple value";
  }
  return "value";
}

// ---------------------------------------------------------------------------
// Text

// ---------------------------------------------------------------------------
// Encoder

namespace {

// Puts the major type in the top three bits and picks the smallest argument form. Example: major 0
// with arg 256 exceeds 0xFF, so it writes 0x19, then 0x01 0x00 big-endian.
void PutHead(Bytes& out, uint8_t major, uint64_t arg) {
  const uint8_t m = static_cast<uint8_t>(major << 5);
  if (arg < 24) {
    out.push_back(m | static_cast<uint8_t>(arg));
  } else if (arg <= 0xFF) {
    out.push_back(m | 24);
    out.push_back(static_cast<uint8_t>(arg));
  } else if (arg <= 0xFFFF) {
    out.push_back(m | 25);
    for (int s = 8; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(arg >> s));
  } else if (arg <= 0xFFFFFFFFull) {
    out.push_back(m | 26);
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(arg >> s));
  } else {
    out.push_back(m | 27);
    for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(arg >> s));
  }
}

// Half-precision bits of d if d converts to half precision exactly.
bool ExactHalf(double d, uint16_t& bits) {
  // PutFloat rules out NaN before calling, so only infinities, zeros and finite values reach the
  // checks below.
  if (std::isinf(d)) {
    bits = d > 0 ? 0x7C00 : 0xFC00;
    return true;
  }
  const bool neg = std::signbit(d);
  const double a = std::fabs(d);
  // Both zeros are exact, and the sign bit keeps -0.0 distinct.
  if (a == 0) {
    bits = neg ? 0x8000 : 0;
    return true;
  }
  int exp;
  double frac = std::frexp(a, &exp);  // a = frac * 2^exp, frac in [0.5, 1)
  // Normal halves: a = 1.m * 2^e with e in [-14, 15], 10 bits of m.
  int e = exp - 1;
  // Example 1.5: frexp gives 0.75 with exp 1, so e is 0 and m is 512, giving bits 0x3C00 | 0x200 =
  // 0x3E00. A fractional m means half precision would lose bits.
  if (e >= -14 && e <= 15) {
    double m = (frac * 2 - 1) * 1024;
    if (m != std::floor(m)) return false;
    bits = static_cast<uint16_t>((neg ? 0x8000 : 0) | ((e + 15) << 10) | static_cast<uint16_t>(m));
    return true;
  }
  // Subnormal halves: a = m * 2^-24 with m in [1, 1023].
  if (e < -14) {
    // Example: 2^-24 scales to m = 1, giving bits 0x0001. Values whose scaled form is fractional
    // or outside [1, 1023] are refused.
    double m = std::ldexp(a, 24);
    if (m != std::floor(m) || m < 1 || m > 1023) return false;
    bits = static_cast<uint16_t>((neg ? 0x8000 : 0) | static_cast<uint16_t>(m));
    return true;
  }
  // An e above 15 does not fit in half precision.
  return false;
}

void PutFloat(Bytes& out, double d) {
  // Every NaN, whatever its sign or payload, is written as the same three bytes, which matches
  // operator== treating all NaNs as one.
  if (std::isnan(d)) {
    out.insert(out.end(), {0xF9, 0x7E, 0x00});
    return;
  }
  uint16_t h;
  if (ExactHalf(d, h)) {
    out.push_back(0xF9);
    out.push_back(static_cast<uint8_t>(h >> 8));
    out.push_back(static_cast<uint8_t>(h));
    return;
  }
  // Single precision is used only when widening back gives d exactly, e.g. 100000.0. Otherwise the
  // full double is written.
  const float f = static_cast<float>(d);
  if (static_cast<double>(f) == d) {
    uint32_t b = std::bit_cast<uint32_t>(f);
    out.push_back(0xFA);
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(b >> s));
    return;
  }
  uint64_t b = std::bit_cast<uint64_t>(d);
  out.push_back(0xFB);
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(b >> s));
}

// Appends v to out depth first. On failure out may hold a partial encoding, which EncodeCanonical
// never returns.
Status Encode(const Value& v, Bytes& out) {
  switch (v.kind()) {
    case Value::Kind::kUnsigned: PutHead(out, 0, v.Uint()); break;
    case Value::Kind::kNegative: PutHead(out, 1, v.NegArg()); break;
    // Byte strings are copied unchecked; only text strings are validated as UTF-8.
    case Value::Kind::kBytes:
      PutHead(out, 2, v.Str().size());
      out.insert(out.end(), v.Str().begin(), v.Str().end());
      break;
    case Value::Kind::kText:
      if (!base::ValidUTF8(v.Str())) return base::Fail("text string is not valid UTF-8");
      PutHead(out, 3, v.Str().size());
      out.insert(out.end(), v.Str().begin(), v.Str().end());
      break;
    case Value::Kind::kArray:
      PutHead(out, 4, v.Items().size());
      for (const Value& x : v.Items())
        if (auto st = Encode(x, out); !st) return st;
      break;
    case Value::Kind::kMap: {
      // Pairs ordered by their encoded keys: shorter first, then bytewise.
      std::vector<std::pair<Bytes, Bytes>> enc;
      // Each key and value is encoded into its own buffer first, so pairs can be reordered by key
      // bytes before anything reaches out.
      enc.reserve(v.Pairs().size());
      for (const auto& [k, x] : v.Pairs()) {
        Bytes kb, xb;
        if (auto st = Encode(k, kb); !st) return st;
        if (auto st = Encode(x, xb); !st) return st;
        enc.emplace_back(std::move(kb), std::move(xb));
      }
      // Orders by length first, then by unsigned bytes. Example: 23 (0x17) sorts before -1 (0x20),
      // and both sort before 24, which needs two bytes.
      std::sort(enc.begin(), enc.end(), [](const auto& a, const auto& b) {
        if (a.first.size() != b.first.size()) return a.first.size() < b.first.size();
        return a.first < b.first;
      });
      // After sorting, equal encodings are adjacent, so one pass finds repeats. This includes keys
      // held as unequal Values that encode alike, such as maps whose pairs are stored in different
      // orders.
      for (size_t i = 1; i < enc.size(); ++i)
        if (enc[i].first == enc[i - 1].first) return base::Fail("map has a repeated key");
      PutHead(out, 5, enc.size());
      for (auto& [kb, xb] : enc) {
        out.insert(out.end(), kb.begin(), kb.end());
        out.insert(out.end(), xb.begin(), xb.end());
      }
      break;
    }
    case Value::Kind::kFloat: PutFloat(out, v.AsFloat()); break;
    case Value::Kind::kBool: out.push_back(v.AsBool() ? 0xF5 : 0xF4); break;
    case Value::Kind::kNull: out.push_back(0xF6); break;
    case Value::Kind::kUndefined: out.push_back(0xF7); break;
    case Value::Kind::kSimple:
      // Values 24 to 31 have no valid encoding and are refused. Values below 24 fit in the head
      // byte, and the rest use a two-byte form.
      if (v.SimpleValue() >= 24 && v.SimpleValue() < 32) return base::Fail("invalid simple value");
      if (v.SimpleValue() < 24) {
        out.push_back(static_cast<uint8_t>(0xE0 | v.SimpleValue()));
      } else {
        out.push_back(0xF8);
        out.push_back(v.SimpleValue());
      }
      break;
  }
  return base::Ok();
}

}  // namespace

// Each call starts with a fresh buffer, so a failed encode never returns partial bytes.
Result<Bytes> EncodeCanonical(const Value& v) {
  Bytes out;
  if (auto st = Encode(v, out); !st) return base::Fail(st.error());
  return out;
}

// ---------------------------------------------------------------------------
// Strict decoder

namespace {

// Example 0x3C00: exponent 15 and mantissa 0 give 1024 * 2^-10 = 1.0. Exponent 31 gives infinity
// or NaN. The sign is applied last, so 0x8000 gives -0.0.
double HalfToDouble(uint16_t h) {
  const int exp = (h >> 10) & 0x1F;
  const int mant = h & 0x3FF;
  double v;
  if (exp == 0) v = std::ldexp(mant, -24);
  else if (exp == 31) v = mant == 0 ? INFINITY : NAN;
  else v = std::ldexp(mant + 1024, exp - 25);
  return (h & 0x8000) ? -v : v;
}

// A single-pass reader over d_ with the cursor pos_. Each read advances pos_ past what it consumed
// and first checks the remaining length. One instance decodes one document.
class Decoder {
 public:
  Decoder(std::span<const uint8_t> d, std::span<const ArrayLimit> limits) : d_(d), limits_(limits) {}

  // Reads the top-level item at depth 0 with the default limit. Any bytes left after it are an
  // error that reports their count.
  Result<Value> Document() {
    auto v = Item(0, kMaxContainerItems);
    if (!v) return v;
    if (pos_ != d_.size())
      return Fail(fmt::format("{} extraneous bytes after the data item", d_.size() - pos_));
    return v;
  }

 private:
  static std::unexpected<Error> Fail(std::string text) { return base::Fail(std::move(text)); }
  std::unexpected<Error> Truncated() const { return Fail("unexpected end of CBOR data"); }

  // Reads the argument of a head whose additional information is `ai`.
  Result<uint64_t> Argument(uint8_t ai) {
    // Values below 24 are inline, and 24 to 27 read 1, 2, 4 or 8 big-endian bytes. Longer forms
    // than needed are accepted, so 0x18 0x01 decodes as 1.
    if (ai < 24) return uint64_t{ai};
    size_t len;
    switch (ai) {
      case 24: len = 1; break;
      case 25: len = 2; break;
      case 26: len = 4; break;
      case 27: len = 8; break;
      case 31: return Fail("indefinite-length data items are not allowed");
      // pos_ - 1 is the offset of the head byte, because Item has already advanced past it.
      default: return Fail(fmt::format("invalid additional information {} at offset {}", ai, pos_ - 1));
    }
    // pos_ never exceeds d_.size(), so the subtraction cannot wrap.
    if (d_.size() - pos_ < len) return Truncated();
    uint64_t a = 0;
    for (size_t i = 0; i < len; ++i) a = (a << 8) | d_[pos_ + i];
    pos_ += len;
    return a;
  }

  // The element limit of an array that is the value of `key` in the
  // top-level map.
  size_t TopLevelLimit(const Value& key) const {
    // Only unsigned keys can carry a raised limit, and when several entries share a key the first
    // one wins.
    if (key.kind() != Value::Kind::kUnsigned) return kMaxContainerItems;
    for (const ArrayLimit& l : limits_)
      if (l.key == key.Uint()) return l.max_items;
    return kMaxContainerItems;
  }

  // `max_items` bounds this item when it is an array.
  Result<Value> Item(int depth, size_t max_items) {
    if (pos_ >= d_.size()) return Truncated();
    const size_t start = pos_;
    const uint8_t ib = d_[pos_++];
    const uint8_t major = ib >> 5, ai = ib & 0x1F;

    // Major 7 reads its own argument forms. Tags (major 6) are refused before any argument is
    // read, so the reported offset is the tag's head.
    if (major == 7) return Simple(ai, start);
    if (major == 6) return Fail(fmt::format("tags are not allowed (offset {})", start));

    auto arg = Argument(ai);
    if (!arg) return base::Fail(arg.error());
    switch (major) {
      case 0: return Value::Uint(*arg);
      case 1: return Value::NegativeArg(*arg);
      case 2:
      case 3: {
        // The 64-bit length is compared with the remaining bytes before any cast, so an oversized
        // announced length becomes a truncation error rather than an overflow.
        if (*arg > d_.size() - pos_) return Truncated();
        std::string_view s(reinterpret_cast<const char*>(d_.data() + pos_), static_cast<size_t>(*arg));
        pos_ += static_cast<size_t>(*arg);
        // The byte span is rebuilt from the advanced pos_ minus the length.
        if (major == 2) return Value::ByteString(std::span(d_.data() + pos_ - s.size(), s.size()));
        if (!base::ValidUTF8(s)) return Fail(fmt::format("invalid UTF-8 in text string at offset {}", start));
        return Value::Text(std::string(s));
      }
      case 4: {
        // depth counts the enclosing containers, so a top-level array is checked as level 1.
        // Sixteen nested containers pass and the 17th fails.
        if (depth + 1 > kMaxNesting)
          return Fail(fmt::format("exceeded max nested level {}", kMaxNesting));
        // The count is checked before reserve, so a huge announced count allocates nothing.
        if (*arg > max_items)
          return Fail(fmt::format("array has {} elements, maximum is {}", *arg, max_items));
        std::vector<Value> items;
        items.reserve(static_cast<size_t>(*arg));
        for (uint64_t i = 0; i < *arg; ++i) {
          // Elements always get the default limit, so a raised limit applies only to the array
          // directly under a top-level key.
          auto x = Item(depth + 1, kMaxContainerItems);
          if (!x) return x;
          items.push_back(std::move(*x));
        }
        return Value::Array(std::move(items));
      }
      case 5: {
        if (depth + 1 > kMaxNesting)
          return Fail(fmt::format("exceeded max nested level {}", kMaxNesting));
        // Map pair counts always use the default limit; ArrayLimit never raises it.
        if (*arg > kMaxContainerItems)
          return Fail(fmt::format("map has {} pairs, maximum is {}", *arg, kMaxContainerItems));
        std::vector<Value::Pair> pairs;
        pairs.reserve(static_cast<size_t>(*arg));
        // Keys are told apart by their canonical encodings, as the encoder
        // does: a map-valued key written in another pair order (at any
        // depth inside the key) is the same key, and accepting it twice
        // would give a value that cannot be encoded again.
        std::vector<Bytes> keys;
        keys.reserve(static_cast<size_t>(*arg));
        for (uint64_t i = 0; i < *arg; ++i) {
          auto k = Item(depth + 1, kMaxContainerItems);
          if (!k) return k;
          // The value is read before the repeat check, so a fault inside the value is reported
          // first. Only the top-level map (depth 0) looks up a per-key limit, and that limit
          // matters only when the value is an array.
          auto x = Item(depth + 1, depth == 0 ? TopLevelLimit(*k) : kMaxContainerItems);
          if (!x) return x;
          auto key = EncodeCanonical(*k);
          if (!key) return base::Fail(key.error());
          // Searches at most 64 stored encodings linearly. Example: keys written as 0x01 and 0x18
          // 0x01 both encode canonically as 0x01, so the second one is a repeat.
          if (std::find(keys.begin(), keys.end(), *key) != keys.end()) return Fail("map has a repeated key");
          keys.push_back(std::move(*key));
          pairs.emplace_back(std::move(*k), std::move(*x));
        }
        return Value::Map(std::move(pairs));
      }
    }
    // Majors 0 to 5 return inside the switch and 6 and 7 return earlier, so control does not get
    // here.
    return Fail("unreachable major type");
  }

  Result<Value> Simple(uint8_t ai, size_t start) {
    // Values below 24 go through Value::Simple, so 20 to 23 become booleans, null and undefined.
    if (ai < 24) return Value::Simple(ai);
    switch (ai) {
      case 24: {
        if (pos_ >= d_.size()) return Truncated();
        uint8_t s = d_[pos_++];
        // Two-byte simple values below 32 are refused, since those values have a one-byte form or
        // are reserved.
        if (s < 32) return Fail(fmt::format("invalid simple value {} in two bytes at offset {}", s, start));
        return Value::Simple(s);
      }
      case 25: {
        if (d_.size() - pos_ < 2) return Truncated();
        uint16_t h = static_cast<uint16_t>((d_[pos_] << 8) | d_[pos_ + 1]);
        pos_ += 2;
        return Value::Float(HalfToDouble(h));
      }
      case 26: {
        if (d_.size() - pos_ < 4) return Truncated();
        uint32_t b = 0;
        for (int i = 0; i < 4; ++i) b = (b << 8) | d_[pos_ + i];
        pos_ += 4;
        // Widening single precision to double is exact.
        return Value::Float(static_cast<double>(std::bit_cast<float>(b)));
      }
      case 27: {
        if (d_.size() - pos_ < 8) return Truncated();
        uint64_t b = 0;
        for (int i = 0; i < 8; ++i) b = (b << 8) | d_[pos_ + i];
        pos_ += 8;
        return Value::Float(std::bit_cast<double>(b));
      }
      // A break byte only ends indefinite-length items, which are refused, so it is always an
      // error here.
      case 31: return Fail(fmt::format("unexpected break code at offset {}", start));
      default: return Fail(fmt::format("invalid additional information {} at offset {}", ai, start));
    }
  }

  // Views the caller's bytes, so the input must outlive the Decoder. Decoded strings are copied
  // into their Values.
  std::span<const uint8_t> d_;
  std::span<const ArrayLimit> limits_;
  size_t pos_ = 0;
};

}  // namespace

// With no limits, every array gets kMaxContainerItems.
Result<Value> DecodeStrict(std::span<const uint8_t> data) { return Decoder(data, {}).Document(); }

Result<Value> DecodeStrict(std::span<const uint8_t> data, std::span<const ArrayLimit> limits) {
  return Decoder(data, limits).Document();
}

}  // namespace brantel::codec
