// Generic CBOR values: the canonical encoder and the strict decoder.
//
// Every record goes through a Value on its way to or from bytes (see
// codec.h), and code that needs an ad-hoc document (a signed transcript, a
// binding hashed but never sent) builds a Value directly and encodes it with
// Marshal.
//
// The encoder writes exactly one data item with definite lengths,
// integers in their shortest head, floats in the shortest exact precision
// and map pairs ordered by their encoded keys (shorter first, then bytewise).
// DecodeStrict accepts one well-formed item and nothing after it, at most 16
// nested containers, at most 64 elements or pairs per container, no tag, no
// indefinite length, valid UTF-8 text and no repeated map key.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace brantel::codec {

using base::Error;
using base::Result;
using base::Status;

using Bytes = std::vector<uint8_t>;

// Limits shared by Marshal, Unmarshal and the stream frame.
inline constexpr size_t kMaxDocumentSize = 65536;
inline constexpr int kMaxNesting = 16;
inline constexpr size_t kMaxContainerItems = 64;

class Value {
 public:
  enum class Kind {
    kUnsigned,   // major type 0: the value is Uint()
    kNegative,   // major type 1: the value is -1 - NegArg()
    kBytes,      // major type 2
    kText,       // major type 3
    kArray,      // major type 4
    kMap,        // major type 5
    kFloat,      // major type 7, any precision (held as a double)
    kBool,       // false / true
    kNull,       // 0xF6
    kUndefined,  // 0xF7
    kSimple,     // any other simple value
  };
  using Pair = std::pair<Value, Value>;

  Value() : kind_(Kind::kNull) {}

  static Value Null() { return Value(); }
  static Value Undefined() { Value v; v.kind_ = Kind::kUndefined; return v; }
  static Value Bool(bool b) { Value v; v.kind_ = Kind::kBool; v.u_ = b; return v; }
  static Value Uint(uint64_t u) { Value v; v.kind_ = Kind::kUnsigned; v.u_ = u; return v; }
  static Value Int(int64_t i);
  // The negative integer -1 - arg (covers down to -2^64).
  static Value NegativeArg(uint64_t arg) { Value v; v.kind_ = Kind::kNegative; v.u_ = arg; return v; }
  static Value Float(double d) { Value v; v.kind_ = Kind::kFloat; v.f_ = d; return v; }
  static Value Simple(uint8_t s);
  static Value Text(std::string s) { Value v; v.kind_ = Kind::kText; v.s_ = std::move(s); return v; }
  static Value ByteString(std::span<const uint8_t> b) {
    Value v; v.kind_ = Kind::kBytes; v.s_.assign(b.begin(), b.end()); return v;
  }
  static Value Array(std::vector<Value> items = {});
  // Pairs are kept in the order given; the encoder sorts them canonically.
  static Value Map(std::vector<Pair> pairs = {});

  Kind kind() const { return kind_; }
  bool IsNullish() const { return kind_ == Kind::kNull || kind_ == Kind::kUndefined; }

  uint64_t Uint() const { return u_; }     // kUnsigned
  uint64_t NegArg() const { return u_; }   // kNegative
  bool AsBool() const { return u_ != 0; }  // kBool
  uint8_t SimpleValue() const { return static_cast<uint8_t>(u_); }  // kSimple
  double AsFloat() const { return f_; }    // kFloat
  // Text (kText) or the raw bytes (kBytes), held as one string.
  const std::string& Str() const { return s_; }
  std::span<const uint8_t> ByteSpan() const {
    return {reinterpret_cast<const uint8_t*>(s_.data()), s_.size()};
  }
  const std::vector<Value>& Items() const;  // kArray
  const std::vector<Pair>& Pairs() const;   // kMap
  std::vector<Value>& MutableItems();
  std::vector<Pair>& MutablePairs();

  // Map lookup by an unsigned integer or an exact text key, or nullptr.
  const Value* Find(uint64_t key) const;
  const Value* Find(std::string_view key) const;

  // Same CBOR data item (integers compared by value, whatever their head).
  friend bool operator==(const Value& a, const Value& b);

  // Short name of the kind for error texts: "unsigned integer", "map"...
  static const char* KindName(Kind k);

 private:
  struct Children {
    std::vector<Value> items;
    std::vector<Pair> pairs;
  };
  Kind kind_;
  uint64_t u_ = 0;
  double f_ = 0;
  std::string s_;
  std::shared_ptr<Children> c_;  // arrays and maps; copied on write
};

// Decodes exactly one strict data item (rules above). The error text is the
// decoder's own description of the fault, without any prefix.
Result<Value> DecodeStrict(std::span<const uint8_t> data);

// Equal under Unicode simple case folding ("Name" equals "name"). Both
// inputs must be valid UTF-8.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace brantel::codec
