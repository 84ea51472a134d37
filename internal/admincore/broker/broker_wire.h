// The two records of the broker's socket protocol. Each travels as one
// frame; the settings and the session information inside are keyed by
// their JSON names.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/admincore/config/config.h"
#include "internal/codec/codec.h"
#include "internal/session/session.h"

namespace brantel::admincore {

inline constexpr uint64_t kBrokerVersion = 1;

// The session information inside broker answers and the stream types a
// request may name.
using BrokerInfo = session::Info;
inline constexpr const auto& kBrokerStreamTypes = session::kStreamTypes;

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
  BrokerInfo Info;      // empty in control answers and refusals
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
