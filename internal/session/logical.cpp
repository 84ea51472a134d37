/*
 * Wraps one multiplexed stream as a connection of its own. Reads, writes, close and deadlines go
 * to the stream, while the TLS state is read from the parent connection, and the session scope is
 * the parent's session identifier joined with the stream number. LogicalConnection builds that
 * scope once and returns the wrapper. The wrapper's HandshakeContext runs no handshake: it only
 * checks that the parent reports a completed, unresumed TLS 1.3 session with the expected group
 * and the "brantel/1" protocol. Facet forwards only the two writer types to the stream and returns
 * null for any other type passed to it.
 */
#include "internal/session/logical.h"

#include <string>
#include <utility>

#include "internal/netio/direct_writer.h"

namespace brantel::session {

namespace {

// The application protocol the parent's TLS handshake must have negotiated; HandshakeContext
// compares it by value.
constexpr std::string_view kLogicalProtocol = "brantel/1";

class logicalConnection final : public netio::Conn,
                                public netio::ConnectionStateSource,
                                public netio::HandshakeRunner,
                                public netio::SessionScoper {
 public:
  logicalConnection(std::shared_ptr<netio::Conn> stream, std::shared_ptr<netio::Conn> parent, std::string scope)
      : stream_(std::move(stream)), parent_(std::move(parent)), scope_(std::move(scope)) {}

  Result<size_t> Read(std::span<uint8_t> buf) override { return stream_->Read(buf); }
  Result<size_t> Write(std::span<const uint8_t> buf) override { return stream_->Write(buf); }
  Status Close() override { return stream_->Close(); }
  Status SetDeadline(netio::TimePoint t) override { return stream_->SetDeadline(t); }
  Status SetReadDeadline(netio::TimePoint t) override { return stream_->SetReadDeadline(t); }
  Status SetWriteDeadline(netio::TimePoint t) override { return stream_->SetWriteDeadline(t); }
  netio::Addr LocalAddr() const override { return stream_->LocalAddr(); }
  netio::Addr RemoteAddr() const override { return stream_->RemoteAddr(); }
  // A lookup of either writer type is answered by the stream, so half-close and direct writes act
  // on this stream and never on the parent.
  void* Facet(const std::type_info& type) override {
    // A half-close is the stream's own.
    if (type == typeid(netio::CloseWriter)) return netio::FacetOf<netio::CloseWriter>(*stream_);
    if (type == typeid(netio::DirectWriter)) return netio::FacetOf<netio::DirectWriter>(*stream_);
    return nullptr;
  }

  // Read afresh from the parent on every call, so each logical connection sees what the parent
  // reports now; a parent with no state source gives a default-constructed state.
  netio::ConnectionState ConnectionState() override {
    auto* source = netio::FacetOf<netio::ConnectionStateSource>(*parent_);
    return source ? source->ConnectionState() : netio::ConnectionState{};
  }

  Status HandshakeContext(const base::Context& ctx) override {
    // The context is checked first, so an ended context reports its own error even when the parent
    // would also be refused.
    if (auto e = ctx.Err()) return base::Fail(*e);
    const auto state = ConnectionState();
    // All five conditions must hold; whichever one fails, the message is the same, so the text
    // does not tell which check failed.
    if (!state.handshake_complete || state.version != kTLS13 || state.group != kCurveCodePoint || state.did_resume ||
        state.negotiated_protocol != kLogicalProtocol)
      return base::Fail("logical stream requires a fresh authenticated hybrid TLS parent");
    return base::Ok();
  }

  // The scope is fixed at construction; each call returns a copy of it.
  std::string SessionScope() override { return scope_; }

 private:
  std::shared_ptr<netio::Conn> stream_;
  std::shared_ptr<netio::Conn> parent_;
  std::string scope_;
};

}  // namespace

std::shared_ptr<netio::Conn> LogicalConnection(std::shared_ptr<netio::Conn> stream, uint32_t stream_id,
                                               std::shared_ptr<netio::Conn> parent, const Info& parent_info) {
  // Example: parent session id "0123456789abcdef0123456789abcdef" and stream 7 give
  // "0123456789abcdef0123456789abcdef/7", so streams of one parent differ only in the suffix.
  return std::make_shared<logicalConnection>(std::move(stream), std::move(parent),
                                             parent_info.SessionID + "/" + std::to_string(stream_id));
}

}  // namespace brantel::session
