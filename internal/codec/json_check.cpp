/*
 * Checks that a JSON document is well formed and within limits without building a tree.
 * JSONTokenizer walks the input with a state machine: state_ holds the current position kind, and
 * stack_ saves the enclosing state at each opening bracket and restores it at the matching close.
 * It consumes commas and colons itself and returns one token per Next call. The recursive
 * JSONValue drives it, asking More whether another element follows and folding each object's
 * member names through FoldCase into a set to catch duplicates that differ only in case.
 * ValidateJSON rejects invalid UTF-8, runs JSONValue from depth 0, then requires the following
 * Next to report ErrJSONEnd.
 */
#include "internal/codec/json_check.h"

#include <unordered_set>

#include <fmt/format.h>

#include "internal/base/utf8.h"
#include "internal/codec/internal.h"

namespace brantel::codec {

using base::Error;
using base::Result;
using base::Status;

// One shared instance is built on first use, so ValidateJSON can tell end of input from other
// failures with base::Is.
const Error& ErrJSONEnd() {
  static const Error e("unexpected end of JSON input");
  return e;
}

namespace {

// The top value is at depth 0 and the check runs before a token is read, so 17 nested empty arrays
// pass and 18 fail.
constexpr int kMaxJSONDepth = 16;
// The count is checked before inserting, so the 129th distinct name fails.
constexpr size_t kMaxJSONMembers = 128;

// Wraps a byte in single quotes for error messages; quote characters are escaped and control or
// non-ASCII bytes become hex, e.g. byte 0x01 gives '\x01'.
std::string QuoteChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  if (u < 0x20 || u >= 0x7F) return fmt::format("'\\x{:02x}'", u);
  return fmt::format("'{}'", c);
}

}  // namespace

// ---------------------------------------------------------------------------
// Tokenizer

void JSONTokenizer::SkipSpace() {
  // Only the four JSON white space bytes are skipped; any other byte, including non-ASCII spaces,
  // stops here.
  while (pos_ < in_.size()) {
    char c = in_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++pos_;
  }
}

// A value may start at the top, after '[' or ',' in an array, or after ':' in an object.
bool JSONTokenizer::ValueAllowed() const {
  return state_ == State::kTopValue || state_ == State::kArrayStart || state_ == State::kArrayComma ||
         state_ == State::kObjectColon;
}

// kTopValue is left as it is, so a second top-level value would tokenize; ValidateJSON rejects it
// with its trailing Next.
void JSONTokenizer::AfterValue() {
  switch (state_) {
    case State::kArrayStart:
    case State::kArrayComma: state_ = State::kArrayValue; break;
    case State::kObjectColon: state_ = State::kObjectValue; break;
    default: break;
  }
}

// pos_ has not been advanced past c, so the offset points at the rejected byte.
Error JSONTokenizer::SyntaxError(char c) const {
  const char* context = "looking for beginning of value";
  switch (state_) {
    case State::kArrayValue: context = "after array element"; break;
    case State::kObjectStart:
    case State::kObjectComma: context = "looking for beginning of object key string"; break;
    case State::kObjectKey: context = "after object key"; break;
    case State::kObjectValue: context = "after object key:value pair"; break;
    default: break;
  }
  return Error(fmt::format("invalid character {} {} (offset {})", QuoteChar(c), context, pos_));
}

// Consumes nothing but white space; any other byte returns true, even one Next will reject, so the
// caller's next Next reports that error.
bool JSONTokenizer::More() {
  SkipSpace();
  if (pos_ >= in_.size()) return false;
  char c = in_[pos_];
  return c != ']' && c != '}';
}

Result<JSONTokenizer::Token> JSONTokenizer::Next() {
  // Loops because ':' and ',' only change state and produce no token.
  for (;;) {
    SkipSpace();
    if (pos_ >= in_.size()) return base::Fail(ErrJSONEnd());
    const char c = in_[pos_];
    switch (c) {
      case '[':
      case '{':
        if (!ValueAllowed()) return base::Fail(SyntaxError(c));
        ++pos_;
        // Saving the parent state lets the close restore it and mark the container as one finished
        // value of its parent.
        stack_.push_back(state_);
        state_ = c == '[' ? State::kArrayStart : State::kObjectStart;
        return Token{c == '[' ? Kind::kBeginArray : Kind::kBeginObject, {}};
      case ']':
        // A trailing comma leaves kArrayComma, so "[1,]" is rejected here.
        if (state_ != State::kArrayStart && state_ != State::kArrayValue) return base::Fail(SyntaxError(c));
        ++pos_;
        // Only array states reach here, and those exist only after a push, so stack_ is not empty.
        state_ = stack_.back();
        stack_.pop_back();
        AfterValue();
        return Token{Kind::kEndArray, {}};
      case '}':
        // Likewise "{"a":1,}" ends in kObjectComma and fails here.
        if (state_ != State::kObjectStart && state_ != State::kObjectValue) return base::Fail(SyntaxError(c));
        ++pos_;
        state_ = stack_.back();
        stack_.pop_back();
        AfterValue();
        return Token{Kind::kEndObject, {}};
      case ':':
        if (state_ != State::kObjectKey) return base::Fail(SyntaxError(c));
        ++pos_;
        state_ = State::kObjectColon;
        continue;
      case ',':
        if (state_ == State::kArrayValue) {
          state_ = State::kArrayComma;
        } else if (state_ == State::kObjectValue) {
          state_ = State::kObjectComma;
        } else {
          return base::Fail(SyntaxError(c));
        }
        ++pos_;
        continue;
      case '"': {
        // A string right after '{' or ',' in an object is a member name and must be followed by
        // ':'.
        const bool key = state_ == State::kObjectStart || state_ == State::kObjectComma;
        if (!key && !ValueAllowed()) return base::Fail(SyntaxError(c));
        auto s = String();
        if (!s) return base::Fail(s.error());
        if (key) state_ = State::kObjectKey;
        else AfterValue();
        return Token{Kind::kString, std::move(*s)};
      }
      default:
        break;
    }
    if (!ValueAllowed()) return base::Fail(SyntaxError(c));
    // Only '-' or a digit starts a number; '+' or '.' fall through to the literal switch and fail.
    if (c == '-' || (c >= '0' && c <= '9')) {
      auto n = Number();
      if (!n) return base::Fail(n.error());
      AfterValue();
      return Token{Kind::kNumber, std::move(*n)};
    }
    Kind kind;
    std::string_view word;
    switch (c) {
      case 't': kind = Kind::kTrue; word = "true"; break;
      case 'f': kind = Kind::kFalse; word = "false"; break;
      case 'n': kind = Kind::kNull; word = "null"; break;
      default: return base::Fail(SyntaxError(c));
    }
    // The byte after the word is not checked here, so "truex" yields true and the 'x' fails on the
    // next call.
    if (auto st = Literal(word); !st) return base::Fail(st.error());
    AfterValue();
    return Token{kind, {}};
  }
}

Status JSONTokenizer::Literal(std::string_view word) {
  for (size_t i = 0; i < word.size(); ++i) {
    // Input cut inside the word, such as "tru", is end of input, not a syntax error.
    if (pos_ + i >= in_.size()) return base::Fail(ErrJSONEnd());
    if (in_[pos_ + i] != word[i])
      return base::Fail(fmt::format("invalid character {} in literal {} (expecting {})", QuoteChar(in_[pos_ + i]),
                                    word, QuoteChar(word[i])));
  }
  pos_ += word.size();
  return base::Ok();
}

// Follows the JSON number grammar from the current byte, which Next guarantees is '-' or a digit.
Result<std::string> JSONTokenizer::Number() {
  const size_t start = pos_;
  auto digit = [&] { return pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9'; };
  auto need_digit = [&](const char* where) -> Status {
    if (pos_ >= in_.size()) return base::Fail(ErrJSONEnd());
    if (!digit()) return base::Fail(fmt::format("invalid character {} {}", QuoteChar(in_[pos_]), where));
    return base::Ok();
  };
  if (in_[pos_] == '-') {
    ++pos_;
    if (auto st = need_digit("in numeric literal"); !st) return base::Fail(st.error());
  }
  // A leading zero takes no more digits, so "01" yields "0"; at the top level the "1" then becomes
  // a second value.
  if (in_[pos_] == '0') {
    ++pos_;
  } else {
    while (digit()) ++pos_;
  }
  if (pos_ < in_.size() && in_[pos_] == '.') {
    ++pos_;
    // A fraction needs at least one digit: "1." at the end is ErrJSONEnd, "1.e" a syntax error.
    if (auto st = need_digit("after decimal point in numeric literal"); !st) return base::Fail(st.error());
    while (digit()) ++pos_;
  }
  if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
    if (auto st = need_digit("in exponent of numeric literal"); !st) return base::Fail(st.error());
    while (digit()) ++pos_;
  }
  // The text is returned unconverted, so "1E+02" stays as written.
  return std::string(in_.substr(start, pos_ - start));
}

Result<std::string> JSONTokenizer::String() {
  // Called with pos_ on the opening quote.
  ++pos_;  // opening quote
  std::string out;
  // Reads four hex digits at an offset without moving pos_, e.g. "00e9" gives 0xE9.
  auto hex4 = [&](size_t at, uint32_t& v) -> Status {
    if (at + 4 > in_.size()) return base::Fail(ErrJSONEnd());
    v = 0;
    for (size_t i = 0; i < 4; ++i) {
      char h = in_[at + i];
      int d = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
      if (d < 0) return base::Fail(fmt::format("invalid character {} in \\u hexadecimal character escape", QuoteChar(h)));
      v = (v << 4) | static_cast<uint32_t>(d);
    }
    return base::Ok();
  };
  for (;;) {
    // A run of characters that stand for themselves is taken whole: most
    // strings (names, base64 of keys and certificates) are nothing else.
    size_t run = pos_;
    while (run < in_.size()) {
      const auto r = static_cast<unsigned char>(in_[run]);
      // Control bytes, non-ASCII bytes, quotes and backslashes end the run and are handled one at
      // a time below.
      if (r < 0x20 || r >= 0x80 || r == '"' || r == '\\') break;
      ++run;
    }
    if (run > pos_) {
      out.append(in_.substr(pos_, run - pos_));
      pos_ = run;
    }
    if (pos_ >= in_.size()) return base::Fail(ErrJSONEnd());
    const char c = in_[pos_];
    const auto u = static_cast<unsigned char>(c);
    if (c == '"') {
      ++pos_;
      return out;
    }
    if (u < 0x20) return base::Fail(fmt::format("invalid character {} in string literal", QuoteChar(c)));
    if (u >= 0x80) {
      // Invalid UTF-8 (refused up front by ValidateJSON) reads as U+FFFD.
      base::DecodedRune r = base::DecodeRune(in_, pos_);
      if (r.valid) out.append(in_.substr(pos_, r.width));
      else base::AppendRune(out, base::kRuneError);
      pos_ += r.width;
      continue;
    }
    if (c != '\\') {
      out.push_back(c);
      ++pos_;
      continue;
    }
    // The escape letter must be present; a lone trailing backslash is end of input.
    if (pos_ + 1 >= in_.size()) return base::Fail(ErrJSONEnd());
    const char e = in_[pos_ + 1];
    pos_ += 2;
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        uint32_t cp;
        if (auto st = hex4(pos_, cp); !st) return base::Fail(st.error());
        pos_ += 4;
        if (cp >= 0xD800 && cp < 0xDC00) {
          // A high surrogate pairs with a following \u low surrogate; alone
          // it stands for the replacement character.
          uint32_t lo;
          // If the next escape is not a valid low surrogate, pos_ stays before it, so it is read
          // again on its own and reports its own error.
          if (pos_ + 6 <= in_.size() && in_[pos_] == '\\' && in_[pos_ + 1] == 'u' && hex4(pos_ + 2, lo) &&
              lo >= 0xDC00 && lo < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            pos_ += 6;
          } else {
            cp = base::kRuneError;
          }
        } else if (cp >= 0xDC00 && cp < 0xE000) {
          // A low surrogate without a preceding high one also becomes U+FFFD.
          cp = base::kRuneError;
        }
        base::AppendRune(out, static_cast<char32_t>(cp));
        break;
      }
      default:
        return base::Fail(fmt::format("invalid character {} in string escape code", QuoteChar(e)));
    }
  }
}

// ---------------------------------------------------------------------------
// Check

namespace {

Status JSONValue(JSONTokenizer& tok, int depth) {
  // Checked before reading, so the offending token is never consumed.
  if (depth > kMaxJSONDepth) return base::Fail("JSON nesting exceeds limit");
  auto t = tok.Next();
  if (!t) return base::Fail(t.error());
  using Kind = JSONTokenizer::Kind;
  switch (t->kind) {
    case Kind::kBeginArray: {
      while (tok.More())
        if (auto st = JSONValue(tok, depth + 1); !st) return st;
      auto end = tok.Next();
      if (!end) return base::Fail(end.error());
      if (end->kind != Kind::kEndArray) return base::Fail("invalid JSON array");
      return base::Ok();
    }
    case Kind::kBeginObject: {
      // One set per object: "Name" and "NAME" fold to the same key, and the same name may repeat
      // in different objects.
      std::unordered_set<std::string> seen;
      while (tok.More()) {
        auto name = tok.Next();
        if (!name) return base::Fail(name.error());
        if (name->kind != Kind::kString) return base::Fail("invalid JSON member");
        std::string folded = FoldCase(name->text);
        if (seen.contains(folded)) return base::Fail("duplicate JSON member");
        // Runs after the duplicate check, so a repeated name is reported as a duplicate even at
        // the limit.
        if (seen.size() >= kMaxJSONMembers) return base::Fail("JSON object exceeds member limit");
        seen.insert(std::move(folded));
        if (auto st = JSONValue(tok, depth + 1); !st) return st;
      }
      auto end = tok.Next();
      if (!end) return base::Fail(end.error());
      if (end->kind != Kind::kEndObject) return base::Fail("invalid JSON object");
      return base::Ok();
    }
    case Kind::kEndArray:
    case Kind::kEndObject:
      return base::Fail("invalid JSON delimiter");
    // Strings, numbers and literals need no further check.
    default:
      return base::Ok();
  }
}

}  // namespace

Status ValidateJSON(std::string_view input) {
  // Checking UTF-8 first means String never has to replace invalid bytes through this entry.
  if (!base::ValidUTF8(input)) return base::Fail("JSON must be valid UTF-8");
  JSONTokenizer tok(input);
  if (auto st = JSONValue(tok, 0); !st) return st;
  auto extra = tok.Next();
  // A further token ("1 2") and a syntax error ("1 x") both fail; trailing white space alone
  // reaches ErrJSONEnd and passes.
  if (extra || !base::Is(extra.error(), ErrJSONEnd())) return base::Fail("JSON must contain exactly one value");
  return base::Ok();
}

}  // namespace brantel::codec
