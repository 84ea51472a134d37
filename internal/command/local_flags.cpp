/*
 * Builds the shared local flag group and its admin client, and cleans the permission lists that a
 * command line asks for. addLocalFlags binds three strings of a localFlags to a parser; after
 * parsing, client copies them into an admincore::Config. Roots are cleaned lexically and TCP
 * targets are parsed into canonical text. Both lists are then sorted and deduplicated, so the same
 * value spelled two ways leaves one entry, and the first bad entry fails the whole list.
 */
#include "internal/command/local_flags_internal.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/base/ipaddr.h"
#include "internal/base/quote.h"
#include "internal/node/node.h"

namespace brantel::command {
namespace {

using base::Fail;

std::vector<std::string> sortedUnique(std::vector<std::string> list) {
  // The sort must come first: std::unique removes only adjacent duplicates.
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  return list;
}

// An exact "IP:port" in its canonical text: IPv6 in brackets (a zone
// allowed), IPv4 without; the port 1 to 65535 in at most five digits.
std::optional<std::string> canonicalTarget(std::string_view target) {
  const size_t colon = target.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view port = target.substr(colon + 1);
  // The length check bounds the port before parsing. "022" passes and comes out as 22.
  if (port.empty() || port.size() > 5) return std::nullopt;
  auto addr = base::ParseAddrPort(target);
  // Port 0 may parse as an address but is refused, which keeps the range 1 to 65535.
  if (!addr || addr->port == 0) return std::nullopt;
  return addr->String();  // RFC 5952 for IPv6
}

}  // namespace

base::Result<admincore::Client> localFlags::client(std::string agent_subject, std::string agent_instance) const {
  admincore::Config cfg;
  cfg.StatePath = statePath;
  cfg.KeyDir = keyDir;
  cfg.KeyStore = keyStore;
  cfg.AgentSubject = std::move(agent_subject);
  cfg.AgentInstance = std::move(agent_instance);
  return admincore::New(std::move(cfg));
}

void addLocalFlags(base::FlagSet& flags, std::string_view node_name, localFlags* out) {
  std::string state = "state.json", keys = "keys";
  // Without default paths, the relative "state.json" and "keys" stay as the defaults.
  if (auto paths = node::DefaultPaths(node_name)) {
    state = paths->StatePath;
    keys = paths->KeyDir;
  }
  flags.StringVar(&out->statePath, "state", state, "local public state path");
  flags.StringVar(&out->keyDir, "key-dir", keys, "file key store directory (Linux or --key-store=file)");
  flags.StringVar(&out->keyStore, "key-store", "platform", "platform or file");
}

base::Result<std::string> NormalizeAuthorizedRoot(std::string_view root) {
  if (root.empty() || root.front() != '/') return Fail("root must be absolute");
  std::vector<std::string_view> parts;
  size_t start = 1;
  // The "<=" lets the last element be read when no slash follows it. For "/srv/", start reaches 5
  // == size, the element there is empty, and it is skipped like the empty part of "//".
  while (start <= root.size()) {
    size_t end = root.find('/', start);
    if (end == std::string_view::npos) end = root.size();
    std::string_view elem = root.substr(start, end - start);
    if (elem == "..") {
      // ".." at the top has nothing to pop and is dropped, so "/../srv" becomes "/srv".
      if (!parts.empty()) parts.pop_back();
    } else if (!elem.empty() && elem != ".") {
      parts.push_back(elem);
    }
    start = end + 1;
  }
  // "/", "/.." and "/srv/.." all clean to nothing and are refused.
  if (parts.empty()) return Fail("filesystem root cannot be a file transfer root");
  std::string out;
  for (auto p : parts) {
    out += '/';
    out += p;
  }
  return out;
}

base::Result<std::vector<std::string>> normalizeFileRoots(const std::vector<std::string>& roots) {
  std::vector<std::string> out;
  for (const std::string& root : roots) {
    auto clean = NormalizeAuthorizedRoot(root);
    // The error is wrapped with the quoted input, and the cause is kept beneath it.
    if (!clean) return Fail(base::Wrap(fmt::format("file root {}", base::Quote(root)), clean.error()));
    out.push_back(std::move(*clean));
  }
  // Deduplicating after cleaning collapses "/srv/" and "/srv" into one root.
  return sortedUnique(std::move(out));
}

base::Result<std::vector<std::string>> normalizeTCPTargets(const std::vector<std::string>& targets) {
  std::vector<std::string> out;
  for (const std::string& target : targets) {
    auto canonical = canonicalTarget(target);
    if (!canonical) return Fail(fmt::format("TCP target {} must be an exact IP:port", base::Quote(target)));
    out.push_back(std::move(*canonical));
  }
  return sortedUnique(std::move(out));
}

}  // namespace brantel::command
