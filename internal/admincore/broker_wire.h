// The two records of the broker's socket protocol. Each travels as one
// frame; the settings and the session information inside are keyed by
// their JSON names.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/admincore/config.h"
#include "internal/codec/codec.h"

namespace brantel::admincore {

inline constexpr uint64_t kBrokerVersion = 1;

// TEMPORARY stand-in for session::Info and session::kStreamTypes until the
// session package is on main; same field table.
struct brokerInfo {
  std::string PathState;
  std::string Transport;
  std::string PathReason;
  uint64_t PathGeneration = 0;
  std::string ParentSessionID;
  std::string SessionID;
  std::string Curve;
  std::string Profile;
  std::string StreamType;

  static auto Fields() {
    return std::tuple{codec::Field("path_state", &brokerInfo::PathState, codec::kOmitEmpty),
                      codec::Field("transport", &brokerInfo::Transport, codec::kOmitEmpty),
                      codec::Field("path_reason", &brokerInfo::PathReason, codec::kOmitEmpty),
                      codec::Field("path_generation", &brokerInfo::PathGeneration, codec::kOmitEmpty),
                      codec::Field("parent_session_id", &brokerInfo::ParentSessionID, codec::kOmitEmpty),
                      codec::Field("SessionID", &brokerInfo::SessionID),
                      codec::Field("Curve", &brokerInfo::Curve),
                      codec::Field("Profile", &brokerInfo::Profile),
                      codec::Field("StreamType", &brokerInfo::StreamType)};
  }
  friend bool operator==(const brokerInfo&, const brokerInfo&) = default;
};
inline constexpr std::array<std::string_view, 6> kBrokerStreamTypes = {
    "file", "shell", "diagnostic", "tcp-forward", "path-selection", "privileged-action"};

struct brokerRequest {
  uint64_t Version = 0;
  admincore::Config Config;  // always present; empty for controls
  std::string Stream;        // empty for controls
  int64_t Deadline = 0;      // Unix nanoseconds; 0 for controls
  std::string Control;       // "status", "stop" or empty

  static auto Fields() {
    return std::tuple{codec::Field(1, "Version", &brokerRequest::Version),
                      codec::Field(2, "Config", &brokerRequest::Config),
                      codec::Field(3, "Stream", &brokerRequest::Stream),
                      codec::Field(4, "Deadline", &brokerRequest::Deadline),
                      codec::Field(5, "Control", &brokerRequest::Control, codec::kOmitEmpty)};
  }
};

struct brokerResponse {
  uint64_t Version = 0;
  brokerInfo Info;      // empty in control answers and refusals
  std::string Error;    // the broker's failure, as text
  int64_t Parents = 0;  // live pooled parents (control answers)

  static auto Fields() {
    return std::tuple{codec::Field(1, "Version", &brokerResponse::Version),
                      codec::Field(2, "Info", &brokerResponse::Info),
                      codec::Field(3, "Error", &brokerResponse::Error, codec::kOmitEmpty),
                      codec::Field(4, "Parents", &brokerResponse::Parents, codec::kOmitEmpty)};
  }
};

}  // namespace brantel::admincore
