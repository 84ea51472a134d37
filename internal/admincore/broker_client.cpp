// The command side of the broker's socket: the controls (and the stream
// road of Client::Open).
#include "internal/admincore/broker.h"
#include "internal/protocol/protocol.h"

namespace brantel::admincore {

// Sends a status or stop control over the broker socket and returns the Parents count of the
// answer; any other action fails before dialing. One versioned request is written and one response
// read under a kBrokerControlTimeout deadline. A response of another version is refused, and the
// Closer closes the connection on every return.
Result<int64_t> BrokerControl(const base::Context& ctx, const std::string& socket_path, std::string_view action) {
  if (action != kControlStatus && action != kControlStop) return base::Fail(std::string(kErrInvalidControlAction));
  auto conn = dialBroker(ctx, socket_path);
  if (!conn) return base::Fail(conn.error());
  struct Closer {
    std::shared_ptr<netio::SocketConn> c;
    ~Closer() { (void)c->Close(); }
  } closer{*conn};
  (void)(*conn)->SetDeadline(netio::Clock::now() + kBrokerControlTimeout);
  brokerRequest req;
  req.Version = kBrokerVersion;
  req.Control = std::string(action);
  if (auto s = protocol::Write(**conn, req); !s) return base::Fail(s.error());
  brokerResponse resp;
  if (auto s = protocol::Read(**conn, resp); !s) return base::Fail(s.error());
  if (resp.Version != kBrokerVersion) return base::Fail(std::string(kErrInvalidControlResponse));
  return resp.Parents;
}

}  // namespace brantel::admincore
