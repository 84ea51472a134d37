// The Admin's side of privileged actions: one of three fixed service
// operations that the Agent runs with elevated rights (the status of a
// service unit, its restart, or the last lines of its journal).
//
// The Admin can send nothing else. A Request names one action, one unit and
// an expiry at most two minutes ahead, and is checked before it is sent; it
// travels as one frame on a session of stream type "privileged-action", and
// exactly one Response frame, bounded in size, comes back.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/codec/codec.h"
#include "internal/netio/conn.h"

namespace brantel::privileged {

using base::Error;
using base::Result;
using base::Status;

inline constexpr uint16_t kVersion = 1;
inline constexpr std::string_view kActionServiceStatus = "service.status";
inline constexpr std::string_view kActionServiceRestart = "service.restart";
inline constexpr std::string_view kActionJournalTail = "journal.tail";

inline constexpr std::chrono::seconds kMaxLifetime{120};
inline constexpr uint16_t kMaxJournalLines = 500;
inline constexpr size_t kMaxUnitStem = 128;  // characters before ".service"
inline constexpr size_t kNonceSize = 32;
inline constexpr size_t kMaxOutput = 49152;  // Stdout and Stderr together

// Admin to Agent; every key is always written.
struct Request {
  uint16_t Version = 0;
  std::string RequestID;  // 32 lowercase hexadecimal characters, new for every request
  std::string Action;
  std::string Resource;  // the service unit
  uint16_t Limit = 0;    // journal lines; 0 for the other actions
  int64_t ExpiresAtUnix = 0;
  codec::Bytes Nonce;  // 32 random bytes

  static auto Fields() {
    return std::tuple{codec::Field(1, "Version", &Request::Version),
                      codec::Field(2, "RequestID", &Request::RequestID),
                      codec::Field(3, "Action", &Request::Action),
                      codec::Field(4, "Resource", &Request::Resource),
                      codec::Field(5, "Limit", &Request::Limit),
                      codec::Field(6, "ExpiresAtUnix", &Request::ExpiresAtUnix),
                      codec::Field(7, "Nonce", &Request::Nonce)};
  }
  friend bool operator==(const Request&, const Request&) = default;
};

// Agent to Admin; every key is always written.
struct Response {
  uint16_t Version = 0;
  std::string RequestID;
  bool OK = false;   // false: refused or failed
  std::string Code;  // the Agent's reason when not OK
  int32_t ExitCode = 0;
  std::string Stdout;
  std::string Stderr;
  bool Truncated = false;  // the Agent cut the output

  static auto Fields() {
    return std::tuple{codec::Field(1, "Version", &Response::Version),
                      codec::Field(2, "RequestID", &Response::RequestID),
                      codec::Field(3, "OK", &Response::OK),
                      codec::Field(4, "Code", &Response::Code),
                      codec::Field(5, "ExitCode", &Response::ExitCode),
                      codec::Field(6, "Stdout", &Response::Stdout),
                      codec::Field(7, "Stderr", &Response::Stderr),
                      codec::Field(8, "Truncated", &Response::Truncated)};
  }
  friend bool operator==(const Response&, const Response&) = default;
};

// The Agent's refusal, carried as the payload of the Error that Call
// returns (find it with base::As<RemoteError>).
struct RemoteError {
  Response response;
  // "privileged action failed (%s): %s" with the code and the error output
  // trimmed of white space at both ends, or "privileged action failed (%s)"
  // when the error output is empty.
  std::string Error() const;
};

// The Error of a refusal: RemoteError's text with the payload attached.
Error MakeRemoteError(Response response);

// True for "service.status", "service.restart" and "journal.tail".
bool IsSupportedAction(std::string_view action);

// A new request expiring `lifetime` after `now` (the Unix second, rounded
// down), with the result of ValidateRequest at that same moment: the request
// is returned also when that check fails. Errors with an empty request:
// "privileged action lifetime must be between zero and two minutes"; a
// failure of the random source as it is.
struct NewRequestResult {
  Request request;
  Status status;
};
NewRequestResult NewRequest(std::string_view action, std::string_view resource, uint16_t limit,
                            base::Duration lifetime);
NewRequestResult NewRequest(std::string_view action, std::string_view resource, uint16_t limit,
                            base::Duration lifetime, std::chrono::system_clock::time_point now);

// Sends `req` on `stream` and reads the one answer. The request is checked
// at `wall`'s time first (nothing is sent on a failure). The context's
// deadline, when it has one (on the system clock: netio::ConnDeadline),
// becomes the stream's deadline, and the end of the context closes the
// stream. Errors: the
// check's; the stream's failures as they are, or the context's error when
// the context has ended or its deadline has passed; "invalid privileged
// action response" (another version or request identifier, or more than
// 49152 bytes of output). A refusal (OK false) returns the response
// together with MakeRemoteError of it; every other failure returns an empty
// response.
struct CallResult {
  Response response;
  Status status;
};
CallResult Call(const base::Context& ctx, const std::shared_ptr<netio::Conn>& stream, const Request& req,
                const base::WallClock& wall = base::SystemWallClock());

}  // namespace brantel::privileged
