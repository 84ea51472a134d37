/*
 * Tests TlsConn end to end over socket pairs and loopback TCP. Contexts builds a client and a
 * server SSL_CTX around a self-signed Identity that the client trusts directly. MakePair wraps
 * both ends of a socket pair in TlsConn objects and runs the two handshakes at once, because each
 * blocks on the other. Each test then drives reads, writes, deadlines, closes or handshake
 * failures, using separate threads where one side must block, and checks the exact errors, the
 * negotiated state and the bytes that arrive.
 */
#include "internal/netio/tls.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <future>
#include <thread>

#include "internal/netio/deadline_scope.h"
#include "internal/netio/hybrid_group_internal.h"
#include "internal/netio/internal.h"
#include "internal/netio/socket.h"

namespace brantel::netio {
namespace {

using namespace std::chrono_literals;
using base::Is;

// Views the characters of s as bytes without copying, so the view lasts only as long as s's
// storage; the literals passed here live for the whole program.
std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// A self-signed Ed25519 certificate for one DNS name.
struct Identity {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  // Builds a v3 certificate (the version field is zero-based, so 2 means v3) with serial 1, valid
  // from one hour before now to one hour after. Subject and issuer are the same CN, so it verifies
  // only by being in the trust store itself.
  explicit Identity(const char* name) {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_NAME* subject = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
    X509_set_issuer_name(cert, subject);
    X509_set_pubkey(cert, key);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    std::string san = std::string("DNS:") + name;
    // The subject alternative name carries the DNS name. SSL_set1_host in ClientOptions checks
    // against it, which is what makes other.test fail with a hostname mismatch.
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, san.c_str());
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    // Ed25519 signs without a separate digest, so the digest argument is null.
    X509_sign(cert, key, nullptr);
  }
  ~Identity() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  // DER encoding of the certificate, for comparing with the peer_certificates a connection
  // reports. i2d_X509 allocates the buffer when p starts null, so it is freed with OPENSSL_free
  // after copying.
  std::vector<uint8_t> Der() const {
    unsigned char* p = nullptr;
    int n = i2d_X509(cert, &p);
    std::vector<uint8_t> out(p, p + n);
    OPENSSL_free(p);
    return out;
  }
};

// ALPN wire format: a length byte of 9, then the nine characters of brantel/1. Where it is used,
// sizeof kAlpn - 1 drops the literal's terminating NUL, so only those ten bytes are sent.
const unsigned char kAlpn[] = "\x09" "brantel/1";

// Server ALPN callback: picks the first of the server's protocols that the client also offered.
// With no overlap, SSL_select_next_proto does not return OPENSSL_NPN_NEGOTIATED, and the handshake
// ends with a fatal alert instead of going on without a protocol. sel points into one of the two
// lists, and both outlive the callback.
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
  unsigned char* sel = nullptr;
  if (SSL_select_next_proto(&sel, outlen, kAlpn, sizeof kAlpn - 1, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  *out = sel;
  return SSL_TLSEXT_ERR_OK;
}

// One client and one server context per test. Both sides get the given group lists, by default
// only the hybrid group, so a test can force a group mismatch or a HelloRetryRequest. The server
// presents server_id and picks ALPN; the client trusts exactly that certificate, requires peer
// verification and offers brantel/1.
struct Contexts {
  Identity server_id{"agent.test"};
  SslCtxPtr client, server;
  explicit Contexts(const char* client_groups = "X25519MLKEM768", const char* server_groups = "X25519MLKEM768") {
    auto c = NewTlsContext(false);
    auto s = NewTlsContext(true);
    EXPECT_TRUE(c.has_value() && s.has_value());
    client = std::move(*c);
    server = std::move(*s);
    EXPECT_EQ(SSL_CTX_set1_groups_list(client.get(), client_groups), 1);
    EXPECT_EQ(SSL_CTX_set1_groups_list(server.get(), server_groups), 1);
    EXPECT_EQ(SSL_CTX_use_certificate(server.get(), server_id.cert), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey(server.get(), server_id.key), 1);
    SSL_CTX_set_alpn_select_cb(server.get(), SelectAlpn, nullptr);
    // No session tickets, so nothing can be resumed (did_resume stays false) and no ticket
    // messages follow the handshake.
    SSL_CTX_set_num_tickets(server.get(), 0);
    X509_STORE* store = SSL_CTX_get_cert_store(client.get());
    // The self-signed certificate is its own trust anchor.
    X509_STORE_add_cert(store, server_id.cert);
    SSL_CTX_set_verify(client.get(), SSL_VERIFY_PEER, nullptr);
    // SSL_CTX_set_alpn_protos reports success with 0, unlike the calls above, which return 1.
    EXPECT_EQ(SSL_CTX_set_alpn_protos(client.get(), kAlpn, sizeof kAlpn - 1), 0);
  }
};

// Client settings that TlsConn applies before its handshake: SNI and the certificate host-name
// check both use host. The string is copied into the lambda so c_str stays valid for every call.
// If either OpenSSL call fails, configure returns an error.
TlsOptions ClientOptions(const char* host = "agent.test") {
  TlsOptions o;
  o.role = TlsRole::kClient;
  std::string h = host;
  o.configure = [h](SSL* ssl) -> Status {
    if (SSL_set_tlsext_host_name(ssl, h.c_str()) != 1 || SSL_set1_host(ssl, h.c_str()) != 1)
      return base::Fail("set host");
    return base::Ok();
  };
  return o;
}

// The server needs no per-connection settings; everything is on the server context.
TlsOptions ServerOptions() {
  TlsOptions o;
  o.role = TlsRole::kServer;
  return o;
}

// The carriers are kept so a test can close the socket directly, bypassing TLS.
struct TlsPair {
  std::shared_ptr<SocketConn> client_carrier, server_carrier;
  std::shared_ptr<TlsConn> client, server;
};

// With handshake set, the server handshakes on another thread while the client handshakes here.
// Over one socket pair each side waits for the other's messages, so running them one after the
// other would block forever. Tests that pass false drive the handshake themselves or let the first
// Read or Write start it.
TlsPair MakePair(Contexts& ctx, TlsOptions client_options = ClientOptions(), bool handshake = true) {
  TlsPair p;
  auto sp = SocketPair();
  EXPECT_TRUE(sp.has_value());
  p.client_carrier = sp->first;
  p.server_carrier = sp->second;
  auto c = TlsConn::New(ctx.client.get(), p.client_carrier, std::move(client_options));
  auto s = TlsConn::New(ctx.server.get(), p.server_carrier, ServerOptions());
  EXPECT_TRUE(c.has_value() && s.has_value());
  p.client = *c;
  p.server = *s;
  if (handshake) {
    auto server_done = std::async(std::launch::async, [&] { return p.server->Handshake(); });
    auto cs = p.client->Handshake();
    auto ss = server_done.get();
    EXPECT_TRUE(cs.has_value()) << cs.error().Text();
    EXPECT_TRUE(ss.has_value()) << ss.error().Text();
  }
  return p;
}

// A single Read of up to 4096 bytes; the short messages in these tests are expected to arrive
// whole in one call. On error it records a failure and returns an empty string.
std::string ReadSome(Conn& c) {
  std::vector<uint8_t> buf(4096);
  auto n = c.Read(buf);
  EXPECT_TRUE(n.has_value()) << n.error().Text();
  return n ? std::string(buf.begin(), buf.begin() + *n) : "";
}

TEST(Tls, HybridHandshakeReportsStateAndExporterAgrees) {
  Contexts ctx;
  auto p = MakePair(ctx);
  for (auto* side : {p.client.get(), p.server.get()}) {
    auto st = side->ConnectionState();
    EXPECT_TRUE(st.handshake_complete);
    // 0x0304 is the TLS 1.3 version code.
    EXPECT_EQ(st.version, 0x0304);
    EXPECT_EQ(st.group, 4588);
    EXPECT_EQ(st.group_name, "X25519MLKEM768");
    EXPECT_EQ(st.cipher_suite, "TLS_AES_256_GCM_SHA384");
    EXPECT_EQ(st.negotiated_protocol, "brantel/1");
    EXPECT_TRUE(st.negotiated_protocol_is_mutual);
    EXPECT_FALSE(st.did_resume);
    EXPECT_EQ(st.server_name, "agent.test");
  }
  auto cs = p.client->ConnectionState();
  ASSERT_EQ(cs.peer_certificates.size(), 1u);
  EXPECT_EQ(cs.peer_certificates[0], ctx.server_id.Der());
  // The client sends no certificate, since the server context never asks for one.
  EXPECT_TRUE(p.server->ConnectionState().peer_certificates.empty());

  // Exported keying material comes from the shared secret. The same label and context give the
  // same 32 bytes on both ends, while a different context (bytes of 8 instead of 7) gives
  // different bytes.
  const std::vector<uint8_t> context(32, 7);
  auto a = cs.export_keying_material("brantel session id v1", context, 32);
  auto b = p.server->ConnectionState().export_keying_material("brantel session id v1", context, 32);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(*a, *b);
  auto other = cs.export_keying_material("brantel session id v1", std::vector<uint8_t>(32, 8), 32);
  EXPECT_NE(*a, *other);

  // Data both ways, and the facets are found through the Conn interface.
  ASSERT_TRUE(p.client->Write(Bytes("hello")).has_value());
  EXPECT_EQ(ReadSome(*p.server), "hello");
  Conn& as_conn = *p.client;
  // TlsConn's base classes supply these facets. SessionScoper is not among them, so FacetOf
  // returns null for it.
  EXPECT_NE(FacetOf<ConnectionStateSource>(as_conn), nullptr);
  EXPECT_NE(FacetOf<HandshakeRunner>(as_conn), nullptr);
  EXPECT_NE(FacetOf<CloseWriter>(as_conn), nullptr);
  EXPECT_EQ(FacetOf<SessionScoper>(as_conn), nullptr);
  // A second handshake call returns the first result.
  EXPECT_TRUE(p.client->Handshake().has_value());
}

// There is no explicit Handshake call: the client's Write starts the client's handshake and the
// server's Read on the other thread starts the server's, so both must run at the same time.
TEST(Tls, ImplicitHandshakeOnFirstReadAndWrite) {
  Contexts ctx;
  auto p = MakePair(ctx, ClientOptions(), /*handshake=*/false);
  std::thread server([&] { EXPECT_EQ(ReadSome(*p.server), "ping"); });
  ASSERT_TRUE(p.client->Write(Bytes("ping")).has_value());
  server.join();
  EXPECT_EQ(p.client->ConnectionState().group_name, "X25519MLKEM768");
}

TEST(Tls, X25519OnlyPeerFailsToNegotiate) {
  // The client offers only X25519 and the server accepts only the hybrid group, so no key share
  // can be agreed. The server reports its own reason, and the client reports the server's
  // handshake_failure alert, number 40.
  Contexts ctx(/*client=*/"X25519", /*server=*/"X25519MLKEM768");
  auto p = MakePair(ctx, ClientOptions(), false);
  auto server_done = std::async(std::launch::async, [&] { return p.server->Handshake(); });
  auto cs = p.client->Handshake();
  auto ss = server_done.get();
  ASSERT_FALSE(ss.has_value());
  EXPECT_EQ(ss.error().Text(), "tls handshake: no suitable key share");
  ASSERT_FALSE(cs.has_value());
  EXPECT_EQ(cs.error().Text(), "tls handshake: sslv3 alert handshake failure (SSL alert number 40)");
  // The failure sticks.
  std::vector<uint8_t> buf(4);
  // Read does not retry the handshake: it returns the first handshake error unchanged.
  EXPECT_EQ(p.client->Read(buf).error().Text(), cs.error().Text());
}

TEST(Tls, HelloRetryRequestReachesHybridGroup) {
  // The client's first key share is X25519; the server asks again for the
  // hybrid group, the only one it accepts.
  Contexts ctx(/*client=*/"X25519:X25519MLKEM768", /*server=*/"X25519MLKEM768");
  auto p = MakePair(ctx);
  // The client's state reports the group from the retry, not the X25519 share it sent first.
  EXPECT_EQ(p.client->ConnectionState().group, kX25519MLKEM768);
  EXPECT_EQ(p.server->ConnectionState().group_name, "X25519MLKEM768");
  ASSERT_TRUE(p.client->Write(Bytes("after retry")).has_value());
  EXPECT_EQ(ReadSome(*p.server), "after retry");
}

TEST(Tls, WrongServerNameFailsVerification) {
  Contexts ctx;
  // The server's certificate names agent.test, so the SSL_set1_host check for other.test fails
  // during certificate verification. The server's own result is not checked.
  auto p = MakePair(ctx, ClientOptions("other.test"), false);
  auto server_done = std::async(std::launch::async, [&] { return p.server->Handshake(); });
  auto cs = p.client->Handshake();
  (void)server_done.get();
  ASSERT_FALSE(cs.has_value());
  EXPECT_EQ(cs.error().Text(), "tls handshake: certificate verify failed (hostname mismatch)");
}

TEST(Tls, CallbackErrorsComeBackUnchanged) {
  static const base::Error kProfile("connection does not meet required profile x");
  {
    Contexts ctx;
    auto opts = ClientOptions();
    // verify_connection runs after OpenSSL's own checks passed and sees the full state, exporter
    // included. The error it returns fails the client's handshake.
    opts.verify_connection = [](const ConnectionState& st) -> Status {
      EXPECT_TRUE(st.handshake_complete);
      EXPECT_EQ(st.group, 4588);
      EXPECT_TRUE(st.export_keying_material != nullptr);
      return base::Fail(kProfile);
    };
    auto p = MakePair(ctx, std::move(opts), false);
    auto server_done = std::async(std::launch::async, [&] { return p.server->Handshake(); });
    auto cs = p.client->Handshake();
    ASSERT_FALSE(cs.has_value());
    EXPECT_TRUE(cs.error().SameAs(kProfile));
    // Closing the client ends the carrier, so the server's handshake returns with whatever it had
    // reached and its future can be joined.
    p.client->Close();
    (void)server_done.get();
  }
  {
    // An OpenSSL verify callback that records its own error.
    Contexts ctx;
    // Static so that the captureless lambda below can use it; that lambda must convert to a plain
    // function pointer for SSL_set_verify.
    static const base::Error kMismatch("peer certificate does not match paired identity");
    auto opts = ClientOptions();
    auto configure = opts.configure;
    // Wraps the default configure: it installs a per-connection verify callback and then still
    // sets the host name.
    opts.configure = [configure](SSL* ssl) -> Status {
      // The callback finds its SSL object through the store context's ex data, records kMismatch
      // and returns 0, which fails verification. HandshakeContext then returns kMismatch instead
      // of an OpenSSL reason string.
      SSL_set_verify(ssl, SSL_VERIFY_PEER, [](int, X509_STORE_CTX* store) -> int {
        auto* s = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
        SetTlsError(s, kMismatch);
        return 0;
      });
      return configure(ssl);
    };
    auto p = MakePair(ctx, std::move(opts), false);
    auto server_done = std::async(std::launch::async, [&] { return p.server->Handshake(); });
    auto cs = p.client->Handshake();
    ASSERT_FALSE(cs.has_value());
    EXPECT_TRUE(cs.error().SameAs(kMismatch));
    (void)server_done.get();
  }
}

TEST(Tls, ContextEndDuringHandshakeReportsContextError) {
  Contexts ctx;
  // The server side never answers: the client waits for its hello reply.
  {
    auto p = MakePair(ctx, ClientOptions(), false);
    // A 300 ms deadline ends the wait with the context's own DeadlineExceeded error.
    auto [c, cancel] = base::WithTimeout(base::Background(), 300ms);
    auto st = p.client->HandshakeContext(c);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(Is(st.error(), base::ErrDeadlineExceeded())) << st.error().Text();
  }
  {
    auto p = MakePair(ctx, ClientOptions(), false);
    auto [c, cancel] = base::WithCancel(base::Background());
    // Cancels after 100 ms. The result is the context's error as it is, with no tls prefix.
    std::thread canceler([&, cancel = cancel] {
      std::this_thread::sleep_for(100ms);
      cancel();
    });
    auto st = p.client->HandshakeContext(c);
    canceler.join();
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(Is(st.error(), base::ErrCanceled())) << st.error().Text();
    EXPECT_EQ(st.error().Text(), "context canceled");
  }
}

TEST(Tls, ReadDeadlineAndCloseWakeBlockedRead) {
  Contexts ctx;
  auto p = MakePair(ctx);
  std::vector<uint8_t> buf(16);
  Result<size_t> got = 0;
  std::thread reader([&] { got = p.client->Read(buf); });
  // The sleep gives the reader time to block on the carrier before the deadline is moved to now.
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(p.client->SetReadDeadline(Clock::now()).has_value());
  reader.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), base::ErrTimeout()));
  // The session survives a read time-out.
  ASSERT_TRUE(p.client->SetReadDeadline(TimePoint{}).has_value());
  // With the deadline cleared by TimePoint{}, the server's record arrives intact, so the timed-out
  // read left the session usable.
  ASSERT_TRUE(p.server->Write(Bytes("after")).has_value());
  EXPECT_EQ(ReadSome(*p.client), "after");

  std::thread reader2([&] { got = p.client->Read(buf); });
  std::this_thread::sleep_for(50ms);
  // Close from another thread wakes reader2 with ErrClosed. After that, Write and a second Close
  // both report ErrClosed too.
  ASSERT_TRUE(p.client->Close().has_value());
  reader2.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), base::ErrClosed())) << got.error().Text();
  EXPECT_TRUE(Is(p.client->Write(Bytes("x")).error(), base::ErrClosed()));
  EXPECT_TRUE(Is(p.client->Close().error(), base::ErrClosed()));
}

TEST(Tls, CloseSendsCloseNotifyAndCarrierEndWithoutItIsUnexpected) {
  Contexts ctx;
  {
    auto p = MakePair(ctx);
    // Close sends close_notify before closing the carrier, and the server's Read reports that as
    // ErrEOF.
    ASSERT_TRUE(p.client->Close().has_value());
    std::vector<uint8_t> buf(16);
    auto r = p.server->Read(buf);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), base::ErrEOF())) << r.error().Text();
  }
  {
    auto p = MakePair(ctx);
    ASSERT_TRUE(p.client_carrier->Close().has_value());  // no close_notify
    std::vector<uint8_t> buf(16);
    // The server sees the socket end without a close_notify first, which is ErrUnexpectedEOF
    // rather than ErrEOF.
    auto r = p.server->Read(buf);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), base::ErrUnexpectedEOF())) << r.error().Text();
  }
}

TEST(Tls, CloseWriteHalfCloses) {
  Contexts ctx;
  auto p = MakePair(ctx);
  ASSERT_TRUE(p.client->Write(Bytes("request")).has_value());
  // CloseWrite sends close_notify but keeps the connection open. The client's own writes then
  // fail, while the server still reads the earlier data and then gets EOF.
  ASSERT_TRUE(p.client->CloseWrite().has_value());
  EXPECT_EQ(p.client->Write(Bytes("more")).error().Text(), "tls: protocol is shutdown");
  EXPECT_EQ(ReadSome(*p.server), "request");
  std::vector<uint8_t> buf(16);
  auto r = p.server->Read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), base::ErrEOF())) << r.error().Text();
  // The other direction goes on.
  ASSERT_TRUE(p.server->Write(Bytes("response")).has_value());
  EXPECT_EQ(ReadSome(*p.client), "response");
  // The server's full Close gives the client its EOF in turn.
  ASSERT_TRUE(p.server->Close().has_value());
  r = p.client->Read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), base::ErrEOF())) << r.error().Text();
}

TEST(Tls, WriteTimeoutBreaksWriteSideAndCloseWakesWriter) {
  Contexts ctx;
  std::vector<uint8_t> big(32 << 20, 0x33);  // more than the carrier buffers; the peer does not read
  {
    auto p = MakePair(ctx);
    Result<size_t> wrote = 0;
    std::thread writer([&] { wrote = p.client->Write(big); });
    // The Write blocks once the socket buffer fills, because the server never reads; the sleep
    // lets it reach that point.
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(p.client->SetWriteDeadline(Clock::now()).has_value());
    writer.join();
    ASSERT_FALSE(wrote.has_value());
    EXPECT_TRUE(Is(wrote.error(), base::ErrTimeout()));
    // A record may have been cut: the write side stays broken.
    ASSERT_TRUE(p.client->SetWriteDeadline(TimePoint{}).has_value());
    auto again = p.client->Write(Bytes("x"));
    ASSERT_FALSE(again.has_value());
    // Even with the deadline cleared, the error is still the original ErrTimeout, and every later
    // write repeats it.
    EXPECT_TRUE(Is(again.error(), base::ErrTimeout()));
  }
  {
    auto p = MakePair(ctx);
    Result<size_t> wrote = 0;
    std::thread writer([&] { wrote = p.client->Write(big); });
    std::this_thread::sleep_for(100ms);
    // Close while a write is blocked wakes the writer with ErrClosed. Because a write is in
    // progress, Close does not try to send close_notify.
    ASSERT_TRUE(p.client->Close().has_value());
    writer.join();
    ASSERT_FALSE(wrote.has_value());
    EXPECT_TRUE(Is(wrote.error(), base::ErrClosed())) << wrote.error().Text();
  }
}

TEST(Tls, CloseInBackgroundEndsBlockedReadWithCloseNotify) {
  Contexts ctx;
  auto p = MakePair(ctx);
  Result<size_t> got = 0;
  std::thread reader([&] {
    std::vector<uint8_t> buf(8);
    got = p.client->Read(buf);
  });
  std::this_thread::sleep_for(50ms);
  // CloseInBackground has to both wake the blocked reader with ErrClosed and get a close_notify to
  // the server; the checks below confirm both.
  CloseInBackground(p.client);
  reader.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), base::ErrClosed())) << got.error().Text();
  // The peer got close_notify.
  std::vector<uint8_t> buf(8);
  auto r = p.server->Read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), base::ErrEOF())) << r.error().Text();
}

// A deadline scope on the TLS connection reaches its carrier: the context's
// end ends a blocked read, and the session goes on after the scope.
TEST(Tls, DeadlineScopeEndsBlockedReadAndKeepsTheSession) {
  Contexts ctx;
  auto p = MakePair(ctx);
  {
    auto [c, cancel] = base::WithCancel(base::Background());
    DeadlineScope scope(c, *p.client, 60s);
    // The scope must be applied before the read starts.
    ASSERT_TRUE(scope.Applied().has_value());
    // The cancel may run before or after Read starts blocking. Either way the read ends, and
    // Report turns its carrier error into the context's cause, ErrCanceled.
    std::thread canceler([&] { cancel(); });
    std::vector<uint8_t> buf(8);
    auto got = p.client->Read(buf);
    canceler.join();
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(Is(scope.Report(got.error()), base::ErrCanceled())) << got.error().Text();
  }
  // After the scope ends, a new read gets the server's data, so the cancel left the session
  // usable.
  ASSERT_TRUE(p.server->Write(Bytes("after")).has_value());
  std::vector<uint8_t> buf(8);
  auto n = p.client->Read(buf);
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)), "after");
}

TEST(Tls, FullDuplexLargeTransferBothWays) {
  Contexts ctx;
  auto p = MakePair(ctx);
  // 6 MiB each way in 50000-byte writes: 125 full writes, then a last one of 6291456 - 6250000 =
  // 41456 bytes, cut by the min.
  const size_t size = 6 << 20;
  // Each byte depends on its position and a per-direction salt (1 from client to server, 2 back),
  // so data that crossed directions or shifted fails the comparison. For example, i = 1 with salt
  // 1 gives 132.
  auto pattern = [](size_t i, uint8_t salt) { return static_cast<uint8_t>((i * 131 + salt + (i >> 12)) & 0xff); };
  auto writer = [&](TlsConn& out, uint8_t salt) {
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; ++i) data[i] = pattern(i, salt);
    for (size_t off = 0; off < size; off += 50000) {
      auto n = out.Write(std::span(data).subspan(off, std::min<size_t>(50000, size - off)));
      if (!n) return false;
    }
    return true;
  };
  auto reader = [&](TlsConn& in, uint8_t salt) {
    std::vector<uint8_t> got(size);
    size_t have = 0;
    // Read may return any amount up to the space left, so the loop continues until size bytes have
    // arrived.
    while (have < size) {
      auto n = in.Read(std::span(got).subspan(have));
      if (!n) return false;
      have += *n;
    }
    for (size_t i = 0; i < size; ++i)
      if (got[i] != pattern(i, salt)) return false;
    return true;
  };
  // Four threads at once: each side reads in one thread and writes in another.
  auto w1 = std::async(std::launch::async, writer, std::ref(*p.client), 1);
  auto w2 = std::async(std::launch::async, writer, std::ref(*p.server), 2);
  auto r1 = std::async(std::launch::async, reader, std::ref(*p.server), 1);
  auto r2 = std::async(std::launch::async, reader, std::ref(*p.client), 2);
  EXPECT_TRUE(w1.get());
  EXPECT_TRUE(w2.get());
  EXPECT_TRUE(r1.get());
  EXPECT_TRUE(r2.get());
}

TEST(Tls, ReadsTakeTheRecordsAtHandAndTheEndComesAfterThem) {
  // Bytes written in `chunk`-sized writes, then the writer's end (a full
  // close or a half-close): the reader, with its buffer of `buffer` bytes,
  // gets every byte in order and then the end, also when the data and the
  // close_notify were all in the carrier before it read (`settled`).
  struct Case {
    size_t size, chunk, buffer;
    bool half_close, settled;
  };
  // Sizes at and around multiples of 16384, the TLS record plaintext limit, so 16385 and 49153
  // each end one byte into a new record. Buffers range from 1 and 3 bytes, which split records
  // over many reads (50001 bytes in 3-byte reads take 16667 calls), up to 1 MiB. The zero-size
  // case checks that a close with no data gives EOF on the first Read.
  const Case cases[] = {
      {0, 1, 16, false, true},          {1, 1, 1, true, true},
      {16384, 16384, 65536, false, true}, {16385, 7, 100000, true, false},
      {50001, 50001, 3, false, true},    {49153, 16384, 65536, true, true},
      {300007, 65536, 131072, false, false}, {300007, 4099, 1 << 20, true, false},
  };
  Contexts ctx;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << " chunk " << c.chunk << " buffer " << c.buffer);
    auto p = MakePair(ctx);
    std::vector<uint8_t> data(c.size);
    for (size_t i = 0; i < c.size; ++i) data[i] = static_cast<uint8_t>(i * 31 + (i >> 9));
    // Writes in chunk-sized pieces with a shorter last one; for example, 16385 bytes in 7-byte
    // writes are 2340 full writes and one of 5 bytes. Then it closes or half-closes and reports
    // whether every step succeeded.
    auto writer = std::async(std::launch::async, [&] {
      for (size_t off = 0; off < c.size; off += c.chunk)
        if (!p.client->Write(std::span(data).subspan(off, std::min(c.chunk, c.size - off)))) return false;
      return (c.half_close ? p.client->CloseWrite() : p.client->Close()).has_value();
    });
    // Settled cases wait for the writer first, so all the data and the close_notify are queued in
    // the carrier before the first Read. The other cases read while the writer runs and check its
    // result afterwards.
    if (c.settled) {
      ASSERT_TRUE(writer.get());
    }
    std::vector<uint8_t> got, buf(c.buffer);
    Result<size_t> n = 0;
    while ((n = p.server->Read(buf))) got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
    // The read loop stops at the first error, which must be the end of the stream, not a failure.
    EXPECT_TRUE(Is(n.error(), base::ErrEOF())) << n.error().Text();
    EXPECT_TRUE(got == data) << got.size();
    // The end stays the answer.
    EXPECT_TRUE(Is(p.server->Read(buf).error(), base::ErrEOF()));
    if (!c.settled) {
      EXPECT_TRUE(writer.get());
    }
  }
}

TEST(Tls, OverLoopbackTcp) {
  Contexts ctx;
  // Port 0 lets the system pick a free port, and Addr() then reports the one that was bound.
  auto l = Listener::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  // Server side: accepts one connection, lets its first Read run the handshake, echoes up to 64
  // bytes and returns the negotiated group name. On failure it returns the error text, so the
  // failure shows in the comparison at the end.
  auto server = std::async(std::launch::async, [&]() -> std::string {
    auto c = (*l)->Accept();
    if (!c) return "accept: " + c.error().Text();
    auto t = TlsConn::New(ctx.server.get(), *c, ServerOptions());
    if (!t) return t.error().Text();
    std::vector<uint8_t> buf(64);
    auto n = (*t)->Read(buf);
    if (!n) return n.error().Text();
    if (auto w = (*t)->Write(std::span(buf).first(*n)); !w) return w.error().Text();
    return (*t)->ConnectionState().group_name;
  });
  auto carrier = DialTCP(base::Background(), (*l)->Addr().address);
  ASSERT_TRUE(carrier.has_value());
  auto t = TlsConn::New(ctx.client.get(), *carrier, ClientOptions());
  ASSERT_TRUE(t.has_value());
  ASSERT_TRUE((*t)->HandshakeContext(base::Background()).has_value());
  // RemoteAddr is passed through to the TCP carrier, so it equals the listener's address.
  EXPECT_EQ((*t)->RemoteAddr(), (*l)->Addr());
  ASSERT_TRUE((*t)->Write(Bytes("echo")).has_value());
  EXPECT_EQ(ReadSome(**t), "echo");
  EXPECT_EQ(server.get(), "X25519MLKEM768");
}

}  // namespace
}  // namespace brantel::netio
