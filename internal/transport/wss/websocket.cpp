#include "internal/transport/wss/websocket.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <thread>

#include "internal/transport/wss/handshake_internal.h"
#include "internal/transport/wss/internal.h"

namespace brantel::transport::wss {

namespace {

constexpr size_t kMaxMessage = 64 * 1024;
// The most one read of the inner connection takes outside a data frame's
// payload: a whole control frame's payload.
constexpr size_t kControlRead = 128;
constexpr auto kCloseWriteWait = std::chrono::milliseconds(1000);

// Masks come from the random source a batch at a time, kept per writing
// thread: one call per frame cost the writer a system call (the
// generator's fork check) each. Bytes handed out are wiped at once.
base::Result<MaskKey> NewMask() {
  struct Pool {
    std::array<uint8_t, 64 * sizeof(MaskKey)> bytes{};
    size_t pos = sizeof bytes;
    ~Pool() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  };
  thread_local Pool pool;
  if (pool.pos == pool.bytes.size()) {
    if (RAND_bytes(pool.bytes.data(), static_cast<int>(pool.bytes.size())) != 1)
      return base::Fail("websocket: random mask generation failed");
    pool.pos = 0;
  }
  MaskKey key;
  std::memcpy(key.data(), pool.bytes.data() + pool.pos, key.size());
  std::memset(pool.bytes.data() + pool.pos, 0, key.size());
  pool.pos += key.size();
  return key;
}

// Takes `mu` if it comes free within `wait` (polled: std::timed_mutex is
// not understood by ThreadSanitizer with this toolchain).
bool LockWithin(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (!lock.try_lock()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace

WebSocketConn::WebSocketConn(std::shared_ptr<netio::Conn> inner, std::string buffered)
    : inner_(std::move(inner)) {
  decoder_.Feed(buffered);
}

WebSocketConn::~WebSocketConn() {
  if (!closed_.load()) (void)CloseWithStatus(kCloseNormal, "");
}

Status WebSocketConn::WriteFrameLocked(Opcode opcode, std::string_view payload) {
  if (write_error_) return base::Fail(*write_error_);
  auto mask = NewMask();
  if (!mask) return base::Fail(mask.error());
  std::string& frame = frame_buf_;
  EncodeFrameInto(frame, opcode, true, payload, *mask);
  auto st = base::WriteFull(*inner_, std::span(reinterpret_cast<const uint8_t*>(frame.data()), frame.size()));
  if (!st) {
    // Part of the frame may be out: nothing more can be framed after it.
    write_error_ = st.error();
    return base::Fail(st.error());
  }
  return base::Ok();
}

Status WebSocketConn::WriteFrame(Opcode opcode, std::string_view payload) {
  std::lock_guard lock(write_mu_);
  if (closed_.load() || close_sent_) return base::Fail(base::ErrClosed());
  return WriteFrameLocked(opcode, payload);
}

Result<size_t> WebSocketConn::Write(std::span<const uint8_t> buf) {
  std::lock_guard lock(write_mu_);
  if (closed_.load() || close_sent_) return base::Fail(base::ErrClosed());
  const std::string_view data(reinterpret_cast<const char*>(buf.data()), buf.size());
  Status st = base::Ok();
  if (data.size() <= kMaxMessage) {
    st = WriteFrameLocked(Opcode::kBinary, data);
  } else if (write_error_) {
    st = base::Fail(*write_error_);
  } else {
    // The messages of one write go to the connection in one write of
    // their own, so that a TLS connection below makes full records of
    // them and sends them together.
    std::string& frames = frame_buf_;
    frames.clear();
    for (size_t done = 0; done < data.size() && st; done += kMaxMessage) {
      if (auto mask = NewMask(); !mask) {
        st = base::Fail(mask.error());
      } else {
        AppendFrame(frames, Opcode::kBinary, true, data.substr(done, kMaxMessage), *mask);
      }
    }
    if (st) {
      st = base::WriteFull(*inner_, std::span(reinterpret_cast<const uint8_t*>(frames.data()), frames.size()));
      if (!st) write_error_ = st.error();
    }
  }
  if (!st) return base::Fail(closed_.load() ? base::ErrClosed() : st.error());
  return buf.size();
}

Error WebSocketConn::TextMessageError() {
  return base::Error::WithPayload(std::string("websocket: text message on a binary stream"),
                                  ProtocolViolation{kCloseUnsupportedData});
}

// A failed read of the inner connection: a time-out leaves the stream as it
// was; anything else ends it.
Error WebSocketConn::ReadFailed(const Error& err) {
  if (closed_.load()) return base::ErrClosed();
  if (base::Is(err, base::ErrTimeout())) return err;
  if (base::Is(err, base::ErrEOF()) && !decoder_.AtFrameBoundary()) {
    read_error_ = base::ErrUnexpectedEOF();
  } else {
    read_error_ = err;
  }
  return *read_error_;
}

Error WebSocketConn::Fail(const Error& err) {
  const auto* v = base::As<ProtocolViolation>(err);
  (void)CloseWithStatus(v ? v->close_code : kCloseProtocolError, "");
  return err;
}

Result<size_t> WebSocketConn::Read(std::span<uint8_t> buf) {
  std::lock_guard lock(read_mu_);
  if (buf.empty()) return 0;
  for (;;) {
    if (pending_pos_ < pending_.size()) {
      const size_t n = std::min(buf.size(), pending_.size() - pending_pos_);
      std::memcpy(buf.data(), pending_.data() + pending_pos_, n);
      pending_pos_ += n;
      return n;
    }
    if (read_error_) return base::Fail(*read_error_);
    if (closed_.load()) return base::Fail(base::ErrClosed());

    if (decoder_.AwaitsPayload()) {
      // Bulk data: the payload is read straight into the caller's buffer.
      if (decoder_.MessageOpcode() != Opcode::kBinary) {
        read_error_ = Fail(TextMessageError());
        return base::Fail(*read_error_);
      }
      const auto want = static_cast<size_t>(std::min<uint64_t>(buf.size(), decoder_.PayloadLeft()));
      auto n = inner_->Read(buf.first(want));
      if (!n) return base::Fail(ReadFailed(n.error()));
      if (*n == 0) continue;
      decoder_.TakePayload(buf.first(*n));
      return *n;
    }
    auto ev = decoder_.Next();
    if (!ev) {
      read_error_ = Fail(ev.error());
      return base::Fail(*read_error_);
    }
    if (!*ev) {
      if (decoder_.AwaitsPayload()) continue;
      // A frame's header or a control frame: only as much as it still
      // needs, so that the payload after a header is left for the caller's
      // buffer. A time-out keeps the decoder as it is, so a later read
      // continues where this one stopped.
      std::array<uint8_t, kControlRead> head;
      auto n = inner_->Read(std::span(head).first(std::min(head.size(), decoder_.Wanted())));
      if (!n) return base::Fail(ReadFailed(n.error()));
      decoder_.Feed(std::string_view(reinterpret_cast<const char*>(head.data()), *n));
      continue;
    }
    FrameEvent& e = **ev;
    switch (e.kind) {
      case FrameEvent::Kind::kData:
        if (e.message_opcode != Opcode::kBinary) {
          read_error_ = Fail(TextMessageError());
          return base::Fail(*read_error_);
        }
        pending_ = std::move(e.payload);
        pending_pos_ = 0;
        break;
      case FrameEvent::Kind::kPing:
        // A pong that cannot be written is the writer's failure to report.
        (void)WriteFrame(Opcode::kPong, e.payload);
        break;
      case FrameEvent::Kind::kPong:
        break;
      case FrameEvent::Kind::kClose: {
        // Echo the status, then end the connection.
        {
          std::unique_lock wlock(write_mu_, std::defer_lock);
          if (LockWithin(wlock, kCloseWriteWait) && !close_sent_ && !closed_.load()) {
            close_sent_ = true;
            (void)inner_->SetWriteDeadline(netio::Clock::now() + kCloseWriteWait);
            (void)WriteFrameLocked(Opcode::kClose,
                                   e.close_code == kCloseNoStatus ? std::string() : EncodeClosePayload(e.close_code, ""));
          }
        }
        if (!closed_.exchange(true)) (void)inner_->Close();
        if (e.close_code == kCloseNormal || e.close_code == 1001 || e.close_code == kCloseNoStatus) {
          read_error_ = base::ErrEOF();
        } else {
          read_error_ = base::Error::WithPayload("websocket: closed by peer with status " +
                                                     std::to_string(e.close_code) +
                                                     (e.payload.empty() ? "" : ": " + e.payload),
                                                 PeerClose{e.close_code, e.payload});
        }
        // Reads after the peer's close report it, not "closed".
        return base::Fail(*read_error_);
      }
    }
  }
}

Status WebSocketConn::Close() { return CloseWithStatus(kCloseNormal, ""); }

Status WebSocketConn::CloseWithStatus(uint16_t code, std::string_view reason) {
  {
    // A writer blocked on a peer that reads nothing holds the lock: then
    // the close frame is skipped and closing the connection frees it.
    std::unique_lock lock(write_mu_, std::defer_lock);
    if (LockWithin(lock, kCloseWriteWait) && !close_sent_ && !closed_.load()) {
      close_sent_ = true;
      (void)inner_->SetWriteDeadline(netio::Clock::now() + kCloseWriteWait);
      (void)WriteFrameLocked(Opcode::kClose, EncodeClosePayload(code, reason));
    }
  }
  if (closed_.exchange(true)) return base::Fail(base::ErrClosed());
  return inner_->Close();
}

Result<ResponseHead> ReadResponseHead(netio::Conn& conn, std::string& bytes) {
  uint8_t chunk[4096];
  for (;;) {
    auto parsed = ParseResponseHead(bytes);
    if (!parsed) return base::Fail(parsed.error());
    if (*parsed) {
      bytes.erase(0, (*parsed)->size);
      return std::move((*parsed)->head);
    }
    auto n = conn.Read(chunk);
    if (!n) {
      if (base::Is(n.error(), base::ErrEOF())) return base::Fail(base::ErrUnexpectedEOF());
      return base::Fail(n.error());
    }
    bytes.append(reinterpret_cast<const char*>(chunk), *n);
  }
}

Result<ClientHandshakeResult> ClientHandshake(const std::shared_ptr<netio::Conn>& conn, std::string_view host,
                                              std::string_view target, const std::vector<std::string>& subprotocols,
                                              const HeaderList& headers) {
  auto key = NewClientKey();
  if (!key) return base::Fail(key.error());
  auto request = UpgradeRequest(host, target, *key, subprotocols, headers);
  if (!request) return base::Fail(request.error());
  if (auto st = base::WriteFull(*conn, std::span(reinterpret_cast<const uint8_t*>(request->data()), request->size()));
      !st)
    return base::Fail(st.error());
  std::string rest;
  auto head = ReadResponseHead(*conn, rest);
  if (!head) return base::Fail(head.error());
  auto chosen = CheckUpgradeResponse(*head, *key, subprotocols);
  if (!chosen)
    return base::Fail(base::Error::WithPayload(chosen.error().Text(), UpgradeResponseStatus{head->status}));
  return ClientHandshakeResult{std::make_shared<WebSocketConn>(conn, std::move(rest)), *std::move(chosen)};
}

}  // namespace brantel::transport::wss
