#include "internal/transport/ice/options.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "internal/transport/ice/internal.h"

namespace brantel::transport::icequic {

namespace {

// The prefixes of the candidate checks, parsed at their first use rather than
// at every start of the executable.
struct CandidateNets {
  Addr kBenchmarkNet = *Addr::Parse("198.18.0.0");
  Addr kGlobalNet = *Addr::Parse("2000::");
  Addr kTeredoNet = *Addr::Parse("2001::");
  Addr k6to4Net = *Addr::Parse("2002::");
  Addr kUniqueLocalNet = *Addr::Parse("fc00::");
};
const CandidateNets& candidateNetsOnce() {
  // A function-local static is initialized once, even under concurrent first calls, and later
  // calls reuse it.
  static const CandidateNets nets;
  return nets;
}

bool InBenchmarkRange(const Addr& ip) { return ip.Is4() && ip.InPrefix(candidateNetsOnce().kBenchmarkNet, 15); }

constexpr std::string_view kURIError = "STUN must be stun:LITERAL_IP:UNPRIVILEGED_PORT over UDP; TURN is not enabled";
constexpr std::string_view kAddressError =
    "STUN address must be a unicast IPv4 literal IP; native IPv6 uses host candidates";

// Parses "scheme:host[:port]" (RFC 7064) with the rules of the options
// check; the host is checked by the caller.
base::Result<STUNURI> ParseSTUN(std::string_view text, bool include_loopback) {
  const base::Error uri_error{std::string(kURIError)};
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return base::Fail(uri_error);
  std::string scheme(text.substr(0, colon));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Only plain STUN over UDP: no TLS, no TURN, no transport parameter.
  if (scheme != "stun") return base::Fail(uri_error);
  std::string_view rest = text.substr(colon + 1);
  // No user information, path, query (TURN's transport parameter) or
  // fragment.
  if (rest.find_first_of("@/?#") != std::string_view::npos) return base::Fail(uri_error);
  std::string_view host = rest;
  std::optional<std::string_view> port;
  // "[2001:db8::1]:3478" gives the host "2001:db8::1" and the port "3478"; any text after ']'
  // other than ":port" is refused, and "[]" leaves an empty host, refused below.
  if (rest.starts_with("[")) {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return base::Fail(uri_error);
    host = rest.substr(1, close - 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return base::Fail(uri_error);
      port = after.substr(1);
    }
  } else if (size_t c = rest.find(':'); c != std::string_view::npos && rest.find(':', c + 1) == std::string_view::npos) {
    // One colon separates the port; more make an unbracketed IPv6 literal,
    // which is judged (and refused) as an address.
    host = rest.substr(0, c);
    port = rest.substr(c + 1);
  }
  if (host.empty()) return base::Fail(uri_error);
  STUNURI uri;
  uri.Scheme = scheme;
  uri.Host = std::string(host);
  // Limiting the port to one to five digits keeps std::stoul from throwing or overflowing; "80"
  // and "99999" then fail the 1024..65535 range check. A URI without a port keeps the STUNURI
  // default.
  if (port) {
    if (port->empty() || port->size() > 5 ||
        !std::all_of(port->begin(), port->end(), [](char c) { return c >= '0' && c <= '9'; }))
      return base::Fail(uri_error);
    const unsigned long p = std::stoul(std::string(*port));
    if (p < 1024 || p > 65535) return base::Fail(uri_error);
    uri.Port = static_cast<uint16_t>(p);
  }
  // A bracketed IPv6 host parses as an address but fails allowedIP, so it is refused with the
  // address error, not the URI error.
  auto ip = Addr::Parse(host);
  if (!ip || !usableCandidateIP(*ip, include_loopback)) return base::Fail(base::Error(std::string(kAddressError)));
  uri.IP = *ip;
  return uri;
}

}  // namespace

// Only IPv4 without a zone passes. Unspecified, multicast and link-local addresses are refused,
// and loopback passes only when include_loopback is set.
bool allowedIP(const Addr& ip, bool include_loopback) {
  if (!ip.Is4() || !ip.Zone().empty()) return false;
  if (ip.IsUnspecified() || ip.IsMulticast() || ip.IsLinkLocalUnicast()) return false;
  return ip.IsGlobalUnicast() || (include_loopback && ip.IsLoopback());
}

bool usableCandidateIP(const Addr& ip, bool include_loopback) {
  return allowedIP(ip, include_loopback) && !InBenchmarkRange(ip);
}

// IPv4 follows allowedIP but is refused entirely in IPv6-only loopback tests. IPv6 requires
// version 2 or higher, no zone and no IPv4-mapped form, and must lie in 2000::/3 outside
// 2001::/32, 2002::/16 and fc00::/7; 2001:db8::1 therefore passes, since its first 32 bits differ
// from 2001::.
bool allowedCandidateIP(const Addr& ip, const Options& options) {
  if (ip.Is4()) return allowedIP(ip, options.IncludeLoopback) && !options.loopbackIPv6Only;
  if (!ip.IsValid() || options.version() < 2 || !ip.Zone().empty() || ip.Is4In6()) return false;
  if (options.IncludeLoopback && ip.IsLoopback()) return true;
  const CandidateNets& n = candidateNetsOnce();
  return ip.InPrefix(n.kGlobalNet, 3) && !ip.InPrefix(n.kTeredoNet, 32) && !ip.InPrefix(n.k6to4Net, 16) &&
         ip.IsGlobalUnicast() && !ip.InPrefix(n.kUniqueLocalNet, 7);
}

bool usableIP(const Addr& ip, const Options& options) {
  return allowedCandidateIP(ip, options) && !InBenchmarkRange(ip);
}

base::Result<std::vector<STUNURI>> ValidateOptions(const Options& options) {
  if (options.LocalPort != 0 && (options.LocalPort < kMinLocalPort || options.LocalPort > kMaxLocalPort))
    return base::Fail("ICE local UDP port must be zero or 8501-8599");
  if (options.version() > 3) return base::Fail("unsupported ICE path version");
  if (options.testNetwork && !options.IncludeLoopback) return base::Fail("test network requires isolated loopback");
  // The raw Version field is tested here, so a Version of 0, which otherwise means 1, is refused
  // as well.
  if (options.loopbackIPv6Only && (!options.IncludeLoopback || options.Version < 2))
    return base::Fail("IPv6-only test requires isolated dual-stack loopback");
  if (options.STUN.size() > 2) return base::Fail("at most two explicit STUN servers are allowed");
  std::vector<STUNURI> out;
  // The first failing entry's error is returned, and entries parsed before it are discarded.
  for (const auto& entry : options.STUN) {
    auto uri = ParseSTUN(entry, options.IncludeLoopback);
    if (!uri) return base::Fail(uri.error());
    out.push_back(*std::move(uri));
  }
  return out;
}

uint16_t VersionForCapabilities(const std::vector<std::string>& capabilities) {
  // Matching is by exact string, and the checks run from v3 down, so the highest listed version
  // wins whatever the list order.
  auto has = [&](std::string_view c) { return std::find(capabilities.begin(), capabilities.end(), c) != capabilities.end(); };
  if (has(kCapabilityV3)) return 3;
  if (has(kCapabilityV2)) return 2;
  if (has(kCapabilityV1)) return 1;
  return 0;
}

}  // namespace brantel::transport::icequic
