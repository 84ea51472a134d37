// A large, valid audit log written straight to disk for tests and
// benchmarks: the entries that many Records would have appended, archived
// into segments where rotation would have archived them, with the head
// rotation would have signed. Appending them one Record at a time would
// verify the whole log each time; this writes n entries in one pass.
#pragma once

#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/audit/internal.h"
#include "internal/base/encoding.h"
#include "internal/base/error.h"
#include "internal/base/rfc3339.h"

namespace brantel::audit::testing_support {

// An exec event as the admin client writes one: session, authorization and
// policy fields filled in, so that lines have their usual length.
inline entry TypicalEntry(uint64_t sequence) {
  entry e;
  e.Version = 1;
  e.Sequence = sequence;
  e.Time = base::FormatRFC3339Nano(std::chrono::system_clock::time_point(std::chrono::seconds(1'790'000'000)) +
                                   std::chrono::milliseconds(1234) * sequence);
  e.Type = "exec";
  e.SessionID = "4f6c1a0e9b2d47c58e3f1a2b3c4d5e6f";
  e.ActorSubject = "admin-7d9a6c1e2f3b4a5d6e7f8091a2b3c4d5";
  e.ActorInstance = "instance-0a1b2c3d4e5f60718293a4b5c6d7e8f9";
  e.AgentSubject = "agent-5e6f708192a3b4c5d6e7f8091a2b3c4d";
  e.AgentInstance = "instance-f9e8d7c6b5a4938271605f4e3d2c1b0a";
  e.Result = sequence % 2 == 1 ? "started" : "exited";
  e.PolicyVersion = "direct:pairing-3c4d5e6f708192a3:1790000000";
  e.AuthorizationKind = "direct-pairing";
  e.AuthorizationID = "pairing-3c4d5e6f708192a3";
  e.IssuerSubject = e.ActorSubject;
  e.IssuerInstance = e.ActorInstance;
  return e;
}

// The JSON line of a TypicalEntry (texts of printable ASCII that need no
// escape; no request, reason, bytes, action or resource), exactly as
// encodeEntryLine writes it, at a small part of the general encoder's cost:
// a sanitizer build writes 100 000 of them. WriteSignedLog compares its
// first line with the encoder's.
inline std::string TypicalLine(const entry& e) {
  std::string line;
  line.reserve(768);
  line += "{\"version\":1,\"sequence\":";
  line += std::to_string(e.Sequence);
  const std::pair<std::string_view, const std::string*> texts[] = {
      {"time", &e.Time},
      {"type", &e.Type},
      {"session_id", &e.SessionID},
      {"actor_subject", &e.ActorSubject},
      {"actor_instance", &e.ActorInstance},
      {"agent_subject", &e.AgentSubject},
      {"agent_instance", &e.AgentInstance},
      {"result", &e.Result},
      {"previous_hash", &e.PreviousHash},
      {"public_key", &e.PublicKey},
      {"hash", &e.Hash},
      {"signature", &e.Signature},
      {"policy_version", &e.PolicyVersion},
      {"authorization_kind", &e.AuthorizationKind},
      {"authorization_id", &e.AuthorizationID},
      {"issuer_subject", &e.IssuerSubject},
      {"issuer_instance", &e.IssuerInstance},
  };
  for (const auto& [key, text] : texts) {
    line += ",\"";
    line += key;
    line += "\":\"";
    line += *text;
    line += '"';
  }
  line += '}';
  return line;
}

// Writes `count` entries (sequence 1 to count) for the key pair into the log
// at `log_path`, whose directory exists, archiving the live log as a segment
// whenever the next line would pass `segment_limit` bytes. Returns the
// number of segments. The entries are built and signed on all cores.
inline base::Result<uint64_t> WriteSignedLog(const std::string& log_path, const std::array<uint8_t, 64>& private_key,
                                             const std::array<uint8_t, 32>& public_key, uint64_t count,
                                             uint64_t segment_limit = kMaxFileSize) {
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  // Runs fn(i) for every entry, on all cores.
  auto forEach = [&](auto fn) {
    std::vector<std::jthread> workers;
    for (unsigned t = 0; t < threads; t++)
      workers.emplace_back([&, t] {
        for (uint64_t i = t; i < count; i += threads) fn(i);
      });
  };
  std::vector<entry> entries(count);
  const std::string key_text = publicKeyText(public_key);
  forEach([&](uint64_t i) {
    entries[i] = TypicalEntry(i + 1);
    entries[i].PublicKey = key_text;
  });
  // Then the chain: every hash covers the hash before it.
  std::vector<Hash32> hashes(count);
  Hash32 previous{};
  for (uint64_t i = 0; i < count; i++) {
    entries[i].PreviousHash = hexOf(previous);
    auto hash = entryHash(entries[i]);
    if (!hash) return base::Fail(hash.error());
    hashes[i] = previous = *hash;
    entries[i].Hash = hexOf(*hash);
  }
  if (sodium_init() < 0) return base::Fail("libsodium could not be initialised");
  // The signatures depend on nothing but their own entry.
  std::vector<std::string> lines(count);
  std::vector<std::string> failures(count);
  forEach([&](uint64_t i) {
    // libsodium signs with the key pair as the log keeps it (seed, then
    // public key), without deriving the public key again for every
    // signature as the log's own signing does: the same signatures (Ed25519
    // is deterministic) in a fraction of the time.
    const std::string message = entrySignatureMessage(hashes[i]);
    std::string sig(crypto_sign_BYTES, '\0');
    if (crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                             reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                             private_key.data()) != 0) {
      failures[i] = "sign audit entry";
      return;
    }
    entries[i].Signature = base::Base64EncodeRaw(sig);
    lines[i] = TypicalLine(entries[i]);
    if (i == 0) {
      auto line = encodeEntryLine(entries[i]);
      if (!line || *line != lines[i]) failures[i] = "the typical line differs from the encoder's";
    }
  });
  for (const auto& f : failures)
    if (!f.empty()) return base::Fail(f);

  // Then the files, as appends and rotations would have left them.
  uint64_t segments = 0, live_size = 0;
  std::ofstream live;
  auto openLive = [&] {
    live.open(log_path, std::ios::binary | std::ios::app);
    ::chmod(log_path.c_str(), 0600);
  };
  openLive();
  for (uint64_t i = 0; i < count; i++) {
    const uint64_t add = lines[i].size() + 1;
    if (live_size > 0 && live_size + add > segment_limit) {
      live.close();
      rotationHead head;
      head.Version = 1;
      head.Segments = ++segments;
      head.Sequence = i;
      head.Hash = hexOf(hashes[i - 1]);
      auto sig = ed25519Sign(private_key, headPayload(head));
      if (!sig) return base::Fail(sig.error());
      head.Signature = base::Base64EncodeRaw(*sig);
      {
        std::ofstream h(headPath(log_path), std::ios::binary | std::ios::trunc);
        h << encodeHead(head);
      }
      ::chmod(headPath(log_path).c_str(), 0600);
      if (::rename(log_path.c_str(), archivePath(log_path, segments).c_str()) != 0)
        return base::Fail(base::ErrnoError(errno, "rename " + log_path));
      live_size = 0;
      openLive();
    }
    live << lines[i] << '\n';
    live_size += add;
  }
  live.close();
  if (!live) return base::Fail("write " + log_path);
  return segments;
}

}  // namespace brantel::audit::testing_support
