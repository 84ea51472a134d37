/*
 * Runs the Agent side of one test session. ServerContext builds an OpenSSL server context that
 * offers the configured key-exchange group, presents the Agent's Ed25519 certificate (or a
 * substitute) and trusts only the paired Admin and the held delegates. ServeSession runs the
 * handshake on a carrier, picks the per-peer Config with ForPeer and passes the TLS connection to
 * serveOpened. serveOpened runs the hello, the acknowledgement and both proofs in that order, then
 * gives the session to the diagnostic answer, to the caller's stream server, or to draining. After
 * a marked diagnostic question on a top-level connection, serveMultiplexed runs serveOpened again
 * for each accepted stream on its own thread, and ReportLog collects the resulting Reports under
 * one mutex.
 */
#include "tests/peers/agent/agent.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <thread>

#include "internal/authorization/authorization.h"
#include "internal/base/crypto.h"
#include "internal/base/openssl_error.h"
#include "tests/peers/agent/interrupt.h"
#include "internal/protocol/protocol.h"
#include "internal/securechannel/securechannel.h"
#include "internal/session/logical.h"
#include "internal/session/multiplex.h"
#include "internal/session/session.h"
#include "internal/yamux/session.h"

namespace brantel::testagent {

namespace {

// One ex-data slot index, allocated on the first call by a function-local static and shared by
// every context; its free callback deletes the std::string that ServerContext stores, so that
// string lives as long as its SSL_CTX.
int AlpnIndex() {
  static const int index = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr, [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<std::string*>(ptr);
      });
  return index;
}

// Walks the client's length-prefixed ALPN list, e.g. in = {2,'h','2',9,'b','r',...} tries "h2" and
// then the nine-byte name; out points into the client's own buffer. NOACK, returned when no name
// is stored or none matches, lets the handshake go on with no protocol selected.
int SelectAlpn(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
  const auto* wanted = static_cast<const std::string*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), AlpnIndex()));
  if (!wanted) return SSL_TLSEXT_ERR_NOACK;
  for (unsigned int i = 0; i < inlen;) {
    unsigned int n = in[i];
    // An entry whose declared length runs past inlen ends the scan, so no byte beyond the buffer
    // is compared.
    if (i + 1 + n > inlen) break;
    if (std::string_view(reinterpret_cast<const char*>(in + i + 1), n) == *wanted) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(n);
      return SSL_TLSEXT_ERR_OK;
    }
    // Skips the length byte and the name to reach the next entry's length byte.
    i += 1 + n;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// Builds the hello this pairing expects for the received stream type and compares whole structs
// after copying the expected nonce into a copy of the received hello, so every field except the
// peer's random nonce must match.
Status CheckHello(const Config& config, const session::Hello& h) {
  auto expected = session::expectedHello(h.StreamType, config.admin, config.self.bundle);
  if (!expected) return base::Fail(expected.error());
  session::Hello got = h;
  got.Nonce = expected->Nonce;
  if (got != *expected) return base::Fail("session hello does not name this pairing");
  return base::Ok();
}

// Reads until the peer closes (or the context ends).
void Drain(netio::Conn& conn) {
  std::vector<uint8_t> buf(4096);
  while (conn.Read(buf)) {
  }
}

}  // namespace

// The context is handed to a shared_ptr with SSL_CTX_free, which also runs AlpnIndex's free
// callback for the stored ALPN string.
Result<std::shared_ptr<SSL_CTX>> ServerContext(const Config& config) {
  auto made = netio::NewTlsContext(true);
  if (!made) return base::Fail(made.error());
  std::shared_ptr<SSL_CTX> ctx(made->release(), SSL_CTX_free);
  SSL_CTX* c = ctx.get();
  // Empties the OpenSSL error queue so that OpenSSLError below describes only the calls made here.
  base::ClearOpenSSLErrors();
  if (SSL_CTX_set1_groups_list(c, config.faults.x25519_only ? "X25519" : "X25519MLKEM768") != 1)
    return base::Fail(base::OpenSSLError("agent: groups"));
  // other_certificate replaces both the certificate and its secret key, so the server still proves
  // possession of a key, but of a certificate the Admin is not paired with.
  const identity::Generated& presented = config.faults.other_certificate ? *config.faults.other_certificate : config.self;
  auto leaf = securechannel::ParseCertificate(presented.bundle.CertificateDER);
  if (!leaf) return base::Fail(leaf.error());
  base::PKey key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, presented.secrets.Ed25519.data(), 32));
  if (!key || SSL_CTX_use_certificate(c, leaf->get()) != 1 || SSL_CTX_use_PrivateKey(c, key.get()) != 1)
    return base::Fail(base::OpenSSLError("agent: certificate"));
  // The leaf is added again as a chain certificate, so the client receives the same certificate
  // twice.
  if (config.faults.certificate_twice && SSL_CTX_add1_chain_cert(c, leaf->get()) != 1)
    return base::Fail(base::OpenSSLError("agent: certificate chain"));
  // A fresh store replaces the default trust roots and is owned by the context from here on;
  // client certificates are verified against the certificates added below and nothing else.
  X509_STORE* store = X509_STORE_new();
  SSL_CTX_set_cert_store(c, store);
  std::vector<const identity::Bundle*> admins{&config.admin};
  for (const auto& d : config.delegations) admins.push_back(&d.Grant.Delegate);
  for (const identity::Bundle* admin : admins) {
    auto cert = securechannel::ParseCertificate(admin->CertificateDER);
    if (!cert) return base::Fail(cert.error());
    X509_STORE_add_cert(store, cert->get());
  }
  // A client certificate is mandatory; with no callback, OpenSSL's own verification decides, and
  // ServeSession's verify_connection then narrows acceptance to an exact byte match.
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  // No tickets, no session cache and no TLS 1.3 tickets: every connection runs a full handshake,
  // so the client certificate is presented and checked each time.
  SSL_CTX_set_options(c, SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(c, 0);
  // With no_alpn, no selection callback is installed, so the server never selects an application
  // protocol.
  if (!config.faults.no_alpn) {
    SSL_CTX_set_ex_data(c, AlpnIndex(), new std::string(config.faults.alpn));
    SSL_CTX_set_alpn_select_cb(c, SelectAlpn, nullptr);
  }
  return ctx;
}

// verify_connection refuses any client that presents other than exactly one certificate, or one
// that ForPeer does not recognise; the lambda holds config by reference and is used only within
// this call.
Report ServeSession(const base::Context& ctx, const Config& config, SSL_CTX* tls,
                    std::shared_ptr<netio::Conn> carrier) {
  Report report;
  netio::TlsOptions options;
  options.role = netio::TlsRole::kServer;
  options.verify_connection = [&config](const netio::ConnectionState& s) -> Status {
    if (s.peer_certificates.size() != 1 || !ForPeer(config, s.peer_certificates[0]))
      return base::Fail("agent: client certificate is not the paired Admin's");
    return base::Ok();
  };
  auto conn = netio::TlsConn::New(tls, std::move(carrier), options);
  if (!conn) {
    report.error = conn.error().Text();
    return report;
  }
  // On a failed handshake the connection is closed and the report carries only the error.
  if (auto st = (*conn)->HandshakeContext(ctx); !st) {
    report.error = "handshake: " + st.error().Text();
    (void)(*conn)->Close();
    return report;
  }
  // The session runs with the Admin the certificate names (the handshake
  // accepted only those).
  const auto state = (*conn)->ConnectionState();
  // ForPeer is asked again because the verify callback keeps no result; the fallback to the base
  // config applies only when the lookup finds nothing.
  const std::optional<Config> chosen =
      state.peer_certificates.empty() ? std::nullopt : ForPeer(config, state.peer_certificates[0]);
  report = ServeOpened(ctx, chosen ? *chosen : config, **conn);
  (void)(*conn)->Close();
  return report;
}

namespace {

// A logical stream being served: its parent's identifier, its stream id and
// the parent's own connection.
struct LogicalOf {
  std::string parent_session_id;
  uint32_t stream_id = 0;
  // Raw pointer to the parent's TLS connection; serveMultiplexed joins every stream thread before
  // it returns, so the pointer outlives each logical session that uses it.
  netio::Conn* parent = nullptr;
};

// Declared ahead because serveMultiplexed, defined before it, serves each stream with it.
Report serveOpened(const base::Context& ctx, const Config& config, netio::Conn& conn, const LogicalOf* logical);

// Compares byte by byte, with each marker char taken as unsigned; an empty marker matches any
// input, and input shorter than the marker never matches.
bool StartsWith(std::span<const uint8_t> bytes, std::string_view marker) {
  return bytes.size() >= marker.size() && std::equal(marker.begin(), marker.end(), bytes.begin(), [](char m, uint8_t b) {
           return static_cast<uint8_t>(m) == b;
         });
}

// The multiplexer's server side on a parent's TLS connection: every
// accepted stream is served on a thread of its own until the multiplexer
// ends (the Admin closed it, or the context ended); then every stream
// thread is joined.
void serveMultiplexed(const base::Context& ctx, const Config& config, netio::Conn& tls, const session::Info& parent_info,
                      Report& report) {
  // The multiplexer must not own the connection: the caller does, and this
  // returns only after the multiplexer and every stream are gone.
  std::shared_ptr<netio::Conn> parent(std::shared_ptr<netio::Conn>{}, &tls);
  // The same stream window as the Admin grants (1 MiB) rather than the
  // 256 KiB minimum, so that data towards the Agent is not held to a
  // quarter of what flows the other way.
  auto mux = yamux::Session::Server(parent, session::MultiplexAdminConfig());
  // On failure only the error is set; multiplexed stays false and no stream is served.
  if (!mux) {
    report.error = "start multiplexer: " + mux.error().Text();
    return;
  }
  // Set before on_multiplex so the observer sees it, while logical_streams is still 0.
  report.multiplexed = true;
  if (config.on_multiplex) config.on_multiplex(report);
  // std::list keeps each Worker's address stable across emplace_back and remove_if; done is shared
  // with the thread so the flag outlives whichever side finishes first, and the jthread joins when
  // its Worker is destroyed.
  struct Worker {
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
    std::jthread thread;
  };
  std::list<Worker> workers;
  for (;;) {
    auto stream = (*mux)->AcceptStream(ctx);
    // Fails once the multiplexer ends or the context ends, which is the only way out of this loop.
    if (!stream) break;
    ++report.logical_streams;
    // Each stream's own thread writes its frames when the connection is
    // free, rather than handing every batch to the writer thread.
    (*stream)->SetDirectWrites(true);
    // Finished workers are pruned before each new one is added, so the list does not grow with
    // every stream; destroying them joins threads that set done as their last step.
    workers.remove_if([](const Worker& w) { return w.done->load(); });
    Worker& w = workers.emplace_back();
    // ctx, config, tls and parent_info are captured by reference; every thread is joined before
    // this function returns, so those references outlive the threads.
    w.thread = std::jthread([&ctx, &config, &tls, &parent_info, parent, stream = *stream, done = w.done] {
      const uint32_t id = stream->StreamID();
      auto conn = session::LogicalConnection(stream, id, parent, parent_info);
      // The logical session's report names the parent's session and this stream; tls is kept for
      // the unscoped_logical fault.
      const LogicalOf of{parent_info.SessionID, id, &tls};
      Report r = serveOpened(ctx, config, *conn, &of);
      (void)conn->Close();
      if (config.on_logical) config.on_logical(r);
      // Stored last, after the observer has run, so remove_if only ever joins a thread that is
      // about to exit.
      done->store(true);
    });
  }
  (void)(*mux)->Close();
  workers.clear();  // joins: the streams fail once the multiplexer is closed
}

// The diagnostic faults for a reachability challenge, applied to the
// answer about to be sent; false when the session ends unanswered.
bool reachabilityFaults(const base::Context& ctx, const Faults& f, session::DiagnosticResponse& response,
                        Report& report) {
  // fetch_add returns the earlier count, shared through the shared_ptr by every copy of these
  // faults; with drop_challenges = 2, the calls that see 0 and 1 are dropped and the one that sees
  // 2 is answered. The counter is touched only while drop_challenges is positive.
  if (f.drop_challenges > 0 && f.challenges_dropped->fetch_add(1) < f.drop_challenges) {
    report.error = "dropped diagnostic challenge";
    return false;
  }
  // The delay is waited on the session's context; a true result from WaitFor ends the session with
  // nothing sent.
  if (f.answer_delay.count() > 0 && ctx.WaitFor(f.answer_delay)) return false;
  // Flips the lowest bit of the last byte; the challenge's length was already checked against
  // kChallengeSize.
  if (f.wrong_echo) response.Challenge.back() ^= 1;
  return true;
}

// One diagnostic challenge and its answer; on a parent that was asked a
// marked question, the multiplexer follows when the Agent can multiplex.
void serveDiagnostic(const base::Context& ctx, const Config& config, netio::Conn& conn, const session::Info& info,
                     Report& report, bool top) {
  // The Admin may open a diagnostic session and close it unasked, with or
  // without closing its TLS first: a stream that ends before a whole frame
  // came is no error, a frame that is no request is.
  auto payload = protocol::ReadPayload(conn);
  // A stream that ends before a whole payload returns with no error and an empty diagnostic field.
  if (!payload) return;
  session::DiagnosticRequest request;
  if (auto st = codec::Unmarshal(*payload, request); !st) {
    report.error = "decode diagnostic challenge: " + st.error().Text();
    return;
  }
  if (request.Challenge.size() != session::kChallengeSize) {
    report.error = "diagnostic challenge of " + std::to_string(request.Challenge.size()) + " bytes";
    return;
  }
  // The path marker is tested first and the multiplex marker only when it fails, so a challenge
  // that starts with both counts as a path question.
  const bool path = StartsWith(request.Challenge, session::kPathMarker);
  const bool multiplex = !path && StartsWith(request.Challenge, session::kMultiplexMarker);
  report.diagnostic = path ? "path" : multiplex ? "multiplex" : "reachability";
  session::DiagnosticResponse response;
  response.Challenge = request.Challenge;
  // Seconds since the Unix epoch, taken from the system clock.
  response.AgentTime =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Only marked questions carry capabilities; a reachability answer announces none.
  if (path || multiplex) response.Capabilities = config.capabilities;
  const Faults& f = config.faults;
  // The counter advances only for path answers, and only while capabilities_change_after is
  // non-negative; with a value of 2, the first two answers announce config.capabilities and the
  // third onwards later_capabilities.
  if (path && f.capabilities_change_after >= 0 && f.path_answers->fetch_add(1) >= f.capabilities_change_after)
    response.Capabilities = f.later_capabilities;
  // The offer callback is called again for every path answer, so each answer carries the offer as
  // it stands at that moment.
  if (path && config.direct_offer) response.Direct = config.direct_offer();
  // The reachability faults apply only to unmarked challenges; the marked questions are answered
  // unchanged.
  if (!path && !multiplex && !reachabilityFaults(ctx, config.faults, response, report)) return;
  if (auto st = protocol::Write(conn, response); !st) {
    report.error = "write diagnostic answer: " + st.error().Text();
    return;
  }
  // Only a top-level connection that was asked a marked question, and whose config holds the
  // multiplex capability, goes on to serve streams; otherwise the session ends after the answer.
  if (top && (path || multiplex) && Multiplexes(config)) serveMultiplexed(ctx, config, conn, info, report);
}

// The steps must run in protocol order; each failure goes through fail, which records the error
// and returns the report filled so far.
Report serveOpened(const base::Context& ctx, const Config& config, netio::Conn& tls, const LogicalOf* logical) {
  Report report;
  if (logical) {
    report.parent_session_id = logical->parent_session_id;
    report.stream_id = logical->stream_id;
  }
  Interrupt interrupt(ctx, tls);
  const Faults& f = config.faults;
  auto fail = [&](std::string what, const Error& e) {
    report.error = what + ": " + e.Text();
    return report;
  };

  session::Hello hello;
  if (auto st = protocol::Read(tls, hello); !st) return fail("read hello", st.error());
  if (auto st = CheckHello(config, hello); !st) return fail("check hello", st.error());
  report.stream_type = hello.StreamType;
  report.admin_subject = hello.AdminSubject;
  // Checked after the hello, because the permitted stream types depend on the stream type it
  // names; the validity window is checked against the current system time.
  if (config.grant) {
    // A delegate is served only while its grant holds and only for what it
    // permits; anything else ends the session unacknowledged.
    if (auto st = authorization::VerifyDelegation(std::chrono::system_clock::now(), *config.grant); !st)
      return fail("check delegation", st.error());
    if (auto st = GrantAllows(*config.grant, hello.StreamType); !st) return fail("check delegation", st.error());
    report.grant = config.grant->Grant;
  }
  // The test is notified before draining, so a virtual-time test advances its clock only once the
  // Admin is actually waiting.
  if (f.silent_hello) {
    if (f.on_silent) f.on_silent("hello");
    Drain(tls);
    report.error = "silent after hello";
    return report;
  }
  // The version and nonce length come from the faults (1 and 32 by default); the nonce is filled
  // with random bytes.
  session::HelloAck ack{f.ack_version, session::Bytes(f.ack_nonce_size)};
  RAND_bytes(ack.Nonce.data(), static_cast<int>(ack.Nonce.size()));
  if (auto st = protocol::Write(tls, ack); !st) return fail("write acknowledgement", st.error());

  // The unscoped fault derives on the parent, whose TLS state is the same
  // but which offers no scope.
  netio::Conn& derive_on = logical && f.unscoped_logical ? *logical->parent : tls;
  auto info = session::deriveInfo(derive_on, ack.Version, ack.Nonce, hello);
  if (!info) return fail("derive session", info.error());
  report.session_id = info->SessionID;

  session::DualProofFrame admin_frame;
  if (auto st = protocol::Read(tls, admin_frame); !st) return fail("read admin proof", st.error());
  // The message the Admin must have signed, built from this connection and the derived session.
  auto message = session::dualProofMessage(tls, *info, config.admin, config.self.bundle);
  if (!message) return fail("proof message", message.error());
  if (auto st = session::verifyDualProofFrame(identity::kRoleAdmin, session::kAdminProofLabel, *message, config.admin,
                                              admin_frame);
      !st)
    return fail("verify admin proof", st.error());
  report.admin_proof_verified = true;
  if (f.silent_proof) {
    if (f.on_silent) f.on_silent("proof");
    Drain(tls);
    report.error = "silent after admin proof";
    return report;
  }

  // A copy of the session info, so proof_stream_type changes only what the Agent signs, not the
  // session that is reported or served.
  session::Info signed_info = *info;
  if (!f.proof_stream_type.empty()) signed_info.StreamType = f.proof_stream_type;
  auto signed_message = session::dualProofMessage(tls, signed_info, config.admin, config.self.bundle);
  if (!signed_message) return fail("proof message", signed_message.error());
  auto proof = identity::SignProof(config.self.bundle, config.self.secrets, f.proof_label, *signed_message);
  if (!proof) return fail("sign proof", proof.error());
  // Version, profile and role come from the faults, so each of them can be sent wrong on its own.
  session::DualProofFrame mine{f.proof_version, f.proof_profile, f.proof_role, std::move(*proof)};
  if (auto st = protocol::Write(tls, mine); !st) return fail("write proof", st.error());
  if (hello.StreamType == session::kStreamDiagnostic) {
    // Only a top-level connection (no logical parent) may go on to serve the multiplexer.
    serveDiagnostic(ctx, config, tls, *info, report, logical == nullptr);
    return report;
  }
  if (config.serve_stream) {
    config.serve_stream(ctx, report, tls);
    return report;
  }
  Drain(tls);
  return report;
}

}  // namespace

// Compares exact DER bytes, checking the paired Admin first and then the delegations in order; the
// first match wins, and a delegate's Config is a copy with the admin replaced and the grant set.
std::optional<Config> ForPeer(const Config& config, const std::vector<uint8_t>& certificate) {
  if (config.admin.CertificateDER == certificate) return config;
  for (const auto& d : config.delegations)
    if (d.Grant.Delegate.CertificateDER == certificate) {
      Config chosen = config;
      chosen.admin = d.Grant.Delegate;
      chosen.grant = d;
      return chosen;
    }
  return std::nullopt;
}

// File needs at least one file root and TCP forwarding at least one target; both the diagnostic
// and path-selection types need the Diagnostic permission, and any other type is refused.
Status GrantAllows(const state::SignedDelegation& grant, std::string_view stream_type) {
  const state::Permission& p = grant.Grant.Permissions;
  const bool allowed = stream_type == session::kStreamFile          ? !p.FileRoots.empty()
                       : stream_type == session::kStreamShell       ? p.Shell
                       : stream_type == session::kStreamTCPForward  ? !p.TCPTargets.empty()
                       : stream_type == session::kStreamDiagnostic  ? p.Diagnostic
                       : stream_type == session::kStreamPathSelection ? p.Diagnostic
                                                                      : false;
  if (allowed) return base::Ok();
  return base::Fail("delegation " + grant.Grant.GrantID + " does not authorize " + std::string(stream_type));
}

bool Multiplexes(const Config& config) {
  return std::find(config.capabilities.begin(), config.capabilities.end(), session::kCapabilityMultiplex) !=
         config.capabilities.end();
}

// A top-level session: no logical parent, so a marked diagnostic question may go on to
// multiplexing.
Report ServeOpened(const base::Context& ctx, const Config& config, netio::Conn& tls) {
  return serveOpened(ctx, config, tls, nullptr);
}

void ReportLog::Add(const Report& r) {
  // Appends and notifies under the lock, so WaitFor's predicate always sees a complete vector.
  std::lock_guard lk(mu_);
  reports_.push_back(r);
  cv_.notify_all();
}

std::function<void(const Report&)> ReportLog::Callback() {
  // Captures this; the log must outlive every use of the returned callback.
  return [this](const Report& r) { Add(r); };
}

// Returns a copy taken under the lock, so callers may read it while serving threads keep adding.
std::vector<Report> ReportLog::All() const {
  std::lock_guard lk(mu_);
  return reports_;
}

bool ReportLog::WaitFor(const std::function<bool(const std::vector<Report>&)>& done,
                        std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  // The predicate is evaluated under the lock on each wake-up; at the timeout, the result is
  // whatever the predicate gives at that moment.
  return cv_.wait_for(lk, timeout, [&] { return done(reports_); });
}

}  // namespace brantel::testagent
