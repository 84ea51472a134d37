// The admin client's connection settings: what a command hands to the
// client (and, through the broker, to another process), their defaults and
// the checks of single values that the desktop configuration shares.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/codec/codec.h"

namespace brantel::admincore {

using base::Error;
using base::Result;
using base::Status;

// Transport modes.
inline constexpr std::string_view kTransportAuto = "auto";
inline constexpr std::string_view kTransportRelayOnly = "relay-only";

inline constexpr std::string_view kDefaultKeyStore = "platform";
inline constexpr std::string_view kAdminNodeName = "admin";
inline constexpr std::chrono::nanoseconds kDefaultConnectTimeout = std::chrono::seconds(30);
inline constexpr std::chrono::nanoseconds kMaxConnectTimeout = std::chrono::minutes(5);
inline constexpr int kMaxConnectionIdleMinutes = 120;
inline constexpr int kDefaultConnectionIdleMinutes = 60;

// Limits of single settings, in bytes.
inline constexpr size_t kMaxRouteLength = 256;
inline constexpr size_t kMaxPathSettingLength = 4096;  // token file, relay CA
inline constexpr size_t kMaxServerNameLength = 253;
inline constexpr size_t kMaxAgentSelectorLength = 256;

struct Config {
  // STUN servers of the peer-to-peer path.
  std::vector<std::string> P2PSTUN;
  bool P2PPortPrediction = false;
  // "", "auto" or "relay-only".
  std::string TransportMode;
  // 0 to 120; 0 selects 60.
  int ConnectionIdleMinutes = 0;
  // Open through the session pool (set by the broker). Never serialised.
  bool Reuse = false;
  // Path of the broker's socket; when set every opening goes through it.
  // Never serialised.
  std::string BrokerSocket;
  std::string StatePath;
  std::string KeyDir;
  // Key store mode: "platform" or "file".
  std::string KeyStore;
  std::string RelayURL;
  std::string Route;
  std::string TokenFile;
  std::string RelayCA;
  std::string RelayServerName;
  std::string AgentSubject;
  std::string AgentInstance;
  // Bound of one opening. Never serialised.
  std::chrono::nanoseconds ConnectTimeout{0};

  // The JSON form and the CBOR form (keyed by the same names, as inside
  // broker requests).
  static auto Fields() {
    return std::tuple{codec::Field("p2p_stun", &Config::P2PSTUN, codec::kOmitEmpty),
                      codec::Field("p2p_port_prediction", &Config::P2PPortPrediction, codec::kOmitEmpty),
                      codec::Field("transport_mode", &Config::TransportMode, codec::kOmitEmpty),
                      codec::Field("connection_idle_minutes", &Config::ConnectionIdleMinutes, codec::kOmitEmpty),
                      codec::Field("state_path", &Config::StatePath),
                      codec::Field("key_dir", &Config::KeyDir),
                      codec::Field("key_store", &Config::KeyStore),
                      codec::Field("relay_url", &Config::RelayURL),
                      codec::Field("route", &Config::Route),
                      codec::Field("token_file", &Config::TokenFile),
                      codec::Field("relay_ca", &Config::RelayCA, codec::kOmitEmpty),
                      codec::Field("relay_server_name", &Config::RelayServerName, codec::kOmitEmpty),
                      codec::Field("agent_subject", &Config::AgentSubject, codec::kOmitEmpty),
                      codec::Field("agent_instance", &Config::AgentInstance, codec::kOmitEmpty)};
  }
  friend bool operator==(const Config&, const Config&) = default;
};

// The defaults: the admin node's state path and key directory, the platform
// key store and a 30 s connect time-out. The only error is that of the
// user configuration directory, as it is.
Result<Config> DefaultConfig();

// "", "auto" or "relay-only", else "transport mode must be auto or
// relay-only".
Status ValidateTransportMode(std::string_view mode);

// 0 to 120, else "connection idle retention must be 1–120 minutes (zero
// selects 60)".
Status ValidateConnectionIdle(int minutes);

// Checks `config` in a fixed order and fills its defaults; the first
// failure is returned (see New in client.h for the order and texts).
Result<Config> checkedConfig(Config config);

}  // namespace brantel::admincore
