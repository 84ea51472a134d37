#include <iostream>
#include <string>

#include "internal/base/flags.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/command/commands_internal.h"

namespace brantel::command {

base::Status runVersion(std::string_view component, const Args& words) {
  base::FlagSet flags("version");
  // Unlike the device commands, this parser shows its complaint and usage.
  flags.SetOutput(&std::cerr);
  bool json = false;
  flags.BoolVar(&json, "json", false, "emit machine-readable JSON");
  if (auto st = flags.Parse(words); !st) return st;
  if (!flags.Args().empty()) return base::Fail("version accepts no positional arguments");
  return buildinfo::Write(std::cout, component, json);
}

}  // namespace brantel::command
