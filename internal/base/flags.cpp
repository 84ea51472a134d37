/*
 * Command-line flag definitions and parsing. Each definition stores a FlagValue that writes
 * through a pointer into a caller's variable or into one the FlagSet owns, and records that
 * variable's text form at definition time as the default. Parse copies the arguments and calls
 * ParseOne until the flags end or one fails, so afterwards args_ holds the remaining positional
 * arguments. Failures print their message and the usage to out_ when it is set. Defaults turns the
 * definitions into help text that uses those recorded defaults and the backquoted words in usage
 * strings.
 */
#include "internal/base/flags.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "internal/base/internal.h"
#include "internal/base/quote.h"

namespace brantel::base {
namespace {

// Each call makes a fresh Error node, so these errors are matched by text, never by identity
// through Is.
Error ErrParse() { return Error("parse error"); }
Error ErrRange() { return Error("value out of range"); }

// Sets the 0x20 bit: uppercase letters become lowercase, while lowercase letters and digits are
// unchanged.
char Lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Underscores in a base-prefixed literal must stand between digits.
bool UnderscoreOK(std::string_view s) {
  // saw records the previous character: "^" before any, "0" for a digit or a base prefix, "_" for
  // an underscore, "!" for anything else.
  char saw = '^';
  std::size_t i = 0;
  bool hex = false;
  // A base prefix counts as a digit, so "0x_ff" is allowed.
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    if ((s[i] >= '0' && s[i] <= '9') || (hex && Lower(s[i]) >= 'a' && Lower(s[i]) <= 'f')) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // A non-digit right after an underscore fails, as in "0x1_g".
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// An integer literal as Go's strconv.ParseInt(s, 0, 64) reads it: decimal,
// 0x hexadecimal, 0o or leading-0 octal, 0b binary, underscores between digits.
Result<int64_t> ParseInt(std::string_view s) {
  if (s.empty()) return Fail(ErrParse());
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return Fail(ErrParse());
  // Kept with its prefix so the underscore check can see the base.
  const std::string_view unsigned_part = s;
  unsigned base = 10;
  // The prefix branches require at least three characters; "0x" alone falls to octal and then
  // fails on "x". "08" fails as an octal digit, and "0" alone leaves no digits and yields 0.
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2, s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16, s.remove_prefix(2);
    } else {
      base = 8, s.remove_prefix(1);
    }
  }
  uint64_t n = 0;
  bool underscores = false;
  constexpr uint64_t kMax = UINT64_MAX;
  // If n has reached cutoff, n*base would overflow: for base 10, cutoff is 1844674407370955162.
  const uint64_t cutoff = kMax / base + 1;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      return Fail(ErrParse());
    }
    if (d >= base) return Fail(ErrParse());
    if (n >= cutoff) return Fail(ErrRange());
    n *= base;
    const uint64_t n1 = n + d;
    // Catches the wrap when adding the digit overflows, after the multiplication passed the cutoff
    // test.
    if (n1 < n) return Fail(ErrRange());
    n = n1;
  }
  // Placement is checked only after all digits, so "1__0" is a parse error, while "1_000" reads as
  // 1000.
  if (underscores && !UnderscoreOK(unsigned_part)) return Fail(ErrParse());
  // The magnitude may reach 2^63 only when negative, giving INT64_MIN; positive values stop at
  // 2^63-1.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  if (!neg && n >= kLimit) return Fail(ErrRange());
  if (neg && n > kLimit) return Fail(ErrRange());
  // The negation is done in unsigned arithmetic, so a magnitude of 2^63 becomes INT64_MIN without
  // signed overflow.
  return neg ? static_cast<int64_t>(uint64_t{0} - n) : static_cast<int64_t>(n);
}

// Only these exact spellings are accepted; "yes" or "TrUe" fail with a parse error.
Result<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return false;
  return Fail(ErrParse());
}

// Each value class writes through a pointer it does not own; the target must outlive the FlagSet's
// use of it.
class StringValue : public FlagValue {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  Status Set(std::string_view text) override {
    *p_ = std::string(text);
    return Ok();
  }
  std::string String() const override { return *p_; }
  Kind ValueKind() const override { return Kind::kString; }

 private:
  std::string* p_;
};

class BoolValue : public FlagValue {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  Status Set(std::string_view text) override {
    Result<bool> v = ParseBool(text);
    if (!v) return Fail(v.error());
    *p_ = *v;
    return Ok();
  }
  std::string String() const override { return *p_ ? "true" : "false"; }
  Kind ValueKind() const override { return Kind::kBool; }

 private:
  bool* p_;
};

class IntValue : public FlagValue {
 public:
  explicit IntValue(int64_t* p) : p_(p) {}
  Status Set(std::string_view text) override {
    Result<int64_t> v = ParseInt(text);
    if (!v) return Fail(v.error());
    *p_ = *v;
    return Ok();
  }
  std::string String() const override { return std::to_string(*p_); }
  Kind ValueKind() const override { return Kind::kInt; }

 private:
  int64_t* p_;
};

class DurationValue : public FlagValue {
 public:
  explicit DurationValue(Duration* p) : p_(p) {}
  Status Set(std::string_view text) override {
    Result<Duration> v = ParseDuration(text);
    // The duration parser's own error is replaced by the generic parse error.
    if (!v) return Fail(ErrParse());
    *p_ = *v;
    return Ok();
  }
  std::string String() const override { return FormatDuration(*p_); }
  Kind ValueKind() const override { return Kind::kDuration; }

 private:
  Duration* p_;
};

class StringListValue : public FlagValue {
 public:
  explicit StringListValue(std::vector<std::string>* p) : p_(p) {}
  // Each occurrence appends, so a repeated flag collects every value in order.
  Status Set(std::string_view text) override {
    p_->emplace_back(text);
    return Ok();
  }
  // Joins the values with commas, so a value that itself contains a comma looks like two values
  // here.
  std::string String() const override {
    std::string out;
    for (std::size_t i = 0; i < p_->size(); ++i) {
      if (i) out += ',';
      out += (*p_)[i];
    }
    return out;
  }

 private:
  std::vector<std::string>* p_;
};

// Owns a target for the FlagSet: shared_ptr<void> keeps the deleter for T, so each object lives
// until owned_ is destroyed.
template <class T>
T* Own(std::vector<std::shared_ptr<void>>& owned, T init) {
  auto p = std::make_shared<T>(std::move(init));
  owned.push_back(p);
  return p.get();
}

}  // namespace

// A single static value, so Is can match it by identity.
const Error& ErrHelp() {
  static const Error e{"flag: help requested"};
  return e;
}

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

// A duplicate name aborts the process. The default text is taken from value->String() here, which
// is why each Var helper stores the default in the target first.
void FlagSet::Define(std::unique_ptr<FlagValue> value, std::string name, std::string usage) {
  if (formal_.contains(name)) {
    std::fprintf(stderr, "%s flag redefined: %s\n", name_.c_str(), name.c_str());
    std::abort();
  }
  Flag f{name, std::move(usage), value->String(), std::move(value)};
  formal_.emplace(std::move(name), std::move(f));
}

void FlagSet::StringVar(std::string* target, std::string name, std::string def, std::string usage) {
  *target = std::move(def);
  Define(std::make_unique<StringValue>(target), std::move(name), std::move(usage));
}
void FlagSet::BoolVar(bool* target, std::string name, bool def, std::string usage) {
  *target = def;
  Define(std::make_unique<BoolValue>(target), std::move(name), std::move(usage));
}
void FlagSet::IntVar(int64_t* target, std::string name, int64_t def, std::string usage) {
  *target = def;
  Define(std::make_unique<IntValue>(target), std::move(name), std::move(usage));
}
void FlagSet::DurationVar(Duration* target, std::string name, Duration def, std::string usage) {
  *target = def;
  Define(std::make_unique<DurationValue>(target), std::move(name), std::move(usage));
}
// No default argument: whatever the list already holds becomes the recorded default.
void FlagSet::StringListVar(std::vector<std::string>* target, std::string name, std::string usage) {
  Define(std::make_unique<StringListValue>(target), std::move(name), std::move(usage));
}
void FlagSet::Var(std::unique_ptr<FlagValue> value, std::string name, std::string usage) {
  Define(std::move(value), std::move(name), std::move(usage));
}

// The returned pointer stays valid as long as the FlagSet, which owns the string.
std::string* FlagSet::String(std::string name, std::string def, std::string usage) {
  std::string* p = Own<std::string>(owned_, {});
  StringVar(p, std::move(name), std::move(def), std::move(usage));
  return p;
}
bool* FlagSet::Bool(std::string name, bool def, std::string usage) {
  bool* p = Own<bool>(owned_, false);
  BoolVar(p, std::move(name), def, std::move(usage));
  return p;
}
int64_t* FlagSet::Int(std::string name, int64_t def, std::string usage) {
  int64_t* p = Own<int64_t>(owned_, 0);
  IntVar(p, std::move(name), def, std::move(usage));
  return p;
}
Duration* FlagSet::DurationFlag(std::string name, Duration def, std::string usage) {
  Duration* p = Own<Duration>(owned_, Duration(0));
  DurationVar(p, std::move(name), def, std::move(usage));
  return p;
}
std::vector<std::string>* FlagSet::StringList(std::string name, std::string usage) {
  auto* p = Own<std::vector<std::string>>(owned_, {});
  StringListVar(p, std::move(name), std::move(usage));
  return p;
}

// IsSet is true only for flags that Parse assigned; Has is true for any defined flag.
bool FlagSet::IsSet(std::string_view name) const { return actual_.find(name) != actual_.end(); }
bool FlagSet::Has(std::string_view name) const { return formal_.find(name) != formal_.end(); }

// Writes nothing when out_ is null; a usage_ callback replaces the default text entirely.
void FlagSet::WriteUsage() {
  if (out_ == nullptr) return;
  if (usage_) {
    usage_(*out_);
  } else {
    *out_ << DefaultUsage();
  }
  out_->flush();
}

// Prints the message, then the usage, and returns an error with the same text.
Error FlagSet::Failf(std::string message) {
  if (out_ != nullptr) *out_ << message << '\n';
  WriteUsage();
  return Error(std::move(message));
}

// Stops at the first error; after success args_ keeps the arguments that follow the flags.
Status FlagSet::Parse(const std::vector<std::string>& args) {
  args_ = args;
  for (;;) {
    Result<bool> seen = ParseOne();
    if (!seen) return Fail(seen.error());
    if (!*seen) return Ok();
  }
}

// Returns true when one flag was consumed, and false when the flags have ended, leaving the
// argument in place unless it was "--".
Result<bool> FlagSet::ParseOne() {
  if (args_.empty()) return false;
  const std::string s = args_.front();
  // A lone "-" or any argument not starting with "-" is positional and ends flag parsing.
  if (s.size() < 2 || s[0] != '-') return false;
  std::size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the flags and is consumed
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(minuses);
  // Rejects forms such as "---x" or "-=x".
  if (name.empty() || name[0] == '-' || name[0] == '=') return Fail(Failf("bad flag syntax: " + s));

  args_.erase(args_.begin());
  bool has_value = false;
  std::string value;
  // Only the first "=" splits, and the value may be empty: "-s=" sets the empty string.
  if (auto eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }

  auto it = formal_.find(name);
  if (it == formal_.end()) {
    // An undefined "-help" or "-h" prints usage and returns ErrHelp; if either is defined, it is
    // parsed like any other flag.
    if (name == "help" || name == "h") {
      WriteUsage();
      return Fail(ErrHelp());
    }
    return Fail(Failf("flag provided but not defined: -" + name));
  }
  FlagValue& fv = *it->second.value;
  // A boolean flag never takes the next argument: "-v false" sets true and leaves "false" as the
  // first positional argument.
  if (fv.ValueKind() == FlagValue::Kind::kBool) {
    if (has_value) {
      if (Status st = fv.Set(value); !st)
        return Fail(Failf("invalid boolean value " + Quote(value) + " for -" + name + ": " + st.error().Text()));
    } else {
      if (Status st = fv.Set("true"); !st)
        return Fail(Failf("invalid boolean flag " + name + ": " + st.error().Text()));
    }
  } else {
    // A non-boolean flag takes the next argument even when it starts with "-", so "-name -x" sets
    // name to "-x".
    if (!has_value && !args_.empty()) {
      value = args_.front();
      args_.erase(args_.begin());
      has_value = true;
    }
    if (!has_value) return Fail(Failf("flag needs an argument: -" + name));
    if (Status st = fv.Set(value); !st)
      return Fail(Failf("invalid value " + Quote(value) + " for flag -" + name + ": " + st.error().Text()));
  }
  // Only flags that were actually parsed and set are recorded.
  actual_[name] = true;
  return true;
}

std::string FlagSet::Defaults() const {
  std::ostringstream out;
  for (const auto& [name, flag] : formal_) {
    std::string line = "  -" + name;
    // A `quoted` word in the usage names the value and is shown unquoted.
    std::string usage = flag.usage;
    std::string type;
    bool named = false;
    // Only the first backquoted pair counts: "read from `file`" gives the type word "file" and the
    // usage "read from file".
    if (auto open = usage.find('`'); open != std::string::npos) {
      if (auto close = usage.find('`', open + 1); close != std::string::npos) {
        type = usage.substr(open + 1, close - open - 1);
        usage = usage.substr(0, open) + type + usage.substr(close + 1);
        named = true;
      }
    }
    const FlagValue::Kind kind = flag.value->ValueKind();
    // A default is printed only when its recorded text differs from the zero text of its kind.
    std::string zero;
    switch (kind) {
      case FlagValue::Kind::kString: zero = ""; break;
      case FlagValue::Kind::kBool: zero = "false"; break;
      case FlagValue::Kind::kInt: zero = "0"; break;
      case FlagValue::Kind::kDuration: zero = "0s"; break;
      case FlagValue::Kind::kOther: zero = ""; break;
    }
    if (!named) {
      switch (kind) {
        case FlagValue::Kind::kString: type = "string"; break;
        // An unnamed boolean flag shows no type word.
        case FlagValue::Kind::kBool: type = ""; break;
        case FlagValue::Kind::kInt: type = "int"; break;
        case FlagValue::Kind::kDuration: type = "duration"; break;
        case FlagValue::Kind::kOther: type = "value"; break;
      }
    }
    if (!type.empty()) line += " " + type;
    // One-letter bool flags keep their usage on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    // Line breaks inside the usage continue with the same indentation.
    for (char c : usage) {
      if (c == '\n') {
        line += "\n    \t";
      } else {
        line += c;
      }
    }
    // String defaults are quoted, so a default with spaces stays readable.
    if (flag.def != zero) {
      line += kind == FlagValue::Kind::kString ? " (default " + Quote(flag.def) + ")" : " (default " + flag.def + ")";
    }
    out << line << '\n';
  }
  return out.str();
}

std::string FlagSet::DefaultUsage() const {
  // The heading names the set when it has a name.
  return (name_.empty() ? std::string("Usage:\n") : "Usage of " + name_ + ":\n") + Defaults();
}

}  // namespace brantel::base
