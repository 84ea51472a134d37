// The flag groups that commands share for the local trust base, and the
// normalisers of the permissions a command line asks for.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/admincore/client.h"
#include "internal/base/error.h"
#include "internal/base/flags.h"

namespace brantel::command {

// The local flags: state path, key directory, key store mode.
struct localFlags {
  std::string statePath;
  std::string keyDir;
  std::string keyStore;

  // The admin client of these settings alone (New's error as it is).
  base::Result<admincore::Client> client(std::string agent_subject = {}, std::string agent_instance = {}) const;
};

// Adds --state, --key-dir and --key-store with the node's default
// locations for `node_name` ("state.json" and "keys" when the user
// configuration directory is unknown). The result is bound to the parser:
// read it after parsing.
void addLocalFlags(base::FlagSet& flags, std::string_view node_name, localFlags* out);

// An absolute root cleaned lexically. Errors: "root must be absolute";
// "filesystem root cannot be a file transfer root".
base::Result<std::string> NormalizeAuthorizedRoot(std::string_view root);
// Each root cleaned ("file root %q: %w"), duplicates dropped, sorted.
base::Result<std::vector<std::string>> normalizeFileRoots(const std::vector<std::string>& roots);
// Each target as IPv4:port or [IPv6%zone]:port in canonical text ("TCP
// target %q must be an exact IP:port"), duplicates dropped, sorted.
base::Result<std::vector<std::string>> normalizeTCPTargets(const std::vector<std::string>& targets);

}  // namespace brantel::command
