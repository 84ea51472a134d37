/*
 * Talks to the companion application's local authorization endpoint in a single call. CallEndpoint
 * reads and checks the endpoint file with readEndpoint and StrictJSON, and encodes the code and
 * request as a wireRequest. It then dials with dialEndpoint, checks who owns a TCP listener, posts
 * the body and decodes the reply strictly. Validate is separate, and CallEndpoint does not call
 * it. Failures that mean the endpoint is unusable become Denied errors, while the rest stay plain.
 * MarshalResponse turns a decoded Response back into compact JSON and reuses compactJSON on the
 * raw result text.
 */
#include "internal/aiauth/endpoint.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "internal/aiauth/endpoint_http_internal.h"
#include "internal/aiauth/internal.h"
#include "internal/aiauth/policy.h"
#include "internal/base/defer.h"
#include "internal/base/encoding.h"
#include "internal/base/jsonwrite.h"
#include "internal/base/rfc3339.h"
#include "internal/base/utf8.h"
#include "internal/codec/json_check.h"
#include "internal/codec/value.h"
#include "internal/netio/deadline_scope.h"
#include "internal/netio/socket.h"
#include "internal/platform/tcpowner.h"
#include "internal/platform/userdirs.h"

namespace brantel::aiauth {
namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(3);
// The companion application's local service name; the connection goes to
// the endpoint file's address whatever the request names.
constexpr std::string_view kServiceHost = "pellicor.local";
constexpr std::string_view kCallPath = "/v1/call";

const char kOpenPellicor[] = "Open Pellicor to use AI authorization";
const char kUnavailable[] = "AI service unavailable; keep Pellicor running";
const char kForeignListener[] = "AI service listener is not owned by the current user";

// The posted body, {"code":…,"request":{…}}; the request's own field flags leave out its empty
// members.
struct wireRequest {
  std::string Code;
  aiauth::Request Request;
  static auto Fields() {
    return std::tuple{codec::Field("code", &wireRequest::Code), codec::Field("request", &wireRequest::Request)};
  }
};

bool hasNUL(std::string_view s) { return s.find('\0') != std::string_view::npos; }

bool isFileOperation(std::string_view op) { return op.starts_with("file."); }

// Only these eight operations pass Validate; any other name, including an empty one, is refused.
bool knownOperation(std::string_view op) {
  for (std::string_view k : {"devices", "inspect", "exec", "file.list", "file.read", "file.write", "file.upload",
                             "file.download"})
    if (op == k) return true;
  return false;
}

// The raw text of the top-level member `name` (matched as the decoder
// matches, ignoring case) of a document that passed the strict check; empty
// when it is absent or null.
std::string rawMember(std::string_view doc, std::string_view name) {
  codec::JSONTokenizer t(doc);
  auto open = t.Next();
  if (!open || open->kind != codec::JSONTokenizer::Kind::kBeginObject) return {};
  while (t.More()) {
    auto key = t.Next();
    if (!key) return {};
    // The key token's end can be followed by the colon and white space; skipping them makes the
    // slice start at the value's first character.
    size_t start = t.Offset();
    while (start < doc.size() && (doc[start] == ':' || doc[start] == ' ' || doc[start] == '\t' ||
                                  doc[start] == '\n' || doc[start] == '\r'))
      ++start;
    // The do-while consumes exactly one value: a scalar in one step, an array or object until its
    // closing token brings the depth back to zero. For {"result":{"a":[1]},"ok":true} the slice
    // for result is {"a":[1]}.
    int depth = 0;
    bool null = false;
    do {
      auto tok = t.Next();
      if (!tok) return {};
      using K = codec::JSONTokenizer::Kind;
      if (tok->kind == K::kBeginArray || tok->kind == K::kBeginObject) ++depth;
      if (tok->kind == K::kEndArray || tok->kind == K::kEndObject) --depth;
      // This is true only when the whole value is a single null token; a null nested in an array
      // or object does not count.
      null = depth == 0 && tok->kind == K::kNull;
    } while (depth > 0);
    // The first matching key ends the scan, and members that do not match are consumed and
    // skipped.
    if (codec::EqualFold(key->text, name)) return null ? std::string() : std::string(doc.substr(start, t.Offset() - start));
  }
  return {};
}

// Go's compact form of checked JSON with HTML escaping: white space outside
// strings dropped; "<", ">", "&", U+2028 and U+2029 inside strings escaped.
std::string compactJSON(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  bool inString = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (!inString) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c == '"') inString = true;
      out += c;
      continue;
    }
    // An escape and the character after it are copied together, so an escaped quote never ends the
    // string.
    if (c == '\\') {
      out += c;
      if (i + 1 < raw.size()) out += raw[++i];
      continue;
    }
    if (c == '"') inString = false;
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (c == '\xe2' && i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xa8' || raw[i + 2] == '\xa9')) {
      out += raw[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string endpointDirectory(const std::string& path) {
  // Normalising first keeps the comparison in readEndpoint free of "." and doubled separators:
  // "/h/.brantel-ai//endpoint.json" gives "/h/.brantel-ai", and a bare file name gives ".".
  std::filesystem::path dir = std::filesystem::path(path).lexically_normal().parent_path();
  return dir.empty() ? "." : dir.string();
}

// The connection to the endpoint's address, dialled within the connect
// time-out.
base::Result<std::shared_ptr<netio::SocketConn>> dialEndpoint(const base::Context& ctx, const Endpoint& ep) {
  auto [dialCtx, cancel] = base::WithTimeout(ctx, kConnectTimeout);
  auto conn = ep.Network == "unix" ? netio::DialUnix(dialCtx, ep.Address) : netio::DialTCP(dialCtx, ep.Address);
  // The time-out covers only the dial. Cancelling right after it releases the timer, so later
  // reads and writes are bounded only by the caller's context.
  cancel();
  return conn;
}

}  // namespace

base::Result<std::string> EndpointPath() {
  auto home = platform::HomeDir();
  if (!home) return base::Fail(home.error());
  return *home + "/.brantel-ai/endpoint.json";
}

base::Status StrictJSON(std::string_view bytes, Endpoint& out) {
  if (auto st = codec::ValidateJSON(bytes); !st) return st;
  return codec::DecodeJSON(bytes, out, codec::JSONMode::kStrict);
}

base::Status StrictJSON(std::string_view bytes, Response& out) {
  if (auto st = codec::ValidateJSON(bytes); !st) return st;
  if (auto st = codec::DecodeJSON(bytes, out, codec::JSONMode::kStrict); !st) return st;
  // The expiry is only checked as RFC 3339; the string is kept exactly as it arrived.
  if (out.Approval && !out.Approval->ExpiresAt.empty())
    if (auto t = base::ParseRFC3339(out.Approval->ExpiresAt); !t)
      return base::Fail(base::Wrap("json: field approval: field expires_at", t.error()));
  // The result member's codec ignores its value, so the text is cut from the original bytes here.
  out.Result.Text = rawMember(bytes, "result");
  return base::Ok();
}

base::Result<Endpoint> readEndpoint(const std::string& path) {
  auto bytes = readPrivate(path, kEndpointFileLimit);
  if (!bytes) return base::Fail(bytes.error());
  Endpoint ep;
  if (auto st = StrictJSON(*bytes, ep); !st) return base::Fail(st.error());
  if (ep.Network == "unix") {
    // The socket must be access.sock in the endpoint file's own directory; any other address is
    // refused before it is examined.
    if (ep.Address != endpointDirectory(path) + "/access.sock") return base::Fail("invalid AI socket");
    struct stat st {};
    // lstat does not follow links, so a symbolic link to a socket fails the S_ISSOCK test below.
    if (::lstat(ep.Address.c_str(), &st) != 0) return base::Fail(base::ErrnoError(errno, "lstat " + ep.Address));
    // Any group or other permission bit makes the socket unsafe; modes such as 0700 or 0600 pass.
    if (!S_ISSOCK(st.st_mode) || (st.st_mode & 077) != 0) return base::Fail("unsafe AI socket");
    return ep;
  }
  if (ep.Network == "tcp") {
    const size_t colon = ep.Address.find(':');
    if (colon == std::string::npos || ep.Address.substr(0, colon) != "127.0.0.1" || colon + 1 == ep.Address.size() ||
        ep.Address.find(':', colon + 1) != std::string::npos)
      return base::Fail("AI service must be loopback only");
    return ep;
  }
  return base::Fail("invalid AI transport");
}

base::Status Validate(const Request& req) {
  // The rules run in a fixed order and the first failure returns. Negative values and values above
  // 1800 are refused here.
  if (req.TimeoutSeconds < 0 || req.TimeoutSeconds > kMaxTimeoutSeconds)
    return base::Fail("timeout must be 1\u20131800 seconds");
  if (req.Instance.size() > kMaxInstanceBytes || req.Path.size() > kMaxPathBytes || hasNUL(req.Instance) ||
      hasNUL(req.Path) || !base::ValidUTF8(req.Instance) || !base::ValidUTF8(req.Path))
    return base::Fail("invalid device or path");
  if (!knownOperation(req.Operation)) return base::Fail("operation is not available through AI authorization");
  if (req.Operation == "devices" && !req.Instance.empty()) return base::Fail("devices does not accept a target");
  if (req.Operation != "devices" && req.Instance.empty()) return base::Fail("exact device instance required");
  if (req.Operation == "exec") {
    if (req.Argv.empty() || req.Argv.size() > kMaxArgs) return base::Fail("exec requires 1\u201364 arguments");
    for (const std::string& a : req.Argv)
      if (a.size() > kMaxArgBytes || hasNUL(a)) return base::Fail("invalid command argument");
    // The size loop runs first, so an oversized argument is reported even when the program name is
    // empty.
    if (req.Argv[0].empty()) return base::Fail("invalid command argument");
  } else if (!req.Argv.empty()) {
    return base::Fail("arguments only apply to exec");
  }
  if (isFileOperation(req.Operation) && req.Path.empty()) return base::Fail("file path required");
  if (!isFileOperation(req.Operation) && !req.Path.empty()) return base::Fail("path only applies to file operations");
  // The size limits are checked before the per-operation rules, so an oversized payload reports
  // the transfer limit whatever the operation.
  if (req.Data.size() > kMaxUploadBytes || req.Content.size() > kMaxWriteBytes)
    return base::Fail("file exceeds transfer limit");
  if (hasNUL(req.Content) || !base::ValidUTF8(req.Content))
    return base::Fail("file write requires UTF-8 text without NUL bytes");
  if (!req.Data.empty() && req.Operation != "file.upload") return base::Fail("binary data only applies to upload");
  if ((!req.Content.empty() || !req.ExpectedSHA256.empty()) && req.Operation != "file.write")
    return base::Fail("content and expected hash only apply to write");
  if (!req.ExpectedSHA256.empty()) {
    // A 64-character hex string decodes to the 32 bytes of a SHA-256 digest; other lengths or
    // non-hex text fail.
    auto digest = base::HexDecode(req.ExpectedSHA256);
    if (!digest || digest->size() != 32) return base::Fail("expected hash must be SHA-256");
  }
  if (req.Overwrite && req.Operation != "file.upload") return base::Fail("overwrite only applies to upload");
  return base::Ok();
}

namespace {

// An error carrying the Error record {"authorization",
// "service_unavailable", message, not retryable}.
base::Error Denied(std::string message) {
  // The same text serves as the error's message and as the record's Message.
  Error record{"authorization", "service_unavailable", message, false};
  return base::Error::WithPayload(std::move(message), std::move(record));
}

}  // namespace

base::Result<Response> CallEndpoint(const base::Context& ctx, const std::string& endpointFile,
                                    const std::string& code, const Request& req) {
  auto ep = readEndpoint(endpointFile);
  // Any endpoint-file failure, whether missing, unparsable or unsafe, is reported as the same
  // open-the-application error.
  if (!ep) return base::Fail(Denied(kOpenPellicor));
  const std::string body = base::MarshalJSON(codec::ToJSON(wireRequest{code, req}));
  // The size is checked before dialling, so an oversized request never opens a connection.
  if (body.size() > kMessageLimit) return base::Fail("request exceeds limit");

  auto conn = dialEndpoint(ctx, *ep);
  if (!conn) return base::Fail(Denied(kUnavailable));
  // The deferred close runs on every return after a successful dial, including a refusal by the
  // owner check.
  base::Defer close([c = *conn] { (void)c->Close(); });
  // A stale endpoint file can name a port that another local user has
  // bound meanwhile: nothing (code, commands, file content) goes to it.
  if (ep->Network == "tcp") {
    // The owner of the connected peer is compared with the effective user; an owner that cannot be
    // found is refused like a foreign one.
    auto owner = platform::TCPPeerOwner((*conn)->NativeHandle());
    if (!owner || *owner != ::geteuid()) return base::Fail(Denied(kForeignListener));
  }
  // For the rest of the call, the scope applies the context's deadline to the connection's I/O.
  netio::DeadlineScope bound(ctx, **conn);
  auto reply = postJSON(**conn, **conn, kServiceHost, kCallPath, body, kMessageLimit);
  if (!reply) {
    // A transport failure means the endpoint cannot be reached. Any other error becomes the
    // context's error when the context is done, and otherwise stays as it is.
    if (base::As<HTTPTransportFailure>(reply.error())) return base::Fail(Denied(kUnavailable));
    return base::Fail(base::ContextErrorOr(ctx, reply.error()));
  }
  if (reply->status != 200) return base::Fail("AI service rejected request");
  Response resp;
  if (auto st = StrictJSON(reply->body, resp); !st) return base::Fail(st.error());
  // Beyond the strict decode, the schema must match exactly and the operation must contain no NUL.
  if (resp.Schema != kResponseSchema || hasNUL(resp.Operation)) return base::Fail("invalid AI service response");
  return resp;
}

std::string MarshalResponse(const Response& resp) {
  // Members are written in a fixed order. Schema, ok and operation always appear; the others
  // appear only when set, as the field flags omit them.
  std::string out = "{\"schema\":";
  base::AppendJSONString(out, resp.Schema);
  out += resp.OK ? ",\"ok\":true" : ",\"ok\":false";
  out += ",\"operation\":";
  base::AppendJSONString(out, resp.Operation);
  if (resp.Device) out += ",\"device\":" + base::MarshalJSON(codec::ToJSON(*resp.Device));
  if (!resp.GrantID.empty()) {
    out += ",\"grant_id\":";
    base::AppendJSONString(out, resp.GrantID);
  }
  // The raw text keeps the endpoint's spacing, so it is compacted and escaped to match the rest of
  // the document.
  if (!resp.Result.Text.empty()) out += ",\"result\":" + compactJSON(resp.Result.Text);
  if (resp.Error) out += ",\"error\":" + base::MarshalJSON(codec::ToJSON(*resp.Error));
  if (resp.Approval) out += ",\"approval\":" + base::MarshalJSON(codec::ToJSON(*resp.Approval));
  return out + "}";
}

}  // namespace brantel::aiauth
