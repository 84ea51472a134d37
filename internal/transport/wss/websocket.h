// A WebSocket client connection (RFC 6455) as a byte stream of binary
// messages, after a successful upgrade.
//
// Rules of use, which TLS running over the stream needs:
//  - One thread reads, another may write at the same time. Reading also
//    answers pings and the peer's close: every frame this side sends (data,
//    pong, close) is written whole under one write lock, so frames never
//    interleave.
//  - Close / CloseWithStatus may be called from any thread, also while a
//    read or a write is blocked; the blocked call then fails with
//    ErrClosed().
//  - A read that times out loses nothing: a frame half received is kept
//    and the next read goes on with it.
//  - Each Write is sent as binary messages of at most 64 KiB; text messages
//    from the peer break the stream (closed with status 1003).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/netio/conn.h"
#include "internal/transport/wss/frame.h"

namespace brantel::transport::wss {

using base::Error;
using base::Result;
using base::Status;

// Payload of the error a read returns after the peer closed the WebSocket
// with a status other than normal closure or going away.
struct PeerClose {
  uint16_t code = kCloseNoStatus;
  std::string reason;
};

class WebSocketConn final : public netio::Conn {
 public:
  // `inner`: the connection the upgrade ran on; `buffered`: bytes already
  // read from it past the upgrade response (the start of the frames).
  WebSocketConn(std::shared_ptr<netio::Conn> inner, std::string buffered);
  ~WebSocketConn() override;

  // Payload bytes of binary messages, message boundaries ignored. Fails
  // with ErrEOF() after a normal close by the peer (1000, 1001 or no
  // status), with a PeerClose payload after another close, with a
  // ProtocolViolation payload after a malformed frame (the close frame with
  // its code has then been sent), and with the inner connection's errors.
  Result<size_t> Read(std::span<uint8_t> buf) override;
  // Sends `buf` as binary messages. A failed write leaves the stream
  // unusable for writing (a frame may have been cut).
  Result<size_t> Write(std::span<const uint8_t> buf) override;
  // CloseWithStatus(1000, "").
  Status Close() override;
  // Sends a close frame with the code and the reason (cut to fit a control
  // frame) unless one was sent, then closes the inner connection. Waits at
  // most one second for the close frame to be written. A second call fails
  // with ErrClosed().
  Status CloseWithStatus(uint16_t code, std::string_view reason);

  Status SetReadDeadline(netio::TimePoint t) override { return inner_->SetReadDeadline(t); }
  Status SetWriteDeadline(netio::TimePoint t) override { return inner_->SetWriteDeadline(t); }
  netio::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  netio::Addr RemoteAddr() const override { return inner_->RemoteAddr(); }

 private:
  // Writes one whole frame under the write lock.
  Status WriteFrame(Opcode opcode, std::string_view payload);
  Status WriteFrameLocked(Opcode opcode, std::string_view payload);
  // Answers a protocol violation: close frame with its code, inner closed.
  Error Fail(const Error& err);
  static Error TextMessageError();
  // Under read_mu_.
  Error ReadFailed(const Error& err);

  std::shared_ptr<netio::Conn> inner_;
  std::atomic<bool> closed_{false};

  std::mutex read_mu_;  // decoder_, pending_, read_error_
  FrameDecoder decoder_{/*expect_masked=*/false};
  std::string pending_;
  size_t pending_pos_ = 0;
  std::optional<Error> read_error_;

  std::mutex write_mu_;  // close_sent_, write_error_, frame_buf_
  bool close_sent_ = false;
  std::optional<Error> write_error_;
  std::string frame_buf_;
};

}  // namespace brantel::transport::wss
