// The local audit log: a tamper-evident record of what the Admin did to its
// devices.
//
// Every audited operation opens a Writer and records one Event when it starts
// and one when it ends. Each event becomes one JSON line carrying the SHA-256
// of its signed fields (canonical CBOR), the hash of the line before it and
// an Ed25519 signature by a key that belongs to the audit log alone. When the
// live log would pass its size limit it is archived as a numbered segment,
// and a signed head file records how many segments exist and where the chain
// stood at the last boundary.
//
// The log fails closed: before every append, Record verifies the head, every
// archived segment and the live log again, under the logger's mutex and an
// exclusive advisory lock on "<log>.lock" that every process shares. Any
// damage makes Record fail, and so the operation that wanted to record. The
// only repair ever made is the completion of an interrupted rotation.
//
// Files beside the log path: "<log>.lock" (never removed, never read),
// "<log>.rotation.json" (the head), "<log>.segment-<20 digits>" (segments,
// from 1). All are private (0600) in a private (0700) directory.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/clock.h"

namespace brantel::keystore {
class Store;
}  // namespace brantel::keystore

namespace brantel::audit {

using KeyStore = keystore::Store;

// One audit event as an operation hands it to Record. Every field but Bytes
// is a text; texts are at most 128 bytes of valid UTF-8 without CR or LF.
struct Event {
  std::string Type;               // one of the event type words (see Record)
  std::string SessionID;          // optional
  std::string RequestID;          // optional
  std::string ActorSubject;       // required
  std::string ActorInstance;      // required
  std::string AgentSubject;       // required
  std::string AgentInstance;      // required
  std::string Result;             // one of the result words (see Record)
  std::string ReasonCode;         // optional
  std::string PolicyVersion;      // optional
  std::string AuthorizationKind;  // optional: "direct-pairing" or "delegation"
  std::string AuthorizationID;    // optional
  std::string IssuerSubject;      // optional
  std::string IssuerInstance;     // optional
  int64_t Bytes = 0;              // never negative
  std::string Action;             // optional
  std::string Resource;           // optional
};

// Whether `text` may stand in a text field of an Event: at most 128 bytes
// of valid UTF-8 without CR or LF. Record refuses an event with any other
// text ("invalid audit metadata"); callers that record a text they did not
// make (a peer's reason code) test it here first.
bool ValidText(std::string_view text);

using Hash32 = std::array<uint8_t, 32>;

struct entry;
struct rotationHead;

// The writer behind Writer. Not copyable; shared by the Writers copied from
// one OpenWriterWithStore.
class Logger {
 public:
  // A logger for the log at `path` signing with the given Ed25519 key pair
  // (private key: seed followed by public key). Touches no file.
  Logger(std::string path, const std::array<uint8_t, 64>& private_key,
         const std::array<uint8_t, 32>& public_key);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Appends one entry for the event: takes the mutex and the shared lock
  // file, verifies everything on disk (finishing an interrupted rotation),
  // validates the event, builds, hashes and signs the entry, rotates when
  // the line would not fit the live log, appends it and syncs the file and
  // its directory. The first failure ends the call; no step retries.
  //
  // Event errors: "invalid audit metadata", "incomplete audit identity
  // metadata", "invalid audit event type", "invalid audit result", "audit
  // event exceeds size limit". Lock errors: "open audit lock: %w", "lock
  // audit log: %w". Any verification, rotation or append error of the log's
  // files (see the package's texts) means the log needs a person to look at
  // it: every later Record fails the same way.
  base::Status Record(const Event& event);

 private:
  friend struct LoggerTesting;

  base::Status walkExisting(const std::function<base::Status(const entry&)>* visitor);
  base::Status loadExisting() { return walkExisting(nullptr); }
  base::Status rotateIfNeeded(uint64_t bytes_to_add);
  base::Result<rotationHead> readHead() const;
  base::Status fault(std::string_view point) const;
  uint64_t segmentLimit() const;

  std::mutex mu_;
  std::string path_;
  std::array<uint8_t, 64> private_key_{};  // seed followed by the public key
  std::array<uint8_t, 32> public_key_{};
  uint64_t last_sequence_ = 0;
  Hash32 last_hash_{};
  uint64_t segments_ = 0;
  uint64_t segment_limit_ = 0;  // 0 selects 16 MiB

  // Seams for tests: the wall clock, and a hook run between the steps of a
  // rotation (its error ends Record there, as a crash would).
  const base::WallClock* clock_ = &base::SystemWallClock();
  std::function<base::Status(std::string_view)> fault_;
};

// The audit log as operations see it. Copies share one Logger.
class Writer {
 public:
  explicit Writer(std::shared_ptr<Logger> logger) : logger_(std::move(logger)) {}
  // Record of the Logger with the same event.
  base::Status Record(const Event& event) const { return logger_->Record(event); }

 private:
  friend struct LoggerTesting;
  std::shared_ptr<Logger> logger_;
};

// Opens the audit log at `path` with the signing key kept in `store` under
// `ref` ("audit-" followed by the local keyset identifier). Touches no file
// of the log. When the store has no secret under `ref`, a random 32-byte
// seed is created and stored; when another process stored one first, that
// one is used.
// Errors: "audit path, key store, and reference are required", "audit key
// store item is invalid"; errors of the key store and of the random source
// unchanged.
base::Result<Writer> OpenWriterWithStore(std::string path, const KeyStore* store, std::string ref);

}  // namespace brantel::audit
