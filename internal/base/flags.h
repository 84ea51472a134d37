// Command-line flags with the rules of Go's flag package.
//
// Words: "-name" or "--name"; a value after "=" or as the next word; a bool
// flag takes no next word ("-x" sets it, "-x=false" clears it). Parsing
// stops at the first word that is not a flag ("-" alone is not a flag) or
// after "--", which is consumed; Args() holds the rest. "-h" and "-help",
// unless defined, ask for help: Parse returns an error that Is ErrHelp().
//
// A FlagSet is silent unless given an output stream: with one, a parse
// failure first writes the complaint line and then the usage ("Usage of
// NAME:" and the flag list in Go's PrintDefaults layout), and a help request
// writes the usage. Either way the returned error has the complaint's text:
//   flag provided but not defined: -x
//   flag needs an argument: -x
//   bad flag syntax: ---x
//   invalid value "v" for flag -x: parse error      (or: value out of range)
//   invalid boolean value "v" for -x: parse error
//   flag: help requested                             (Is ErrHelp())
//
// Defining two flags with one name is a programming error and aborts.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/duration.h"
#include "internal/base/error.h"

namespace brantel::base {

// "flag: help requested".
const Error& ErrHelp();

// A flag's value. Set failures return the reason only ("parse error");
// the FlagSet adds the flag's name.
class FlagValue {
 public:
  enum class Kind { kString, kBool, kInt, kDuration, kOther };
  virtual ~FlagValue() = default;
  virtual Status Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  // Decides the usage text: type name ("string", "int", "duration", "value",
  // none for bool), whether the default is quoted, and what the zero value
  // prints as (a default equal to it is not shown).
  virtual Kind ValueKind() const { return Kind::kOther; }
};

class FlagSet {
 public:
  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  const std::string& Name() const { return name_; }
  // nullptr (the default) makes the set silent.
  void SetOutput(std::ostream* out) { out_ = out; }
  // Replaces the default usage ("Usage of NAME:" and PrintDefaults), which
  // is written on a failure or help request when an output is set.
  void SetUsage(std::function<void(std::ostream&)> usage) { usage_ = std::move(usage); }

  // Flags bound to caller storage; the default is stored into it at once.
  void StringVar(std::string* target, std::string name, std::string def, std::string usage);
  void BoolVar(bool* target, std::string name, bool def, std::string usage);
  void IntVar(int64_t* target, std::string name, int64_t def, std::string usage);
  void DurationVar(Duration* target, std::string name, Duration def, std::string usage);
  // Repeatable: each occurrence appends one value; shows as "value" in the
  // usage and its default is never printed.
  void StringListVar(std::vector<std::string>* target, std::string name, std::string usage);
  // Any other kind of value; the set owns it.
  void Var(std::unique_ptr<FlagValue> value, std::string name, std::string usage);

  // The same, with storage owned by the set (valid while the set lives).
  std::string* String(std::string name, std::string def, std::string usage);
  bool* Bool(std::string name, bool def, std::string usage);
  int64_t* Int(std::string name, int64_t def, std::string usage);
  Duration* DurationFlag(std::string name, Duration def, std::string usage);
  std::vector<std::string>* StringList(std::string name, std::string usage);

  // Parses the words (without the program or command name). Stops at the
  // first error; Args() then holds the words not yet consumed.
  Status Parse(const std::vector<std::string>& args);
  const std::vector<std::string>& Args() const { return args_; }
  // True when the flag was given on the command line.
  bool IsSet(std::string_view name) const;
  // True when a flag of this name is defined.
  bool Has(std::string_view name) const;

  // The flag list, sorted by name, in Go's layout:
  //   "  -name type\n    \tusage (default x)\n", and for a one-letter bool
  //   flag "  -x\tusage\n".
  std::string Defaults() const;
  // "Usage of NAME:\n" followed by Defaults() ("Usage:\n" for an empty name).
  std::string DefaultUsage() const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string def;
    std::unique_ptr<FlagValue> value;
  };
  void Define(std::unique_ptr<FlagValue> value, std::string name, std::string usage);
  Result<bool> ParseOne();
  Error Failf(std::string message);
  void WriteUsage();

  std::string name_;
  std::ostream* out_ = nullptr;
  std::function<void(std::ostream&)> usage_;
  std::map<std::string, Flag, std::less<>> formal_;
  std::map<std::string, bool, std::less<>> actual_;
  std::vector<std::string> args_;
  // Storage for the pointer-returning definitions.
  std::vector<std::shared_ptr<void>> owned_;
};

}  // namespace brantel::base
