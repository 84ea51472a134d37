// The TLS 1.3 handshake inside QUIC (RFC 9001) run by OpenSSL 3.0's
// ordinary TLS state machine, which has no QUIC interface of its own:
//  - outgoing handshake messages are taken in plaintext from the message
//    callback and handed to ngtcp2 as CRYPTO data of the level of the latest
//    local send secret; the records OpenSSL writes are thrown away;
//  - the traffic secrets come from the keylog callback and are installed as
//    QUIC packet keys;
//  - incoming CRYPTO data goes to OpenSSL as synthesized TLS records: plain
//    at the Initial level, protected with the record key of the peer's
//    traffic secret at the Handshake and 1-RTT levels;
//  - the quic_transport_parameters extension (0x39) rides in ClientHello
//    and EncryptedExtensions through a custom extension, left out for
//    connections that are not QUIC, so one context serves both.
// QUIC's rules that OpenSSL does not know are kept here: no middlebox
// compatibility mode, no tickets, no 0-RTT, no KeyUpdate either way,
// handshake messages only at their own level, ALPN and the transport
// parameters required. A local refusal closes with CRYPTO_ERROR 0x100 +
// the alert.
//
// The per-connection settings of the configuration run before the first
// flight (`configure`) and its connection check after the handshake
// (`verify`), as they do for TLS over a byte stream.
//
// Used by the one thread that drives the QUIC connection, from inside
// ngtcp2's callbacks; State's exporter may be called from any thread.
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <openssl/ssl.h>

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "internal/base/error.h"
#include "internal/netio/conn.h"
#include "internal/netio/tls.h"
#include "internal/transport/quic/packet_protection.h"

namespace brantel::transport::icequic {

using base::Error;
using base::Result;
using base::Status;

inline constexpr uint16_t kTransportParametersExtension = 0x39;

struct BridgeOptions {
  netio::TlsRole role = netio::TlsRole::kClient;
  // Per-connection settings (server name, host check, verification time).
  std::function<Status(SSL*)> configure;
  // The connection check once the handshake is complete.
  std::function<Status(const netio::ConnectionState&)> verify;
  // Refuse a handshake that negotiated no application protocol (QUIC
  // requires one); off only for a test peer that misbehaves on purpose.
  bool require_alpn = true;
};

class TlsBridge {
 public:
  // A TLS connection of `ctx` (which gets the bridge's callbacks once).
  // A client's `configure` runs here. Errors are the configuration's or
  // "tls: <reasons>".
  static Result<std::shared_ptr<TlsBridge>> New(SSL_CTX* ctx, BridgeOptions options);
  ~TlsBridge();
  TlsBridge(const TlsBridge&) = delete;
  TlsBridge& operator=(const TlsBridge&) = delete;

  // The QUIC connection the bridge feeds; set before Start and Receive.
  void Attach(ngtcp2_conn* conn) { conn_ = conn; }

  // A client's first flight: the Initial keys and the ClientHello.
  // 0 or an ngtcp2 error (see Failure()).
  int Start();
  // CRYPTO data received at `level`. 0, or NGTCP2_ERR_CRYPTO with the alert
  // set on the connection, or NGTCP2_ERR_CALLBACK_FAILURE.
  int Receive(ngtcp2_crypto_level level, std::span<const uint8_t> data);

  bool Complete() const { return complete_; }
  // Why this side refused the handshake, when it did.
  const std::optional<Error>& Failure() const { return failure_; }
  // The alert sent with that refusal.
  std::optional<uint8_t> Alert() const { return alert_; }
  // Whether the peer has sent one of its credential messages
  // (netio::IsCredentialMessage) so far.
  bool PeerCredentialsArrived() const { return peer_credentials_; }

  // The negotiated state with a working exporter once Complete().
  netio::ConnectionState State();

  struct Private;
  TlsBridge(Private, SSL* ssl, BridgeOptions options);

  // OpenSSL's callbacks (static trampolines find the bridge on the SSL).
  void OnMessage(int write_p, int content_type, std::span<const uint8_t> msg);
  void OnSecret(std::string_view label, std::span<const uint8_t> secret);
  int AddTransportParameters(const unsigned char** out, size_t* outlen, int* al);
  int ParseTransportParameters(std::span<const uint8_t> in, int* al);

 private:
  struct RecordKey {
    ngtcp2_crypto_aead_ctx aead{};
    Bytes iv;
    uint64_t seq = 0;
  };
  struct MessageParser {
    std::array<uint8_t, 4> header{};
    size_t header_len = 0;
    size_t body_left = 0;
    bool AtBoundary() const { return header_len == 0 && body_left == 0; }
  };

  void Fail(Error err, uint8_t alert);
  int Refused();
  bool CheckPlacement(ngtcp2_crypto_level level, std::span<const uint8_t> data);
  bool FeedRecords(ngtcp2_crypto_level level, std::span<const uint8_t> data);
  int Drive();
  bool FinishChecks();
  bool DecodePeerParameters();

  SSL* ssl_;
  BridgeOptions options_;
  ngtcp2_conn* conn_ = nullptr;
  const Cipher* cipher_ = nullptr;
  ngtcp2_crypto_level tx_level_ = NGTCP2_CRYPTO_LEVEL_INITIAL;
  std::array<std::optional<RecordKey>, 3> rx_records_;  // by level: initial (unused), handshake, 1-RTT
  std::array<MessageParser, 3> parsers_;
  std::optional<Error> failure_;
  std::optional<uint8_t> alert_;
  bool peer_credentials_ = false;
  Bytes local_params_;
  Bytes peer_params_;
  bool got_peer_params_ = false;
  bool peer_params_decoded_ = false;
  bool complete_ = false;
  std::shared_ptr<std::mutex> ssl_mu_ = std::make_shared<std::mutex>();  // the exporter against the driver
};

}  // namespace brantel::transport::icequic
