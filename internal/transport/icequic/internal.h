// Package-private parts of the signalling exchange: the dial with its
// settings, which tests shorten, and the replay check of the discovery.
// Used by the package's sources and tests only.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/securechannel/securechannel.h"
#include "internal/transport/ice/offer.h"
#include "internal/transport/ice/options.h"
#include "internal/transport/icequic/signaling.h"

namespace brantel::transport::icequic {

// What Dial runs on: the clocks (the wall clock for offer times) and the
// limits. Tests shorten the limits; Dial uses the defaults.
struct DialSettings {
  base::Clocks clocks{};
  std::chrono::nanoseconds exchange = kExchangeLimit;
  std::chrono::nanoseconds discovery = kDiscoveryLimit;
  std::chrono::nanoseconds round = kRoundLimit;
};
Result<std::shared_ptr<Conn>> dialWith(const base::Context& ctx, Signaling& signaling,
                                       const securechannel::ClientConfiguration& tls, const Options& options,
                                       const Binding& binding, const DialSettings& settings);

// The replay check: the Agent's new offer must differ from each earlier
// one in Generation, Ufrag and Password. The user name fragment and the
// password are compared as whole texts; the generation as the bytes its
// hexadecimal names (so a repeat in the other letter case is a replay).
// Error: "replayed ICE discovery credentials or generation".
Status freshDiscoveryOffer(const Offer& offer, const std::vector<Offer>& earlier);

}  // namespace brantel::transport::icequic
