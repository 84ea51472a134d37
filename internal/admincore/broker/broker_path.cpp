// Where the broker's socket lives and the checks every side makes before
// trusting it: private directories and socket of this user, a peer of this
// user.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "internal/admincore/broker/broker.h"
#include "internal/admincore/broker/file_stamp.h"
#include "internal/admincore/broker/internal.h"
#include "internal/base/atomicfile.h"
#include "internal/base/encoding.h"
#include "internal/base/fd.h"
#include "internal/base/privatefile.h"
#include "internal/platform/peercred.h"
#include "internal/platform/userdirs.h"

namespace brantel::admincore {
namespace {

// SHA-256 of an open file's contents, from its start.
Result<std::array<uint8_t, 32>> hashFile(int fd, const std::string& path) {
  // The context is freed on every return path; reading starts at the descriptor's current offset,
  // which is the start only for a freshly opened descriptor, as executableDigest passes.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1)
    return base::Fail("hash executable: digest unavailable");
  std::array<uint8_t, 65536> buf;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // An interrupted read is retried rather than reported.
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError(errno, "read " + path));
    }
    // A zero-byte read is end of file; a short read simply feeds fewer bytes to the digest.
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(n));
  }
  std::array<uint8_t, 32> out{};
  unsigned len = 0;
  EVP_DigestFinal_ex(md.get(), out.data(), &len);
  return out;
}

// One cache line: "DEV INO SIZE MTIME_NS CTIME_NS HEX-DIGEST".
struct DigestEntry {
  FileStamp stamp;
  std::array<uint8_t, 32> digest{};
};

// At most this many lines are read and kept; keepDigest puts the newest first, so the oldest falls
// off.
constexpr size_t kDigestCacheEntries = 8;

// A missing cache, one that ReadPrivateFile refuses, or one over 4096 bytes gives an empty list,
// and any malformed line discards the whole cache: a bad cache only costs a fresh hash.
std::vector<DigestEntry> readDigestCache(const std::string& cache) {
  std::vector<DigestEntry> out;
  auto text = base::ReadPrivateFile(cache, {.max_size = 4096});
  if (!text) return out;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line) && out.size() < kDigestCacheEntries;) {
    std::istringstream words(line);
    DigestEntry e;
    std::string hex;
    if (!(words >> e.stamp.dev >> e.stamp.ino >> e.stamp.size >> e.stamp.mtime_ns >> e.stamp.ctime_ns >> hex))
      return {};
    // Set so that a parsed stamp can compare equal to one taken by stampOf, which always marks it
    // present.
    e.stamp.present = true;
    auto bytes = base::HexDecode(hex);
    if (!bytes || bytes->size() != e.digest.size()) return {};
    std::copy(bytes->begin(), bytes->end(), e.digest.begin());
    out.push_back(e);
  }
  return out;
}

// Any older entry for the same device and inode goes first, so one file never holds two lines;
// then the fresh entry leads. Example: eight unrelated entries plus the fresh one make nine, and
// the last is dropped.
void keepDigest(const std::string& cache, std::vector<DigestEntry> entries, const DigestEntry& fresh) {
  std::erase_if(entries, [&](const DigestEntry& e) { return e.stamp.dev == fresh.stamp.dev && e.stamp.ino == fresh.stamp.ino; });
  entries.insert(entries.begin(), fresh);
  if (entries.size() > kDigestCacheEntries) entries.resize(kDigestCacheEntries);
  std::string text;
  for (const DigestEntry& e : entries)
    text += fmt::format("{} {} {} {} {} {}\n", e.stamp.dev, e.stamp.ino, e.stamp.size, e.stamp.mtime_ns,
                        e.stamp.ctime_ns,
                        base::HexEncode(std::string_view(reinterpret_cast<const char*>(e.digest.data()), e.digest.size())));
  // Only a cache: a broker is found the same way without it.
  (void)base::WriteFileAtomic(cache, text, {.mode = 0600, .sync_dir = false});
}

// mkdir -p with mode 0700 for each directory made.
Status makePrivateDirs(const std::string& dir) {
  if (dir.empty()) return base::Ok();
  struct stat st {};
  // Anything already at the path ends the walk; whether it is a private directory is checked
  // afterwards by privateDir.
  if (::stat(dir.c_str(), &st) == 0) return base::Ok();
  const size_t slash = dir.find_last_of('/');
  // Parents are made first; slash > 0 stops at the root, so "/a" does not recurse into an empty
  // string.
  if (slash != std::string::npos && slash > 0)
    if (auto s = makePrivateDirs(dir.substr(0, slash)); !s) return s;
  // EEXIST is tolerated in case another process made the directory between the stat and here.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::Fail(base::ErrnoError(errno, "mkdir " + dir));
  return base::Ok();
}

Status privateDir(const std::string& dir) {
  if (auto s = makePrivateDirs(dir); !s) return s;
  return privateUnixBrokerPath(dir, false);
}

// "s" gives ".", "/s" gives "/", and "/a/s" gives "/a".
std::string parentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Result<std::array<uint8_t, 32>> executableDigest(const std::string& path, const std::string& cache,
                                                 std::chrono::system_clock::time_point now) {
  // The stamp and the hash both come from this one descriptor, so a rename over the path cannot
  // pair one file's stamp with another's contents.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return base::Fail(base::ErrnoError(errno, "open " + path));
  struct stat before {};
  if (::fstat(fd.Get(), &before) != 0) return base::Fail(base::ErrnoError(errno, "stat " + path));
  const FileStamp stamp = stampOf(before);
  std::vector<DigestEntry> entries = readDigestCache(cache);
  for (const DigestEntry& e : entries)
    if (e.stamp == stamp) return e.digest;

  auto digest = hashFile(fd.Get(), path);
  if (!digest) return base::Fail(digest.error());
  struct stat after {};
  // The result is cached only when the file kept its stamp during hashing, its last change is
  // older than kDigestSettleTime, and the cache's directory passes the private check; otherwise
  // the digest is still returned.
  if (::fstat(fd.Get(), &after) == 0 && stampOf(after) == stamp && stampSettled(stamp, now, kDigestSettleTime) &&
      privateUnixBrokerPath(base::DirOf(cache), false))
    keepDigest(cache, std::move(entries), {stamp, *digest});
  return *digest;
}

Result<std::string> BrokerPath(const std::string& executable) {
  auto home = platform::HomeDir();
  if (!home) return base::Fail(home.error());
  const std::string root = *home + "/" + std::string(kBrokerDirName);
  // The digest comes before the root directory exists: on a first run the cache cannot be read or
  // kept there, so that run hashes without caching.
  auto digest = executableDigest(executable, root + "/" + std::string(kBrokerDigestCacheName),
                                 std::chrono::system_clock::now());
  if (!digest) return base::Fail(digest.error());
  if (auto s = privateDir(root); !s) return base::Fail(s.error());
  // The first 6 digest bytes give 12 hex characters, so an executable with other contents gets a
  // directory and broker of its own.
  const std::string dir = root + "/" + base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest->data()), 6));
  if (auto s = privateDir(dir); !s) return base::Fail(s.error());
  return dir + "/" + std::string(kBrokerSocketName);
}

Status privateUnixBrokerPath(const std::string& path, bool expect_socket) {
  struct stat st {};
  // lstat inspects a link itself rather than its target; the ownership and permission refusal is
  // checked before the type.
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(base::ErrnoError(errno, "lstat " + path));
  if (st.st_uid != ::getuid() || (st.st_mode & 077) != 0 || S_ISLNK(st.st_mode))
    return base::Fail(std::string(kErrUnsafeIPCPath));
  if (expect_socket ? !S_ISSOCK(st.st_mode) : !S_ISDIR(st.st_mode)) return base::Fail(std::string(kErrIPCPathType));
  return base::Ok();
}

Status sameBrokerUser(netio::Conn& conn) {
  auto* sock = dynamic_cast<netio::SocketConn*>(&conn);
  // Only a unix-domain SocketConn can report peer credentials; any other connection is refused.
  if (sock == nullptr || sock->LocalAddr().network != "unix") return base::Fail(std::string(kErrNoPeerCredentials));
  auto cred = platform::PeerCredentialsOf(sock->NativeHandle());
  if (!cred) return base::Fail(cred.error());
  if (cred->uid != ::getuid()) return base::Fail(std::string(kErrPeerOtherUser));
  return base::Ok();
}

Result<std::shared_ptr<netio::SocketConn>> dialBroker(const base::Context& ctx, const std::string& socket_path) {
  // The directory, then the socket, are checked before connecting, and the peer's user after it; a
  // connection failing that last check is closed before returning.
  if (auto s = privateBrokerPath(parentOf(socket_path), false); !s) return base::Fail(s.error());
  if (auto s = privateBrokerPath(socket_path, true); !s) return base::Fail(s.error());
  auto conn = netio::DialUnix(ctx, socket_path);
  if (!conn) return base::Fail(conn.error());
  if (auto s = sameBrokerUser(**conn); !s) {
    (void)(*conn)->Close();
    return base::Fail(s.error());
  }
  return *conn;
}

}  // namespace brantel::admincore
