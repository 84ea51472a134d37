// Test support: a connection pair that looks like an established TLS
// session (a shared exporter, a negotiated state, an optional scope) over a
// local socket pair, so that the hello and proofs can be tested without a
// handshake.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "internal/identity/identity_testing.h"
#include "internal/netio/conn.h"
#include "internal/netio/socket.h"

namespace brantel::session::testing {

// Forwards reads, writes and closes to a carrier connection and reports a fixed, completed state
// with version kTLS13 and the group kCurveName. Its exporter is HMAC-SHA256 keyed with the shared
// secret over the label, a NUL and the context, so two ends built with one secret export the same
// bytes for the same inputs.
class FakeTlsConn final : public netio::Conn, public netio::ConnectionStateSource, public netio::HandshakeRunner {
 public:
  FakeTlsConn(std::shared_ptr<netio::Conn> carrier, std::string secret) : carrier_(std::move(carrier)), secret_(std::move(secret)) {
    state_.version = 0x0304;
    state_.handshake_complete = true;
    state_.group = 4588;
    state_.group_name = "X25519MLKEM768";
    state_.negotiated_protocol = "brantel/1";
    state_.negotiated_protocol_is_mutual = true;
  }

  Result<size_t> Read(std::span<uint8_t> buf) override { return carrier_->Read(buf); }
  Result<size_t> Write(std::span<const uint8_t> buf) override { return carrier_->Write(buf); }
  Status Close() override { return carrier_->Close(); }
  // Only read deadlines are recorded, both in last_deadline and in the ordered deadlines list;
  // write deadlines pass through unrecorded.
  Status SetReadDeadline(netio::TimePoint t) override {
    last_deadline = t;
    deadlines.push_back(t);
    return carrier_->SetReadDeadline(t);
  }
  Status SetWriteDeadline(netio::TimePoint t) override { return carrier_->SetWriteDeadline(t); }
  netio::Addr LocalAddr() const override { return carrier_->LocalAddr(); }
  netio::Addr RemoteAddr() const override { return carrier_->RemoteAddr(); }
  // Answers only the SessionScoper facet, and only after SetScope has been called; before that the
  // connection has no scope.
  void* Facet(const std::type_info& type) override {
    if (type == typeid(netio::SessionScoper) && scoper_) return static_cast<netio::SessionScoper*>(scoper_.get());
    return nullptr;
  }

  netio::ConnectionState ConnectionState() override {
    netio::ConnectionState s = state_;
    // The secret is captured by value, so the exporter stays usable after the connection is gone.
    s.export_keying_material = [secret = secret_](std::string_view label, std::span<const uint8_t> context,
                                                 size_t length) -> Result<std::vector<uint8_t>> {
      std::string input(label);
      input.push_back('\0');
      input.append(reinterpret_cast<const char*>(context.data()), context.size());
      std::vector<uint8_t> out(32);
      unsigned int n = 0;
      HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(input.data()), input.size(), out.data(), &n);
      // HMAC-SHA256 writes 32 bytes, and the length of 32 that deriveInfo requests keeps all of
      // them.
      out.resize(length);
      return out;
    };
    return s;
  }
  Status HandshakeContext(const base::Context& ctx) override {
    // The counter is incremented before any check, so a failing handshake still counts as one.
    handshakes++;
    // A context that has already ended wins over a set handshake_error.
    if (auto e = ctx.Err()) return base::Fail(*e);
    if (handshake_error) return base::Fail(*handshake_error);
    return base::Ok();
  }

  // A second call replaces the earlier scope.
  void SetScope(std::string scope) { scoper_ = std::make_unique<Scope>(std::move(scope)); }

  netio::ConnectionState& State() { return state_; }
  std::optional<Error> handshake_error;
  int handshakes = 0;
  netio::TimePoint last_deadline{};
  std::vector<netio::TimePoint> deadlines;  // every deadline set, in order

 private:
  struct Scope final : netio::SessionScoper {
    explicit Scope(std::string s) : scope(std::move(s)) {}
    std::string SessionScope() override { return scope; }
    std::string scope;
  };
  std::shared_ptr<netio::Conn> carrier_;
  std::string secret_;
  netio::ConnectionState state_;
  std::unique_ptr<Scope> scoper_;
};

// One Admin and one Agent identity, made once per test program.
struct Identities {
  identity::Generated admin = identity::testing::MustGenerate("alice", "admin");
  identity::Generated agent = identity::testing::MustGenerate("device-1", "agent");
};
inline const Identities& Ids() {
  // A function-local static: the two identities are generated on first use, once per program.
  static const Identities ids;
  return ids;
}

// Two ends of one fake session sharing an exporter secret.
inline std::pair<std::shared_ptr<FakeTlsConn>, std::shared_ptr<FakeTlsConn>> FakeSessionPair(
    std::string secret = "exporter secret") {
  auto pair = netio::SocketPair();
  // If the socket pair cannot be made, both pointers are null.
  if (!pair) return {};
  return {std::make_shared<FakeTlsConn>(pair->first, secret), std::make_shared<FakeTlsConn>(pair->second, secret)};
}

}  // namespace brantel::session::testing
