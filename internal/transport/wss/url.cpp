#include "internal/transport/wss/url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "internal/transport/wss/internal.h"

namespace brantel::transport::wss {

namespace {

base::Error Invalid(std::string_view what, std::string_view text) {
  return base::Error("invalid URL " + std::string(what) + ": \"" + std::string(text) + "\"");
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool HostChar(char c) {
  // Unreserved and sub-delimiters of RFC 3986, and "%" for escapes.
  return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
}

}  // namespace

base::Result<std::string> PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return base::Fail(Invalid("escape", text));
    const int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return base::Fail(Invalid("escape", text));
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::string URL::Authority() const {
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) out += ":" + port;
  return out;
}

std::string URL::PortOr(std::string_view default_port) const {
  return port.empty() ? std::string(default_port) : port;
}

base::Result<URL> ParseURL(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return base::Fail(base::Error("invalid URL: control character in URL"));
  URL u;
  std::string_view rest = text;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.has_fragment = true;
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  // Scheme: a letter, then letters, digits, "+", "-" or ".".
  size_t colon = rest.find(':');
  if (colon == 0 || colon == std::string_view::npos) return base::Fail(Invalid("scheme", text));
  for (size_t i = 0; i < colon; ++i) {
    const char c = rest[i];
    const bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
                    (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
    if (!ok) return base::Fail(Invalid("scheme", text));
    u.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  rest = rest.substr(colon + 1);
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.has_query = true;
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.has_user = true;
      u.user = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    std::string_view host = authority;
    std::string_view port;
    if (authority.starts_with("[")) {
      size_t close = authority.find(']');
      if (close == std::string_view::npos) return base::Fail(Invalid("host", text));
      host = authority.substr(1, close - 1);
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return base::Fail(Invalid("host", text));
        port = after.substr(1);
      }
      // A zone follows the address as "%25" and the zone (RFC 6874).
      const size_t zone = host.find('%');
      if (zone != std::string_view::npos && host.substr(zone, 3) != "%25") return base::Fail(Invalid("host", text));
      in6_addr a6;
      std::string literal(host.substr(0, zone));
      if (inet_pton(AF_INET6, literal.c_str(), &a6) != 1) return base::Fail(Invalid("host", text));
    } else {
      if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
        host = authority.substr(0, c);
        port = authority.substr(c + 1);
      }
      if (!std::all_of(host.begin(), host.end(), HostChar)) return base::Fail(Invalid("host", text));
      // An escape in a host name may stand only for a byte outside ASCII,
      // or for "%" itself: "%20" or "%0d%0a" would put a space or a line
      // break into the host, and from there into the Host header.
      for (size_t i = host.find('%'); i != std::string_view::npos; i = host.find('%', i + 1)) {
        const int hi = i + 1 < host.size() ? HexValue(host[i + 1]) : -1;
        if (hi >= 0 && hi < 8 && host.substr(i, 3) != "%25") return base::Fail(Invalid("host", text));
      }
    }
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        port.size() > 5 || (!port.empty() && std::stoul(std::string(port)) > 65535))
      return base::Fail(Invalid("port", text));
    auto decoded_host = PercentDecode(host);
    if (!decoded_host) return base::Fail(Invalid("host", text));
    // Nor may an IPv6 zone hide a control character or a space (raw or
    // escaped): either would reach the Host header.
    if (std::any_of(decoded_host->begin(), decoded_host->end(),
                    [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; }))
      return base::Fail(Invalid("host", text));
    u.host = *std::move(decoded_host);
    u.port = std::string(port);
  }
  auto path = PercentDecode(rest);
  if (!path) return base::Fail(Invalid("escape", text));
  u.path = *std::move(path);
  return u;
}

}  // namespace brantel::transport::wss
