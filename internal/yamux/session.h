// A yamux session over any netio::Conn, and its streams: the threads, the
// lock and the connection around a yamux Machine (machine.h), which holds
// every stream's state and window and the session's time-outs.
//
// Threads: one reader thread decodes every incoming frame; one writer thread
// writes queued frames in order, so frames never interleave on the
// connection. A stream's Write queues its bytes (copied into the session's
// outgoing buffer) and returns; it waits only for the peer's window and
// while the session already holds a few hundred KiB unwritten, so that a
// caller refills its buffer while the writer sends. Keep-alive pings and the
// stream open and close time-outs run as timers on the session's steady
// clock (the process's clock thread, base::SystemSteadyClock, unless a test
// gives its own), shared by all sessions; a time-out that ends a session
// closes its connection on a short-lived thread. No thread blocks while
// holding the session lock.
//
// A Session ends (IsClosed) when Close is called, when the connection fails
// or reaches its end, on a protocol error from the peer (answered with a
// go-away), when a keep-alive ping is not answered within the connection
// write time-out, or when an opened stream is not acknowledged within the
// stream open time-out. Every stream then fails: buffered bytes can still be
// read, after that reads and writes fail with ErrSessionShutdown.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/netio/conn.h"
#include "internal/netio/direct_writer.h"
#include "internal/yamux/frame.h"
#include "internal/yamux/machine.h"

namespace brantel::yamux {

class Session;
struct Core;

// One logical stream: a netio::Conn with deadlines and half-close. A write
// that cannot queue within the connection write time-out fails with
// ErrConnectionWriteTimeout; a failure of the connection after a write
// returned ends the session, and later calls report it.
// Close sends FIN (if not yet sent) and ends this side's use of the stream:
// blocked and later calls fail with base::ErrClosed(). CloseWrite sends FIN
// only; reading goes on until the peer's FIN (end of stream, ErrEOF). A
// stream the peer reset fails with ErrStreamReset.
//
// With direct writes on (netio::DirectWriter), the frames a Write or a Read
// (its window update) queues are written on the calling thread when no
// other write is in progress.
class Stream final : public netio::Conn, public netio::CloseWriter, public netio::DirectWriter {
 public:
  ~Stream() override;
  Result<size_t> Read(std::span<uint8_t> buf) override;
  Result<size_t> Write(std::span<const uint8_t> buf) override;
  Status Close() override;
  Status CloseWrite() override;
  Status SetReadDeadline(netio::TimePoint t) override;
  Status SetWriteDeadline(netio::TimePoint t) override;
  void SetDirectWrites(bool on) override;
  netio::Addr LocalAddr() const override;
  netio::Addr RemoteAddr() const override;

  uint32_t StreamID() const { return id_; }

  Stream(std::shared_ptr<Core> core, uint32_t id, std::shared_ptr<StreamState> state);

 private:
  std::shared_ptr<Core> core_;
  const uint32_t id_;
  std::shared_ptr<StreamState> state_;
  // Guarded by the session's lock.
  netio::TimePoint read_deadline_{};
  netio::TimePoint write_deadline_{};
  bool direct_writes_ = false;
};

class Session {
 public:
  // Starts the client side (odd stream ids) or the server side over `conn`,
  // which the session owns from now on and closes when it ends.
  // The session's time-outs run on `clock` (tests give a fake one), which
  // must outlive the session.
  static Result<std::shared_ptr<Session>> Client(std::shared_ptr<netio::Conn> conn, const Config& config,
                                                 const base::SteadyClock& clock = base::SystemSteadyClock());
  static Result<std::shared_ptr<Session>> Server(std::shared_ptr<netio::Conn> conn, const Config& config,
                                                 const base::SteadyClock& clock = base::SystemSteadyClock());
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens a stream (SYN goes out at once; data may follow before the ACK).
  // Fails with ErrSessionShutdown, ErrRemoteGoAway after the peer's
  // go-away, ErrStreamsExhausted when the ids ran out.
  Result<std::shared_ptr<Stream>> OpenStream();
  // Waits for a stream the peer opened and acknowledges it. Fails with
  // ErrSessionShutdown, or the context's error when it ends.
  Result<std::shared_ptr<Stream>> AcceptStream(const base::Context& ctx);
  // Round trip of one ping; base::ErrTimeout() when no answer came within
  // the connection write time-out.
  Result<std::chrono::nanoseconds> Ping();
  // Tells the peer that this side accepts no more streams; streams the peer
  // opens afterwards are reset.
  Status GoAway();
  // Ends the session and every stream, closes the connection, and waits for
  // the session's threads. A second Close fails with ErrSessionShutdown.
  Status Close();
  bool IsClosed() const;
  // Why the session ended (ErrSessionShutdown after Close); nullopt while
  // it runs.
  std::optional<Error> CloseReason() const;
  // Waits until the session ends or the context does; true when it ended.
  bool WaitClosed(const base::Context& ctx) const;
  // Streams open in either direction.
  size_t NumStreams() const;
  netio::Addr LocalAddr() const;
  netio::Addr RemoteAddr() const;

  struct Private;
  Session(Private, std::shared_ptr<Core> core);

 private:
  static Result<std::shared_ptr<Session>> Start(std::shared_ptr<netio::Conn> conn, const Config& config, bool client,
                                                const base::SteadyClock& clock);
  std::shared_ptr<Core> core_;
};

}  // namespace brantel::yamux
