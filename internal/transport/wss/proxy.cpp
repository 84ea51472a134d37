#include "internal/transport/wss/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/transport/wss/internal.h"
#include "internal/transport/wss/url.h"

namespace brantel::transport::wss {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// An IP address as 16 bytes (IPv4 mapped into IPv6).
struct Ip {
  std::array<uint8_t, 16> b{};
  bool v4 = false;
};

std::optional<Ip> ParseIp(std::string_view text) {
  std::string s(text);
  Ip ip;
  in_addr a4;
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    ip.v4 = true;
    ip.b[10] = ip.b[11] = 0xff;
    std::memcpy(&ip.b[12], &a4, 4);
    return ip;
  }
  in6_addr a6;
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    std::memcpy(ip.b.data(), &a6, 16);
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    ip.v4 = std::memcmp(ip.b.data(), kMapped, 12) == 0;
    return ip;
  }
  return std::nullopt;
}

bool IsLoopback(const Ip& ip) {
  if (ip.v4) return ip.b[12] == 127;
  static constexpr std::array<uint8_t, 16> kOne = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip.b == kOne;
}

// host[:port] split; brackets around an IPv6 literal removed. Returns false
// for a text that is not of that form.
bool SplitHostPort(std::string_view s, std::string* host, std::string* port) {
  if (s.starts_with("[")) {
    size_t close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return false;
    *host = std::string(s.substr(1, close - 1));
    *port = std::string(s.substr(close + 2));
    return true;
  }
  size_t colon = s.find(':');
  if (colon == std::string_view::npos || s.find(':', colon + 1) != std::string_view::npos) return false;
  *host = std::string(s.substr(0, colon));
  *port = std::string(s.substr(colon + 1));
  return true;
}

struct Cidr {
  Ip net;
  int bits = 0;  // over the 128-bit form
  bool Contains(const Ip& ip) const {
    if (ip.v4 != net.v4) return false;
    for (int i = 0; i < bits; ++i) {
      const uint8_t m = static_cast<uint8_t>(0x80 >> (i % 8));
      if ((ip.b[i / 8] & m) != (net.b[i / 8] & m)) return false;
    }
    return true;
  }
};

std::optional<Cidr> ParseCidr(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = ParseIp(s.substr(0, slash));
  std::string_view bits = s.substr(slash + 1);
  if (!ip || bits.empty() || bits.size() > 3 || !std::all_of(bits.begin(), bits.end(), ::isdigit)) return std::nullopt;
  int n = std::atoi(std::string(bits).c_str());
  if (n > (ip->v4 ? 32 : 128)) return std::nullopt;
  return Cidr{*ip, ip->v4 ? n + 96 : n};
}

// Whether NO_PROXY sends host:port directly.
bool Bypassed(std::string_view no_proxy, const std::string& host, const std::string& port) {
  const auto ip = ParseIp(host);
  size_t start = 0;
  while (start <= no_proxy.size()) {
    size_t comma = no_proxy.find(',', start);
    if (comma == std::string_view::npos) comma = no_proxy.size();
    const std::string entry = Lower(TrimSpace(no_proxy.substr(start, comma - start)));
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (auto cidr = ParseCidr(entry)) {
      if (ip && cidr->Contains(*ip)) return true;
      continue;
    }
    std::string ehost, eport;
    if (!SplitHostPort(entry, &ehost, &eport)) {
      ehost = entry;
      eport.clear();
      if (ehost.starts_with("[") && ehost.ends_with("]")) ehost = ehost.substr(1, ehost.size() - 2);
    }
    if (ehost.empty()) continue;
    if (auto eip = ParseIp(ehost)) {
      if (ip && eip->b == ip->b && (eport.empty() || eport == port)) return true;
      continue;
    }
    // "example.com" matches it and its subdomains; ".example.com" and
    // "*.example.com" only the subdomains.
    if (ehost.starts_with("*.")) ehost.erase(0, 1);
    const bool match_self = ehost[0] != '.';
    if (match_self) ehost.insert(0, ".");
    const bool hit = host.ends_with(ehost) || (match_self && host == ehost.substr(1));
    if (hit && (eport.empty() || eport == port)) return true;
  }
  return false;
}

}  // namespace

EnvLookup ProcessEnvironment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

ProxyConfig ProxyConfigFromEnvironment(const EnvLookup& env) {
  auto first = [&](std::string_view upper, std::string_view lower) {
    if (auto v = env(upper); v && !v->empty()) return *v;
    if (auto v = env(lower)) return *v;
    return std::string();
  };
  return ProxyConfig{first("HTTPS_PROXY", "https_proxy"), first("NO_PROXY", "no_proxy")};
}

base::Result<std::optional<ProxyTarget>> ProxyFor(const ProxyConfig& config, std::string_view host_in,
                                                  std::string_view port) {
  if (config.https_proxy.empty()) return std::nullopt;
  const std::string host = Lower(host_in);
  if (host == "localhost") return std::nullopt;
  if (auto ip = ParseIp(host); ip && IsLoopback(*ip)) return std::nullopt;
  if (Bypassed(config.no_proxy, host, std::string(port))) return std::nullopt;

  auto url = ParseURL(config.https_proxy);
  if (!url || url->host.empty() || (url->scheme != "http" && url->scheme != "https" && url->scheme != "socks5" &&
                                    url->scheme != "socks5h")) {
    // A bare "host:port" is an http proxy.
    url = ParseURL("http://" + config.https_proxy);
  }
  if (!url || url->host.empty()) return base::Fail(base::Error("invalid proxy address in HTTPS_PROXY"));
  if (url->scheme != "http")
    return base::Fail(base::Error("unsupported proxy scheme \"" + url->scheme + "\" (only http is supported)"));
  ProxyTarget target{url->host, url->PortOr("80"), {}};
  if (url->has_user) {
    // user:password, each percent-decoded.
    std::string_view user = url->user, password;
    if (size_t colon = user.find(':'); colon != std::string_view::npos) {
      password = user.substr(colon + 1);
      user = user.substr(0, colon);
    }
    auto u = PercentDecode(user);
    auto p = PercentDecode(password);
    if (!u || !p) return base::Fail(base::Error("invalid proxy address in HTTPS_PROXY"));
    target.authorization = "Basic " + base::Base64Encode(*u + ":" + *p);
  }
  return target;
}

std::string ConnectRequest(const ProxyTarget& proxy, std::string_view host, std::string_view port) {
  std::string authority = host.find(':') != std::string_view::npos ? "[" + std::string(host) + "]" : std::string(host);
  authority.append(":").append(port);
  std::string req = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (!proxy.authorization.empty()) req += "Proxy-Authorization: " + proxy.authorization + "\r\n";
  req += "\r\n";
  return req;
}

}  // namespace brantel::transport::wss
