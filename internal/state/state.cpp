// Loading, checking and saving the state file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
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
    std::size_t quote = 0;  // in a string, the next quote at or after i once found
    for (; i < s.size(); ++i) {
      const char c = s[i];
      if (in_string) {
        // Most of a state is long base64 strings: jump to the next escape or
        // quote. Each quote and each stretch between escapes is searched
        // once, so that no text makes this slower than a plain walk.
        if (c != '\\' && c != '"') {
          if (quote < i) quote = s.find('"', i);
          const std::size_t limit = quote == std::string_view::npos ? s.size() : quote;
          if (const void* escape = std::memchr(s.data() + i, '\\', limit - i))
            i = static_cast<std::size_t>(static_cast<const char*>(escape) - s.data());
          else if (quote == std::string_view::npos)
            return std::string_view::npos;
          else
            i = quote;
        }
        if (s[i] == '\\') ++i;
        else {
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

// A member name of the plain kind at s[i] (a quote): printable ASCII with
// no escape. Sets `name` and returns the index after its closing quote;
// npos for any other name, which the caller leaves to the parser.
std::size_t PlainName(std::string_view s, std::size_t i, std::string_view& name) {
  if (i >= s.size() || s[i] != '"') return std::string_view::npos;
  for (std::size_t j = i + 1; j < s.size(); ++j) {
    const unsigned char c = static_cast<unsigned char>(s[j]);
    if (c == '"') {
      name = s.substr(i + 1, j - i - 1);
      return j + 1;
    }
    if (c < 0x20 || c > 0x7e || c == '\\') return std::string_view::npos;
  }
  return std::string_view::npos;
}

struct Member {
  std::string_view name;
  std::size_t value = 0, end = 0;  // the value is s[value, end)
};

// The members of the object that opens at s[i], each value found by
// ValueEnd; nullopt unless every name is plain and the object closes.
// `close` is set to the index after its closing bracket.
std::optional<std::vector<Member>> PlainMembers(std::string_view s, std::size_t i, std::size_t& close) {
  if (i >= s.size() || s[i] != '{') return std::nullopt;
  std::vector<Member> out;
  i = SkipSpace(s, i + 1);
  if (i < s.size() && s[i] == '}') {
    close = i + 1;
    return out;
  }
  for (;;) {
    Member m;
    i = PlainName(s, i, m.name);
    if (i == std::string_view::npos) return std::nullopt;
    i = SkipSpace(s, i);
    if (i >= s.size() || s[i] != ':') return std::nullopt;
    m.value = SkipSpace(s, i + 1);
    if (m.value >= s.size()) return std::nullopt;
    m.end = ValueEnd(s, m.value);
    if (m.end == std::string_view::npos || m.end == m.value) return std::nullopt;
    out.push_back(m);
    i = SkipSpace(s, m.end);
    if (i >= s.size()) return std::nullopt;
    if (s[i] == '}') {
      close = i + 1;
      return out;
    }
    if (s[i] != ',') return std::nullopt;
    i = SkipSpace(s, i + 1);
  }
}

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A large state's pairings decoded and checked together, each on a helper,
// while the rest of the state (the text with an empty pairings object in
// their place) is decoded and checked on the calling thread: decoding the
// pairings one after the other would otherwise cost a fresh process as much
// as checking them on all cores. Only the plain form is taken this way
// (every name at the top and in the pairings plain, one member named like
// "pairings", no pairing named twice, every pairing decoding and valid);
// for anything else nullopt, and the caller decodes and checks the whole
// text, giving the same state or the same first failure.
std::optional<Data> decodeValidLarge(std::string_view text, base::WorkerPool& workers) {
  std::size_t close = 0;
  const auto top = PlainMembers(text, SkipSpace(text, 0), close);
  if (!top) return std::nullopt;
  const Member* pairings = nullptr;
  for (const Member& m : *top) {
    if (!SameIgnoringCase(m.name, "pairings")) continue;
    if (pairings || m.name != "pairings") return std::nullopt;
    pairings = &m;
  }
  if (!pairings) return std::nullopt;
  std::size_t pairings_close = 0;
  const auto entries = PlainMembers(text, pairings->value, pairings_close);
  if (!entries || pairings_close != pairings->end || entries->size() > kMaxPairings) return std::nullopt;
  std::vector<std::string_view> names;
  names.reserve(entries->size());
  for (const Member& e : *entries) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  if (std::adjacent_find(names.begin(), names.end()) != names.end()) return std::nullopt;

  // The records are checked against the local bundle: decoded first, from
  // its own member (the rest's decoding must agree with it).
  const Member* local = nullptr;
  for (const Member& m : *top)
    if (m.name == "local") local = &m;
  if (!local) return std::nullopt;
  identity::Bundle local_bundle;
  if (!codec::DecodeJSON(text.substr(local->value, local->end - local->value), local_bundle, codec::JSONMode::kStrict))
    return std::nullopt;

  std::vector<std::optional<PairingRecord>> records(entries->size());
  base::WorkerPool::Run run = workers.Start(entries->size(), [&](std::size_t i) {
    const Member& e = (*entries)[i];
    try {
      PairingRecord r;
      if (!codec::DecodeJSON(text.substr(e.value, e.end - e.value), r, codec::JSONMode::kStrict)) return;
      if (!internal::validatePairing(e.name, local_bundle, r)) return;
      records[i] = std::move(r);
    } catch (...) {
      // Left to the whole text's decoding, on the caller's thread.
    }
  });
  std::string rest;
  rest.reserve(text.size() - (pairings->end - pairings->value) + 2);
  rest.append(text.substr(0, pairings->value)).append("{}").append(text.substr(pairings->end));
  auto data = internal::decode(rest);
  if (data && data->SchemaVersion == 1) data->SchemaVersion = kSchemaVersion;
  const bool rest_valid = data && data->Pairings.empty() && data->Local == local_bundle && internal::validate(*data);
  run.Wait();
  if (!rest_valid) return std::nullopt;
  for (std::size_t i = 0; i < entries->size(); ++i) {
    if (!records[i]) return std::nullopt;
    data->Pairings.emplace(std::string((*entries)[i].name), std::move(*records[i]));
  }
  return std::move(*data);
}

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
  if (large) {
    if (auto fast = decodeValidLarge(text, base::WorkerPool::Process())) {
      std::lock_guard lock(last->mu);
      last->text = text;
      last->data = *fast;
      return std::move(*fast);
    }
  }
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
