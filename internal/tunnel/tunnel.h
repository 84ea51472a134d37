// The Admin's side of the TCP forward protocol: one request frame naming an
// exact IP:port target, the Agent's response frame, and then raw bytes in
// both directions between a local connection and the secure stream, under
// one byte budget shared by both directions.
//
// Threads: Client (through bridge) runs two copy tasks, one per direction,
// and one watcher that pulls both connections' deadlines in when the
// bridge's context ends. Client returns only after all three have ended; it
// never closes either connection.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/codec/codec.h"
#include "internal/netio/conn.h"

namespace brantel::tunnel {

using base::Error;
using base::Result;
using base::Status;

inline constexpr uint16_t kVersion = 1;
inline constexpr size_t kMaxRequestIDLength = 128;
// Both directions of one forward together: 1 GiB.
inline constexpr int64_t kSessionByteLimit = int64_t{1} << 30;

// The first frame, Admin to Agent.
struct Request {
  uint16_t Version = 0;
  std::string RequestID;
  std::string Target;  // an exact canonical IP:port, port not 0

  static auto Fields() {
    return std::tuple{codec::Field(1, "Version", &Request::Version),
                      codec::Field(2, "RequestID", &Request::RequestID),
                      codec::Field(3, "Target", &Request::Target)};
  }
  friend bool operator==(const Request&, const Request&) = default;
};

// The Agent's answer.
struct Response {
  uint16_t Version = 0;
  bool OK = false;
  std::string Code;  // the Agent's refusal code

  static auto Fields() {
    return std::tuple{codec::Field(1, "Version", &Response::Version), codec::Field(2, "OK", &Response::OK),
                      codec::Field(3, "Code", &Response::Code, codec::kOmitEmpty)};
  }
  friend bool operator==(const Response&, const Response&) = default;
};

// A target that parses as IP:port, prints back byte for byte the same and
// has a port other than 0.
bool exactTarget(std::string_view target);

// A listen address: parses as IP:port, is a loopback address (127.0.0.0/8
// or ::1) and prints back the same; port 0 lets the system choose.
bool canonicalLoopback(std::string_view listen);

// Version 1, a request ID of 1 to 128 bytes and an exact target; else "TCP
// forward requires an exact canonical IP:port target".
Status validateRequest(const Request& req);

// What one forward moved, and how it ended.
struct Outcome {
  int64_t Sent = 0;      // toward the Agent (local to secure)
  int64_t Received = 0;  // from the Agent (secure to local)
  Status Result;
};

// The forward protocol on `secure`: validateRequest (nothing written on
// failure), the request frame, the response frame (a framing or decoding
// failure as it is, or the context's error when `ctx` ended it), "TCP
// forward rejected: %s" (the Agent's code) unless the response has version
// 1 and OK, then bridge.
Outcome Client(const base::Context& ctx, std::shared_ptr<netio::Conn> local, std::shared_ptr<netio::Conn> secure,
               std::string_view request_id, std::string_view target);

// "TCP forward exceeded session byte limit".
const Error& ErrByteLimit();

}  // namespace brantel::tunnel
