// Our STUN codec (RFC 8489), as far as ICE connectivity checks and
// server-reflexive gathering need it: Binding requests, responses and
// indications with XOR-MAPPED-ADDRESS (and the older MAPPED-ADDRESS, read
// only), USERNAME, MESSAGE-INTEGRITY (HMAC-SHA1 with a short-term
// credential), FINGERPRINT, ERROR-CODE and the ICE attributes PRIORITY,
// USE-CANDIDATE, ICE-CONTROLLING and ICE-CONTROLLED (RFC 8445).
//
// Decoding is bounded: every length is checked against the datagram before
// it is read, and a malformed message is refused as a whole. Attributes we
// do not know are kept as bytes and skipped with their padding; those after
// MESSAGE-INTEGRITY (other than FINGERPRINT) are ignored, as the RFC wants.
// Nothing here does I/O or keeps state.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/transport/ice/addr.h"

namespace brantel::transport::icequic::stun {

inline constexpr uint32_t kMagicCookie = 0x2112A442;
inline constexpr size_t kHeaderSize = 20;
// FINGERPRINT is the CRC-32 of the message xor this value.
inline constexpr uint32_t kFingerprintXor = 0x5354554e;

inline constexpr uint16_t kMethodBinding = 0x001;

enum class Class : uint8_t { kRequest = 0, kIndication = 1, kSuccess = 2, kError = 3 };

// Attribute types.
inline constexpr uint16_t kMappedAddress = 0x0001;
inline constexpr uint16_t kUsername = 0x0006;
inline constexpr uint16_t kMessageIntegrity = 0x0008;
inline constexpr uint16_t kErrorCode = 0x0009;
inline constexpr uint16_t kXorMappedAddress = 0x0020;
inline constexpr uint16_t kPriority = 0x0024;
inline constexpr uint16_t kUseCandidate = 0x0025;
inline constexpr uint16_t kSoftware = 0x8022;
inline constexpr uint16_t kFingerprint = 0x8028;
inline constexpr uint16_t kIceControlled = 0x8029;
inline constexpr uint16_t kIceControlling = 0x802A;

// ERROR-CODE values used by ICE.
inline constexpr int kBadRequest = 400;
inline constexpr int kUnauthorized = 401;
inline constexpr int kRoleConflict = 487;

using TransactionID = std::array<uint8_t, 12>;
// 12 bytes from the secure random source. Error: "STUN transaction id:
// secure random source failed"; the caller sends nothing then, as an id
// that others can guess would let them answer in our place.
base::Result<TransactionID> NewTransactionID();

struct Attribute {
  uint16_t type = 0;
  std::vector<uint8_t> value;
};

struct ErrorCodeValue {
  int code = 0;  // 300..699
  std::string reason;
};

struct Message {
  uint16_t method = kMethodBinding;
  Class cls = Class::kRequest;
  TransactionID id{};
  // In message order, without MESSAGE-INTEGRITY and FINGERPRINT (Encode
  // adds those; Decode records where they were).
  std::vector<Attribute> attributes;

  // Set by Decode: the datagram and the offsets of MESSAGE-INTEGRITY and
  // FINGERPRINT in it, for CheckIntegrity and CheckFingerprint.
  std::vector<uint8_t> raw;
  std::optional<size_t> integrity_at;
  std::optional<size_t> fingerprint_at;

  void Add(uint16_t type, std::vector<uint8_t> value);
  void AddXorMappedAddress(const AddrPort& a);
  void AddUsername(std::string_view username);
  void AddPriority(uint32_t priority);
  void AddUseCandidate();
  void AddIceControlling(uint64_t tie_breaker);
  void AddIceControlled(uint64_t tie_breaker);
  void AddErrorCode(int code, std::string_view reason);

  // The first attribute of the type, or nullptr.
  const Attribute* Find(uint16_t type) const;
  // Typed readers of the first occurrence: nullopt when it is absent or
  // malformed.
  std::optional<AddrPort> XorMappedAddress() const;
  std::optional<AddrPort> MappedAddress() const;
  std::optional<std::string> Username() const;
  std::optional<uint32_t> Priority() const;
  bool UseCandidate() const { return Find(kUseCandidate) != nullptr; }
  std::optional<uint64_t> IceControlling() const;
  std::optional<uint64_t> IceControlled() const;
  std::optional<ErrorCodeValue> ErrorCode() const;
};

// Encodes the message; with a non-empty key MESSAGE-INTEGRITY follows the
// attributes, and with `fingerprint` FINGERPRINT comes last.
std::vector<uint8_t> Encode(const Message& m, std::span<const uint8_t> integrity_key = {}, bool fingerprint = true);
// The short-term credential key: the password's bytes.
std::span<const uint8_t> ShortTermKey(std::string_view password);

// Decodes one STUN message. Errors (plain values): "STUN message is
// shorter than its header", "STUN message type has its top bits set",
// "STUN message lacks the magic cookie", "STUN message length does not
// match the datagram", "STUN attribute overruns the message",
// "STUN MESSAGE-INTEGRITY has the wrong length", "STUN FINGERPRINT has the
// wrong length", "STUN FINGERPRINT is not the last attribute".
base::Result<Message> Decode(std::span<const uint8_t> datagram);

// MESSAGE-INTEGRITY of a decoded message under the key (compared in
// constant time); false when the message carries none.
bool CheckIntegrity(const Message& m, std::span<const uint8_t> key);

}  // namespace brantel::transport::icequic::stun
