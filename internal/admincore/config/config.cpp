/*
 * Builds the admin client's default settings and checks a whole Config, returning the text of the
 * first failure. checkedConfig checks values in a fixed order. It checks the STUN list, transport
 * mode and idle minutes first. Only then does it fill empty paths, an empty key store and a zero
 * time-out from DefaultConfig, so a failing directory lookup is reported after those three checks.
 * The later checks run on the filled copy: the time-out range, the relay trio, the relay URL form,
 * the byte limits and the Agent pair. ValidateTransportMode and ValidateConnectionIdle also work
 * alone, without the rest.
 */
#include "internal/admincore/config/config.h"

#include "internal/node/node.h"
#include "internal/transport/ice/options.h"
#include "internal/transport/wss/url.h"

namespace brantel::admincore {

namespace {

// A relay URL that the opening may dial: wss, a host, no user information,
// query or fragment. The path is the carrier's to check.
bool acceptableRelayURL(const std::string& text) {
  // Text that does not parse, such as a host containing a space, makes ParseURL return nothing,
  // and this counts as an unacceptable URL rather than as a separate error.
  auto url = transport::wss::ParseURL(text);
  if (!url) return false;
  return url->scheme == "wss" && !url->host.empty() && !url->has_user && !url->has_query && !url->has_fragment;
}

}  // namespace

Result<Config> DefaultConfig() {
  // The lookup of the admin node's paths is the only step that can fail, and its error is passed
  // on as it is.
  auto paths = node::DefaultPaths(kAdminNodeName);
  if (!paths) return base::Fail(paths.error());
  Config c;
  c.StatePath = paths->StatePath;
  c.KeyDir = paths->KeyDir;
  c.KeyStore = std::string(kDefaultKeyStore);
  c.ConnectTimeout = kDefaultConnectTimeout;
  return c;
}

Status ValidateTransportMode(std::string_view mode) {
  // The comparison is exact and case-sensitive: "Relay-Only" and "relay" fail, while the empty
  // string passes beside the two named modes.
  if (mode.empty() || mode == kTransportAuto || mode == kTransportRelayOnly) return base::Ok();
  return base::Fail("transport mode must be auto or relay-only");
}

Status ValidateConnectionIdle(int minutes) {
  // Both bounds are inclusive: 0 and 120 pass, while -1 and 121 fail.
  if (minutes >= 0 && minutes <= kMaxConnectionIdleMinutes) return base::Ok();
  return base::Fail("connection idle retention must be 1\u2013120 minutes (zero selects 60)");
}

Result<Config> checkedConfig(Config c) {
  // Only the STUN list is copied into otherwise default ICE options, so only that part of the
  // transport's option check applies; its error text is returned unchanged.
  transport::icequic::Options stun_only;
  stun_only.STUN = c.P2PSTUN;
  if (auto parsed = transport::icequic::ValidateOptions(stun_only); !parsed) return base::Fail(parsed.error());
  if (auto s = ValidateTransportMode(c.TransportMode); !s) return base::Fail(s.error());
  if (auto s = ValidateConnectionIdle(c.ConnectionIdleMinutes); !s) return base::Fail(s.error());

  // DefaultConfig is called even when every defaulted field is already set, so its error fails the
  // check in any case.
  auto defaults = DefaultConfig();
  if (!defaults) return base::Fail(defaults.error());
  if (c.StatePath.empty()) c.StatePath = defaults->StatePath;
  if (c.KeyDir.empty()) c.KeyDir = defaults->KeyDir;
  if (c.KeyStore.empty()) c.KeyStore = defaults->KeyStore;
  // Only exactly zero is replaced. A negative time-out is kept and then fails the range check
  // below.
  if (c.ConnectTimeout == std::chrono::nanoseconds::zero()) c.ConnectTimeout = defaults->ConnectTimeout;

  // The accepted range is (0, 5 min]. For example, 1 ns and 5 min pass, while -1 ns and 5 min + 1
  // ns fail.
  if (c.ConnectTimeout <= std::chrono::nanoseconds::zero() || c.ConnectTimeout > kMaxConnectTimeout)
    return base::Fail("connect timeout must be between zero and five minutes");

  const bool has_url = !c.RelayURL.empty(), has_route = !c.Route.empty(), has_token = !c.TokenFile.empty();
  // All three must be set or none. A URL alone therefore fails here before its form is ever
  // examined.
  if (has_url != has_route || has_url != has_token)
    return base::Fail("relay URL, route, and token file must be configured together");
  if (has_url && !acceptableRelayURL(c.RelayURL))
    return base::Fail("relay URL must be a wss:// endpoint without user info, query, or fragment");
  // Lengths are in bytes and apply even without a relay URL, so a 4097-byte RelayCA fails on its
  // own.
  if (c.Route.size() > kMaxRouteLength || c.TokenFile.size() > kMaxPathSettingLength ||
      c.RelayCA.size() > kMaxPathSettingLength || c.RelayServerName.size() > kMaxServerNameLength)
    return base::Fail("admin configuration value exceeds limit");

  // The subject and instance must be both set or both empty; their lengths are checked only after
  // this pairing passes.
  if (c.AgentSubject.empty() != c.AgentInstance.empty())
    return base::Fail("Agent subject and instance must be selected together");
  if (c.AgentSubject.size() > kMaxAgentSelectorLength || c.AgentInstance.size() > kMaxAgentSelectorLength)
    return base::Fail("selected Agent identity exceeds limit");
  return c;
}

}  // namespace brantel::admincore
