// The test Agent's side of a session: a TLS 1.3 server with the hybrid
// group that requires the paired Admin's certificate, the hello
// acknowledgement, the session identifier and the dual-identity proofs,
// with switches for the faults the Admin must refuse.
//
// Used in-process by package tests and by the brantel-test-agent program.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/identity/identity.h"
#include "internal/netio/conn.h"
#include "internal/netio/tls.h"
#include "internal/session/proof.h"

namespace brantel::testagent {

using base::Error;
using base::Result;
using base::Status;

// What the Agent does wrong on purpose. The defaults are a correct Agent.
struct Faults {
  bool x25519_only = false;  // offer only the classical X25519 group
  bool no_alpn = false;      // select no application protocol
  std::string alpn = "brantel/1";
  // Present this certificate and key instead of the Agent's own.
  std::optional<identity::Generated> other_certificate;
  // The acknowledgement.
  uint16_t ack_version = 1;
  size_t ack_nonce_size = 32;
  bool silent_hello = false;  // read the hello, never answer
  // The Agent's proof frame.
  uint16_t proof_version = 1;
  std::string proof_profile = std::string(session::kSessionProfile);
  std::string proof_role = "agent";
  std::string proof_label = std::string(session::kAgentProofLabel);
  std::string proof_stream_type;  // sign for this stream type instead of the session's
  bool silent_proof = false;      // read the Admin's proof, never answer
};

struct Report;

struct Config {
  identity::Generated self;   // the Agent's identity
  identity::Bundle admin;     // the paired Admin's bundle
  Faults faults;
  // Serves the stream protocol once the session is open (by its stream
  // type, in the report); without it the Agent reads until the end.
  std::function<void(const base::Context&, Report&, netio::Conn&)> serve_stream{};
};

// The TLS server context of this configuration.
Result<std::shared_ptr<SSL_CTX>> ServerContext(const Config& config);

// What the Agent saw of one session.
struct Report {
  std::string session_id;
  std::string stream_type;
  std::string admin_subject;
  bool admin_proof_verified = false;
  std::string error;  // empty when the session went through
};

// Serves one session on `carrier`: handshake, hello, acknowledgement, the
// Admin's proof, the Agent's proof. The report is filled as far as the
// session got; a silent fault waits until `ctx` ends or the peer closes.
Report ServeSession(const base::Context& ctx, const Config& config, SSL_CTX* tls, std::shared_ptr<netio::Conn> carrier);

// The same after the handshake, on an established TLS connection (the
// Admin's session identifier must match the one returned here).
Report ServeOpened(const base::Context& ctx, const Config& config, netio::Conn& tls);

}  // namespace brantel::testagent
