// The loaded local node: the state file, the key store and the local
// identity joined into the one value every admin operation receives.
//
// Init creates the local identity once; Load reads and cross-checks it.
// Pairings change only through PutPairing and RevokePairing, which apply
// their change to the state file as it is at that moment, under the state
// lock, and save the whole state: two processes changing pairings at once
// both keep their change. A Local is used by one operation at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/identity/identity.h"
#include "internal/keystore/keystore.h"
#include "internal/state/state.h"

namespace brantel::node {

using Bytes = std::vector<std::uint8_t>;

// Artifact files are 1 byte to 1 MiB on disk.
inline constexpr std::size_t kMaxArtifactSize = 1 << 20;
// A secret file (the relay token) holds 32 to 4096 bytes after trimming.
inline constexpr std::size_t kMinSecretFileLength = 32;
inline constexpr std::size_t kMaxSecretFileLength = 4096;

struct Local {
  state::Data Data;            // changed only through PutPairing / RevokePairing
  identity::Secrets Secrets;   // the local identity's private half
  state::Store Store;          // the state file's location
  std::shared_ptr<const keystore::Store> Keys;  // holds the secret

  // Inserts or replaces the record under its peer key and saves. Under the
  // state lock, the file is loaded again and the rules are checked against
  // it; Data becomes that state with the change. Errors: "invalid pairing
  // record"; the state lock's and the load's errors as they are; "local
  // identity changed since the state was loaded"; "refusing to replace a
  // paired identity bundle"; "refusing to roll back paired state"; "invalid
  // replacement pairing epoch"; the save's error as it is (the record stays
  // in Data).
  base::Status PutPairing(const state::PairingRecord& record);

  // Marks the "paired" record of the peer "revoked" at now and saves, under
  // the state lock against the file as it is then (as PutPairing). Errors:
  // the lock's and the load's errors; "local identity changed since the
  // state was loaded"; "active pairing does not exist"; the save's error.
  base::Status RevokePairing(std::string_view role, std::string_view subject, std::string_view instance,
                             identity::WallTime now);

  // The one paired record of that role. Errors: "no paired %s identity",
  // "multiple paired %s identities require explicit selection".
  base::Result<state::PairingRecord> PairedPeer(std::string_view role) const;

  // The paired record selected by subject and instance (both empty: as
  // PairedPeer). Errors: "peer subject and instance must be selected
  // together"; "selected %s identity is not paired".
  base::Result<state::PairingRecord> PairedPeerIdentity(std::string_view role, std::string_view subject,
                                                        std::string_view instance) const;
};

// Peer role, ":", peer subject, ":", peer device instance: the key of a
// pairing in the state file.
std::string PeerKey(std::string_view role, std::string_view subject, std::string_view instance);

// Creates the local identity: refuses when the state path exists ("state
// already exists; refusing to replace identity"), creates the state
// directory ("create state directory: %w") and takes the state lock, checks
// again under it, generates the identity, stores its secret under
// "identity-" + keyset ID and saves the state. When the save fails it
// deletes that secret and removes a state file only if it is the one this
// call wrote. `lifetime` zero means the default; the empty
// `now` means the current time.
base::Result<Local> Init(const std::string& state_path, std::shared_ptr<const keystore::Store> keys,
                         std::string_view subject, std::string_view role, std::string_view ns,
                         std::chrono::nanoseconds lifetime, identity::OptionalTime now);

// Loads the state and its secret and checks that they belong together.
// Errors: the state's load error as it is (state::ErrNotExist() for a
// missing file); "load identity secret: %w" (ErrSecretNotFound() stays
// recognisable); "decode identity secret: %w"; "local identity key
// mismatch: %w".
base::Result<Local> Load(const std::string& state_path, std::shared_ptr<const keystore::Store> keys);

struct Paths {
  std::string StatePath;  // <config>/brantel/<node>/state.json
  std::string KeyDir;     // <config>/brantel/<node>/keys
};
// The default locations under the user configuration directory
// ($XDG_CONFIG_HOME, else ~/.config). The only error is that directory's.
base::Result<Paths> DefaultPaths(std::string_view node_name);

// "" or "platform": the platform store; "file": a file store in dir (not
// checked here); else "unsupported key store mode %q".
base::Result<std::shared_ptr<const keystore::Store>> KeyStore(std::string_view mode, const std::string& dir);

// A private secret file's text without surrounding white space. The file
// is opened (following links) and checked through the descriptor: a
// regular file without group or other permission bits ("secret file
// permissions are %04o, require 0600 or stricter"), at most 64 KiB read,
// 32 to 4096 bytes once trimmed ("secret file has invalid length").
base::Result<std::string> ReadSecretFile(const std::string& path);

// Writes an artifact of 1 byte to 1 MiB ("invalid public artifact size")
// by atomic replacement with mode 0600, creating missing directories with
// mode 0700. Other errors are the OS errors as they are.
base::Status WritePublicFile(const std::string& path, std::span<const std::uint8_t> bytes);

// An artifact's bytes: a regular file (links followed) of 1 byte to 1 MiB
// ("artifact has invalid size"); at most the limit plus one byte is read.
base::Result<Bytes> ReadArtifact(const std::string& path);

}  // namespace brantel::node
