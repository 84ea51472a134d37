// The Admin's local trust state: one JSON file holding the local public
// identity, the key-store reference of its secret, the paired peers and the
// delegations.
//
// Every rule a stored state must satisfy is checked on every load and every
// save. Reading is strict (one JSON value, unknown members refused, member
// names matched exactly first and then ignoring case); writing has one fixed
// form (two-space indentation, members in table order, map entries sorted by
// key, byte fields as padded standard base64, no final newline). A save is an
// atomic replacement, so a reader sees the old or the new file whole; a
// change (load, change, save) is made under the lock file beside the state
// file, so concurrent changes are serialised instead of lost.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/codec/codec.h"
#include "internal/identity/identity.h"
#include "internal/identity/proof.h"
#include "internal/platform/filelock.h"

namespace brantel::state {

using Bytes = std::vector<std::uint8_t>;

inline constexpr int kSchemaVersion = 2;
inline constexpr std::size_t kMaxStateSize = 1 << 20;  // 1 MiB
inline constexpr std::size_t kMaxPairings = 256;
inline constexpr std::size_t kMaxDelegations = 256;

// PairingStatus values.
inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusPaired = "paired";
inline constexpr std::string_view kStatusRevoked = "revoked";
// DelegationStatus values.
inline constexpr std::string_view kDelegationActive = "active";
inline constexpr std::string_view kDelegationRevoked = "revoked";
// The authorization kind of a delegated pairing, and the prefix of its
// pairing identifier ("delegation:" + grant identifier).
inline constexpr std::string_view kAuthorizationDelegation = "delegation";
inline constexpr std::string_view kDelegatedPairingPrefix = "delegation:";

// The rights a pairing grants. Inside CBOR records it is keyed by these
// JSON names; each list is left out when empty.
struct Permission {
  bool Diagnostic = false;
  bool Shell = false;
  std::vector<std::string> FileRoots;
  std::vector<std::string> TCPTargets;
  std::vector<std::string> PrivilegedActions;

  static auto Fields() {
    return std::tuple{codec::Field("diagnostic", &Permission::Diagnostic),
                      codec::Field("shell", &Permission::Shell),
                      codec::Field("file_roots", &Permission::FileRoots, codec::kOmitEmpty),
                      codec::Field("tcp_targets", &Permission::TCPTargets, codec::kOmitEmpty),
                      codec::Field("privileged_actions", &Permission::PrivilegedActions, codec::kOmitEmpty)};
  }
  friend bool operator==(const Permission&, const Permission&) = default;
};

// One trusted peer.
struct PairingRecord {
  identity::Bundle Peer;
  Bytes PeerBundleDigest;
  std::string Status;
  Permission Permissions;
  std::string MinimumProfile;
  std::string PairingID;
  std::int64_t UpdatedAtUnix = 0;
  // Set only for a delegated pairing.
  std::string AuthorizationKind;
  std::string AuthorizationID;
  std::string IssuerSubject;
  std::string IssuerInstance;
  std::int64_t NotBeforeUnix = 0;
  std::int64_t NotAfterUnix = 0;

  static auto Fields() {
    return std::tuple{codec::Field("peer", &PairingRecord::Peer),
                      codec::Field("peer_bundle_digest", &PairingRecord::PeerBundleDigest),
                      codec::Field("status", &PairingRecord::Status),
                      codec::Field("permissions", &PairingRecord::Permissions),
                      codec::Field("minimum_profile", &PairingRecord::MinimumProfile),
                      codec::Field("pairing_id", &PairingRecord::PairingID),
                      codec::Field("updated_at_unix", &PairingRecord::UpdatedAtUnix),
                      codec::Field("authorization_kind", &PairingRecord::AuthorizationKind, codec::kOmitEmpty),
                      codec::Field("authorization_id", &PairingRecord::AuthorizationID, codec::kOmitEmpty),
                      codec::Field("issuer_subject", &PairingRecord::IssuerSubject, codec::kOmitEmpty),
                      codec::Field("issuer_instance", &PairingRecord::IssuerInstance, codec::kOmitEmpty),
                      codec::Field("not_before_unix", &PairingRecord::NotBeforeUnix, codec::kOmitEmpty),
                      codec::Field("not_after_unix", &PairingRecord::NotAfterUnix, codec::kOmitEmpty)};
  }
  friend bool operator==(const PairingRecord&, const PairingRecord&) = default;
};

// A delegation: the issuer lets the delegate use part of its direct pairing
// with the Agent for a bounded time. Signed and carried as canonical CBOR
// (integer keys); kept in the state file as JSON.
struct DelegationGrant {
  std::uint16_t Version = 0;
  std::string GrantID;
  identity::Bundle Issuer;
  identity::Bundle Delegate;
  identity::Bundle Agent;
  Permission Permissions;
  std::string MinimumProfile;
  std::string ParentPairingID;
  std::int64_t IssuedAtUnix = 0;
  std::int64_t NotBeforeUnix = 0;
  std::int64_t NotAfterUnix = 0;

  static auto Fields() {
    return std::tuple{codec::Field(1, "version", &DelegationGrant::Version),
                      codec::Field(2, "grant_id", &DelegationGrant::GrantID),
                      codec::Field(3, "issuer", &DelegationGrant::Issuer),
                      codec::Field(4, "delegate", &DelegationGrant::Delegate),
                      codec::Field(5, "agent", &DelegationGrant::Agent),
                      codec::Field(6, "permissions", &DelegationGrant::Permissions),
                      codec::Field(7, "minimum_profile", &DelegationGrant::MinimumProfile),
                      codec::Field(8, "parent_pairing_id", &DelegationGrant::ParentPairingID),
                      codec::Field(9, "issued_at_unix", &DelegationGrant::IssuedAtUnix),
                      codec::Field(10, "not_before_unix", &DelegationGrant::NotBeforeUnix),
                      codec::Field(11, "not_after_unix", &DelegationGrant::NotAfterUnix)};
  }
  friend bool operator==(const DelegationGrant&, const DelegationGrant&) = default;
};

struct SignedDelegation {
  DelegationGrant Grant;
  identity::ProofSet Proof;

  static auto Fields() {
    return std::tuple{codec::Field(1, "grant", &SignedDelegation::Grant),
                      codec::Field(2, "proof", &SignedDelegation::Proof)};
  }
  friend bool operator==(const SignedDelegation&, const SignedDelegation&) = default;
};

struct DelegationRevocation {
  std::uint16_t Version = 0;
  std::string GrantID;
  Bytes GrantDigest;
  std::int64_t RevokedAtUnix = 0;
  std::string Reason;

  static auto Fields() {
    return std::tuple{codec::Field(1, "version", &DelegationRevocation::Version),
                      codec::Field(2, "grant_id", &DelegationRevocation::GrantID),
                      codec::Field(3, "grant_digest", &DelegationRevocation::GrantDigest),
                      codec::Field(4, "revoked_at_unix", &DelegationRevocation::RevokedAtUnix),
                      codec::Field(5, "reason", &DelegationRevocation::Reason)};
  }
  friend bool operator==(const DelegationRevocation&, const DelegationRevocation&) = default;
};

struct SignedDelegationRevocation {
  DelegationRevocation Revocation;
  identity::ProofSet Proof;

  static auto Fields() {
    return std::tuple{codec::Field(1, "revocation", &SignedDelegationRevocation::Revocation),
                      codec::Field(2, "proof", &SignedDelegationRevocation::Proof)};
  }
  friend bool operator==(const SignedDelegationRevocation&, const SignedDelegationRevocation&) = default;
};

// A delegation kept by grant identifier.
struct DelegationRecord {
  SignedDelegation Delegation;
  std::string Status;
  std::int64_t AcceptedAtUnix = 0;
  std::int64_t UpdatedAtUnix = 0;
  std::optional<SignedDelegationRevocation> Revocation;

  static auto Fields() {
    return std::tuple{codec::Field("delegation", &DelegationRecord::Delegation),
                      codec::Field("status", &DelegationRecord::Status),
                      codec::Field("accepted_at_unix", &DelegationRecord::AcceptedAtUnix),
                      codec::Field("updated_at_unix", &DelegationRecord::UpdatedAtUnix),
                      codec::Field("revocation", &DelegationRecord::Revocation, codec::kOmitEmpty)};
  }
  friend bool operator==(const DelegationRecord&, const DelegationRecord&) = default;
};

// The whole state file.
struct Data {
  int SchemaVersion = 0;
  identity::Bundle Local;
  std::string SecretRef;
  // Keyed by peer role, ":", peer subject, ":", peer device instance.
  std::map<std::string, PairingRecord> Pairings;
  // Keyed by grant identifier; written back unchanged.
  std::map<std::string, DelegationRecord> Delegations;

  static auto Fields() {
    return std::tuple{codec::Field("schema_version", &Data::SchemaVersion),
                      codec::Field("local", &Data::Local),
                      codec::Field("secret_ref", &Data::SecretRef),
                      codec::Field("pairings", &Data::Pairings),
                      codec::Field("delegations", &Data::Delegations, codec::kOmitEmpty)};
  }
  friend bool operator==(const Data&, const Data&) = default;
};

// "file does not exist": what Load gives, unwrapped, for a missing state
// file (the absence of a local identity). Compare by identity.
const base::Error& ErrNotExist();

// The location of the state file.
struct Store {
  std::string Path;

  // Reads, decodes and validates the file. Errors: ErrNotExist() itself;
  // "read state: %w"; "state file exceeds 1 MiB"; "decode state: %w";
  // "state contains trailing data"; the validation errors as they are.
  // A schema version of 1 is read as 2.
  base::Result<Data> Load() const;

  // Validates and atomically replaces the file (temporary ".state-*" file in
  // the same directory, synced, renamed, directory synced). Errors:
  // "invalid state path or data"; the validation errors; "encode state: %w";
  // "create state directory: %w"; "protect state directory: %w";
  // "create state transaction: %w"; the OS errors of writing and renaming
  // as they are; "sync state directory: %w" (the new file is then in place).
  base::Status Save(const Data& data) const;

  // The exclusive advisory lock under which every change of the file is
  // made (load, change, save), so that two processes changing the state at
  // once both keep their change: on Path + ".lock" beside the file (created
  // with mode 0600 when missing, never removed, never read), waiting as
  // long as it takes; dropping the returned lock releases it. The file's
  // directory must exist. Errors: "open state lock: %w" (a failure to set
  // the lock file's mode as it is); "lock state: %w".
  base::Result<platform::FileLock> Lock() const;
};

// The checks of a permission record: list sizes ("permission list exceeds
// limit"), order ("permission lists must be sorted"), then each file root
// ("invalid file transfer root"), TCP target ("invalid exact TCP target")
// and privileged action ("invalid privileged action permission").
base::Status ValidatePermissions(const Permission& permission);

}  // namespace brantel::state
