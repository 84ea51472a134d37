// The admin client's brokered road: the stream the broker opened, with the
// local state and pairing it is used under.
#include "internal/admincore/broker/broker.h"
#include "internal/admincore/client.h"
#include "internal/admincore/released_conn.h"
#include "internal/base/stagetrace.h"
#include "internal/identity/identity.h"

namespace brantel::admincore {

// Opens a stream through the broker and returns it as a SecureSession whose Carrier and Secure are
// the same connection. After the timed exchange, the local state is loaded and the agent pairing
// for the configured subject and instance is looked up. The Closer closes the stream if either
// step fails, and is cleared only once both succeed, before the stream goes to releaseOnDone with
// ctx.
Result<SecureSession> Client::openBroker(const base::Context& ctx, std::string_view stream_type) const {
  base::StageSpan exchange("broker-exchange");
  auto stream = brokerExchange(ctx, config_, stream_type, *clocks_.wall);
  if (!stream) return base::Fail(stream.error());
  exchange.End();
  struct Closer {
    std::shared_ptr<netio::SocketConn> c;
    ~Closer() {
      if (c) (void)c->Close();
    }
  } closer{stream->Conn};
  auto local = load();
  if (!local) return base::Fail(local.error());
  auto pairing = local->PairedPeerIdentity(identity::kRoleAgent, config_.AgentSubject, config_.AgentInstance);
  if (!pairing) return base::Fail(pairing.error());
  closer.c = nullptr;
  std::shared_ptr<netio::Conn> conn = releaseOnDone(ctx, std::move(stream->Conn), nullptr);
  SecureSession s;
  s.Local = std::move(*local);
  s.Pairing = std::move(*pairing);
  s.Carrier = conn;
  s.Secure = conn;
  s.Info = std::move(stream->Info);
  return s;
}

}  // namespace brantel::admincore
