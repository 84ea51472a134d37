/*
 * Reads and writes the space-separated text form of ICE candidates, and computes candidate
 * priorities. ParseCandidate splits the text on single spaces and checks the eight fixed fields by
 * position. It then reads an optional raddr/rport pair and trailing name/value extensions, and
 * stops at the first bad field with an error built by FieldError. Candidate::String writes the
 * same fields back in the same order without extensions. The anonymous-namespace helpers hold the
 * grammar's character classes and number rules.
 */
#include "internal/transport/ice/candidate.h"

#include <algorithm>
#include <vector>

#include "internal/base/quote.h"
#include "internal/transport/ice/path.h"

namespace brantel::transport::icequic {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsIceChar(char c) { return IsAlpha(c) || IsDigit(c) || c == '+' || c == '/'; }

// A decimal of 1..max_digits digits no larger than max.
std::optional<uint64_t> ParseNumber(std::string_view s, size_t max_digits, uint64_t max) {
  // The digit count is checked before the loop. With at most 10 digits allowed by any caller here,
  // v stays below 10^10 and cannot overflow. It also makes leading zeros count: "001" passes as a
  // component (3 digits), but "0001" fails even though its value is 1.
  if (s.empty() || s.size() > max_digits || !std::all_of(s.begin(), s.end(), IsDigit)) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) v = v * 10 + static_cast<uint64_t>(c - '0');
  if (v > max) return std::nullopt;
  return v;
}

// RFC 4566's FQDN: 4 or more letters, digits, "-" and ".".
bool IsHostName(std::string_view s) {
  return s.size() >= 4 && s.size() <= 253 &&
         std::all_of(s.begin(), s.end(), [](char c) { return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.'; });
}

// A literal IP address as the grammar has it: no zone.
std::optional<Addr> ParseIP(std::string_view s) {
  // A scoped address such as "fe80::1%eth0" is refused here. IsHostName then refuses it too, since
  // "%" is not one of its characters.
  if (s.find('%') != std::string_view::npos) return std::nullopt;
  return Addr::Parse(s);
}

// RFC 7230's token characters (extension names, the transport).
bool IsToken(std::string_view s) {
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return IsAlpha(c) || IsDigit(c) || kSpecials.find(c) != std::string_view::npos;
  });
}

bool IsVisible(std::string_view s) {
  // Accepts only bytes 0x21..0x7e. Space, control bytes and 0x7f fail, and so does any byte from
  // 0x80 up: it is negative if char is signed and too large if unsigned.
  return std::all_of(s.begin(), s.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Example: field "component", value "0" and want "1 to 256" give: ICE candidate component "0" is
// not 1 to 256, with the value quoted by base::Quote.
base::Error FieldError(std::string_view field, std::string_view value, std::string_view want) {
  return base::Error("ICE candidate " + std::string(field) + " " + base::Quote(value) + " is not " +
                     std::string(want));
}

// "host", "srflx", "prflx", "relay".
std::string_view CandidateTypeName(CandidateType t) {
  switch (t) {
    case CandidateType::kHost: return "host";
    case CandidateType::kServerReflexive: return "srflx";
    case CandidateType::kPeerReflexive: return "prflx";
    case CandidateType::kRelay: return "relay";
  }
  return "host";
}

}  // namespace

std::string Candidate::Network() const {
  if (!address.IsValid()) return {};
  return address.Is4() || address.Is4In6() ? "udp4" : "udp6";
}

std::string Candidate::String() const {
  std::string out = foundation + " " + std::to_string(component) + " " + transport + " " + std::to_string(priority) +
                    " ";
  // An invalid address means the parser took this field as a host name, so host_name is written in
  // its place.
  out += address.IsValid() ? Normalize(Endpoint()).addr.String() : host_name;
  out += " " + std::to_string(port) + " typ " + std::string(CandidateTypeName(type));
  if (related) {
    out += " raddr " + Normalize(*related).addr.String() + " rport " + std::to_string(related->port);
  }
  return out;
}

base::Result<Candidate> ParseCandidate(std::string_view text) {
  if (text.empty()) return base::Fail("ICE candidate is empty");
  std::vector<std::string_view> f;
  // Each field runs to the next space, so an empty field means a leading, trailing or doubled
  // space. Only ' ' separates fields, so a tab stays inside a field: "1\t1 udp ..." yields seven
  // fields and fails as too few.
  for (size_t start = 0;;) {
    size_t sp = text.find(' ', start);
    f.push_back(text.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start));
    if (f.back().empty()) return base::Fail("ICE candidate fields must be separated by single spaces");
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  if (f.size() < 8) return base::Fail("ICE candidate has too few fields");

  Candidate c;
  // An empty foundation cannot reach here, since empty fields were refused while splitting. "-"
  // and ":" are not ice-chars, so "prediction-1" and "candidate:1" are refused.
  if (f[0].size() > 32 || !std::all_of(f[0].begin(), f[0].end(), IsIceChar))
    return base::Fail(FieldError("foundation", f[0], "1 to 32 ice-chars"));
  c.foundation = std::string(f[0]);

  auto component = ParseNumber(f[1], 3, 256);
  if (!component || *component == 0) return base::Fail(FieldError("component", f[1], "1 to 256"));
  c.component = static_cast<uint16_t>(*component);

  // Any letter case of "udp" is accepted, and the value is stored lowercase.
  if (!IsToken(f[2]) || Lower(f[2]) != "udp") return base::Fail(FieldError("transport", f[2], "UDP"));
  c.transport = "udp";

  // Ten digits are enough for 2147483647. "99999999999" fails on length and "-1" on the sign, both
  // before any value is formed.
  auto priority = ParseNumber(f[3], 10, 0x7fffffff);
  if (!priority || *priority == 0) return base::Fail(FieldError("priority", f[3], "1 to 2147483647"));
  c.priority = static_cast<uint32_t>(*priority);

  // The IP attempt comes first because dotted IPv4 text would also satisfy IsHostName, and it must
  // land in address instead.
  if (auto ip = ParseIP(f[4])) {
    c.address = *ip;
  } else if (IsHostName(f[4])) {
    c.host_name = std::string(f[4]);
  } else {
    return base::Fail(FieldError("address", f[4], "an IP address or host name"));
  }

  auto port = ParseNumber(f[5], 5, 65535);
  if (!port) return base::Fail(FieldError("port", f[5], "0 to 65535"));
  c.port = static_cast<uint16_t>(*port);

  if (f[6] != "typ") return base::Fail(FieldError("type marker", f[6], "\"typ\""));
  if (f[7] == "host") c.type = CandidateType::kHost;
  else if (f[7] == "srflx") c.type = CandidateType::kServerReflexive;
  else if (f[7] == "prflx") c.type = CandidateType::kPeerReflexive;
  else if (f[7] == "relay") c.type = CandidateType::kRelay;
  else return base::Fail(FieldError("type", f[7], "host, srflx, prflx or relay"));

  size_t i = 8;
  std::optional<Addr> raddr;
  std::optional<uint16_t> rport;
  // raddr is recognized only as field 8, and rport only right after it or at field 8. A keyword
  // with no following field is left unconsumed. So "typ srflx raddr" ends with neither set and
  // fails as lacking raddr and rport.
  if (i + 1 < f.size() && f[i] == "raddr") {
    raddr = ParseIP(f[i + 1]);
    if (!raddr) return base::Fail(FieldError("related address", f[i + 1], "an IP address"));
    i += 2;
  }
  if (i + 1 < f.size() && f[i] == "rport") {
    auto p = ParseNumber(f[i + 1], 5, 65535);
    if (!p) return base::Fail(FieldError("related port", f[i + 1], "0 to 65535"));
    rport = static_cast<uint16_t>(*p);
    i += 2;
  }
  if (raddr.has_value() != rport.has_value()) return base::Fail("ICE candidate carries raddr or rport alone");
  if (raddr) c.related = AddrPort{*raddr, *rport};
  // The related address is the base of a derived candidate and must be
  // left out of a host candidate.
  if (c.type == CandidateType::kHost && c.related) return base::Fail("ICE host candidate carries raddr and rport");
  if (c.type != CandidateType::kHost && !c.related)
    return base::Fail("ICE " + std::string(CandidateTypeName(c.type)) + " candidate lacks raddr and rport");

  // What remains is taken as name/value pairs, which are checked but not stored. A raddr or rport
  // found here was not consumed above, and it is refused.
  for (; i < f.size(); i += 2) {
    if (f[i] == "raddr" || f[i] == "rport")
      return base::Fail("ICE candidate carries " + std::string(f[i]) + " out of place or without a value");
    if (!IsToken(f[i]))
      return base::Fail(FieldError("extension name", f[i], "a token"));
    if (i + 1 == f.size()) return base::Fail("ICE candidate extension " + base::Quote(f[i]) + " has no value");
    if (!IsVisible(f[i + 1])) return base::Fail(FieldError("extension value", f[i + 1], "visible text"));
  }
  return c;
}

uint32_t CandidatePriority(CandidateType type, uint16_t local_preference, uint16_t component) {
  uint32_t type_preference = 0;
  switch (type) {
    case CandidateType::kHost: type_preference = 126; break;
    case CandidateType::kPeerReflexive: type_preference = 110; break;
    case CandidateType::kServerReflexive: type_preference = 100; break;
    case CandidateType::kRelay: type_preference = 0; break;
  }
  // Example: a host candidate with local preference 65535 and component 1 gives 2113929216 +
  // 16776960 + 255 = 2130706431.
  return (type_preference << 24) + (static_cast<uint32_t>(local_preference) << 8) + (256u - component);
}

}  // namespace brantel::transport::icequic
