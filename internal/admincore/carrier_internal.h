// The carriers of a fresh opening: what a session's end-to-end TLS runs
// over before it is authenticated. openFreshOn asks chooseCarrier for one
// and dials it, so it knows none of them: the relay's WebSocket and a
// direct TCP listener of the Agent are the two today. The ICE/QUIC path is
// no such carrier yet: its opening needs a signalling session of its own
// and its connection is encrypted already (see Client::openICE).
#pragma once

#include <memory>
#include <string_view>

#include "internal/admincore/config.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/netio/conn.h"

namespace brantel::admincore {

using base::Result;

class CarrierDialer {
 public:
  virtual ~CarrierDialer() = default;
  // Info.Transport of the sessions it carries ("relay-wss", "direct-tcp").
  virtual std::string_view Transport() const = 0;
  // The trace stage its dial is reported as.
  virtual std::string_view Stage() const = 0;
  // One connection within ctx; its failure as openFreshOn reports it.
  virtual Result<std::shared_ptr<netio::Conn>> Dial(const base::Context& ctx) const = 0;
};

// The carrier of one opening: with a `direct_address`, one TCP connection
// to it within 750 ms with keep-alive, failing as a directDialError; else
// the relay of the settings, whose token file and outer TLS are read here
// (their errors as they are) and whose dial is dialCarrier, its
// unreachable-network failures relayDialErrors.
Result<std::unique_ptr<CarrierDialer>> chooseCarrier(const Config& config, std::string_view direct_address);

}  // namespace brantel::admincore
