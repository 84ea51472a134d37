/*
 * Encodes and decodes STUN messages in memory. The Message builders append typed attributes, and
 * Encode writes the header and attributes and can append MESSAGE-INTEGRITY and FINGERPRINT. Decode
 * parses a datagram back into a Message and records where those two trailing attributes sat.
 * Decode also keeps the raw bytes, so CheckIntegrity and CheckFingerprint need a Message that
 * Decode produced; on one built by hand they return false. All multi-byte fields are big-endian,
 * written by the Put helpers and read by the Get helpers.
 */
#include "internal/transport/ice/stun.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstring>

#include "internal/transport/ice/internal.h"

namespace brantel::transport::icequic::stun {

namespace {

constexpr size_t kIntegritySize = 20;  // HMAC-SHA1

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t Get32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
uint64_t Get64(const uint8_t* p) { return (static_cast<uint64_t>(Get32(p)) << 32) | Get32(p + 4); }
void Put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void Put32(std::vector<uint8_t>& b, uint32_t v) {
  Put16(b, static_cast<uint16_t>(v >> 16));
  Put16(b, static_cast<uint16_t>(v));
}
void Put64(std::vector<uint8_t>& b, uint64_t v) {
  Put32(b, static_cast<uint32_t>(v >> 32));
  Put32(b, static_cast<uint32_t>(v));
}
// Overwrites the 16-bit length in header bytes 2 and 3. Encode calls it several times because each
// trailing attribute is computed over a header whose length already counts that attribute.
void SetLength(std::vector<uint8_t>& b, size_t body) {
  b[2] = static_cast<uint8_t>(body >> 8);
  b[3] = static_cast<uint8_t>(body);
}

// The length field records the unpadded size, then zeros pad to a 4-byte boundary. A 5-byte
// USERNAME takes 4 + 5 + 3 = 12 bytes, so the next attribute stays aligned.
void AppendAttribute(std::vector<uint8_t>& b, uint16_t type, std::span<const uint8_t> value) {
  Put16(b, type);
  Put16(b, static_cast<uint16_t>(value.size()));
  b.insert(b.end(), value.begin(), value.end());
  while (b.size() % 4 != 0) b.push_back(0);
}

std::array<uint8_t, kIntegritySize> HMACSHA1(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  std::array<uint8_t, kIntegritySize> out{};
  unsigned int len = 0;
  // An empty key still gets a non-null pointer, with length zero.
  static const uint8_t kNoKey = 0;
  HMAC(EVP_sha1(), key.empty() ? &kNoKey : key.data(), static_cast<int>(key.size()), data.data(), data.size(),
       out.data(), &len);
  return out;
}

// The address of an (XOR-)MAPPED-ADDRESS value; `mask` undoes the xor
// (all zero for the plain form).
std::optional<AddrPort> ReadAddress(const Attribute* a, const std::array<uint8_t, 16>& mask, uint16_t port_mask) {
  if (!a || a->value.size() < 4) return std::nullopt;
  // Byte 0 is skipped. The family byte must match the size, 0x01 with 8 bytes or 0x02 with 20;
  // anything else gives nullopt.
  const uint8_t family = a->value[1];
  const uint16_t port = Get16(a->value.data() + 2) ^ port_mask;
  if (family == 0x01 && a->value.size() == 8) {
    std::array<uint8_t, 4> ip;
    for (size_t i = 0; i < 4; ++i) ip[i] = a->value[4 + i] ^ mask[i];
    return AddrPort{Addr::From4(ip), port};
  }
  if (family == 0x02 && a->value.size() == 20) {
    std::array<uint8_t, 16> ip;
    for (size_t i = 0; i < 16; ++i) ip[i] = a->value[4 + i] ^ mask[i];
    return AddrPort{Addr::From16(ip), port};
  }
  return std::nullopt;
}

// The address xor key is the 4 cookie bytes followed by the 12 transaction id bytes. IPv4 uses
// only the cookie part, IPv6 uses all 16 bytes.
std::array<uint8_t, 16> XorMask(const TransactionID& id) {
  std::array<uint8_t, 16> mask{};
  mask[0] = static_cast<uint8_t>(kMagicCookie >> 24);
  mask[1] = static_cast<uint8_t>(kMagicCookie >> 16);
  mask[2] = static_cast<uint8_t>(kMagicCookie >> 8);
  mask[3] = static_cast<uint8_t>(kMagicCookie);
  std::memcpy(mask.data() + 4, id.data(), id.size());
  return mask;
}

// Byte-at-a-time lookup table for the reflected CRC-32, built at compile time so CRC32 needs no
// setup.
struct CRCTable {
  std::array<uint32_t, 256> t{};
  constexpr CRCTable() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
  }
};
constexpr CRCTable kCRCTable;

}  // namespace

// RAND_bytes returns 1 only on success; any other result is treated as failure.
base::Result<TransactionID> NewTransactionID() {
  TransactionID id{};
  if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1)
    return base::Fail("STUN transaction id: secure random source failed");
  return id;
}

// Starts at all ones, folds in one byte per table lookup and inverts at the end. An empty span
// gives 0.
uint32_t CRC32(std::span<const uint8_t> data) {
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t b : data) c = kCRCTable.t[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// Interleaves the 12 method bits with the two class bits at positions 4 and 8. Binding (0x001) as
// a success response (class 2) gives 1 | (2 << 7) = 0x0101, and as an error (class 3) gives
// 0x0111. Decode reverses this.
uint16_t MessageType(uint16_t method, Class cls) {
  const uint16_t c = static_cast<uint16_t>(cls);
  return static_cast<uint16_t>((method & 0x000F) | ((method & 0x0070) << 1) | ((method & 0x0F80) << 2) |
                               ((c & 1) << 4) | ((c & 2) << 7));
}

void Message::Add(uint16_t type, std::vector<uint8_t> value) { attributes.push_back({type, std::move(value)}); }

void Message::AddXorMappedAddress(const AddrPort& a) {
  const auto mask = XorMask(id);
  std::vector<uint8_t> v;
  v.push_back(0);
  // IPv4-mapped IPv6 addresses are sent as family 0x01, using bytes 12..15 of the 16-byte form.
  const bool v4 = a.addr.Is4() || a.addr.Is4In6();
  v.push_back(v4 ? 0x01 : 0x02);
  // The port is xored with the cookie's top 16 bits, which XorMappedAddress undoes.
  Put16(v, static_cast<uint16_t>(a.port ^ (kMagicCookie >> 16)));
  const auto& b = a.addr.As16();
  if (v4) {
    for (size_t i = 0; i < 4; ++i) v.push_back(b[12 + i] ^ mask[i]);
  } else {
    for (size_t i = 0; i < 16; ++i) v.push_back(b[i] ^ mask[i]);
  }
  Add(kXorMappedAddress, std::move(v));
}

void Message::AddUsername(std::string_view username) { Add(kUsername, {username.begin(), username.end()}); }

void Message::AddPriority(uint32_t priority) {
  std::vector<uint8_t> v;
  Put32(v, priority);
  Add(kPriority, std::move(v));
}

void Message::AddUseCandidate() { Add(kUseCandidate, {}); }

void Message::AddIceControlling(uint64_t tie_breaker) {
  std::vector<uint8_t> v;
  Put64(v, tie_breaker);
  Add(kIceControlling, std::move(v));
}

void Message::AddIceControlled(uint64_t tie_breaker) {
  std::vector<uint8_t> v;
  Put64(v, tie_breaker);
  Add(kIceControlled, std::move(v));
}

void Message::AddErrorCode(int code, std::string_view reason) {
  // Byte 2 holds the hundreds digit and byte 3 the remainder, so 487 becomes 4 and 87. Codes
  // outside 300..699 do not read back through ErrorCode.
  std::vector<uint8_t> v{0, 0, static_cast<uint8_t>(code / 100), static_cast<uint8_t>(code % 100)};
  v.insert(v.end(), reason.begin(), reason.end());
  Add(kErrorCode, std::move(v));
}

// A linear scan, so duplicates after the first are never returned.
const Attribute* Message::Find(uint16_t type) const {
  for (const auto& a : attributes)
    if (a.type == type) return &a;
  return nullptr;
}

std::optional<AddrPort> Message::XorMappedAddress() const {
  return ReadAddress(Find(kXorMappedAddress), XorMask(id), static_cast<uint16_t>(kMagicCookie >> 16));
}

// The plain form uses an all-zero mask and no port mask.
std::optional<AddrPort> Message::MappedAddress() const { return ReadAddress(Find(kMappedAddress), {}, 0); }

std::optional<std::string> Message::Username() const {
  const Attribute* a = Find(kUsername);
  if (!a) return std::nullopt;
  return std::string(a->value.begin(), a->value.end());
}

std::optional<uint32_t> Message::Priority() const {
  const Attribute* a = Find(kPriority);
  if (!a || a->value.size() != 4) return std::nullopt;
  return Get32(a->value.data());
}

std::optional<uint64_t> Message::IceControlling() const {
  const Attribute* a = Find(kIceControlling);
  if (!a || a->value.size() != 8) return std::nullopt;
  return Get64(a->value.data());
}

std::optional<uint64_t> Message::IceControlled() const {
  const Attribute* a = Find(kIceControlled);
  if (!a || a->value.size() != 8) return std::nullopt;
  return Get64(a->value.data());
}

std::optional<ErrorCodeValue> Message::ErrorCode() const {
  const Attribute* a = Find(kErrorCode);
  if (!a || a->value.size() < 4) return std::nullopt;
  // Only the low three bits of byte 2 form the class. A class outside 3..6 or a number above 99
  // gives nullopt.
  const int cls = a->value[2] & 0x07;
  const int number = a->value[3];
  if (cls < 3 || cls > 6 || number > 99) return std::nullopt;
  return ErrorCodeValue{cls * 100 + number, std::string(a->value.begin() + 4, a->value.end())};
}

// Example with 24 bytes of attributes and a key: the length is set to 48 and the HMAC is taken
// over those 44 bytes. After the 24-byte MESSAGE-INTEGRITY is appended, the fingerprint step sets
// the length to 56 and takes the CRC over 68 bytes. The final SetLength then writes 56.
std::vector<uint8_t> Encode(const Message& m, std::span<const uint8_t> integrity_key, bool fingerprint) {
  std::vector<uint8_t> b;
  Put16(b, MessageType(m.method, m.cls));
  Put16(b, 0);
  Put32(b, kMagicCookie);
  b.insert(b.end(), m.id.begin(), m.id.end());
  for (const auto& a : m.attributes) AppendAttribute(b, a.type, a.value);
  if (!integrity_key.empty()) {
    // The length covers MESSAGE-INTEGRITY itself but not what follows.
    SetLength(b, b.size() - kHeaderSize + 4 + kIntegritySize);
    const auto mac = HMACSHA1(integrity_key, b);
    AppendAttribute(b, kMessageIntegrity, mac);
  }
  if (fingerprint) {
    SetLength(b, b.size() - kHeaderSize + 8);
    std::vector<uint8_t> v;
    Put32(v, CRC32(b) ^ kFingerprintXor);
    AppendAttribute(b, kFingerprint, v);
  }
  SetLength(b, b.size() - kHeaderSize);
  return b;
}

// The span borrows the string's bytes, so the password must outlive every use of the key.
std::span<const uint8_t> ShortTermKey(std::string_view password) {
  return {reinterpret_cast<const uint8_t*>(password.data()), password.size()};
}

// Makes the same header tests as Decode, returning a bool without reading any attributes.
bool IsSTUN(std::span<const uint8_t> d) {
  return d.size() >= kHeaderSize && (d[0] & 0xC0) == 0 && Get32(d.data() + 4) == kMagicCookie &&
         Get16(d.data() + 2) % 4 == 0 && kHeaderSize + Get16(d.data() + 2) == d.size();
}

base::Result<Message> Decode(std::span<const uint8_t> d) {
  if (d.size() < kHeaderSize) return base::Fail("STUN message is shorter than its header");
  const uint16_t type = Get16(d.data());
  if (type & 0xC000) return base::Fail("STUN message type has its top bits set");
  if (Get32(d.data() + 4) != kMagicCookie) return base::Fail("STUN message lacks the magic cookie");
  const size_t length = Get16(d.data() + 2);
  if (length % 4 != 0 || kHeaderSize + length != d.size())
    return base::Fail("STUN message length does not match the datagram");

  Message m;
  // Reverses MessageType: bits 4 and 8 are removed from the method and form the class, so 0x0101
  // gives method 1 and class 2.
  m.method = static_cast<uint16_t>((type & 0x000F) | ((type & 0x00E0) >> 1) | ((type & 0x3E00) >> 2));
  m.cls = static_cast<Class>(((type >> 4) & 1) | ((type >> 7) & 2));
  std::memcpy(m.id.data(), d.data() + 8, m.id.size());

  size_t at = kHeaderSize;
  while (at < d.size()) {
    if (d.size() - at < 4) return base::Fail("STUN attribute overruns the message");
    const uint16_t atype = Get16(d.data() + at);
    const size_t alen = Get16(d.data() + at + 2);
    // Values are padded to 4 bytes, so a length of 5 takes 8. The check below runs only after the
    // 4-byte attribute header is known to fit, so its subtraction cannot wrap.
    const size_t padded = (alen + 3) & ~size_t{3};
    if (d.size() - at - 4 < padded) return base::Fail("STUN attribute overruns the message");
    // Any attribute found after a FINGERPRINT fails the whole message.
    if (m.fingerprint_at) return base::Fail("STUN FINGERPRINT is not the last attribute");
    const uint8_t* value = d.data() + at + 4;
    // Only the first MESSAGE-INTEGRITY is recorded. A later one falls through and, because
    // integrity_at is set, is dropped like every other attribute after it.
    if (atype == kMessageIntegrity && !m.integrity_at) {
      if (alen != kIntegritySize) return base::Fail("STUN MESSAGE-INTEGRITY has the wrong length");
      m.integrity_at = at;
    } else if (atype == kFingerprint) {
      if (alen != 4) return base::Fail("STUN FINGERPRINT has the wrong length");
      m.fingerprint_at = at;
    } else if (!m.integrity_at) {
      // Attributes after MESSAGE-INTEGRITY are not covered by it: ignored.
      m.attributes.push_back({atype, std::vector<uint8_t>(value, value + alen)});
    }
    at += 4 + padded;
  }
  // The raw bytes are kept because CheckIntegrity and CheckFingerprint recompute over them.
  m.raw.assign(d.begin(), d.end());
  return m;
}

bool CheckIntegrity(const Message& m, std::span<const uint8_t> key) {
  if (!m.integrity_at || key.empty()) return false;
  const size_t at = *m.integrity_at;
  // The MAC covers the bytes before MESSAGE-INTEGRITY, with the header length rewritten to end at
  // that attribute. A FINGERPRINT after it therefore does not change the result, matching how
  // Encode computed it.
  std::vector<uint8_t> covered(m.raw.begin(), m.raw.begin() + static_cast<long>(at));
  SetLength(covered, at - kHeaderSize + 4 + kIntegritySize);
  const auto mac = HMACSHA1(key, covered);
  // CRYPTO_memcmp takes the same time wherever the bytes differ.
  return CRYPTO_memcmp(mac.data(), m.raw.data() + at + 4, kIntegritySize) == 0;
}

bool CheckFingerprint(const Message& m) {
  if (!m.fingerprint_at) return false;
  const size_t at = *m.fingerprint_at;
  // The stored length already counts FINGERPRINT, since Decode requires it to be last. That
  // matches the header Encode hashed.
  const uint32_t want = CRC32(std::span<const uint8_t>(m.raw.data(), at)) ^ kFingerprintXor;
  return Get32(m.raw.data() + at + 4) == want;
}

}  // namespace brantel::transport::icequic::stun
