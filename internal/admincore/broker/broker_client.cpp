// The command side of the broker's socket: the controls and the stream
// exchange (the admin client's brokered road).
#include "internal/admincore/broker/broker.h"
#include "internal/admincore/broker/internal.h"
#include "internal/base/defer.h"
#include "internal/netio/deadline_scope.h"
#include "internal/protocol/protocol.h"

namespace brantel::admincore {

Result<int64_t> BrokerControl(const base::Context& ctx, const std::string& socket_path, std::string_view action) {
  // A bad action is refused before any connection is made.
  if (action != kControlStatus && action != kControlStop) return base::Fail(std::string(kErrInvalidControlAction));
  auto conn = dialBroker(ctx, socket_path);
  if (!conn) return base::Fail(conn.error());
  // The connection is closed on every way out, success included, since a control exchange carries
  // no stream.
  base::Defer closer([c = *conn] { (void)c->Close(); });
  // Bounds the exchange below by kBrokerControlTimeout.
  netio::DeadlineScope exchange(ctx, **conn, kBrokerControlTimeout);
  brokerRequest req;
  req.Version = kBrokerVersion;
  req.Control = std::string(action);
  if (auto s = protocol::Write(**conn, req); !s) return base::Fail(exchange.Report(s.error()));
  brokerResponse resp;
  if (auto s = protocol::Read(**conn, resp); !s) return base::Fail(exchange.Report(s.error()));
  if (resp.Version != kBrokerVersion) return base::Fail(std::string(kErrInvalidControlResponse));
  return resp.Parents;
}

bool brokerListening(const std::string& socket_path, std::chrono::milliseconds timeout) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), timeout);
  auto conn = netio::DialUnix(ctx, socket_path);
  // The timeout context only bounds the dial, so it is cancelled at once; any dial failure, the
  // timeout included, reads as no listener.
  cancel();
  if (!conn) return false;
  (void)(*conn)->Close();
  return true;
}

Result<BrokerStream> brokerExchange(const base::Context& ctx, const admincore::Config& config,
                                    std::string_view stream_type, const base::WallClock& wall) {
  auto conn = dialBroker(ctx, config.BrokerSocket);
  if (!conn) return base::Fail(conn.error());
  // Until the stream is handed over, every way out closes the connection;
  // the end of the caller's context ends the exchange at once.
  struct Closer {
    std::shared_ptr<netio::SocketConn> c;
    ~Closer() {
      if (c) (void)c->Close();
    }
  } closer{*conn};

  // Remaining time of ctx, or 30 minutes without a deadline: with 10 minutes left the broker is
  // sent wall now plus 10 minutes, in nanoseconds since the epoch.
  const auto lifetime = ctx.Deadline() ? std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             *ctx.Deadline() - ctx.Now())
                                       : std::chrono::nanoseconds(kBrokerDefaultStreamLifetime);
  brokerResponse resp;
  {
    netio::DeadlineScope exchange(ctx, **conn, config.ConnectTimeout);
    brokerRequest req;
    req.Version = kBrokerVersion;
    req.Config = config;
    req.Stream = std::string(stream_type);
    req.Deadline = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       (wall.Now() + lifetime).time_since_epoch())
                       .count();
    if (auto s = protocol::Write(**conn, req); !s) return base::Fail(exchange.Report(s.error()));
    if (auto s = protocol::Read(**conn, resp); !s) return base::Fail(exchange.Report(s.error()));
  }
  // Version, then the broker's own error text, then the session fields are checked; any mismatch
  // closes the connection through closer.
  if (resp.Version != kBrokerVersion) return base::Fail(std::string(kErrInvalidBrokerResponse));
  if (!resp.Error.empty()) return base::Fail(resp.Error);
  if (resp.Info.Profile != session::kSessionProfile || resp.Info.Curve != session::kCurveName ||
      resp.Info.StreamType != stream_type || resp.Info.SessionID.size() != 32)
    return base::Fail(std::string(kErrInvalidBrokerProfile));
  // A context that ended while the answer was read fails the call even though the broker answered.
  if (auto err = ctx.Err()) return base::Fail(*err);
  BrokerStream out{*conn, resp.Info};
  // Clearing closer hands the open connection to the caller, who must close it.
  closer.c = nullptr;
  return out;
}

}  // namespace brantel::admincore
