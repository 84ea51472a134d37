#include <iostream>
#include <string>

#include "internal/buildinfo/buildinfo.h"
#include "internal/command/commands.h"

namespace brantel::command {
namespace {

// TEMPORARY: a one-flag stand-in for the shared flag parser (which prints
// its own complaint and usage on standard error); remove when it lands.
constexpr const char* kVersionUsage = "Usage of version:\n  -json\n    \temit machine-readable JSON\n";

base::Status parseVersionFlags(const Args& words, bool& json, Args& positional) {
  std::size_t i = 0;
  for (; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") {
      ++i;
      break;
    }
    if (w.size() < 2 || w[0] != '-') break;
    std::string name = w.substr(w[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      std::cerr << "bad flag syntax: " << w << "\n" << kVersionUsage;
      return base::Fail("bad flag syntax: " + w);
    }
    std::string value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      std::cerr << kVersionUsage;
      return base::Fail("flag: help requested");
    }
    if (name != "json") {
      std::cerr << "flag provided but not defined: -" << name << "\n" << kVersionUsage;
      return base::Fail("flag provided but not defined: -" + name);
    }
    if (!hasValue || value == "1" || value == "t" || value == "T" || value == "true" || value == "TRUE" ||
        value == "True") {
      json = true;
    } else if (value == "0" || value == "f" || value == "F" || value == "false" || value == "FALSE" ||
               value == "False") {
      json = false;
    } else {
      std::string msg = "invalid boolean value \"" + value + "\" for -" + name + ": parse error";
      std::cerr << msg << "\n" << kVersionUsage;
      return base::Fail(msg);
    }
  }
  positional.assign(words.begin() + static_cast<long>(i), words.end());
  return base::Ok();
}

}  // namespace

base::Status runVersion(std::string_view component, const Args& words) {
  bool json = false;
  Args positional;
  if (auto st = parseVersionFlags(words, json, positional); !st) return st;
  if (!positional.empty()) return base::Fail("version accepts no positional arguments");
  return buildinfo::Write(std::cout, component, json);
}

}  // namespace brantel::command
