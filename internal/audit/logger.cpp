// The signing key, Record, the walk over every file of the log, and
// rotation.

#include <openssl/crypto.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/audit/internal.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/rfc3339.h"
#include "internal/base/stagetrace.h"
#include "internal/keystore/keystore.h"

namespace brantel::audit {
namespace {

using base::Error;
using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

// The seed is copied into a string for ed25519FromSeed, and each copy is wiped on its own.
std::string asString(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

}  // namespace

// The arguments are checked before the store is touched. When the secret is not found, 32 random
// bytes are made and Put is tried. If Put fails, the store is read again, so two processes that
// start together end up with one stored key. Any other Get error is returned unchanged.
Result<std::shared_ptr<Logger>> newStoreLogger(const std::string& path, const KeyStore* store,
                                               const std::string& ref) {
  if (path.empty() || store == nullptr || ref.empty())
    return Fail("audit path, key store, and reference are required");
  auto seed = store->Get(ref);
  // base::Is also matches a not-found error that is wrapped, so only a missing secret causes one
  // to be made.
  if (!seed && base::Is(seed.error(), keystore::ErrSecretNotFound())) {
    std::vector<uint8_t> fresh(32);
    if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1)
      return Fail("read random: RAND_bytes failed");
    if (store->Put(ref, fresh)) {
      seed = std::move(fresh);
    } else {
      // The unused random bytes are wiped, since the key comes from whatever the store now holds.
      OPENSSL_cleanse(fresh.data(), fresh.size());
      // Another process created the secret first, or the store refused:
      // whatever is stored now is the key.
      seed = store->Get(ref);
    }
  }
  if (!seed) return Fail(seed.error());
  std::string bytes = asString(*seed);
  OPENSSL_cleanse(seed->data(), seed->size());
  // The seed must be exactly 32 bytes. Both 31 and 33, for example, are wiped and refused.
  if (bytes.size() != 32) {
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return Fail("audit key store item is invalid");
  }
  std::array<uint8_t, 64> private_key{};
  std::array<uint8_t, 32> public_key{};
  // The 64-byte private key and the 32-byte public key are derived from the seed. The seed copy is
  // wiped whether or not this succeeds.
  Status derived = ed25519FromSeed(bytes, private_key, public_key);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  if (!derived) return Fail(derived.error());
  // The constructor copies the private key into the Logger, so the local array can be wiped at
  // once.
  auto logger = std::make_shared<Logger>(path, private_key, public_key);
  OPENSSL_cleanse(private_key.data(), private_key.size());
  return logger;
}

Result<Writer> OpenWriterWithStore(std::string path, const KeyStore* store, std::string ref) {
  auto logger = newStoreLogger(path, store, ref);
  if (!logger) return Fail(logger.error());
  return Writer(std::move(*logger));
}

Logger::Logger(std::string path, const std::array<uint8_t, 64>& private_key,
               const std::array<uint8_t, 32>& public_key)
    : path_(std::move(path)), private_key_(private_key), public_key_(public_key) {}

// The private key is wiped when the Logger is destroyed.
Logger::~Logger() { OPENSSL_cleanse(private_key_.data(), private_key_.size()); }

// A limit of zero means none was set, and the fixed kMaxFileSize is used instead.
uint64_t Logger::segmentLimit() const { return segment_limit_ == 0 ? kMaxFileSize : segment_limit_; }

// When no fault hook is installed, each named point simply passes.
Status Logger::fault(std::string_view point) const { return fault_ ? fault_(point) : Ok(); }

Status Logger::Record(const Event& event) {
  base::StageSpan record_span("audit-record");
  std::lock_guard guard(mu_);
  base::StageSpan lock_span("audit-lock");
  // Declared after the mutex guard, so released before it.
  auto lock = lockAudit(lockPath(path_));
  if (!lock) return Fail(lock.error());
  lock_span.End();
  base::StageSpan verify_span("audit-verify");
  // The existing log is checked under both the mutex and the file lock, before the event itself is
  // validated. A damaged log therefore refuses every call, and the sequence and previous hash used
  // below come from the file as it stands.
  if (auto ok = loadExisting(); !ok) return ok;
  verify_span.End();
  base::StageSpan sign_span("audit-sign");
  if (auto ok = validateEvent(event); !ok) return ok;

  entry e;
  e.Version = 1;
  e.Sequence = last_sequence_ + 1;
  e.Time = base::FormatRFC3339Nano(clock_->Now());
  e.Type = event.Type;
  e.SessionID = event.SessionID;
  e.RequestID = event.RequestID;
  e.ActorSubject = event.ActorSubject;
  e.ActorInstance = event.ActorInstance;
  e.AgentSubject = event.AgentSubject;
  e.AgentInstance = event.AgentInstance;
  e.Result = event.Result;
  e.ReasonCode = event.ReasonCode;
  e.PolicyVersion = event.PolicyVersion;
  e.AuthorizationKind = event.AuthorizationKind;
  e.AuthorizationID = event.AuthorizationID;
  e.IssuerSubject = event.IssuerSubject;
  e.IssuerInstance = event.IssuerInstance;
  e.Bytes = event.Bytes;
  e.Action = event.Action;
  e.Resource = event.Resource;
  // For an empty log, last_hash_ is all zero, which writes 64 '0' characters.
  e.PreviousHash = hexOf(last_hash_);
  e.PublicKey = publicKeyText(public_key_);

  // The hash is computed before Hash and Signature are set. The signature covers a message built
  // from that hash, not the encoded line.
  auto hash = entryHash(e);
  if (!hash) return Fail(base::Wrap("encode audit signature payload", hash.error()));
  e.Hash = hexOf(*hash);
  auto signature = ed25519Sign(private_key_, entrySignatureMessage(*hash));
  if (!signature) return Fail(signature.error());
  e.Signature = base::Base64EncodeRaw(*signature);
  auto line = encodeEntryLine(e);
  if (!line) return Fail(line.error());

  sign_span.End();

  base::StageSpan append_span("audit-append");
  // One byte is added for the newline that ends the line.
  if (auto ok = rotateIfNeeded(line->size() + 1); !ok) return ok;
  if (auto ok = appendLine(path_, *line); !ok) return ok;
  append_span.End();
  // The chain state moves forward only after the append succeeds. A failure leaves the last entry
  // unchanged.
  last_sequence_ = e.Sequence;
  last_hash_ = *hash;
  return Ok();
}

// A head file that is missing means no rotation has happened yet. Otherwise the head is read with
// O_NOFOLLOW, its size is capped, and it must be version 1 with at least one segment. Its sequence
// must be at least its segment count, because each archive holds at least one entry. Its hash must
// be 32 bytes, and its signature must verify strictly over headPayload.
Result<rotationHead> Logger::readHead() const {
  const std::string path = headPath(path_);
  auto info = auditInfo(path);
  if (!info) {
    if (base::ErrnoOf(info.error()) == ENOENT) return rotationHead{};
    return Fail(info.error());
  }
  if (static_cast<uint64_t>(info->st_size) > kMaxHeadSize) return Fail("audit rotation head exceeds size limit");
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(base::ErrnoError(errno, "open " + path));
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error err = base::ErrnoError(errno, "read " + path);
      ::close(fd);
      return Fail(err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // The size is checked again while reading, because the file can grow after the stat.
    if (text.size() > kMaxHeadSize) {
      ::close(fd);
      return Fail("audit rotation head exceeds size limit");
    }
  }
  ::close(fd);
  auto head = decodeHead(text);
  if (!head) return Fail(head.error());
  auto hash = base::HexDecode(head->Hash);
  auto signature = base::Base64DecodeRaw(head->Signature);
  if (head->Version != 1 || head->Segments == 0 || head->Sequence < head->Segments || !hash ||
      hash->size() != 32 || !signature || !base::Ed25519VerifyStrict(public_key_, headPayload(*head), *signature))
    return Fail("invalid audit rotation signature or boundary");
  return head;
}

// Archives 1 to Segments are scanned in order, and then the live log. One LineChecker is shared,
// and the sequence and hash carry across files, so the chain runs unbroken through every segment.
// The last archive must end exactly at the head's sequence and hash. The results then set the
// in-memory chain state.
Status Logger::walkExisting(const EntryVisitor* visitor) {
  auto head = readHead();
  if (!head) return Fail(head.error());
  const uint64_t segments = head->Segments;
  if (auto ok = checkArchiveNames(path_, segments); !ok) return ok;

  uint64_t sequence = 0;
  Hash32 previous{};
  LineChecker checker(public_key_);
  for (uint64_t i = 1; i <= segments; i++) {
    const std::string segment = archivePath(path_, i);
    bool live_stands_in = false;
    // Only the last segment may be missing. When it is, the live log takes its place: a rotation
    // wrote the head but stopped before the rename.
    if (i == segments) {
      struct stat st;
      live_stands_in = ::lstat(segment.c_str(), &st) != 0 && errno == ENOENT;
    }
    const uint64_t before = sequence;
    if (auto ok = scanFile(live_stands_in ? path_ : segment, live_stands_in, sequence, previous,
                           public_key_, visitor, &checker);
        !ok)
      return ok;
    // Every archive must add at least one entry.
    if (sequence == before) return Fail("empty audit archive");
    if (i == segments && (sequence != head->Sequence || hexOf(previous) != head->Hash))
      return Fail("audit archive boundary mismatch");
    if (live_stands_in) {
      // The rotation that wrote the head stopped before archiving the live
      // log; finish it.
      if (::rename(path_.c_str(), segment.c_str()) != 0)
        return Fail(base::ErrnoError(errno, "rename " + path_));
      if (auto ok = syncAuditDirectory(logDirectory(path_)); !ok) return ok;
    }
  }
  // The live log carries on from where the last archive ended.
  if (auto ok = scanFile(path_, true, sequence, previous, public_key_, visitor, &checker); !ok) return ok;
  last_sequence_ = sequence;
  last_hash_ = previous;
  segments_ = segments;
  return Ok();
}

// No rotation happens when the log does not exist or the line still fits. For example, with size
// 100, a 50-byte line and a limit of 120, 150 > 120, so the log rotates. If the file is empty and
// the line still does not fit, no segment could ever hold it.
Status Logger::rotateIfNeeded(uint64_t bytes_to_add) {
  auto info = auditInfo(path_);
  if (!info) {
    if (base::ErrnoOf(info.error()) == ENOENT) return Ok();
    return Fail(info.error());
  }
  const uint64_t size = static_cast<uint64_t>(info->st_size);
  if (size + bytes_to_add <= segmentLimit()) return Ok();
  if (size == 0) return Fail("audit event exceeds segment size limit");

  rotationHead head;
  head.Version = 1;
  // The head counts the current live log as the next segment and records its last sequence and
  // hash. This is the boundary the walk later checks.
  head.Segments = segments_ + 1;
  head.Sequence = last_sequence_;
  head.Hash = hexOf(last_hash_);
  const std::string segment = archivePath(path_, head.Segments);
  struct stat st;
  // The rotation refuses to overwrite an archive. Any lstat failure other than ENOENT is refused
  // too.
  if (::lstat(segment.c_str(), &st) == 0 || errno != ENOENT)
    return Fail("audit archive destination already exists or is inaccessible");
  auto signature = ed25519Sign(private_key_, headPayload(head));
  if (!signature) return Fail(signature.error());
  head.Signature = base::Base64EncodeRaw(*signature);

  // The head goes first: a stop after it leaves a head that counts the live
  // log as its last segment, which the next walk archives.
  if (auto ok = writeAuditHead(path_, encodeHead(head), fault_); !ok) return ok;
  if (auto ok = fault("head-written"); !ok) return ok;
  // After the rename, the directory is synced so that the rename lasts.
  if (::rename(path_.c_str(), segment.c_str()) != 0) return Fail(base::ErrnoError(errno, "rename " + path_));
  if (auto ok = syncAuditDirectory(logDirectory(path_)); !ok) return ok;
  // segments_ is updated before the last fault point, so a stop there still leaves the count
  // right.
  segments_ = head.Segments;
  return fault("segment-archived");
}

}  // namespace brantel::audit
