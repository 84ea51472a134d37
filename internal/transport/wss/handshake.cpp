/*
 * Builds and checks the HTTP/1.1 upgrade step that opens a WebSocket client connection.
 * NewClientKey makes the key, UpgradeRequest writes the request that carries it, and
 * CheckUpgradeResponse later checks the parsed response head against that same key and the same
 * subprotocol list, using ResponseHead's Field and Tokens. Every name and value placed in the
 * request is first checked for CR, LF, NUL or non-token characters, so none can add a line.
 */
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>

#include "internal/base/encoding.h"
#include "internal/transport/wss/handshake_internal.h"

namespace brantel::transport::wss {

namespace {

// The fixed string RFC 6455 appends to the key before hashing; client and server must use the same
// one.
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

bool EqualFold(std::string_view a, std::string_view b) {
  // Lengths are compared first, then bytes compared ASCII-case-insensitively; the casts to
  // unsigned char keep bytes above 0x7f valid for tolower.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Only spaces and tabs are trimmed, the whitespace allowed around HTTP field values.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool TokenChar(char c) {
  // The HTTP token set: letters, digits and these symbols; separators such as ':' or ',' are
  // excluded.
  return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool ValidFieldValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

base::Status CheckField(std::string_view name, std::string_view value) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), TokenChar))
    return base::Fail("invalid HTTP header field name \"" + std::string(name) + "\"");
  // The value is not shown: it may be a bearer token.
  if (!ValidFieldValue(value)) return base::Fail("invalid HTTP header field value for \"" + std::string(name) + "\"");
  return base::Ok();
}

}  // namespace

base::Result<std::string> NewClientKey() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) return base::Fail("websocket: random key generation failed");
  // 16 raw bytes give a 24-character base64 key.
  return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

std::string AcceptKey(std::string_view key) {
  std::string input(key);
  input += kAcceptGuid;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  // The 20-byte SHA-1 digest gives a 28-character base64 value.
  return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

base::Result<std::string> UpgradeRequest(std::string_view host, std::string_view target, std::string_view key,
                                         const std::vector<std::string>& subprotocols, const HeaderList& extra) {
  // The target must begin with '/' and hold no space or control byte, so it cannot end the request
  // line early or add a line.
  if (target.empty() || target[0] != '/' ||
      std::any_of(target.begin(), target.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; }))
    return base::Fail("invalid HTTP request target");
  if (auto st = CheckField("Host", host); !st) return base::Fail(st.error());
  std::string req;
  req.append("GET ").append(target).append(" HTTP/1.1\r\n");
  req.append("Host: ").append(host).append("\r\n");
  req.append("Upgrade: websocket\r\nConnection: Upgrade\r\n");
  req.append("Sec-WebSocket-Key: ").append(key).append("\r\n");
  req.append("Sec-WebSocket-Version: 13\r\n");
  // Subprotocols are sent as one comma-separated field; each must be a token, so a comma inside
  // one cannot split it.
  if (!subprotocols.empty()) {
    std::string list;
    for (const auto& p : subprotocols) {
      if (p.empty() || !std::all_of(p.begin(), p.end(), TokenChar))
        return base::Fail("invalid WebSocket subprotocol \"" + p + "\"");
      if (!list.empty()) list += ", ";
      list += p;
    }
    req.append("Sec-WebSocket-Protocol: ").append(list).append("\r\n");
  }
  for (const auto& [name, value] : extra) {
    // The first bad extra header fails the whole call, so no partial request is returned.
    if (auto st = CheckField(name, value); !st) return base::Fail(st.error());
    req.append(name).append(": ").append(value).append("\r\n");
  }
  // The empty line ends the header block.
  req.append("\r\n");
  return req;
}

std::optional<std::string> ResponseHead::Field(std::string_view name) const {
  for (const auto& [n, v] : fields)
    if (EqualFold(n, name)) return v;
  return std::nullopt;
}

std::vector<std::string> ResponseHead::Tokens(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields) {
    if (!EqualFold(n, name)) continue;
    std::string_view rest = v;
    // Splits on commas, trims each item and drops empty ones; "Upgrade, , keep-alive" gives
    // {"Upgrade", "keep-alive"}.
    while (true) {
      size_t comma = rest.find(',');
      std::string_view item = Trim(rest.substr(0, comma));
      if (!item.empty()) out.emplace_back(item);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

base::Result<std::string> CheckUpgradeResponse(const ResponseHead& head, std::string_view key,
                                               const std::vector<std::string>& subprotocols) {
  if (head.status != 101)
    return base::Fail("websocket: expected handshake response status code 101 but got " + std::to_string(head.status));
  auto has_token = [&](std::string_view field, std::string_view token) {
    auto tokens = head.Tokens(field);
    // Both field names and tokens compare ignoring case, so "Connection: keep-alive, Upgrade"
    // passes.
    return std::any_of(tokens.begin(), tokens.end(), [&](const std::string& t) { return EqualFold(t, token); });
  };
  if (!has_token("Connection", "upgrade"))
    return base::Fail("websocket: handshake response lacks \"Connection: Upgrade\"");
  if (!has_token("Upgrade", "websocket"))
    return base::Fail("websocket: handshake response lacks \"Upgrade: websocket\"");
  auto accept = head.Field("Sec-WebSocket-Accept");
  // The accept value is compared exactly after trimming, since base64 is case-sensitive.
  if (!accept || Trim(*accept) != AcceptKey(key))
    return base::Fail("websocket: handshake response has a wrong Sec-WebSocket-Accept");
  // No extension is ever offered in the request, so any token in this field fails.
  if (!head.Tokens("Sec-WebSocket-Extensions").empty())
    return base::Fail("websocket: server negotiated an extension that was not offered");
  auto chosen = head.Tokens("Sec-WebSocket-Protocol");
  if (chosen.empty()) return std::string();
  // Two protocol values, whether in one field or in repeated fields, fail; the match against the
  // offered list is case-sensitive.
  if (chosen.size() != 1 || std::find(subprotocols.begin(), subprotocols.end(), chosen[0]) == subprotocols.end())
    return base::Fail("websocket: server chose a subprotocol that was not offered");
  return chosen[0];
}

}  // namespace brantel::transport::wss
