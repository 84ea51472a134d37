// SSH names: every device of the desktop configuration is reachable with
// the system OpenSSH client under a short host name. A device without a
// recorded name gets a default one derived from its subject and instance.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "internal/adminconfig/config.h"
#include "internal/adminconfig/internal.h"
#include "internal/base/crypto.h"
#include "internal/base/quote.h"

namespace brantel::adminconfig {

namespace {

constexpr size_t kMaxNameRecords = 256;
constexpr size_t kMaxHistoryNames = 16;
constexpr size_t kMaxDeletedNames = 32;
constexpr size_t kMaxSSHAliasLength = 48;
constexpr size_t kMaxSlugLength = 24;

bool containsName(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Checks one instance's names against the rules and against the names
// other instances already own; the names then belong to `instance`.
Status checkInstance(std::map<std::string, std::string, std::less<>>& owners, const std::string& instance,
                     const Config::Names& names) {
  // An empty instance fails here too, with the same limit text as an over-long name list; the test
  // table expects exactly that.
  if (instance.empty() || instance.size() > kMaxIdentityLength || names.history.size() > kMaxHistoryNames ||
      names.deleted.size() > kMaxDeletedNames)
    return base::Fail("SSH name history limit exceeded");
  // Current, history and deleted names are checked alike, so a deleted name stays reserved to its
  // instance. An empty current means none is recorded and is left out.
  std::vector<std::string_view> all(names.history.begin(), names.history.end());
  all.insert(all.end(), names.deleted.begin(), names.deleted.end());
  if (!names.current.empty()) all.push_back(names.current);
  std::set<std::string_view> seen;
  for (std::string_view name : all) {
    if (!ValidSSHAlias(name))
      return base::Fail(
          "SSH name must start with a lowercase letter and contain at most 48 letters, digits, hyphens or underscores");
    // seen catches a name repeated within one instance, e.g. current "a" with history {"a"};
    // owners catches one already held by an instance checked earlier, so the check fails while the
    // later instance is processed.
    if (!seen.insert(name).second) return base::Fail("duplicate SSH name in device history");
    auto it = owners.find(name);
    if (it != owners.end() && it->second != instance)
      return base::Fail(fmt::format("SSH name {} is already reserved for another device", base::Quote(name)));
    owners.emplace(std::string(name), instance);
  }
  return base::Ok();
}

}  // namespace

// Bytes outside ASCII fail every range below, so any UTF-8 letter is rejected.
bool ValidSSHAlias(std::string_view name) {
  if (name.empty() || name.size() > kMaxSSHAliasLength) return false;
  if (name[0] < 'a' || name[0] > 'z') return false;
  for (char c : name.substr(1))
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
  return true;
}

std::string DefaultSSHAlias(std::string_view subject, std::string_view instance) {
  // Unicode lower-casing first: a few non-ASCII letters (the Kelvin sign,
  // the dotted capital I) lower-case into ASCII letters that the slug keeps.
  std::string slug;
  const auto* p = reinterpret_cast<const uint8_t*>(subject.data());
  const int32_t n = static_cast<int32_t>(subject.size());
  int32_t i = 0;
  // The cap counts hyphens too and ends the loop as soon as 24 characters are kept.
  while (i < n && slug.size() < kMaxSlugLength) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    // U8_NEXT gives a negative c for an ill-formed sequence; it skips lower-casing and becomes a
    // separator, so "a\xff\xfe" "b" gives "a-b".
    if (c >= 0) c = u_tolower(c);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      slug.push_back(static_cast<char>(c));
    } else if (!slug.empty() && slug.back() != '-') {
      slug.push_back('-');
    }
  }
  // Only a trailing hyphen can remain, left when the cap stops right after a separator or the
  // subject ends in one; e.g. 23 letters and " b" stop at "aaa…a-" and trim to the 23 letters.
  const size_t first = slug.find_first_not_of('-');
  slug = first == std::string::npos ? std::string() : slug.substr(first, slug.find_last_not_of('-') - first + 1);
  if (slug.empty()) slug = "host";

  // Six digest bytes give 12 hex characters, so the name is at most 8 + 24 + 1 + 12 = 45
  // characters and starts with a letter, which ValidSSHAlias accepts.
  const base::Sha256Digest digest = base::Sha256(instance);
  std::string hex;
  for (int k = 0; k < 6; ++k) hex += fmt::format("{:02x}", digest[k]);
  return "brantel-" + slug + "-" + hex;
}

// A recorded entry is returned as is, so a record with an empty current has no current name and
// gets no default.
Config::Names Config::SSHNamesFor(const DeviceConnection& connection) const {
  auto it = NativeSSHAliases.find(connection.Instance);
  if (it == NativeSSHAliases.end()) return Names{DefaultSSHAlias(connection.Subject, connection.Instance), {}, {}};
  return Names{it->second.Current, it->second.History, it->second.Deleted};
}

// Only connected instances are searched and deleted names never match; a record whose instance has
// no connection resolves to nothing. The first matching connection wins.
std::optional<std::string> Config::AliasInstance(std::string_view name) const {
  if (!ValidSSHAlias(name)) return std::nullopt;
  for (const DeviceConnection& c : Connections) {
    const Names names = SSHNamesFor(c);
    if (names.current == name || containsName(names.history, name)) return c.Instance;
  }
  return std::nullopt;
}

// Connections go first so the default names of instances without a record are reserved before
// records are checked; a repeated instance is checked once, by its first connection. Records with
// no connection still reserve their names.
Status Config::ValidateSSHAliases() const {
  if (NativeSSHAliases.size() > kMaxNameRecords) return base::Fail("too many SSH name records");
  std::map<std::string, std::string, std::less<>> owners;
  std::set<std::string, std::less<>> checked;
  for (const DeviceConnection& c : Connections) {
    if (!checked.insert(c.Instance).second) continue;
    if (auto s = checkInstance(owners, c.Instance, SSHNamesFor(c)); !s) return s;
  }
  for (const auto& [instance, record] : NativeSSHAliases) {
    if (checked.contains(instance)) continue;
    if (auto s = checkInstance(owners, instance, Names{record.Current, record.History, record.Deleted}); !s)
      return s;
  }
  return base::Ok();
}

}  // namespace brantel::adminconfig
