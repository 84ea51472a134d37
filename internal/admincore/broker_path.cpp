// Where the broker's socket lives and the checks every side makes before
// trusting it: private directories and socket of this user, a peer of this
// user.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <openssl/evp.h>

#include "internal/admincore/broker.h"
#include "internal/base/encoding.h"
#include "internal/platform/peercred.h"
#include "internal/platform/userdirs.h"

namespace brantel::admincore {
namespace {

// SHA-256 of a whole file's contents.
Result<std::array<uint8_t, 32>> hashFile(const std::string& path) {
  // Reads 64 KiB chunks into a SHA-256 context and retries any read cut short by a signal. errno
  // is saved before close, which may overwrite it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::ErrnoError(errno, "open " + path));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    ::close(fd);
    return base::Fail("hash executable: digest unavailable");
  }
  std::array<uint8_t, 65536> buf;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return base::Fail(base::ErrnoError(e, "read " + path));
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  std::array<uint8_t, 32> out{};
  unsigned len = 0;
  EVP_DigestFinal_ex(md.get(), out.data(), &len);
  return out;
}

// mkdir -p with mode 0700 for each directory made.
Status makePrivateDirs(const std::string& dir) {
  // Climbs toward the root until a prefix exists, then makes the missing directories parents
  // first. For "/a/b/c" with only "/a" present, it makes "/a/b" and then "/a/b/c". An existing
  // entry of any type counts as present; privateDir checks it afterwards.
  if (dir.empty()) return base::Ok();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return base::Ok();
  const size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0)
    if (auto s = makePrivateDirs(dir.substr(0, slash)); !s) return s;
  // EEXIST counts as success, so a directory made by another process in between does not fail the
  // call.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::Fail(base::ErrnoError(errno, "mkdir " + dir));
  return base::Ok();
}

// The directory is made if missing, then must be a real directory of this user with no group or
// other permission bits.
Status privateDir(const std::string& dir) {
  if (auto s = makePrivateDirs(dir); !s) return s;
  return privateUnixBrokerPath(dir, false);
}

// "/run/b/s" gives "/run/b", "/s" gives "/", and a bare "s" gives ".".
std::string parentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

// The socket lies in a subdirectory of the broker directory, named by the hex of the digest's
// first 6 bytes, so executables whose digests differ there get different sockets. Both directories
// are made and checked before the path is returned; the socket itself is not.
Result<std::string> BrokerPath(const std::string& executable) {
  auto home = platform::HomeDir();
  if (!home) return base::Fail(home.error());
  auto digest = hashFile(executable);
  if (!digest) return base::Fail(digest.error());
  const std::string root = *home + "/" + std::string(kBrokerDirName);
  if (auto s = privateDir(root); !s) return base::Fail(s.error());
  const std::string dir = root + "/" + base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest->data()), 6));
  if (auto s = privateDir(dir); !s) return base::Fail(s.error());
  return dir + "/" + std::string(kBrokerSocketName);
}

Status privateUnixBrokerPath(const std::string& path, bool expect_socket) {
  struct stat st {};
  // lstat does not follow a final symbolic link, so a link is refused instead of its target being
  // checked. Mode 0700 passes; 0750 fails, as 0750 & 077 is 050.
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(base::ErrnoError(errno, "lstat " + path));
  if (st.st_uid != ::getuid() || (st.st_mode & 077) != 0 || S_ISLNK(st.st_mode))
    return base::Fail(std::string(kErrUnsafeIPCPath));
  if (expect_socket ? !S_ISSOCK(st.st_mode) : !S_ISDIR(st.st_mode)) return base::Fail(std::string(kErrIPCPathType));
  return base::Ok();
}

Status sameBrokerUser(netio::Conn& conn) {
  auto* sock = dynamic_cast<netio::SocketConn*>(&conn);
  // Peer credentials are read only from Unix-domain socket connections.
  if (sock == nullptr || sock->LocalAddr().network != "unix") return base::Fail(std::string(kErrNoPeerCredentials));
  auto cred = platform::PeerCredentialsOf(sock->NativeHandle());
  if (!cred) return base::Fail(cred.error());
  if (cred->uid != ::getuid()) return base::Fail(std::string(kErrPeerOtherUser));
  return base::Ok();
}

Result<std::shared_ptr<netio::SocketConn>> dialBroker(const base::Context& ctx, const std::string& socket_path) {
  // The parent directory and the socket are checked before dialing, and the peer's user after. A
  // peer of another user gets its connection closed before the error returns.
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
