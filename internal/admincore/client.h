// The admin client: the one facade through which every operation gets an
// authenticated session to a paired Agent.
//
// A Client holds its own copy of the settings with the defaults filled in
// and is immutable after New, so it may be shared between threads. Every
// opening loads the state and the secrets afresh: a pairing revoked or
// changed between two operations takes effect at the next opening.
#pragma once

#include "internal/admincore/config.h"

namespace brantel::admincore {

class Client {
 public:
  // A copy of the settings, defaults filled in.
  admincore::Config Config() const { return config_; }

 private:
  explicit Client(admincore::Config config) : config_(std::move(config)) {}
  friend Result<Client> New(admincore::Config config);

  admincore::Config config_;
};

// Checks the settings in this order and makes no Client on the first
// failure:
//  1. the STUN list by the peer-to-peer option rules (their error as it is);
//  2. ValidateTransportMode; 3. ValidateConnectionIdle;
//  4. DefaultConfig (its error as it is) fills an empty state path, key
//     directory and key store, and a zero connect time-out becomes 30 s;
//  5. "connect timeout must be between zero and five minutes" (1 ns..5 min);
//  6. "relay URL, route, and token file must be configured together";
//  7. "relay URL must be a wss:// endpoint without user info, query, or
//     fragment";
//  8. "admin configuration value exceeds limit" (route 256, token file and
//     relay CA 4096, relay server name 253 bytes);
//  9. "Agent subject and instance must be selected together", then
//     "selected Agent identity exceeds limit" (256 bytes each).
Result<Client> New(admincore::Config config);

}  // namespace brantel::admincore
