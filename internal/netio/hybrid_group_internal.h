// The X25519MLKEM768 TLS 1.3 key exchange group (code point 0x11EC).
//
// A hybrid KEM of ML-KEM-768 and X25519, offered to libssl by a small
// OpenSSL provider of our own that EnsureHybridGroup registers in the
// default library context:
//   client share  = ML-KEM-768 encapsulation key (1184) || X25519 public (32)
//   server share  = ML-KEM-768 ciphertext (1088)         || X25519 public (32)
//   shared secret = ML-KEM-768 secret (32)               || X25519 secret (32)
// Any other share length is refused; the server side checks the
// encapsulation key (every coefficient below q) before encapsulating.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "internal/base/error.h"
#include "third_party/pqclean/pq.h"

namespace brantel::netio {

inline constexpr uint16_t kX25519MLKEM768 = 0x11EC;  // 4588
inline constexpr std::string_view kX25519MLKEM768Name = "X25519MLKEM768";
inline constexpr size_t kHybridClientShareSize = 1216;
inline constexpr size_t kHybridServerShareSize = 1120;
inline constexpr size_t kHybridSecretSize = 64;
inline constexpr size_t kX25519KeySize = 32;

// Registers and loads the provider (and OpenSSL's default provider, which an
// explicit load would otherwise switch off) in the default library context.
// Call before creating any SSL_CTX; NewTlsContext does. Thread-safe and
// idempotent: every call returns the first call's result.
base::Status EnsureHybridGroup();

// The key exchange itself, as pure functions (the provider runs these; tests
// and oracles call them with fixed inputs).
struct HybridClientKey {
  pq::MLKEM768KeyPair kem;
  pq::SecretBytes x25519_private;  // 32 bytes
  std::array<uint8_t, kX25519KeySize> x25519_public{};
  // The client key share (1216 bytes).
  pq::Bytes Share() const;
};

struct HybridServerResult {
  pq::Bytes share;        // 1120 bytes
  pq::SecretBytes secret;  // 64 bytes
};

// A fresh client key.
base::Result<HybridClientKey> HybridGenerateClientKey();
// A client key from the ML-KEM seed d || z and an X25519 private key.
base::Result<HybridClientKey> HybridClientKeyFromSeeds(std::span<const uint8_t, pq::kMLKEM768SeedSize> kem_seed,
                                                       std::span<const uint8_t, kX25519KeySize> x25519_private);

// The server's side: checks the client share and answers it. With `m` and
// `x25519_private` given, the encapsulation randomness and the ephemeral
// X25519 key are those (tests); otherwise fresh.
base::Result<HybridServerResult> HybridEncapsulate(
    std::span<const uint8_t> client_share,
    std::optional<std::span<const uint8_t, pq::kMLKEM768MessageSize>> m = std::nullopt,
    std::optional<std::span<const uint8_t, kX25519KeySize>> x25519_private = std::nullopt);

// The client's side: the shared secret from the server's share.
base::Result<pq::SecretBytes> HybridDecapsulate(const HybridClientKey& key, std::span<const uint8_t> server_share);

}  // namespace brantel::netio
