// Local TCP tunnels: a loopback listener whose accepted connections are
// each forwarded over a secure session of stream type "tcp-forward" to one
// exact IP:port on the Agent's side (StartTunnel), and the running
// tunnel's interface that the command line also gets from the Owner SSH
// forward.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/codec/codec.h"
#include "internal/netio/socket.h"

namespace brantel::admincore {

class Opener;

using base::Error;
using base::Result;
using base::Status;

inline constexpr int kTunnelConnectionSlots = 4;
inline constexpr std::chrono::nanoseconds kMaxTunnelDuration = std::chrono::minutes(30);

// What a running tunnel reports.
struct TunnelInfo {
  std::string Mode;    // "agent", "owner-ssh"; may be empty
  std::string Listen;  // the listener's actual address
  std::string Target;

  static auto Fields() {
    return std::tuple{codec::Field("mode", &TunnelInfo::Mode, codec::kOmitEmpty),
                      codec::Field("listen", &TunnelInfo::Listen), codec::Field("target", &TunnelInfo::Target)};
  }
  friend bool operator==(const TunnelInfo&, const TunnelInfo&) = default;
};

// A running local tunnel.
class ManagedTunnel {
 public:
  virtual ~ManagedTunnel() = default;
  virtual Status Close() = 0;
  virtual TunnelInfo Info() const = 0;
  virtual Status Wait() = 0;
};

// Told about every forwarded connection that failed on its own (on the
// connection's own task, several at once), not about one that the
// tunnel's end or the connection's lifetime cut; may be empty.
using ForwardFailureFunc = std::function<void(const Error&)>;

// The Agent tunnel: serves its listener until its context ends.
class TunnelService final : public ManagedTunnel {
 public:
  // Close closes the listener and cancels the tunnel's context, giving the
  // listener's close result (ErrClosed when the context's end closed it
  // first).
  Status Close() override;
  // The orderly end of a tunnel whose user is done with it: closes the
  // listener, so that nothing new is accepted, lets the forwards already
  // running finish on their own (each then audited by how it really
  // ended) for at most `limit`, and only then cancels the tunnel's context,
  // cutting what is still running. Returns the listener's close result, as
  // Close does; the serving task has ended when it returns.
  Status Drain(std::chrono::nanoseconds limit);
  TunnelInfo Info() const override { return info_; }
  // The serving task's result: no error when the tunnel ended because its
  // context ended or its listener was closed. Call once.
  Status Wait() override;
  // Cancels and waits for the serving task.
  ~TunnelService() override;

  struct Private;
  TunnelService(Private, TunnelInfo info, std::shared_ptr<netio::Listener> listener, base::CancelFunc cancel);

 private:
  friend Result<std::shared_ptr<TunnelService>> StartTunnel(const Opener& client, const base::Context& ctx,
                                                            std::string_view listen, std::string_view target,
                                                            std::chrono::nanoseconds duration,
                                                            ForwardFailureFunc on_failure);
  TunnelInfo info_;
  std::shared_ptr<netio::Listener> listener_;
  base::CancelFunc cancel_;
  std::thread server_;
  Status result_;
};

}  // namespace brantel::admincore
