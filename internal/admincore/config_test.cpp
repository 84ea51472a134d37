/*
 * Tests the admin settings through DefaultConfig, New and the two single-value validators, and
 * checks the JSON and CBOR forms of Config. Default paths are pinned by setting XDG_CONFIG_HOME to
 * "/cfg" through ScopedEnv, which restores the variable when the test ends. The ordering table
 * starts every case from relayConfig, a valid relay trio, and applies one change. Each expected
 * text is the first failure in checkedConfig's order. Cases that set two faulty fields prove which
 * check comes first. The codec tests confirm that Reuse, BrokerSocket and ConnectTimeout never
 * reach either encoded form.
 */
#include <stdlib.h>

#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "internal/admincore/client.h"
#include "internal/admincore/config.h"
#include "internal/base/jsonwrite.h"
#include "internal/codec/codec.h"

namespace brantel::admincore {
namespace {

using namespace std::chrono_literals;

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
 public:
  // The earlier value is saved before anything changes. A null value unsets the variable for the
  // test's duration.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    // The destructor puts back the saved value, or unsets the variable if it was absent before, so
    // later tests see the environment as it was.
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// All three relay fields are set together, so the relay check passes unless a case clears one of
// them.
Config relayConfig() {
  Config c;
  c.RelayURL = "wss://relay.example/v1/connect";
  c.Route = "route-1";
  c.TokenFile = "/tmp/token";
  return c;
}

TEST(DefaultConfig, AdminPathsUnderTheUserConfigurationDirectory) {
  ScopedEnv xdg("XDG_CONFIG_HOME", "/cfg");
  auto c = DefaultConfig();
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->StatePath, "/cfg/brantel/admin/state.json");
  EXPECT_EQ(c->KeyDir, "/cfg/brantel/admin/keys");
  EXPECT_EQ(c->KeyStore, "platform");
  EXPECT_EQ(c->ConnectTimeout, 30s);
  // Clearing the four defaulted fields must leave a value-initialised Config, which proves
  // DefaultConfig sets nothing else.
  Config rest = *c;
  rest.StatePath.clear();
  rest.KeyDir.clear();
  rest.KeyStore.clear();
  rest.ConnectTimeout = {};
  EXPECT_EQ(rest, Config{});
}

TEST(New, FillsDefaultsAndKeepsGivenValues) {
  ScopedEnv xdg("XDG_CONFIG_HOME", "/cfg");
  auto client = New(Config{});
  ASSERT_TRUE(client) << client.error().Text();
  EXPECT_EQ(client->Config().StatePath, "/cfg/brantel/admin/state.json");
  EXPECT_EQ(client->Config().KeyStore, "platform");
  EXPECT_EQ(client->Config().ConnectTimeout, 30s);

  Config given = relayConfig();
  given.StatePath = "/s/state.json";
  given.KeyDir = "/s/keys";
  given.KeyStore = "file";
  given.ConnectTimeout = 2s;
  auto kept = New(given);
  ASSERT_TRUE(kept) << kept.error().Text();
  // Every given value survives New unchanged, including the non-default key store "file" and the 2
  // s time-out.
  EXPECT_EQ(kept->Config(), given);
}

TEST(New, ChecksInOrder) {
  const std::string idle = "connection idle retention must be 1\u2013120 minutes (zero selects 60)";
  const std::string timeout = "connect timeout must be between zero and five minutes";
  const std::string together = "relay URL, route, and token file must be configured together";
  const std::string url = "relay URL must be a wss:// endpoint without user info, query, or fragment";
  const std::string limit = "admin configuration value exceeds limit";
  const std::string agent_together = "Agent subject and instance must be selected together";
  const std::string agent_limit = "selected Agent identity exceeds limit";
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    std::string want;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"three STUN servers", [](Config& c) { c.P2PSTUN = {"stun:192.0.2.1", "stun:192.0.2.2", "stun:192.0.2.3"}; },
       "at most two explicit STUN servers are allowed"},
      {"STUN host name", [](Config& c) { c.P2PSTUN = {"stun:stun.example:3478"}; },
       "STUN address must be a unicast IPv4 literal IP; native IPv6 uses host candidates"},
      {"STUN literal passes", [](Config& c) { c.P2PSTUN = {"stun:192.0.2.10:3478"}; }, ""},
      {"STUN before transport mode",
       [](Config& c) {
         c.P2PSTUN = {"turn:192.0.2.10"};
         c.TransportMode = "x";
       },
       "STUN must be stun:LITERAL_IP:UNPRIVILEGED_PORT over UDP; TURN is not enabled"},
      {"capitalised mode", [](Config& c) { c.TransportMode = "Relay-Only"; }, "transport mode must be auto or relay-only"},
      {"auto", [](Config& c) { c.TransportMode = "auto"; }, ""},
      {"relay-only", [](Config& c) { c.TransportMode = "relay-only"; }, ""},
      {"idle 121", [](Config& c) { c.ConnectionIdleMinutes = 121; }, idle},
      {"idle -1", [](Config& c) { c.ConnectionIdleMinutes = -1; }, idle},
      {"idle 120", [](Config& c) { c.ConnectionIdleMinutes = 120; }, ""},
      {"idle before time-out",
       [](Config& c) {
         c.ConnectionIdleMinutes = 500;
         c.ConnectTimeout = -1s;
       },
       idle},
      {"time-out of five minutes", [](Config& c) { c.ConnectTimeout = 5min; }, ""},
      {"time-out of 1 ns", [](Config& c) { c.ConnectTimeout = 1ns; }, ""},
      {"time-out above five minutes", [](Config& c) { c.ConnectTimeout = 5min + 1ns; }, timeout},
      {"negative time-out", [](Config& c) { c.ConnectTimeout = -1ns; }, timeout},
      {"time-out before relay settings",
       [](Config& c) {
         c.ConnectTimeout = 6min;
         c.Route.clear();
       },
       timeout},
      {"only the URL",
       [](Config& c) {
         c.Route.clear();
         c.TokenFile.clear();
       },
       together},
      {"no token file", [](Config& c) { c.TokenFile.clear(); }, together},
      {"none of the three",
       [](Config& c) {
         c.RelayURL.clear();
         c.Route.clear();
         c.TokenFile.clear();
       },
       ""},
      {"https URL", [](Config& c) { c.RelayURL = "https://relay.example/v1/connect"; }, url},
      {"URL with a query", [](Config& c) { c.RelayURL = "wss://relay.example/v1/connect?a=b"; }, url},
      {"URL with an empty query", [](Config& c) { c.RelayURL = "wss://relay.example/v1/connect?"; }, url},
      {"URL with a fragment", [](Config& c) { c.RelayURL = "wss://relay.example/v1/connect#x"; }, url},
      {"URL with user information", [](Config& c) { c.RelayURL = "wss://u:p@relay.example/v1/connect"; }, url},
      {"URL without host", [](Config& c) { c.RelayURL = "wss:///v1/connect"; }, url},
      {"URL that does not parse", [](Config& c) { c.RelayURL = "wss://relay example/"; }, url},
      {"other path passes", [](Config& c) { c.RelayURL = "wss://relay.example/other"; }, ""},
      {"route of 256 bytes", [](Config& c) { c.Route = std::string(256, 'r'); }, ""},
      {"route of 257 bytes", [](Config& c) { c.Route = std::string(257, 'r'); }, limit},
      {"token file of 4097 bytes", [](Config& c) { c.TokenFile = std::string(4097, 't'); }, limit},
      {"relay CA of 4097 bytes", [](Config& c) { c.RelayCA = std::string(4097, 'c'); }, limit},
      {"relay CA of 4096 bytes", [](Config& c) { c.RelayCA = std::string(4096, 'c'); }, ""},
      {"server name of 254 bytes", [](Config& c) { c.RelayServerName = std::string(254, 'n'); }, limit},
      {"server name of 253 bytes", [](Config& c) { c.RelayServerName = std::string(253, 'n'); }, ""},
      {"limit before Agent selection",
       [](Config& c) {
         c.Route = std::string(300, 'r');
         c.AgentSubject = "s";
       },
       limit},
      {"only the subject", [](Config& c) { c.AgentSubject = "agent-1"; }, agent_together},
      {"only the instance", [](Config& c) { c.AgentInstance = "i-1"; }, agent_together},
      {"both selected",
       [](Config& c) {
         c.AgentSubject = "agent-1";
         c.AgentInstance = "i-1";
       },
       ""},
      {"subject of 257 bytes",
       [](Config& c) {
         c.AgentSubject = std::string(257, 's');
         c.AgentInstance = "i";
       },
       agent_limit},
      {"instance of 257 bytes",
       [](Config& c) {
         c.AgentSubject = "s";
         c.AgentInstance = std::string(257, 'i');
       },
       agent_limit},
  };
  // Each case starts from a fresh relayConfig, so changes never leak between cases. ASSERT_FALSE
  // stops the test before the error text is read from a successful result.
  for (const Case& tc : cases) {
    Config c = relayConfig();
    tc.change(c);
    auto client = New(c);
    if (tc.want.empty()) {
      EXPECT_TRUE(client) << tc.name << ": " << client.error().Text();
    } else {
      ASSERT_FALSE(client) << tc.name;
      EXPECT_EQ(client.error().Text(), tc.want) << tc.name;
    }
  }
}

TEST(Validate, SharedChecksOfSingleValues) {
  // The empty mode and zero minutes are accepted directly, matching what checkedConfig accepts.
  EXPECT_TRUE(ValidateTransportMode(""));
  EXPECT_FALSE(ValidateTransportMode("relay"));
  EXPECT_TRUE(ValidateConnectionIdle(0));
  EXPECT_TRUE(ValidateConnectionIdle(1));
  EXPECT_FALSE(ValidateConnectionIdle(-5));
}

// Every serialised field is set to a non-empty value, so no kOmitEmpty field is left out of the
// JSON.
Config fullConfig() {
  Config c;
  c.P2PSTUN = {"stun:192.0.2.1:3478"};
  c.P2PPortPrediction = true;
  c.TransportMode = "auto";
  c.ConnectionIdleMinutes = 30;
  c.StatePath = "/s/state.json";
  c.KeyDir = "/s/keys";
  c.KeyStore = "file";
  c.RelayURL = "wss://relay.example/v1/connect";
  c.Route = "r";
  c.TokenFile = "/t";
  c.RelayCA = "/ca.pem";
  c.RelayServerName = "relay.example";
  c.AgentSubject = "agent";
  c.AgentInstance = "inst";
  return c;
}

// Keys appear in the order of Config::Fields. The three process-only fields are set but must not
// show up.
TEST(ConfigForms, JSONKeysInOrderAndNeverTheProcessSettings) {
  Config c = fullConfig();
  c.Reuse = true;
  c.BrokerSocket = "/run/core.sock";
  c.ConnectTimeout = 7s;
  EXPECT_EQ(base::MarshalJSON(codec::ToJSON(c)),
            R"({"p2p_stun":["stun:192.0.2.1:3478"],"p2p_port_prediction":true,"transport_mode":"auto",)"
            R"("connection_idle_minutes":30,"state_path":"/s/state.json","key_dir":"/s/keys","key_store":"file",)"
            R"("relay_url":"wss://relay.example/v1/connect","route":"r","token_file":"/t","relay_ca":"/ca.pem",)"
            R"("relay_server_name":"relay.example","agent_subject":"agent","agent_instance":"inst"})");
  // On an empty Config the kOmitEmpty fields drop out, and only the six fields without that flag
  // remain, as empty strings.
  EXPECT_EQ(base::MarshalJSON(codec::ToJSON(Config{})),
            R"({"state_path":"","key_dir":"","key_store":"","relay_url":"","route":"","token_file":""})");
}

TEST(ConfigForms, JSONAndCBORRoundTrip) {
  const Config c = fullConfig();
  Config from_json;
  // The round trip uses strict JSON mode, so every key written by ToJSON must be one that FromJSON
  // accepts.
  ASSERT_TRUE(codec::FromJSON(codec::ToJSON(c), from_json, codec::JSONMode::kStrict));
  EXPECT_EQ(from_json, c);

  auto cbor = codec::Marshal(c);
  ASSERT_TRUE(cbor) << cbor.error().Text();
  Config from_cbor;
  ASSERT_TRUE(codec::Unmarshal(*cbor, from_cbor));
  EXPECT_EQ(from_cbor, c);

  // The process settings never cross: equal bytes with or without them.
  Config with_process = c;
  with_process.Reuse = true;
  with_process.BrokerSocket = "/run/core.sock";
  with_process.ConnectTimeout = 9s;
  // The encoding with process fields is compared byte for byte with the one without them, which
  // shows the fields are not written at all.
  EXPECT_EQ(codec::Marshal(with_process).value(), *cbor);
}

TEST(ConfigForms, CBORKeyedByTheJSONNames) {
  Config c;
  c.Route = "r";
  auto cbor = codec::Marshal(c);
  ASSERT_TRUE(cbor);
  codec::Value v;
  ASSERT_TRUE(codec::Unmarshal(*cbor, v));
  std::vector<std::string> keys;
  // The CBOR is decoded as a generic value, so the keys are read exactly as they were written.
  for (const auto& [k, _] : v.Pairs()) keys.push_back(k.Str());
  // Canonical order: shorter keys first, then bytewise.
  EXPECT_EQ(keys, (std::vector<std::string>{"route", "key_dir", "key_store", "relay_url", "state_path", "token_file"}));
}

}  // namespace
}  // namespace brantel::admincore
