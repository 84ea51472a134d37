/*
 * Produces and checks hybrid identity proofs. SignProof first confirms through
 * ValidateSecretsForBundle that the secrets belong to the bundle. It then signs the same statement
 * twice: Ed25519 over the byte string built by DomainMessage, and ML-DSA-65 over the raw message
 * with the context as its context string. VerifyProof repeats the length and bundle checks,
 * demands the exact policy, context and two entries, then checks each entry by algorithm name
 * against the bundle's matching key. MLDSAPrivateFromSeed serves both signing and secret
 * validation and keeps the most recently derived pair in process-wide state behind a mutex.
 */
#include "internal/identity/proof.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "internal/base/quote.h"
#include "internal/identity/certificate_internal.h"
#include "internal/identity/internal.h"
#include "third_party/pqclean/pq.h"

namespace brantel::identity {
namespace {

// Prefix of every Ed25519-signed message; at 25 bytes it fixes the offset of the first separator.
constexpr std::string_view kDomainLabel = "Brantel identity proof v1";

// Sizes are compared first, since CRYPTO_memcmp reads a.size() bytes of both; only the content
// comparison is constant-time.
bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Both bounds are inclusive and both inputs must be non-empty, so a context of 1 to 128 bytes and
// a message of 1 to 32768 bytes pass.
bool LengthsOK(std::string_view context, std::span<const uint8_t> message) {
  return !context.empty() && context.size() <= kMaxProofContextSize && !message.empty() &&
         message.size() <= kMaxProofMessageSize;
}

}  // namespace

Bytes DomainMessage(std::string_view context, std::span<const uint8_t> message) {
  // label 0x00 context 0x00 message, written into a buffer of the final size.
  Bytes m(kDomainLabel.size() + 1 + context.size() + 1 + message.size(), 0);
  // Each + 1 skips a byte left at its zero initial value, which becomes a separator; for context
  // "c" and message "m" the buffer is 25+1+1+1+1 = 29 bytes, with zeros at offsets 25 and 27.
  auto out = std::copy(kDomainLabel.begin(), kDomainLabel.end(), m.begin()) + 1;
  out = std::copy(context.begin(), context.end(), out) + 1;
  std::copy(message.begin(), message.end(), out);
  return m;
}

pq::MLDSA65KeyPair MLDSAPrivateFromSeed(std::span<const uint8_t> seed) {
  // A short seed ends the process rather than returning an error; a longer seed is accepted and
  // only its first kMLDSA65SeedSize bytes are used.
  if (seed.size() < pq::kMLDSA65SeedSize) {
    std::fputs("brantel: ML-DSA-65 seed shorter than 32 bytes\n", stderr);
    std::abort();
  }
  const std::span<const uint8_t, pq::kMLDSA65SeedSize> xi(seed.data(), pq::kMLDSA65SeedSize);
  // The derivation expands the whole public matrix and costs about as much
  // as a signature, and a process derives its own identity's pair from the
  // same seed at every load of the local node and every proof. It is a pure
  // function of the seed, so the last pair is kept and handed out again
  // for the same seed (compared in constant time); checks that compare the
  // pair with a bundle still run every time.
  struct LastDerivation {
    std::mutex mu;
    std::optional<pq::SecretBytes> seed;
    pq::MLDSA65KeyPair pair;
  };
  // The function-local static is initialised once in a thread-safe way, and the mutex then
  // serialises every lookup and derivation, so concurrent callers wait for one another.
  static LastDerivation* last = new LastDerivation();  // never destroyed: used until exit
  std::lock_guard lock(last->mu);
  if (last->seed && ConstantTimeEqual(last->seed->span(), xi)) return last->pair;
  // A miss overwrites the single slot, so alternating between two seeds derives on every call.
  last->pair = pq::MLDSA65KeyFromSeed(xi);
  last->seed.emplace(xi);
  return last->pair;
}

Status ValidateSecretsForBundle(const Bundle& bundle, const Secrets& secrets) {
  if (auto st = bundle.Validate(std::nullopt); !st) return st;
  if (auto st = secrets.Validate(); !st) return st;
  if (!ConstantTimeEqual(secrets.CertificateDER, bundle.CertificateDER))
    return base::Fail("secret certificate does not match identity bundle");
  // Only the first 32 bytes of the Ed25519 record are used as the seed; the public key is derived
  // from them and compared with the bundle's classical key.
  auto ed_pub = internal::Ed25519PublicFromSeed(std::span(secrets.Ed25519).first(32));
  if (!ed_pub || !ConstantTimeEqual(*ed_pub, bundle.ClassicalKey()->KeyBytes))
    return base::Fail("Ed25519 private key does not match identity bundle");
  if (!ConstantTimeEqual(MLDSAPrivateFromSeed(secrets.MLDSA65Seed).public_key, bundle.PQKey()->KeyBytes))
    return base::Fail("ML-DSA-65 private key does not match identity bundle");
  return base::Ok();
}

Result<ProofSet> SignProof(const Bundle& bundle, const Secrets& secrets, std::string_view context,
                           std::span<const uint8_t> message) {
  // Secrets are checked before lengths, so a bad secret record is reported even when the context
  // or message is also invalid.
  if (auto st = ValidateSecretsForBundle(bundle, secrets); !st) return base::Fail(st.error());
  if (!LengthsOK(context, message)) return base::Fail("invalid proof context or message length");
  const PublicKey* classical = bundle.ClassicalKey();
  const PublicKey* pq_key = bundle.PQKey();
  // Validation just derived this pair from the same seed, so this call is served from the cache
  // unless another thread derived a different seed in between.
  pq::MLDSA65KeyPair ml = MLDSAPrivateFromSeed(secrets.MLDSA65Seed);

  // Ed25519 signs the domain message, so the label and context are bound by the signed bytes
  // themselves.
  auto ed_sig = internal::Ed25519Sign(std::span(secrets.Ed25519).first(32), DomainMessage(context, message));
  if (!ed_sig) return base::Fail(base::Wrap("sign Ed25519 proof", ed_sig.error()));
  // ML-DSA-65 signs the raw message and binds the context through its context-string argument
  // instead.
  auto ml_sig = pq::MLDSA65Sign(ml.secret_key, message, context);
  if (!ml_sig) return base::Fail(base::Wrap("sign ML-DSA-65 proof", ml_sig.error()));

  ProofSet proof;
  proof.Policy = kProofPolicy;
  proof.Context = context;
  // Entries are pushed Ed25519 first; VerifyProof accepts either order.
  proof.Signatures.push_back({std::string(kAlgorithmEd25519), classical->KeyID, std::move(*ed_sig)});
  proof.Signatures.push_back({std::string(kAlgorithmMLDSA65), pq_key->KeyID, std::move(*ml_sig)});
  return proof;
}

Status VerifyProof(const Bundle& bundle, std::string_view context, std::span<const uint8_t> message,
                   const ProofSet& proof) {
  if (!LengthsOK(context, message)) return base::Fail("invalid proof context or message length");
  if (auto st = bundle.Validate(std::nullopt); !st) return base::Fail(base::Wrap("invalid proof identity", st.error()));
  // Policy and context are compared byte for byte, and exactly two entries are required before any
  // signature is checked.
  if (proof.Policy != kProofPolicy || proof.Context != context || proof.Signatures.size() != 2)
    return base::Fail("proof does not satisfy dual-required policy");
  const PublicKey* classical = bundle.ClassicalKey();
  const PublicKey* pq_key = bundle.PQKey();
  bool ed_ok = false;
  bool ml_ok = false;
  // Entries are checked in list order and the first failure is returned, so which error appears
  // depends on the entry order, not on the algorithm.
  for (const Signature& sig : proof.Signatures) {
    if (sig.Algorithm == kAlgorithmEd25519) {
      // The ed_ok flag rejects a second Ed25519 entry even if it repeats a valid one; the key ID
      // and size are checked before the costly verification.
      if (ed_ok || sig.KeyID != classical->KeyID || sig.SignatureBytes.size() != kEd25519SignatureSize ||
          !internal::Ed25519Verify(classical->KeyBytes, DomainMessage(context, message), sig.SignatureBytes))
        return base::Fail("invalid Ed25519 proof");
      ed_ok = true;
    } else if (sig.Algorithm == kAlgorithmMLDSA65) {
      // Same rule for ML-DSA-65, which also requires the bundle key to have the ML-DSA-65 public
      // key size before verifying.
      if (ml_ok || sig.KeyID != pq_key->KeyID || sig.SignatureBytes.size() != kMLDSA65SignatureSize ||
          pq_key->KeyBytes.size() != kMLDSA65PublicKeySize ||
          !pq::MLDSA65Verify(pq_key->KeyBytes, message, context, sig.SignatureBytes))
        return base::Fail("invalid ML-DSA-65 proof");
      ml_ok = true;
    } else {
      // Names match exactly, so case variants are unsupported; the name is quoted so control
      // characters appear escaped.
      return base::Fail(fmt::format("unsupported proof algorithm {}", base::Quote(sig.Algorithm)));
    }
  }
  return base::Ok();
}

}  // namespace brantel::identity
