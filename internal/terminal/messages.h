// The terminal protocol's records and the checks on them.
//
// After the session is open the Admin sends one OpenRequest, the Agent
// answers with one OpenResponse, and from then on both sides exchange
// Message frames until the remote side reports the exit. Every record is one
// frame of the stream framing (internal/protocol).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/codec/codec.h"

namespace brantel::terminal {

using base::Error;
using base::Result;
using base::Status;

inline constexpr uint16_t kShellVersion = 1;  // interactive shell open request
inline constexpr uint16_t kExecVersion = 2;   // remote command open request
inline constexpr uint16_t kMessageVersion = 1;
inline constexpr std::string_view kExecMode = "exec";

inline constexpr size_t kMaxTermLength = 64;
inline constexpr uint32_t kMaxDimension = 4096;
inline constexpr size_t kMaxExecEntries = 256;
inline constexpr size_t kMaxExecBytes = 65536;
inline constexpr size_t kMaxInputChunk = 16384;
inline constexpr size_t kMaxOutputChunk = 32768;

// Message types.
inline constexpr std::string_view kTypeInput = "input";
inline constexpr std::string_view kTypeEOF = "eof";
inline constexpr std::string_view kTypeResize = "resize";
inline constexpr std::string_view kTypeExitAck = "exit-ack";
inline constexpr std::string_view kTypeOutput = "output";
inline constexpr std::string_view kTypeStderr = "stderr";
inline constexpr std::string_view kTypeExit = "exit";
inline constexpr std::string_view kTypeExitConfirmed = "exit-confirmed";

// The first frame of the stream, Admin to Agent.
struct OpenRequest {
  uint16_t Version = 0;
  std::string RequestID;  // 32 lowercase hexadecimal characters
  std::string Term;
  uint32_t Rows = 0;
  uint32_t Cols = 0;
  std::string Mode;                  // "exec" in version 2, else empty
  std::vector<std::string> Command;  // the remote argument list in version 2

  static auto Fields() {
    return std::tuple{codec::Field(1, "Version", &OpenRequest::Version),
                      codec::Field(2, "RequestID", &OpenRequest::RequestID),
                      codec::Field(3, "Term", &OpenRequest::Term),
                      codec::Field(4, "Rows", &OpenRequest::Rows),
                      codec::Field(5, "Cols", &OpenRequest::Cols),
                      codec::Field(6, "Mode", &OpenRequest::Mode, codec::kOmitEmpty),
                      codec::Field(7, "Command", &OpenRequest::Command, codec::kOmitEmpty)};
  }
  friend bool operator==(const OpenRequest&, const OpenRequest&) = default;
};

// The Agent's answer to the open request.
struct OpenResponse {
  uint16_t Version = 0;
  std::string RequestID;
  bool Accepted = false;
  std::string ReasonCode;
  std::string SessionID;

  static auto Fields() {
    return std::tuple{codec::Field(1, "Version", &OpenResponse::Version),
                      codec::Field(2, "RequestID", &OpenResponse::RequestID),
                      codec::Field(3, "Accepted", &OpenResponse::Accepted),
                      codec::Field(4, "ReasonCode", &OpenResponse::ReasonCode, codec::kOmitEmpty),
                      codec::Field(5, "SessionID", &OpenResponse::SessionID, codec::kOmitEmpty)};
  }
  friend bool operator==(const OpenResponse&, const OpenResponse&) = default;
};

// A stream message in either direction after an accepted open.
struct Message {
  uint16_t Version = kMessageVersion;
  std::string Type{};
  codec::Bytes Data{};
  uint32_t Rows = 0;
  uint32_t Cols = 0;
  int32_t ExitCode = 0;
  int32_t Signal = 0;

  static auto Fields() {
    return std::tuple{codec::Field(1, "Version", &Message::Version),
                      codec::Field(2, "Type", &Message::Type),
                      codec::Field(3, "Data", &Message::Data, codec::kOmitEmpty),
                      codec::Field(4, "Rows", &Message::Rows, codec::kOmitEmpty),
                      codec::Field(5, "Cols", &Message::Cols, codec::kOmitEmpty),
                      codec::Field(6, "ExitCode", &Message::ExitCode, codec::kOmitEmpty),
                      codec::Field(7, "Signal", &Message::Signal, codec::kOmitEmpty)};
  }
  friend bool operator==(const Message&, const Message&) = default;
};

// The remote side's exit as the Agent reported it.
struct ExitStatus {
  int32_t Code = 0;
  int32_t Signal = 0;
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// Checks an open request before it is sent; the first failure wins:
// "invalid shell open request" (request identifier), "invalid terminal type",
// "invalid terminal dimensions", "shell v1 request contains unsupported
// fields", "exec v2 request has invalid mode", "invalid exec command",
// "invalid exec argument", "exec command exceeds limit", "unsupported
// terminal open version".
Status validateOpenRequest(const OpenRequest& req);

}  // namespace brantel::terminal
