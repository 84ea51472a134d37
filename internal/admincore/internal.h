// Package-private parts of the admin client: the relay CA file's read, the
// operation binding in pieces, and the records and steps of the endpoint
// hint file. Used by the package's sources and tests only.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/admincore/client.h"
#include "internal/admincore/ice_hints.h"
#include "internal/admincore/pool_key.h"
#include "internal/codec/codec.h"
#include "internal/transport/ice/addr.h"

namespace brantel::admincore {

// The relay CA file's bytes: a regular file (links followed, any owner and
// mode) of at most kMaxRelayCASize bytes. Errors: the open or read error
// as it is; "PATH is not a regular file"; "PATH is larger than N bytes".
Result<std::string> readRelayCA(const std::string& path);

// Loads the node and selects the Agent's pairing (their errors as they
// are) and digests the binding record.
Result<BindingParts> operationBindingParts(const Client& client);

// --- the endpoint hint file (ice_hints.h) ---------------------------------

struct iceHintEntry {
  std::string Binding;   // 64 lowercase hexadecimal characters
  std::string Observer;  // the same, or empty
  std::string Endpoint;  // "a.b.c.d:port"
  int64_t Seen = 0;      // Unix seconds
  // Endpoint parsed; not written.
  transport::icequic::AddrPort Parsed{};

  static auto Fields() {
    return std::tuple{codec::Field("binding", &iceHintEntry::Binding),
                      codec::Field("observer", &iceHintEntry::Observer, codec::kOmitEmpty),
                      codec::Field("endpoint", &iceHintEntry::Endpoint), codec::Field("seen", &iceHintEntry::Seen)};
  }
};

struct iceHintFile {
  int64_t Version = 0;
  std::vector<iceHintEntry> Entries;

  static auto Fields() {
    return std::tuple{codec::Field("version", &iceHintFile::Version),
                      codec::Field("entries", &iceHintFile::Entries)};
  }
};

// SHA-256 (lowercase hexadecimal) of the local bundle's digest, "/", the
// Agent bundle's digest (both lowercase hexadecimal) and "/" and the
// pairing identifier; empty when a digest cannot be computed.
std::string iceHintBinding(const SecureSession& session);
// The local bundle's digest in lowercase hexadecimal; empty when it cannot
// be computed.
std::string iceHintObserver(const SecureSession& session);

struct IceHintRead {
  // The entries that count at `now`, each binding/endpoint once, newest
  // first (file order among equal times).
  std::vector<iceHintEntry> entries;
  // False when the file must be neither used nor replaced.
  bool usable = true;
};

// Reads the file at `path` (not the state path). Never blocks on a FIFO
// and never follows a link.
IceHintRead readICEHints(const std::string& path, std::chrono::system_clock::time_point now);

// At most 4 remembered endpoints of the Agent at `ip`: this binding's, or
// when it has none and `observer` is not empty, those the same local
// identity recorded for other bindings. Nothing without a binding or for
// an address that is not public.
std::vector<transport::icequic::AddrPort> loadICEHintsForIP(std::string_view state_path, std::string_view binding,
                                                            std::string_view observer,
                                                            const transport::icequic::Addr& ip,
                                                            std::chrono::system_clock::time_point now);

// Records `endpoint` for the binding at `now` (moving a known endpoint to
// the front), keeping at most 4 per binding and 128 in all. Nothing without
// a binding, for an endpoint that is not public, or when the file is not
// usable.
void rememberICEObservation(std::string_view state_path, std::string_view binding, std::string_view observer,
                            std::chrono::system_clock::time_point now, const transport::icequic::AddrPort& endpoint);

}  // namespace brantel::admincore
