// Opening as the operations see it: a secure session for a stream type,
// and the local node and audit log an operation on it is recorded with.
//
// The admin client (internal/admincore) implements it, its Open choosing
// among the broker, pooled and fresh roads; the operations
// (internal/admincore/operations) are written against this interface
// alone and never know which road a session took.
#pragma once

#include <memory>
#include <string_view>

#include "internal/audit/audit.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/netio/conn.h"
#include "internal/node/node.h"
#include "internal/session/session.h"
#include "internal/state/state.h"

namespace brantel::admincore {

using base::Error;
using base::Result;
using base::Status;

// What an opening hands to an operation. The caller owns it and closes it.
struct SecureSession {
  node::Local Local;
  state::PairingRecord Pairing;
  // The outer connection: the relay byte stream, the TCP connection, the
  // broker socket or a released pooled stream.
  std::shared_ptr<netio::Conn> Carrier;
  // The authenticated stream on which the operation protocol runs.
  std::shared_ptr<netio::Conn> Secure;
  session::Info Info;

  // Closes Carrier only; the secure stream ends with it.
  Status Close();
};

// Implementations are immutable once made and may be shared between
// threads.
class Opener {
 public:
  virtual ~Opener() = default;

  // A secure session for `stream_type` toward the paired Agent.
  virtual Result<SecureSession> Open(const base::Context& ctx, std::string_view stream_type) const = 0;
  // The local node, loaded afresh; its errors as they are.
  virtual Result<node::Local> load() const = 0;
  // The Agent pairing that the settings select in `local`; its errors as
  // they are.
  virtual Result<state::PairingRecord> pairedAgent(const node::Local& local) const = 0;
  // The audit log the operations on `local`'s sessions are recorded in.
  virtual Result<audit::Writer> auditWriter(const node::Local& local) const = 0;
  // The wall and steady clocks every operation reads.
  virtual base::Clocks Clocks() const = 0;
  // A copy of its own, for tasks that outlive the call that started them.
  virtual std::shared_ptr<const Opener> share() const = 0;

 protected:
  Opener() = default;
  Opener(const Opener&) = default;
  Opener& operator=(const Opener&) = default;
};

// A delegated pairing serves only within its window at `now` (its Unix
// second): "delegated Agent authorization is outside its validity
// interval". A direct pairing has no such window.
Status delegationInWindow(const state::PairingRecord& pairing, base::WallClock::TimePoint now);

}  // namespace brantel::admincore
