// Loading, checking and saving the state file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <vector>
#include <optional>

#include "internal/base/atomicfile.h"
#include "internal/base/jsonwrite.h"
#include "internal/base/privatefile.h"
#include "internal/base/quote.h"
#include "internal/base/tempfile.h"
#include "internal/base/workers.h"
#include "internal/state/state.h"
#include "internal/state/state_internal.h"

namespace brantel::state {

using base::ErrnoError;
using base::Error;
using base::Fail;
using base::Wrap;

namespace {

constexpr std::size_t kMaxGrantIDLength = 128;

// Below this many pairings a state is checked on the calling thread alone.
constexpr std::size_t kPairingsWorthHelpers = 16;
// The least text a pairing takes in the state file: its peer's ML-DSA-65
// key alone is 2604 characters of base64, its certificate over 400 more.
constexpr std::size_t kMinPairingText = 3000;

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t SkipSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && IsJSONSpace(s[i])) ++i;
  return i;
}

// The end of the JSON value that starts at s[i], found by its brackets and
// strings alone; npos when the text ends inside it. The parser then judges
// the value itself.
std::size_t ValueEnd(std::string_view s, std::size_t i) {
  if (s[i] == '{' || s[i] == '[' || s[i] == '"') {
    int depth = 0;
    bool in_string = false;
    for (; i < s.size(); ++i) {
      const char c = s[i];
      if (in_string) {
        if (c == '\\') ++i;
        else if (c == '"') {
          in_string = false;
          if (depth == 0) return i + 1;
        }
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return std::string_view::npos;
  }
  while (i < s.size() && !IsJSONSpace(s[i]) && std::string_view(",:[]{}\"").find(s[i]) == std::string_view::npos)
    ++i;
  return i;
}

std::string PeerKeyOf(const identity::Bundle& peer) {
  return peer.Role + ":" + peer.SubjectID + ":" + peer.DeviceInstanceID;
}

// Flushes the directory after the rename: an open or close failure as it
// is, a failed flush as "sync state directory: %w".
base::Status SyncStateDir(const std::string& dir) {
  int fd;
  do fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(ErrnoError(errno, "open " + dir));
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(Wrap("sync state directory", ErrnoError(err, "sync " + dir)));
  }
  if (::close(fd) != 0) return Fail(ErrnoError(errno, "close " + dir));
  return base::Ok();
}

}  // namespace

const Error& ErrNotExist() {
  static const Error err{"file does not exist"};
  return err;
}

namespace internal {

base::Status validatePairing(std::string_view key, const identity::Bundle& local, const PairingRecord& r) {
  if (auto ok = r.Peer.Validate(std::nullopt); !ok) return Fail(Wrap("invalid peer identity", ok.error()));
  if (key != PeerKeyOf(r.Peer)) return Fail("map key does not match peer identity");
  if (r.Peer.Role == local.Role || r.Peer.Namespace != local.Namespace)
    return Fail("peer role or namespace is incompatible with local identity");
  if (r.PairingID.empty() || r.MinimumProfile.empty() || r.UpdatedAtUnix <= 0)
    return Fail("incomplete pairing metadata");
  if (!r.AuthorizationKind.empty()) {
    if (r.AuthorizationKind != kAuthorizationDelegation) return Fail("unknown pairing authorization kind");
    if (r.AuthorizationID.empty() || r.IssuerSubject.empty() || r.IssuerInstance.empty() || r.NotBeforeUnix <= 0 ||
        r.NotBeforeUnix >= r.NotAfterUnix || r.PairingID != std::string(kDelegatedPairingPrefix) + r.AuthorizationID)
      return Fail("incomplete delegated pairing metadata");
  }
  if (r.Status != kStatusPaired && r.Status != kStatusPending && r.Status != kStatusRevoked)
    return Fail("unknown pairing status");
  auto digest = r.Peer.Digest();
  if (!digest) return Fail(Wrap("digest peer identity", digest.error()));
  if (r.PeerBundleDigest.size() != digest->size() ||
      !std::equal(digest->begin(), digest->end(), r.PeerBundleDigest.begin()))
    return Fail("peer identity digest mismatch");
  return ValidatePermissions(r.Permissions);
}

base::Status validateDelegationRecord(std::string_view key, const DelegationRecord& r) {
  if (key.empty() || key.size() > kMaxGrantIDLength || key != r.Delegation.Grant.GrantID ||
      r.AcceptedAtUnix <= 0 || r.UpdatedAtUnix < r.AcceptedAtUnix)
    return Fail("incomplete delegation metadata");
  if (r.Status == kDelegationActive) {
    if (r.Revocation) return Fail("active delegation contains a revocation");
    return base::Ok();
  }
  if (r.Status == kDelegationRevoked) {
    if (!r.Revocation || r.Revocation->Revocation.GrantID != key)
      return Fail("revoked delegation is missing its signed revocation");
    return base::Ok();
  }
  return Fail("unknown delegation status");
}

base::Status validate(const Data& data, base::WorkerPool* workers) {
  if (data.SchemaVersion != kSchemaVersion || data.SecretRef.empty()) return Fail("unsupported or incomplete state");
  if (auto ok = data.Local.Validate(std::nullopt); !ok) return Fail(Wrap("invalid local identity", ok.error()));
  if (data.Pairings.size() > kMaxPairings) return Fail("pairing count exceeds limit");
  if (data.Delegations.size() > kMaxDelegations) return Fail("delegation count exceeds limit");
  // Checking a pairing is costly the first time a process meets its peer
  // (the certificate is parsed and its signature verified). With helpers
  // every pairing is checked, on several threads at once, before the first
  // failure in key order is reported: the same failure the loop reports.
  if (workers != nullptr && data.Pairings.size() >= kPairingsWorthHelpers) {
    std::vector<std::pair<const std::string*, const PairingRecord*>> pairings;
    pairings.reserve(data.Pairings.size());
    for (const auto& [key, record] : data.Pairings) pairings.emplace_back(&key, &record);
    std::vector<base::Status> results(pairings.size(), base::Ok());
    workers->ForEach(pairings.size(), [&](size_t i) {
      results[i] = validatePairing(*pairings[i].first, data.Local, *pairings[i].second);
    });
    for (size_t i = 0; i < pairings.size(); ++i)
      if (!results[i]) return Fail(Wrap("invalid pairing " + base::Quote(*pairings[i].first), results[i].error()));
  } else {
    for (const auto& [key, record] : data.Pairings)
      if (auto ok = validatePairing(key, data.Local, record); !ok)
        return Fail(Wrap("invalid pairing " + base::Quote(key), ok.error()));
  }
  for (const auto& [key, record] : data.Delegations)
    if (auto ok = validateDelegationRecord(key, record); !ok)
      return Fail(Wrap("invalid delegation " + base::Quote(key), ok.error()));
  return base::Ok();
}

base::Result<std::string> encode(const Data& data) {
  base::JSONWriteOptions options;
  options.indent = "  ";
  return base::MarshalJSON(codec::ToJSON(data), options);
}

base::Result<Data> decode(std::string_view text) {
  const std::size_t start = SkipSpace(text, 0);
  if (start == text.size()) return Fail(Wrap("decode state", base::ErrEOF()));
  std::size_t end = ValueEnd(text, start);
  if (end == std::string_view::npos) end = text.size();  // the parser reports the cut
  Data data;
  if (auto ok = codec::DecodeJSON(text.substr(start, end - start), data, codec::JSONMode::kStrict); !ok)
    return Fail(Wrap("decode state", ok.error()));
  if (SkipSpace(text, end) != text.size()) return Fail("state contains trailing data");
  return data;
}

}  // namespace internal

namespace {

// Decoding and validating a state text is a pure function of the text (no
// clock takes part), and one process reads the same state many times: the
// command's checks, the opening, the audit, and in the broker every
// request. The last text that decoded and validated is kept with its
// result, and a text equal to it byte for byte gets a copy of that result.
// The file itself is still read and checked at every Load.
base::Result<Data> decodeValid(const std::string& text) {
  struct LastState {
    std::mutex mu;
    std::optional<std::string> text;
    Data data;
  };
  static LastState* last = new LastState();  // never destroyed: used until exit
  {
    std::lock_guard lock(last->mu);
    if (last->text && *last->text == text) return last->data;
  }
  // A large state is checked on the process's helper threads, which the
  // audit log's check and every later load share: no load starts threads
  // of its own.
  const bool large = text.size() >= kPairingsWorthHelpers * kMinPairingText;
  auto data = internal::decode(text);
  if (!data) return Fail(data.error());
  if (data->SchemaVersion == 1) data->SchemaVersion = kSchemaVersion;
  if (auto ok = internal::validate(*data, large ? &base::WorkerPool::Process() : nullptr); !ok)
    return Fail(ok.error());
  std::lock_guard lock(last->mu);
  last->text = text;
  last->data = *data;
  return data;
}

}  // namespace

base::Result<Data> Store::Load() const {
  // Opened first and examined through the descriptor: a FIFO or a device at
  // the path is refused without blocking, and at most 1 MiB plus one byte
  // is read however large the file is.
  auto text = base::ReadPrivateFile(Path, base::PrivateFileOptions{.max_size = kMaxStateSize,
                                                                   .min_size = 0,
                                                                   .follow_symlinks = true,
                                                                   .forbidden_mode_bits = 0,
                                                                   .check_owner = false});
  if (!text) {
    const Error& err = text.error();
    if (const auto* refusal = base::As<base::PrivateFileRefusal>(err);
        refusal && refusal->kind == base::PrivateFileRefusal::Kind::kSize)
      return Fail("state file exceeds 1 MiB");
    if (base::ErrnoOf(err) == ENOENT) return Fail(ErrNotExist());
    return Fail(Wrap("read state", err));
  }
  return decodeValid(*text);
}

base::Status Store::Save(const Data& data) const {
  if (Path.empty()) return Fail("invalid state path or data");
  if (auto ok = internal::validate(data); !ok) return ok;
  auto text = internal::encode(data);
  if (!text) return Fail(Wrap("encode state", text.error()));

  const std::string dir = base::DirOf(Path);
  if (auto ok = base::MkdirAllPrivate(dir); !ok) return Fail(Wrap("create state directory", ok.error()));
  if (::chmod(dir.c_str(), 0700) != 0)
    return Fail(Wrap("protect state directory", ErrnoError(errno, "chmod " + dir)));

  // Closed, and removed unless the rename took it over, on every way out.
  auto tmp = base::TempFile::Create(dir, ".state-");
  if (!tmp) return Fail(Wrap("create state transaction", tmp.error()));
  if (auto ok = tmp->Chmod(0600); !ok) return ok;
  if (auto ok = tmp->Write(*text); !ok) return ok;
  if (auto ok = tmp->Sync(); !ok) return ok;
  if (auto ok = tmp->Close(); !ok) return ok;
  if (::rename(tmp->Name().c_str(), Path.c_str()) != 0)
    return Fail(ErrnoError(errno, "rename " + tmp->Name() + " " + Path));
  tmp->Keep();
  return SyncStateDir(dir);
}

base::Result<platform::FileLock> Store::Lock() const {
  const std::string lock_path = Path + ".lock";
  auto lock = platform::FileLock::Open(lock_path);
  if (!lock) {
    // Setting the mode of the opened file fails on its own words.
    if (base::As<platform::FileLockChmodError>(lock.error())) return Fail(lock.error());
    return Fail(Wrap("open state lock", lock.error()));
  }
  if (auto ok = lock->Lock(); !ok) return Fail(Wrap("lock state", ok.error()));
  return std::move(*lock);
}

}  // namespace brantel::state
