/*
 * Keeps a small per-state-file list of public endpoints observed for peer-to-peer paths and reads
 * them back as hints for an address. Each entry carries a binding and may carry an observer, both
 * 32-byte hex digests. iceHintBinding hashes the local bundle digest, the Agent bundle digest and
 * the pairing ID. iceHintObserver is the local bundle digest alone. readICEHints validates,
 * de-duplicates and sorts entries newest first. loadICEHintsForIP and rememberICEObservation both
 * hold one process-wide mutex across their read and any rewrite, so updates within the process are
 * serialised.
 */
#include "internal/admincore/ice_hints.h"

#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>

#include "internal/admincore/internal.h"
#include "internal/base/atomicfile.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/privatefile.h"
#include "internal/base/tempfile.h"
#include "internal/transport/ice/path.h"
#include "internal/transport/ice/prediction.h"

namespace brantel::admincore {
namespace {

namespace icequic = transport::icequic;

// The file size limit applies to both reading and writing: a larger file is not read, and a larger
// new content is not written.
constexpr size_t kMaxFileBytes = 32768;
constexpr size_t kMaxEntries = 128;
// At most four entries per binding are kept when rewriting, counting the new observation.
constexpr size_t kMaxPerBinding = 4;
constexpr size_t kMaxHints = 4;
constexpr int64_t kEntryLifetimeSeconds = 24 * 60 * 60;
// Temporary files are created in the hint file's directory, so the rename stays within one file
// system.
constexpr std::string_view kTempPrefix = ".p2p-endpoints-";

int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

bool IsHex32Bytes(std::string_view s) {
  auto d = base::HexDecode(s);
  return d && d->size() == 32;
}

// "a.b.c.d:port" with a port of 1..65535 in plain decimal digits.
std::optional<icequic::AddrPort> ParseEndpoint(std::string_view text) {
  // The last colon separates the port. A host containing another colon is refused, so text with a
  // colon in the host cannot pass.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = text.substr(0, colon), digits = text.substr(colon + 1);
  // At most five digits are allowed, so the loop's value stays below 100000 and cannot overflow
  // before the range check.
  if (host.find(':') != std::string_view::npos || digits.empty() || digits.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + unsigned(c - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  auto addr = icequic::Addr::Parse(host);
  if (!addr) return std::nullopt;
  return icequic::AddrPort{*addr, static_cast<uint16_t>(port)};
}

std::string EndpointText(const icequic::AddrPort& e) { return e.addr.String() + ":" + std::to_string(e.port); }

// With now = 100000, a seen value of 100000 counts, 13601 counts, and 13600 (exactly 24 h old)
// does not. A future seen value also does not count.
bool Counts(int64_t seen, int64_t now) {
  // The age (now - seen) must lie in [0, 24 h). "seen" comes from the file,
  // so it is never subtracted: an extreme value cannot overflow.
  return seen <= now && seen > now - kEntryLifetimeSeconds;
}

std::string DigestHex(const identity::Bundle& b) {
  auto d = b.Digest();
  // A digest that fails gives an empty text, and an empty text makes iceHintBinding return empty
  // as well.
  if (!d) return {};
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(d->data()), d->size()));
}

// Writes `data` over `path` through a temporary file of its directory;
// nothing changes unless every step succeeds.
void ReplaceFile(const std::string& path, std::string_view data) {
  auto temp = base::TempFile::Create(base::DirOf(path), kTempPrefix);
  if (!temp) return;
  // Any failed step returns early without renaming; only after a successful rename does Keep stop
  // the temporary file from being removed. Failures are not reported to the caller.
  if (!temp->Chmod(0600) || !temp->Write(data) || !temp->Sync() || !temp->Close()) return;
  if (::rename(temp->Name().c_str(), path.c_str()) != 0) return;
  temp->Keep();
}

// The process-wide hint-file lock.
std::mutex& iceHintLock() {
  // The function-local static is created on first use, so both callers share one mutex however
  // they are first reached.
  static std::mutex mu;
  return mu;
}

}  // namespace

// The hint file sits beside the state file, with a fixed suffix added to its path.
std::string iceHintPath(std::string_view state_path) { return std::string(state_path) + ".p2p-endpoints.json"; }

std::string iceHintObserver(const SecureSession& session) { return DigestHex(session.Local.Data.Local); }

std::string iceHintBinding(const SecureSession& session) {
  const std::string local = DigestHex(session.Local.Data.Local);
  const std::string agent = DigestHex(session.Pairing.Peer);
  if (local.empty() || agent.empty()) return {};
  // The binding changes with the local identity, the Agent identity or the pairing ID, so a new
  // pairing does not inherit an old pairing's hints.
  const std::string text = local + "/" + agent + "/" + session.Pairing.PairingID;
  const base::Sha256Digest sum = base::Sha256(text);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size()));
}

IceHintRead readICEHints(const std::string& path, std::chrono::system_clock::time_point now) {
  // The defaults refuse a link, a file that is not regular, any group or
  // other bit and another owner, and never wait on a FIFO.
  base::PrivateFileOptions options;
  options.max_size = kMaxFileBytes;
  auto content = base::ReadPrivateFile(path, options);
  if (!content) {
    // Nothing there yet is the normal start; anything else in the way is
    // left alone.
    const bool missing = base::ErrnoOf(content.error()) == ENOENT &&
                         base::As<base::PrivateFileRefusal>(content.error()) == nullptr;
    return IceHintRead{{}, missing};
  }
  iceHintFile file;
  // Content that does not decode counts as usable, so the next observation replaces it.
  if (!codec::DecodeJSON(*content, file, codec::JSONMode::kLenient)) return IceHintRead{{}, true};
  // A different version or more than 128 entries makes the file unusable, so
  // rememberICEObservation does not overwrite it.
  if (file.Version != 1 || file.Entries.size() > kMaxEntries) return IceHintRead{{}, false};

  const int64_t unix_now = UnixSeconds(now);
  IceHintRead out;
  std::set<std::string> kept;
  for (iceHintEntry& e : file.Entries) {
    // An entry with a bad binding or a bad non-empty observer is dropped silently, as is one that
    // is non-public or outside the 24 h window.
    if (!IsHex32Bytes(e.Binding) || (!e.Observer.empty() && !IsHex32Bytes(e.Observer))) continue;
    auto endpoint = ParseEndpoint(e.Endpoint);
    if (!endpoint || !icequic::IsPublicPredictionEndpoint(*endpoint) || !Counts(e.Seen, unix_now)) continue;
    // Only the first occurrence of a binding and endpoint pair is kept, whatever its Seen time.
    if (!kept.insert(e.Binding + "/" + e.Endpoint).second) continue;
    e.Parsed = *endpoint;
    out.entries.push_back(std::move(e));
  }
  // Newest first, the file order among equal times.
  std::vector<size_t> order(out.entries.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // Index order breaks ties, which keeps the file's order among entries with equal Seen values.
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (out.entries[a].Seen != out.entries[b].Seen) return out.entries[a].Seen > out.entries[b].Seen;
    return a < b;
  });
  std::vector<iceHintEntry> sorted;
  sorted.reserve(order.size());
  for (size_t i : order) sorted.push_back(std::move(out.entries[i]));
  out.entries = std::move(sorted);
  return out;
}

std::vector<icequic::AddrPort> loadICEHintsForIP(std::string_view state_path, std::string_view binding,
                                                 std::string_view observer, const icequic::Addr& ip,
                                                 std::chrono::system_clock::time_point now) {
  // The address is normalised the same way as stored endpoints, so the comparison with
  // e.Parsed.addr matches them.
  const icequic::Addr addr = icequic::Normalize(icequic::AddrPort{ip, 0}).addr;
  // Port 1024 is paired with the address only to apply the public-endpoint test. An empty binding
  // or a non-public address returns no hints without reading the file.
  if (binding.empty() || !icequic::IsPublicPredictionEndpoint(icequic::AddrPort{addr, 1024})) return {};
  std::lock_guard lock(iceHintLock());
  const IceHintRead read = readICEHints(iceHintPath(state_path), now);
  auto collect = [&](auto&& wanted) {
    std::vector<icequic::AddrPort> out;
    for (const iceHintEntry& e : read.entries) {
      // At most four distinct endpoints are returned, taken newest first.
      if (out.size() >= kMaxHints) break;
      if (!wanted(e) || e.Parsed.addr != addr) continue;
      if (std::find(out.begin(), out.end(), e.Parsed) == out.end()) out.push_back(e.Parsed);
    }
    return out;
  };
  auto own = collect([&](const iceHintEntry& e) { return e.Binding == binding; });
  // Another binding's entries from the same observer are used only when this binding has none and
  // an observer is given.
  if (!own.empty() || observer.empty()) return own;
  return collect([&](const iceHintEntry& e) { return e.Observer == observer && e.Binding != binding; });
}

void rememberICEObservation(std::string_view state_path, std::string_view binding, std::string_view observer,
                            std::chrono::system_clock::time_point now, const icequic::AddrPort& endpoint) {
  const icequic::AddrPort at = icequic::Normalize(endpoint);
  // An empty binding or a non-public endpoint is never recorded.
  if (binding.empty() || !icequic::IsPublicPredictionEndpoint(at)) return;
  const std::string path = iceHintPath(state_path);
  std::lock_guard lock(iceHintLock());
  IceHintRead read = readICEHints(path, now);
  // An unusable file (refused, unreadable, another version or too many entries) is left as it is,
  // and the observation is dropped.
  if (!read.usable) return;

  iceHintFile file;
  file.Version = 1;
  iceHintEntry first;
  first.Binding = std::string(binding);
  first.Observer = std::string(observer);
  first.Endpoint = EndpointText(at);
  first.Seen = UnixSeconds(now);
  // The new observation goes first, so it is always kept. Older entries follow in newest-first
  // order until the limits are reached.
  file.Entries.push_back(first);
  for (iceHintEntry& e : read.entries) {
    if (file.Entries.size() >= kMaxEntries) break;
    // The older copy of the same binding and endpoint pair is skipped, which effectively refreshes
    // its Seen time.
    if (e.Binding == first.Binding && e.Endpoint == first.Endpoint) continue;
    const auto same_binding = std::count_if(file.Entries.begin(), file.Entries.end(),
                                            [&](const iceHintEntry& k) { return k.Binding == e.Binding; });
    if (static_cast<size_t>(same_binding) >= kMaxPerBinding) continue;
    file.Entries.push_back(std::move(e));
  }
  // Texts that are not UTF-8 (only a caller's binding could be) are
  // written replaced rather than thrown on.
  const std::string data = codec::ToJSON(file).dump(-1, ' ', false, codec::Json::error_handler_t::replace);
  // Content above 32768 bytes is not written, and the previous file stays as it was.
  if (data.size() > kMaxFileBytes) return;
  ReplaceFile(path, data);
}

}  // namespace brantel::admincore
