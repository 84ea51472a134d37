// Named secrets of the local node: the identity's private half and the audit
// log's signing seed.
//
// A secret is written once and never replaced: Put is create-only in both
// stores, so when two writers race for one reference the first complete Put
// wins and the other fails. A reference without a secret gives exactly
// ErrSecretNotFound() (never wrapped) from Get and Delete, so callers compare
// by identity: Is(err, ErrSecretNotFound()) or err.SameAs(...).
//
// Every operation validates the reference first (ValidateRef) and returns
// that error as it is. The caller owns the bytes it passes and receives.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace brantel::keystore {

// Longest accepted reference, in bytes.
inline constexpr std::size_t kMaxRefLength = 128;
// Largest secret value, in bytes (values are 1 to this many bytes).
inline constexpr std::size_t kMaxSecretSize = 65536;

// "secret not found": the one value both stores return for a reference that
// holds no secret.
const base::Error& ErrSecretNotFound();

// Checks a secret reference: 1 to 128 bytes of A-Z, a-z, 0-9, ".", "_", "-".
// Errors: "invalid secret reference length", then
// "invalid character %q in secret reference" for the first bad character
// (quoted in single quotes).
base::Status ValidateRef(std::string_view ref);

// The key store interface.
class Store {
 public:
  virtual ~Store() = default;
  // Removes the secret; ErrSecretNotFound() when there is none.
  virtual base::Status Delete(std::string_view ref) const = 0;
  // The secret's bytes; ErrSecretNotFound() when there is none.
  virtual base::Result<std::vector<std::uint8_t>> Get(std::string_view ref) const = 0;
  // Stores a new secret of 1 to 65536 bytes; fails when one exists already.
  virtual base::Status Put(std::string_view ref, std::span<const std::uint8_t> value) const = 0;
};

// One private file per secret: <Dir>/<ref>.private.cbor, mode 0600, in a
// directory of mode 0700. Creation writes a temporary ".secret-*" file,
// flushes it and hard-links it to the final name, so a final name only ever
// names a complete secret and an existing one is never replaced.
struct FileStore final : Store {
  std::string Dir;

  FileStore() = default;
  explicit FileStore(std::string dir) : Dir(std::move(dir)) {}

  base::Status Delete(std::string_view ref) const override;
  base::Result<std::vector<std::uint8_t>> Get(std::string_view ref) const override;
  base::Status Put(std::string_view ref, std::span<const std::uint8_t> value) const override;

  // The file of a reference: ValidateRef, then "empty key store directory".
  base::Result<std::string> Path(std::string_view ref) const;
};

// The user's platform secret store (the Secret Service on Linux). Every
// instance reaches the same items: service "com.quorvik.brantel.identity",
// account = the reference, secret text = the value in unpadded standard
// base64. The look-up and the addition of Put run under a per-user lock
// file, so no process of this system replaces an item another one added.
struct PlatformStore final : Store {
  base::Status Delete(std::string_view ref) const override;
  base::Result<std::vector<std::uint8_t>> Get(std::string_view ref) const override;
  base::Status Put(std::string_view ref, std::span<const std::uint8_t> value) const override;
};

// The service name of every platform item.
inline constexpr std::string_view kPlatformService = "com.quorvik.brantel.identity";

}  // namespace brantel::keystore
