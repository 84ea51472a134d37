// Package-private parts of the audit log: the entry record and its two
// encodings, the head record, the file helpers and the verification steps.
// Used by the package's sources and tests only.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <memory>
#include <vector>

#include "internal/audit/audit.h"
#include "internal/base/error.h"
#include "internal/codec/codec.h"
#include "internal/base/workers.h"
#include "internal/platform/filelock.h"

namespace brantel::audit {

inline constexpr uint64_t kMaxFileSize = 16ull * 1024 * 1024;  // a segment or the live log
inline constexpr std::size_t kMaxLineSize = 16384;              // one JSON line, without its LF
inline constexpr std::size_t kMaxHeadSize = 16384;
inline constexpr std::size_t kMaxTextSize = 128;
// Bytes the scan of a file reads at once; the lines complete in them are
// checked as one batch, and every batch ends with a wait for its slowest
// task.
inline constexpr std::size_t kScanReadSize = 4u << 20;

// The label of an entry signature: "Brantel audit v1" and one NUL.
inline constexpr std::string_view kEntryLabel{"Brantel audit v1\0", 17};
// The label of a head signature: "Brantel audit rotation v1" and one NUL.
inline constexpr std::string_view kHeadLabel{"Brantel audit rotation v1\0", 26};

// One line of the log. Its CBOR form is the signed form: every field but
// Hash and Signature, which exist only in the JSON line.
struct entry {
  uint16_t Version = 0;
  uint64_t Sequence = 0;
  std::string Time;
  std::string Type;
  std::string SessionID;
  std::string RequestID;
  std::string ActorSubject;
  std::string ActorInstance;
  std::string AgentSubject;
  std::string AgentInstance;
  std::string Result;
  std::string ReasonCode;
  std::string PreviousHash;
  std::string PublicKey;
  std::string Hash;
  std::string Signature;
  std::string PolicyVersion;
  int64_t Bytes = 0;
  std::string AuthorizationKind;
  std::string AuthorizationID;
  std::string IssuerSubject;
  std::string IssuerInstance;
  std::string Action;
  std::string Resource;

  static auto Fields() {
    using codec::Field;
    using codec::kJSONOnly;
    using codec::kOmitEmpty;
    return std::tuple{
        Field(1, "version", &entry::Version),
        Field(2, "sequence", &entry::Sequence),
        Field(3, "time", &entry::Time),
        Field(4, "type", &entry::Type),
        Field(5, "session_id", &entry::SessionID, kOmitEmpty),
        Field(6, "request_id", &entry::RequestID, kOmitEmpty),
        Field(7, "actor_subject", &entry::ActorSubject),
        Field(8, "actor_instance", &entry::ActorInstance),
        Field(9, "agent_subject", &entry::AgentSubject),
        Field(10, "agent_instance", &entry::AgentInstance),
        Field(11, "result", &entry::Result),
        Field(12, "reason_code", &entry::ReasonCode, kOmitEmpty),
        Field(13, "previous_hash", &entry::PreviousHash),
        Field(14, "public_key", &entry::PublicKey),
        Field(15, "hash", &entry::Hash, kJSONOnly),
        Field(16, "signature", &entry::Signature, kJSONOnly),
        Field(17, "policy_version", &entry::PolicyVersion, kOmitEmpty),
        Field(18, "bytes", &entry::Bytes, kOmitEmpty),
        Field(19, "authorization_kind", &entry::AuthorizationKind, kOmitEmpty),
        Field(20, "authorization_id", &entry::AuthorizationID, kOmitEmpty),
        Field(21, "issuer_subject", &entry::IssuerSubject, kOmitEmpty),
        Field(22, "issuer_instance", &entry::IssuerInstance, kOmitEmpty),
        Field(23, "action", &entry::Action, kOmitEmpty),
        Field(24, "resource", &entry::Resource, kOmitEmpty),
    };
  }
};

// The rotation head file.
struct rotationHead {
  int64_t Version = 0;
  uint64_t Segments = 0;
  uint64_t Sequence = 0;
  std::string Hash;
  std::string Signature;  // left out when empty

  static auto Fields() {
    using codec::Field;
    return std::tuple{
        Field("version", &rotationHead::Version),
        Field("segments", &rotationHead::Segments),
        Field("sequence", &rotationHead::Sequence),
        Field("hash", &rotationHead::Hash),
        Field("signature", &rotationHead::Signature, codec::kOmitEmpty),
    };
  }
};

// Obtains the signing key under `ref`, creating a random seed when the
// store has none.
base::Result<std::shared_ptr<Logger>> newStoreLogger(const std::string& path, const KeyStore* store,
                                                     const std::string& ref);

// --- events and entries ---------------------------------------------------

// Checks an event in the fixed order: texts (length, CR/LF, UTF-8), then the
// identity and byte count, then the type, then the result.
base::Status validateEvent(const Event& event);

// The canonical CBOR of the signed fields (no Hash, no Signature).
base::Result<std::string> signedPayload(const entry& e);
// The same encoding written straight into `out`; false (out unspecified)
// for an entry the codec would refuse, a text that is not valid UTF-8.
bool appendSignedFields(const entry& e, std::string& out);
// SHA-256 of signedPayload. Error: "encode audit signature payload: %w".
base::Result<Hash32> entryHash(const entry& e);
// The 49 bytes an entry signature covers: label, NUL, raw hash.
std::string entrySignatureMessage(const Hash32& hash);

// Compact JSON of the entry, keys in their fixed order, empty optional keys
// left out, "<", ">" and "&" escaped. Refuses a text over 16384 bytes with
// "audit event exceeds size limit".
base::Result<std::string> encodeEntryLine(const entry& e);
// Decodes one line as exactly one JSON object, unknown keys refused.
// Errors: "decode audit sequence %d: %w", "trailing audit entry data".
base::Result<entry> decodeEntryLine(std::string_view line, uint64_t sequence);
// The same into `out`, whose texts keep their storage.
base::Status decodeEntryInto(std::string_view line, uint64_t sequence, entry& out);
// Reads a line written as the encoder writes it (no white space, keys in
// table order, strings of printable ASCII without escapes, numbers of at
// most 18 digits) into `out`, with exactly the result the general decoder
// would give; false, `out` unspecified, for any other line.
bool decodeCanonicalLine(std::string_view line, entry& out);

// Checks the chain position, the hash and the signature of a decoded entry.
// Errors: "audit chain mismatch at sequence %d", "audit hash mismatch at
// sequence %d", "audit signature mismatch at sequence %d".
base::Status verifyEntry(const entry& e, uint64_t sequence, const Hash32& previous,
                         const std::array<uint8_t, 32>& public_key);

class SignatureVerifier;

// What the checks of one line found apart from its place in the chain. They
// need nothing from the lines before it, so many lines can be checked at
// once; the verdict is then given line by line, in order.
struct CheckedEntry {
  entry e;
  std::optional<base::Error> decode_error;  // the line is not one entry
  std::optional<base::Error> hash_error;    // its signed fields do not encode
  Hash32 hash{};                            // recomputed from the signed fields
  bool hash_matches = false;                // e.Hash is exactly its lowercase hex
  bool signature_valid = false;             // checked only when the hash matches
};

// Decodes one line (a trailing CR dropped) that should carry `sequence`, and
// checks its hash and signature into `out`.
void checkLine(std::string_view line, uint64_t sequence, const SignatureVerifier& verifier, CheckedEntry& out);
// Checks the hash and signature of the decoded entry in out.e.
void checkEntry(const SignatureVerifier& verifier, CheckedEntry& out);
// The verdict on a checked line at its place, in verifyEntry's order after
// the decoding: chain, hash, signature. `key_text` is the log's public key
// as its entries carry it (publicKeyText).
base::Status entryVerdict(const CheckedEntry& c, uint64_t sequence, const Hash32& previous,
                          std::string_view key_text);
// The public key as entries carry it: standard base64 without padding.
std::string publicKeyText(const std::array<uint8_t, 32>& public_key);

// --- head -----------------------------------------------------------------

// Compact JSON of the head; the signature key is left out when empty.
std::string encodeHead(const rotationHead& h);
// The signed payload: label, NUL, the head's JSON without its signature.
std::string headPayload(const rotationHead& h);
// Decodes the head file's text (unknown keys refused).
// Errors: decoding errors, "trailing audit rotation data".
base::Result<rotationHead> decodeHead(std::string_view text);

// --- names ----------------------------------------------------------------

std::string headPath(const std::string& log_path);
std::string lockPath(const std::string& log_path);
// log path + ".segment-" + n as 20 decimal digits.
std::string archivePath(const std::string& log_path, uint64_t n);
// The directory that holds the log (".": a bare file name).
std::string logDirectory(const std::string& log_path);

// --- files ----------------------------------------------------------------

// lstat of a file of the log: a regular file without group or other bits.
// Errors: "audit file must be a regular file", "audit log permissions are
// too broad"; others (a missing file among them) as an OS error, so that
// callers can test ErrnoOf(err) == ENOENT.
base::Result<struct stat> auditInfo(const std::string& path);
// Sets mode 0600 on an open file.
base::Status prepareAuditLogFile(int fd, const std::string& path);
// Opens a directory read-only, syncs and closes it.
base::Status syncAuditDirectory(const std::string& dir);
// Appends the JSON text and a line feed, syncs the file and its directory.
base::Status appendLine(const std::string& path, std::string_view json);

// The exclusive lock on "<log>.lock", held until the returned lock is
// destroyed (which closes the file).
// Errors: "open audit lock: %w", "lock audit log: %w".
base::Result<platform::FileLock> lockAudit(const std::string& lock_path);

using EntryVisitor = std::function<base::Status(const entry&)>;

class LineChecker;

// Verifies every line of one file, advancing the running sequence and hash.
// A missing file is no error when allow_missing is set. The lines are
// checked by `checker` (one of its own when none is given).
base::Status scanFile(const std::string& path, bool allow_missing, uint64_t& sequence,
                      Hash32& previous, const std::array<uint8_t, 32>& public_key,
                      const EntryVisitor* visitor, LineChecker* checker = nullptr);

// Checks the names of archived segments against the head's count.
// Errors: "unexpected audit archive", "missing audit archive".
base::Status checkArchiveNames(const std::string& log_path, uint64_t segments);

// Writes the head through a ".audit-rotation-*" temporary file renamed over
// "<log>.rotation.json"; fault is run once the temporary file is complete,
// before the rename.
base::Status writeAuditHead(const std::string& log_path, std::string_view json,
                            const std::function<base::Status(std::string_view)>& fault);

// --- crypto ---------------------------------------------------------------

// The public key and private key (seed followed by public key) of a seed.
base::Status ed25519FromSeed(std::string_view seed, std::array<uint8_t, 64>& private_key,
                             std::array<uint8_t, 32>& public_key);
base::Result<std::string> ed25519Sign(const std::array<uint8_t, 64>& private_key,
                                      std::string_view message);

// Plain Ed25519 verification under one public key. Verification is most of
// the cost of checking a log, so it runs on libsodium, which verifies about
// twice as fast as libcrypto; signing stays on libcrypto. Holds no shared
// state: one per thread or one per call alike.
class SignatureVerifier {
 public:
  explicit SignatureVerifier(const std::array<uint8_t, 32>& public_key) : public_key_(public_key) {}
  bool Verify(std::string_view message, std::string_view signature) const;

 private:
  std::array<uint8_t, 32> public_key_;
};

// Checks batches of lines (checkLine) on the calling thread and on the
// process's helper threads (base::WorkerPool), which the first large batch
// starts and every later one reuses, and keeps the scan's buffers for every
// file of a walk. The public key is that of the log.
class LineChecker {
 public:
  explicit LineChecker(const std::array<uint8_t, 32>& public_key);
  // Starts checking lines[i] as the line of sequence first_sequence + i
  // into out[i] (out is resized to the lines); every line is checked once
  // the returned Run's Wait returns. A small batch is checked before Start
  // returns. The lines and out must outlive the Run.
  base::WorkerPool::Run Start(const std::vector<std::string_view>& lines, uint64_t first_sequence,
                              std::vector<CheckedEntry>& out);

  // One batch of a scan: the bytes read, its lines and their results.
  struct Buffer {
    std::unique_ptr<char[]> bytes;
    std::size_t capacity = 0;
    std::vector<std::string_view> lines;
    std::vector<CheckedEntry> checked;
    void Reserve(std::size_t size);  // at least `size` bytes; the content is lost
  };
  Buffer buffers[2];

 private:
  SignatureVerifier verifier_;
};

std::string hexOf(const Hash32& h);

}  // namespace brantel::audit
