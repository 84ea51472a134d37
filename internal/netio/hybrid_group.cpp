/*
 * Implements the X25519MLKEM768 hybrid key exchange and offers it to libssl as a TLS group through
 * a built-in OpenSSL provider. A client key pairs an ML-KEM-768 key with an X25519 key. The
 * client's share is the encapsulation key followed by the X25519 public key; the server's share is
 * the ML-KEM ciphertext followed by an ephemeral X25519 public key; both sides derive the ML-KEM
 * secret followed by the X25519 agreement. The provider's key-management functions hold either the
 * client's own key pair or, on the server, the share set from outside, and its KEM functions run
 * HybridEncapsulate or HybridDecapsulate on that key. EnsureHybridGroup registers and loads the
 * provider once per process.
 */
#include "internal/netio/hybrid_group_internal.h"

#include <openssl/core.h>
#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/tls1.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "internal/base/crypto.h"
#include "internal/base/openssl_error.h"

namespace brantel::netio {

using base::Fail;

namespace {

constexpr const char* kPrefix = "X25519MLKEM768: ";

// Tags a plain message with the group name, e.g. GroupError("no public key") gives
// "X25519MLKEM768: no public key".
base::Error GroupError(std::string_view what) { return base::Error(std::string(kPrefix) + std::string(what)); }

// Lets a unique_ptr own an EVP_PKEY_CTX, so X25519Agree frees it on every return path.
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// Loads the raw private key into an EVP_PKEY and reads the raw public half back; a private key of
// the wrong size fails at the load, and a read of any other length than kX25519KeySize is an
// error.
base::Result<std::array<uint8_t, kX25519KeySize>> X25519PublicOf(std::span<const uint8_t> priv) {
  base::PKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  if (!key) return Fail(base::OpenSSLError("X25519MLKEM768: X25519 private key"));
  std::array<uint8_t, kX25519KeySize> pub{};
  // In-out length: the capacity on entry, the bytes written on return.
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size())
    return Fail(base::OpenSSLError("X25519MLKEM768: X25519 public key"));
  return pub;
}

// X25519(priv, peer); OpenSSL refuses an all-zero result (a low-order peer
// point).
base::Result<pq::SecretBytes> X25519Agree(std::span<const uint8_t> priv, std::span<const uint8_t> peer) {
  base::PKey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  base::PKey other(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
  // Both keys are loaded before either is checked, so one error covers a bad own key and a bad
  // peer key.
  if (!own || !other) return Fail(base::OpenSSLError("X25519MLKEM768: X25519 key"));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
  pq::SecretBytes out(kX25519KeySize);
  size_t len = out.size();
  // ctx is tested first so the derive calls never get null; any failing step, or a result not
  // exactly kX25519KeySize bytes, yields the same error.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), other.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != kX25519KeySize)
    return Fail(base::OpenSSLError("X25519MLKEM768: X25519 key agreement"));
  return out;
}

// Puts a before b in secret storage; the hybrid secret always has the ML-KEM part first.
pq::SecretBytes Concat(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  pq::SecretBytes out(a.size() + b.size());
  memcpy(out.data(), a.data(), a.size());
  memcpy(out.data() + a.size(), b.data(), b.size());
  return out;
}

}  // namespace

// ---- the key exchange -----------------------------------------------------------

pq::Bytes HybridClientKey::Share() const {
  // HybridEncapsulate splits this share at kMLKEM768EncapsulationKeySize, so the order here must
  // match it.
  pq::Bytes out = kem.encapsulation_key;
  out.insert(out.end(), x25519_public.begin(), x25519_public.end());
  return out;
}

// Deterministic: the same two seeds always give the same key. The fixed-extent spans turn a seed
// of the wrong size into a compile error.
base::Result<HybridClientKey> HybridClientKeyFromSeeds(std::span<const uint8_t, pq::kMLKEM768SeedSize> kem_seed,
                                                       std::span<const uint8_t, kX25519KeySize> x25519_private) {
  HybridClientKey key;
  key.kem = pq::MLKEM768KeyFromSeed(kem_seed);
  key.x25519_private = pq::SecretBytes(x25519_private);
  auto pub = X25519PublicOf(x25519_private);
  if (!pub) return Fail(pub.error());
  key.x25519_public = *pub;
  return key;
}

// Either draw failing yields an error and no key.
base::Result<HybridClientKey> HybridGenerateClientKey() {
  pq::SecretBytes seed(pq::kMLKEM768SeedSize), x(kX25519KeySize);
  if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1 ||
      RAND_bytes(x.data(), static_cast<int>(x.size())) != 1)
    return Fail(base::OpenSSLError("X25519MLKEM768: random"));
  return HybridClientKeyFromSeeds(std::span<const uint8_t, pq::kMLKEM768SeedSize>(seed.data(), seed.size()),
                                  std::span<const uint8_t, kX25519KeySize>(x.data(), x.size()));
}

// Server side. m fixes the ML-KEM randomness and x25519_private the ephemeral X25519 key; when
// absent, fresh randomness is drawn, which is how KemEncapsulate calls it.
base::Result<HybridServerResult> HybridEncapsulate(
    std::span<const uint8_t> client_share, std::optional<std::span<const uint8_t, pq::kMLKEM768MessageSize>> m,
    std::optional<std::span<const uint8_t, kX25519KeySize>> x25519_private) {
  // Checked first, so the split below leaves exactly the X25519 part after the encapsulation key.
  if (client_share.size() != kHybridClientShareSize) return Fail(GroupError("client key share must be 1216 bytes"));
  auto ek = client_share.first(pq::kMLKEM768EncapsulationKeySize);
  auto peer_x = client_share.subspan(pq::kMLKEM768EncapsulationKeySize);
  // MLKEM768Encapsulate* run the FIPS 203 encapsulation-key check first.
  auto enc = m ? pq::MLKEM768EncapsulateWithRandomness(ek, *m) : pq::MLKEM768Encapsulate(ek);
  if (!enc) return Fail(Wrap("X25519MLKEM768", enc.error()));

  pq::SecretBytes eph(kX25519KeySize);
  if (x25519_private) {
    eph = pq::SecretBytes(*x25519_private);
  } else if (RAND_bytes(eph.data(), static_cast<int>(eph.size())) != 1) {
    return Fail(base::OpenSSLError("X25519MLKEM768: random"));
  }
  auto eph_pub = X25519PublicOf(eph);
  if (!eph_pub) return Fail(eph_pub.error());
  // The peer's X25519 key is checked only here, after the ML-KEM step; an all-zero agreement
  // fails.
  auto xs = X25519Agree(eph, peer_x);
  if (!xs) return Fail(xs.error());

  HybridServerResult r;
  // Ciphertext then ephemeral public key; HybridDecapsulate splits at kMLKEM768CiphertextSize.
  r.share = enc->ciphertext;
  r.share.insert(r.share.end(), eph_pub->begin(), eph_pub->end());
  r.secret = Concat(enc->shared_secret, *xs);
  return r;
}

// Client side: decapsulates the ciphertext part with the stored decapsulation key and agrees
// X25519 on the rest, joining the secrets in the server's order so both sides hold equal bytes.
base::Result<pq::SecretBytes> HybridDecapsulate(const HybridClientKey& key, std::span<const uint8_t> server_share) {
  if (server_share.size() != kHybridServerShareSize) return Fail(GroupError("server key share must be 1120 bytes"));
  auto ks = pq::MLKEM768Decapsulate(key.kem.decapsulation_key, server_share.first(pq::kMLKEM768CiphertextSize));
  if (!ks) return Fail(Wrap("X25519MLKEM768", ks.error()));
  auto xs = X25519Agree(key.x25519_private, server_share.subspan(pq::kMLKEM768CiphertextSize));
  if (!xs) return Fail(xs.error());
  return Concat(*ks, *xs);
}

// ---- the provider ---------------------------------------------------------------
//
// libssl drives a KEM group as follows. Client: key generation, then the
// encoded public key as the share, then decapsulation of the server's share.
// Server: parameter generation (an empty key), the client's share set as the
// encoded public key, then encapsulation whose "ciphertext" is the share.

namespace {

// Name under which the provider is registered and then loaded.
constexpr char kProviderName[] = "brantel-x25519mlkem768";
// Left non-const because OSSL_PARAM keeps its data as a non-const void pointer; the capability
// values below are non-const for the same reason.
char kGroupName[] = "X25519MLKEM768";
unsigned int kGroupId = kX25519MLKEM768;
unsigned int kSecurityBits = 192;
int kMinTls = TLS1_3_VERSION;
int kMaxTls = 0;
int kMinDtls = -1;
int kMaxDtls = -1;
unsigned int kIsKem = 1;

// Answer to the TLS-GROUP capability query. The same name serves as group name, internal name and
// algorithm, which ties the group to the keymgmt and KEM algorithms registered under kGroupName.
const OSSL_PARAM kGroupParams[] = {
    OSSL_PARAM_utf8_string(OSSL_CAPABILITY_TLS_GROUP_NAME, kGroupName, sizeof kGroupName),
    OSSL_PARAM_utf8_string(OSSL_CAPABILITY_TLS_GROUP_NAME_INTERNAL, kGroupName, sizeof kGroupName),
    OSSL_PARAM_utf8_string(OSSL_CAPABILITY_TLS_GROUP_ALG, kGroupName, sizeof kGroupName),
    OSSL_PARAM_uint(OSSL_CAPABILITY_TLS_GROUP_ID, &kGroupId),
    OSSL_PARAM_uint(OSSL_CAPABILITY_TLS_GROUP_SECURITY_BITS, &kSecurityBits),
    OSSL_PARAM_int(OSSL_CAPABILITY_TLS_GROUP_MIN_TLS, &kMinTls),
    OSSL_PARAM_int(OSSL_CAPABILITY_TLS_GROUP_MAX_TLS, &kMaxTls),
    OSSL_PARAM_int(OSSL_CAPABILITY_TLS_GROUP_MIN_DTLS, &kMinDtls),
    OSSL_PARAM_int(OSSL_CAPABILITY_TLS_GROUP_MAX_DTLS, &kMaxDtls),
    OSSL_PARAM_uint(OSSL_CAPABILITY_TLS_GROUP_IS_KEM, &kIsKem),
    OSSL_PARAM_END,
};

// Reports a failure inside a provider call on OpenSSL's queue, where libssl
// and our TLS code pick it up.
int Refuse(const base::Error& e) {
  // The error's text rides as data on the queue; returning 0 lets callers write return Refuse(...)
  // as the provider's failure value.
  ERR_raise_data(ERR_LIB_USER, ERR_R_OPERATION_FAIL, "%s", e.Text().c_str());
  return 0;
}

// One type serves both roles; KeyHas and KeyGetParams count either own or a non-empty peer_share
// as a public key.
struct Key {
  std::optional<HybridClientKey> own;  // generated: the client's key pair
  pq::Bytes peer_share;                // set from outside: the client's share, on the server
};

// Only the selection given to GenInit, which decides in Gen between a key pair and an empty key.
struct GenCtx {
  int selection = 0;
};

// Borrows the key passed at init; KeyFree, not this context, releases it.
struct KemCtx {
  Key* key = nullptr;
};

// nothrow new: allocation failure returns null to OpenSSL rather than throwing into C code.
void* KeyNew(void*) { return new (std::nothrow) Key(); }
void KeyFree(void* k) { delete static_cast<Key*>(k); }

// Private key only with own; public key with own or a peer share; a null key has neither.
int KeyHas(const void* kp, int selection) {
  const auto* k = static_cast<const Key*>(kp);
  if (!k) return 0;
  if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) && !k->own) return 0;
  if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) && !k->own && k->peer_share.empty()) return 0;
  return 1;
}

void* GenInit(void*, int selection, const OSSL_PARAM[]) {
  auto* g = new (std::nothrow) GenCtx();
  if (g) g->selection = selection;
  return g;
}

// Only the group name is checked, and only when given; any other name is refused, other params
// ignored.
int GenSetParams(void*, const OSSL_PARAM params[]) {
  const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_GROUP_NAME);
  if (p) {
    const char* name = nullptr;
    if (!OSSL_PARAM_get_utf8_string_ptr(p, &name) || strcmp(name, kGroupName) != 0)
      return Refuse(GroupError("unknown group name"));
  }
  return 1;
}

const OSSL_PARAM* GenSettableParams(void*, void*) {
  static const OSSL_PARAM settable[] = {
      OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, nullptr, 0),
      OSSL_PARAM_END,
  };
  return settable;
}

// unique_ptr frees the key if generation fails; release hands ownership to OpenSSL, which later
// frees it through KeyFree.
void* Gen(void* gp, OSSL_CALLBACK*, void*) {
  auto* g = static_cast<GenCtx*>(gp);
  auto key = std::make_unique<Key>();
  // A parameters-only request (the server's) yields an empty key.
  if (g->selection & OSSL_KEYMGMT_SELECT_KEYPAIR) {
    auto k = HybridGenerateClientKey();
    if (!k) {
      // The error is already queued; null signals failure.
      Refuse(k.error());
      return nullptr;
    }
    key->own = std::move(*k);
  }
  return key.release();
}

void GenCleanup(void* g) { delete static_cast<GenCtx*>(g); }

// BITS is 8 times the client share size (8 × 1216 = 9728) and MAX_SIZE the server share size, the
// most KemEncapsulate writes.
int KeyGetParams(void* kp, OSSL_PARAM params[]) {
  auto* k = static_cast<Key*>(kp);
  OSSL_PARAM* p;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_BITS)) && !OSSL_PARAM_set_int(p, 8 * kHybridClientShareSize))
    return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_SECURITY_BITS)) && !OSSL_PARAM_set_int(p, kSecurityBits))
    return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_MAX_SIZE)) && !OSSL_PARAM_set_int(p, kHybridServerShareSize))
    return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY))) {
    // A client reports its own share; a server echoes the peer share; a key with neither is
    // refused.
    pq::Bytes share = k->own ? k->own->Share() : k->peer_share;
    if (share.empty()) return Refuse(GroupError("no public key"));
    if (!OSSL_PARAM_set_octet_string(p, share.data(), share.size())) return 0;
  }
  return 1;
}

const OSSL_PARAM* KeyGettableParams(void*) {
  static const OSSL_PARAM gettable[] = {
      OSSL_PARAM_int(OSSL_PKEY_PARAM_BITS, nullptr),
      OSSL_PARAM_int(OSSL_PKEY_PARAM_SECURITY_BITS, nullptr),
      OSSL_PARAM_int(OSSL_PKEY_PARAM_MAX_SIZE, nullptr),
      OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0),
      OSSL_PARAM_END,
  };
  return gettable;
}

// libssl sets the client's share here on the server. No parameter is success; a wrong length is
// refused and leaves any earlier share in place.
int KeySetParams(void* kp, const OSSL_PARAM params[]) {
  auto* k = static_cast<Key*>(kp);
  const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY);
  if (!p) return 1;
  const void* data = nullptr;
  size_t len = 0;
  if (!OSSL_PARAM_get_octet_string_ptr(p, &data, &len)) return 0;
  if (len != kHybridClientShareSize) return Refuse(GroupError("client key share must be 1216 bytes"));
  auto* bytes = static_cast<const uint8_t*>(data);
  k->peer_share.assign(bytes, bytes + len);
  return 1;
}

const OSSL_PARAM* KeySettableParams(void*) {
  static const OSSL_PARAM settable[] = {
      OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0),
      OSSL_PARAM_END,
  };
  return settable;
}

using Fn = void (*)(void);
// The unary plus forces the function-to-pointer conversion before the cast to OpenSSL's generic
// function type.
#define BRANTEL_FN(f) reinterpret_cast<Fn>(+(f))

const OSSL_DISPATCH kKeymgmtFunctions[] = {
    {OSSL_FUNC_KEYMGMT_NEW, BRANTEL_FN(KeyNew)},
    {OSSL_FUNC_KEYMGMT_FREE, BRANTEL_FN(KeyFree)},
    {OSSL_FUNC_KEYMGMT_HAS, BRANTEL_FN(KeyHas)},
    {OSSL_FUNC_KEYMGMT_GEN_INIT, BRANTEL_FN(GenInit)},
    {OSSL_FUNC_KEYMGMT_GEN_SET_PARAMS, BRANTEL_FN(GenSetParams)},
    {OSSL_FUNC_KEYMGMT_GEN_SETTABLE_PARAMS, BRANTEL_FN(GenSettableParams)},
    {OSSL_FUNC_KEYMGMT_GEN, BRANTEL_FN(Gen)},
    {OSSL_FUNC_KEYMGMT_GEN_CLEANUP, BRANTEL_FN(GenCleanup)},
    {OSSL_FUNC_KEYMGMT_GET_PARAMS, BRANTEL_FN(KeyGetParams)},
    {OSSL_FUNC_KEYMGMT_GETTABLE_PARAMS, BRANTEL_FN(KeyGettableParams)},
    {OSSL_FUNC_KEYMGMT_SET_PARAMS, BRANTEL_FN(KeySetParams)},
    {OSSL_FUNC_KEYMGMT_SETTABLE_PARAMS, BRANTEL_FN(KeySettableParams)},
    {0, nullptr},
};

void* KemNewCtx(void*) { return new (std::nothrow) KemCtx(); }
void KemFreeCtx(void* c) { delete static_cast<KemCtx*>(c); }

// Shared by encapsulate and decapsulate init; keeps only the key and fails on a null one.
int KemInit(void* cp, void* kp, const OSSL_PARAM[]) {
  auto* c = static_cast<KemCtx*>(cp);
  c->key = static_cast<Key*>(kp);
  return c->key != nullptr;
}

int KemEncapsulate(void* cp, unsigned char* out, size_t* outlen, unsigned char* secret, size_t* secretlen) {
  auto* c = static_cast<KemCtx*>(cp);
  // Either buffer null is a size probe: only the lengths are reported.
  if (!out || !secret) {  // size probe
    if (outlen) *outlen = kHybridServerShareSize;
    if (secretlen) *secretlen = kHybridSecretSize;
    return 1;
  }
  // The share comes from KeySetParams; an empty one fails HybridEncapsulate's size check.
  auto r = HybridEncapsulate(c->key->peer_share);
  if (!r) return Refuse(r.error());
  memcpy(out, r->share.data(), r->share.size());
  memcpy(secret, r->secret.data(), r->secret.size());
  *outlen = r->share.size();
  *secretlen = r->secret.size();
  return 1;
}

int KemDecapsulate(void* cp, unsigned char* out, size_t* outlen, const unsigned char* in, size_t inlen) {
  auto* c = static_cast<KemCtx*>(cp);
  if (!out) {  // size probe
    *outlen = kHybridSecretSize;
    return 1;
  }
  // Needs the client's own key; *outlen must give at least kHybridSecretSize before anything is
  // written.
  if (!c->key->own) return Refuse(GroupError("no private key"));
  if (*outlen < kHybridSecretSize) return Refuse(GroupError("secret buffer too small"));
  // The input length is checked inside HybridDecapsulate.
  auto s = HybridDecapsulate(*c->key->own, {in, inlen});
  if (!s) return Refuse(s.error());
  memcpy(out, s->data(), s->size());
  *outlen = s->size();
  return 1;
}

const OSSL_DISPATCH kKemFunctions[] = {
    {OSSL_FUNC_KEM_NEWCTX, BRANTEL_FN(KemNewCtx)},
    {OSSL_FUNC_KEM_FREECTX, BRANTEL_FN(KemFreeCtx)},
    {OSSL_FUNC_KEM_ENCAPSULATE_INIT, BRANTEL_FN(KemInit)},
    {OSSL_FUNC_KEM_ENCAPSULATE, BRANTEL_FN(KemEncapsulate)},
    {OSSL_FUNC_KEM_DECAPSULATE_INIT, BRANTEL_FN(KemInit)},
    {OSSL_FUNC_KEM_DECAPSULATE, BRANTEL_FN(KemDecapsulate)},
    {0, nullptr},
};

const OSSL_ALGORITHM kKeymgmt[] = {
    {kGroupName, "provider=brantel-x25519mlkem768", kKeymgmtFunctions, "X25519 with ML-KEM-768"},
    {nullptr, nullptr, nullptr, nullptr},
};
const OSSL_ALGORITHM kKem[] = {
    {kGroupName, "provider=brantel-x25519mlkem768", kKemFunctions, "X25519 with ML-KEM-768"},
    {nullptr, nullptr, nullptr, nullptr},
};

// Only keymgmt and KEM are served; no_cache = 0 lets OpenSSL cache these tables.
const OSSL_ALGORITHM* QueryOperation(void*, int operation_id, int* no_cache) {
  *no_cache = 0;
  switch (operation_id) {
    case OSSL_OP_KEYMGMT:
      return kKeymgmt;
    case OSSL_OP_KEM:
      return kKem;
    default:
      return nullptr;
  }
}

int GetCapabilities(void*, const char* capability, OSSL_CALLBACK* cb, void* arg) {
  // The callback runs once, with the single group table; any other capability gets 0.
  if (strcmp(capability, "TLS-GROUP") == 0) return cb(kGroupParams, arg);
  return 0;
}

// Nothing to release: every table is static and provctx is the core's handle.
void Teardown(void*) {}

const OSSL_DISPATCH kProviderFunctions[] = {
    {OSSL_FUNC_PROVIDER_QUERY_OPERATION, BRANTEL_FN(QueryOperation)},
    {OSSL_FUNC_PROVIDER_GET_CAPABILITIES, BRANTEL_FN(GetCapabilities)},
    {OSSL_FUNC_PROVIDER_TEARDOWN, BRANTEL_FN(Teardown)},
    {0, nullptr},
};

#undef BRANTEL_FN

// The core handle becomes the provider context; the core's own dispatch table is not used.
int ProviderInit(const OSSL_CORE_HANDLE* handle, const OSSL_DISPATCH*, const OSSL_DISPATCH** out, void** provctx) {
  *provctx = const_cast<OSSL_CORE_HANDLE*>(handle);
  *out = kProviderFunctions;
  return 1;
}

}  // namespace

base::Status EnsureHybridGroup() {
  static std::once_flag once;
  // Static, so every later call returns the first outcome, a failure included; there is no retry.
  static base::Status result;
  // The providers stay loaded for the life of the process.
  static OSSL_PROVIDER* default_provider = nullptr;
  static OSSL_PROVIDER* hybrid_provider = nullptr;
  std::call_once(once, [] {
    // Cleared first so the queue holds only errors raised by the steps below.
    base::ClearOpenSSLErrors();
    // Registration must come before loading by name. The default provider is loaded explicitly
    // because once any provider is loaded, OpenSSL no longer loads the default one on its own, and
    // the X25519 calls here need it.
    if (OSSL_PROVIDER_add_builtin(nullptr, kProviderName, ProviderInit) != 1) {
      result = Fail(base::OpenSSLError("register X25519MLKEM768 provider"));
    } else if ((default_provider = OSSL_PROVIDER_load(nullptr, "default")) == nullptr) {
      result = Fail(base::OpenSSLError("load OpenSSL default provider"));
    } else if ((hybrid_provider = OSSL_PROVIDER_load(nullptr, kProviderName)) == nullptr) {
      result = Fail(base::OpenSSLError("load X25519MLKEM768 provider"));
    }
  });
  return result;
}

}  // namespace brantel::netio
