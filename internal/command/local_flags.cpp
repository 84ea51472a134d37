#include "internal/command/local_flags.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "internal/base/quote.h"
#include "internal/node/node.h"
#include "internal/transport/icequic/addr.h"

namespace brantel::command {
namespace {

using base::Fail;

std::vector<std::string> sortedUnique(std::vector<std::string> list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  return list;
}

// RFC 5952 text: lowercase groups without leading zeros, the first longest
// run of two or more zero groups as "::", an IPv4-mapped address with its
// last 32 bits dotted. (glibc's inet_ntop also writes the deprecated
// IPv4-compatible form "::a.b.c.d", which is not canonical.)
std::string formatIPv6(const std::array<uint8_t, 16>& a) {
  const bool mapped = std::all_of(a.begin(), a.begin() + 10, [](uint8_t b) { return b == 0; }) && a[10] == 0xff &&
                      a[11] == 0xff;
  if (mapped) return fmt::format("::ffff:{}.{}.{}.{}", a[12], a[13], a[14], a[15]);
  std::array<unsigned, 8> g{};
  for (int i = 0; i < 8; ++i) g[i] = (static_cast<unsigned>(a[2 * i]) << 8) | a[2 * i + 1];
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

// "host:port" split at the last colon, the host in brackets for IPv6.
std::optional<std::string> canonicalTarget(std::string_view target) {
  const size_t colon = target.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = target.substr(0, colon);
  std::string_view port = target.substr(colon + 1);
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  auto addr = transport::icequic::Addr::Parse(host);
  if (!addr) return std::nullopt;
  // IPv6 must be bracketed and IPv4 must not, so that the port is never
  // mistaken for a part of the address.
  if (addr->Is6() != bracketed) return std::nullopt;
  if (addr->Is6()) {
    std::string text = formatIPv6(addr->As16());
    if (!addr->Zone().empty()) text += "%" + addr->Zone();
    return fmt::format("[{}]:{}", text, value);
  }
  return fmt::format("{}:{}", addr->String(), value);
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
  while (start <= root.size()) {
    size_t end = root.find('/', start);
    if (end == std::string_view::npos) end = root.size();
    std::string_view elem = root.substr(start, end - start);
    if (elem == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!elem.empty() && elem != ".") {
      parts.push_back(elem);
    }
    start = end + 1;
  }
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
    if (!clean) return Fail(base::Wrap(fmt::format("file root {}", base::Quote(root)), clean.error()));
    out.push_back(std::move(*clean));
  }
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
