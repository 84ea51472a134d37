// Record shapes the fuzz targets decode into: text keys, integer keys with
// nested lists and records, absent-versus-empty fields, fixed bytes, maps.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/codec/codec.h"

namespace brantel::fuzz {

using codec::Bytes;
using codec::Field;

// Two bools written as they stand, and three lists flagged kOmitEmpty, all keyed only by text.
struct Permission {
  bool Diagnostic = false;
  bool Shell = false;
  std::vector<std::string> FileRoots;
  std::vector<std::string> TCPTargets;
  std::vector<std::string> PrivilegedActions;
  static auto Fields() {
    return std::tuple{Field("diagnostic", &Permission::Diagnostic), Field("shell", &Permission::Shell),
                      Field("file_roots", &Permission::FileRoots, codec::kOmitEmpty),
                      Field("tcp_targets", &Permission::TCPTargets, codec::kOmitEmpty),
                      Field("privileged_actions", &Permission::PrivilegedActions, codec::kOmitEmpty)};
  }
};

// Integer keys 1, 2 and 5, each with a text name beside it; keys 3 and 4 are unused.
struct PublicKey {
  std::string Family;
  std::string Algorithm;
  Bytes KeyBytes;
  static auto Fields() {
    return std::tuple{Field(1, "family", &PublicKey::Family), Field(2, "algorithm", &PublicKey::Algorithm),
                      Field(5, "bytes", &PublicKey::KeyBytes)};
  }
};

// Mixes sized integers, a signed byte, a double, a fixed 32-byte array, a map of nested records,
// and optionals that tell absent from empty. Integer keys skip 3-6 and 17-23.
struct Bundle {
  uint16_t Version = 0;
  std::string SubjectID;
  uint64_t KeysetEpoch = 0;
  int64_t NotBeforeUnix = 0;
  int8_t Small = 0;
  std::vector<PublicKey> Keys;
  // std::optional, so an absent certificate and an empty byte string decode to different values.
  std::optional<Bytes> Certificate;
  std::optional<std::vector<uint32_t>> Numbers;
  std::optional<Permission> Permissions;
  // Fixed length 32, zero-filled by default.
  std::array<uint8_t, 32> Digest{};
  std::map<std::string, Permission> ByName;
  double Ratio = 0;
  std::string Note;
  static auto Fields() {
    return std::tuple{Field(1, "version", &Bundle::Version),
                      Field(2, "subject_id", &Bundle::SubjectID),
                      Field(7, "keyset_epoch", &Bundle::KeysetEpoch),
                      Field(8, "not_before_unix", &Bundle::NotBeforeUnix),
                      Field(9, "small", &Bundle::Small, codec::kOmitEmpty),
                      Field(10, "keys", &Bundle::Keys),
                      Field(11, "certificate_der", &Bundle::Certificate),
                      Field(12, "numbers", &Bundle::Numbers, codec::kOmitEmpty),
                      Field(13, "permissions", &Bundle::Permissions, codec::kOmitEmpty),
                      Field(14, "digest", &Bundle::Digest),
                      Field(15, "by_name", &Bundle::ByName, codec::kOmitEmpty),
                      Field(16, "ratio", &Bundle::Ratio, codec::kOmitEmpty),
                      Field(24, "note", &Bundle::Note, codec::kOmitEmpty)};
  }
};

}  // namespace brantel::fuzz
