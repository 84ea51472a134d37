// The strict JSON check that every document written by the companion
// application passes before it is decoded, and the tokenizer it runs on.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace brantel::codec {

// The tokenizer's end of input, reached before the value (or a container)
// was complete, or asked for a token after the last one.
const base::Error& ErrJSONEnd();  // "unexpected end of JSON input"

// Checks, in this order: the input is valid UTF-8 ("JSON must be valid
// UTF-8"); it holds one JSON value (tokenizer errors as they are, ErrJSONEnd
// for an empty input) in which every value lies at depth 16 or less ("JSON
// nesting exceeds limit"), member names of an object are unique ignoring
// case ("duplicate JSON member") and an object has at most 128 members
// ("JSON object exceeds member limit"); nothing but white space follows
// ("JSON must contain exactly one value"). It only checks: callers decode
// the document afterwards with their own reader.
base::Status ValidateJSON(std::string_view input);
inline base::Status ValidateJSON(std::span<const uint8_t> input) {
  return ValidateJSON(std::string_view(reinterpret_cast<const char*>(input.data()), input.size()));
}

// A JSON tokenizer that yields one token at a time: delimiters, strings
// (unescaped), numbers (kept as their text, whatever their size or
// precision) and literals. Commas and colons are checked and consumed
// between tokens. The input must outlive the tokenizer.
class JSONTokenizer {
 public:
  enum class Kind { kBeginArray, kEndArray, kBeginObject, kEndObject, kString, kNumber, kTrue, kFalse, kNull };
  struct Token {
    Kind kind;
    std::string text;  // the unescaped string, or the number's text
  };

  explicit JSONTokenizer(std::string_view input) : in_(input) {}

  // The next token, a syntax error, or ErrJSONEnd() at the end of input.
  base::Result<Token> Next();
  // Whether another element or member follows in the current array or
  // object (false at its closing delimiter, at the end of input or before
  // a syntax error).
  bool More();
  // The byte offset just past the last token (or separator) consumed.
  size_t Offset() const { return pos_; }

 private:
  enum class State {
    kTopValue, kArrayStart, kArrayValue, kArrayComma,
    kObjectStart, kObjectKey, kObjectColon, kObjectValue, kObjectComma,
  };
  void SkipSpace();
  bool ValueAllowed() const;
  void AfterValue();
  base::Error SyntaxError(char c) const;
  base::Result<std::string> String();
  base::Result<std::string> Number();
  base::Status Literal(std::string_view word);

  std::string_view in_;
  size_t pos_ = 0;
  State state_ = State::kTopValue;
  std::vector<State> stack_;
};

}  // namespace brantel::codec
