// Client of the companion application's local AI-authorization endpoint.
//
// An AI tool's operation, with an authorization code the user created in
// the companion application, is handed to that application, which decides,
// performs it and answers. This client reads the private endpoint file that
// says where the endpoint listens, checks a request before it is sent, makes
// the one HTTP call and reads the answer strictly.
//
// Failures that mean "the endpoint is not there" (an unreadable or unsafe
// endpoint file, a transport failure, a refused redirect, a listener of
// another user) are errors carrying an Error record (find it with
// base::As<aiauth::Error>); every other failure is a plain error. Nothing is
// retried. One call at a time; the HTTP client lives only for the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/codec/codec.h"

namespace brantel::aiauth {

inline constexpr std::size_t kMaxInstanceBytes = 256;
inline constexpr std::size_t kMaxPathBytes = 4096;
inline constexpr std::size_t kMaxArgs = 64;
inline constexpr std::size_t kMaxArgBytes = 16384;
inline constexpr std::size_t kMaxUploadBytes = 33554432;  // 32 MiB
inline constexpr std::size_t kMaxWriteBytes = 2097152;    // 2 MiB
inline constexpr int64_t kMaxTimeoutSeconds = 1800;
// Both the encoded request and the answer's body: 48 MiB.
inline constexpr std::size_t kMessageLimit = 50331648;
inline constexpr std::string_view kResponseSchema = "brantel.cli/v1";

// Where the endpoint listens.
struct Endpoint {
  std::string Network;  // "unix" or "tcp"
  std::string Address;

  static auto Fields() {
    return std::tuple{codec::Field("network", &Endpoint::Network), codec::Field("address", &Endpoint::Address)};
  }
};

// The operation asked for; every member but "operation" is left out when
// empty.
struct Request {
  std::string Operation;
  std::string Instance;
  std::vector<std::string> Argv;
  std::string Path;
  std::string Content;
  codec::Bytes Data;
  std::string ExpectedSHA256;
  bool Overwrite = false;
  int64_t TimeoutSeconds = 0;
  std::string ApprovalID;

  static auto Fields() {
    return std::tuple{codec::Field("operation", &Request::Operation),
                      codec::Field("instance", &Request::Instance, codec::kOmitEmpty),
                      codec::Field("argv", &Request::Argv, codec::kOmitEmpty),
                      codec::Field("path", &Request::Path, codec::kOmitEmpty),
                      codec::Field("content", &Request::Content, codec::kOmitEmpty),
                      codec::Field("data", &Request::Data, codec::kOmitEmpty),
                      codec::Field("expected_sha256", &Request::ExpectedSHA256, codec::kOmitEmpty),
                      codec::Field("overwrite", &Request::Overwrite, codec::kOmitEmpty),
                      codec::Field("timeout_seconds", &Request::TimeoutSeconds, codec::kOmitEmpty),
                      codec::Field("approval_id", &Request::ApprovalID, codec::kOmitEmpty)};
  }
};

struct Device {
  std::string Subject;
  std::string Instance;
  std::string Name;
  std::string Binding;

  static auto Fields() {
    return std::tuple{codec::Field("subject", &Device::Subject), codec::Field("instance", &Device::Instance),
                      codec::Field("name", &Device::Name), codec::Field("binding", &Device::Binding)};
  }
};

// The endpoint's refusal or failure; also the payload of the errors of
// CallEndpoint that mean the endpoint cannot be used. Its text is Message.
struct Error {
  std::string Category;
  std::string Code;
  std::string Message;
  bool Retryable = false;

  const std::string& Text() const { return Message; }

  static auto Fields() {
    return std::tuple{codec::Field("category", &Error::Category), codec::Field("code", &Error::Code),
                      codec::Field("message", &Error::Message), codec::Field("retryable", &Error::Retryable)};
  }
};

// A pending approval the user must confirm in the companion application.
struct Approval {
  std::string ID;
  std::string GrantID;
  std::string GrantName;
  std::string Instance;
  std::string DeviceName;
  std::string Operation;
  std::vector<std::string> Argv;
  std::string Path;
  std::string ContentPreview;
  std::string ContentSHA256;
  int64_t ContentBytes = 0;
  bool Overwrite = false;
  int64_t TimeoutSeconds = 0;
  std::string Digest;
  std::string ExpiresAt;  // RFC 3339, checked on decoding
  std::string Status;

  static auto Fields() {
    return std::tuple{codec::Field("id", &Approval::ID),
                      codec::Field("grant_id", &Approval::GrantID),
                      codec::Field("grant_name", &Approval::GrantName),
                      codec::Field("instance", &Approval::Instance),
                      codec::Field("device_name", &Approval::DeviceName),
                      codec::Field("operation", &Approval::Operation),
                      codec::Field("argv", &Approval::Argv, codec::kOmitEmpty),
                      codec::Field("path", &Approval::Path, codec::kOmitEmpty),
                      codec::Field("content_preview", &Approval::ContentPreview, codec::kOmitEmpty),
                      codec::Field("content_sha256", &Approval::ContentSHA256, codec::kOmitEmpty),
                      codec::Field("content_bytes", &Approval::ContentBytes, codec::kOmitEmpty),
                      codec::Field("overwrite", &Approval::Overwrite, codec::kOmitEmpty),
                      codec::Field("timeout_seconds", &Approval::TimeoutSeconds),
                      codec::Field("digest", &Approval::Digest),
                      codec::Field("expires_at", &Approval::ExpiresAt),
                      codec::Field("status", &Approval::Status)};
  }
};

// A JSON value kept as the text it arrived in; empty when absent or null.
struct RawJSON {
  std::string Text;
};

// The endpoint's answer.
struct Response {
  std::string Schema;
  bool OK = false;
  std::string Operation;
  std::optional<aiauth::Device> Device;
  std::string GrantID;
  RawJSON Result;
  std::optional<aiauth::Error> Error;
  std::optional<aiauth::Approval> Approval;

  static auto Fields() {
    return std::tuple{codec::Field("schema", &Response::Schema),
                      codec::Field("ok", &Response::OK),
                      codec::Field("operation", &Response::Operation),
                      codec::Field("device", &Response::Device, codec::kOmitEmpty),
                      codec::Field("grant_id", &Response::GrantID, codec::kOmitEmpty),
                      codec::Field("result", &Response::Result, codec::kOmitEmpty),
                      codec::Field("error", &Response::Error, codec::kOmitEmpty),
                      codec::Field("approval", &Response::Approval, codec::kOmitEmpty)};
  }
};

// "<home>/.brantel-ai/endpoint.json", or the failure to find the home
// directory.
base::Result<std::string> EndpointPath();

// Checks a request before anything is sent; the first failing rule gives
// its text (see the definition for the order).
base::Status Validate(const Request& req);

// Sends the request with the authorization code to the endpoint that the
// file at `endpointFile` names and reads its answer: POST "/v1/call" as
// JSON, a connect time-out of 3 s, no redirect followed, the request and
// the answer's body at most 48 MiB, the answer of status 200 only, decoded
// strictly with schema "brantel.cli/v1". Over TCP the listener must belong
// to the current user before anything is sent. No time-out of its own:
// `ctx` bounds the call.
base::Result<Response> CallEndpoint(const base::Context& ctx, const std::string& endpointFile,
                                    const std::string& code, const Request& req);

// The answer as one compact JSON document (HTML-sensitive characters
// escaped; "result" compacted from its text), without a line feed.
std::string MarshalResponse(const Response& resp);

}  // namespace brantel::aiauth

namespace brantel::codec {

// A raw value is decoded from its own text by StrictJSON; the document
// decoder only notes where it is allowed.
template <>
struct Codec<aiauth::RawJSON> {
  static bool IsEmpty(const aiauth::RawJSON& r) { return r.Text.empty(); }
  static Json ToJSON(const aiauth::RawJSON&) { return Json(nullptr); }
  static Status FromJSON(const Json&, aiauth::RawJSON&, JSONMode) { return base::Ok(); }
  static std::string TypeName() { return "raw JSON"; }
};

}  // namespace brantel::codec
