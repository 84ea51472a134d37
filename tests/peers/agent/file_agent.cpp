#include "tests/peers/agent/file_agent.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <memory>
#include <span>

#include <fmt/format.h>

#include "internal/netio/tls.h"
#include "internal/protocol/protocol.h"

namespace brantel::testagent {
namespace {

namespace ft = filetransfer;

constexpr std::string_view kOutside = "outside-authorized-root";
constexpr std::string_view kStagingPrefix = ".brantel-upload-";

bool within(const std::string& path, const std::string& root) {
  return path == root || (path.size() > root.size() && path.starts_with(root) &&
                          (root == "/" || path[root.size()] == '/'));
}

// The path with every link of its existing part resolved; the part that
// does not exist yet is appended as it is.
std::string resolved(const std::string& clean) {
  std::string head = clean, tail;
  for (;;) {
    char buf[PATH_MAX];
    if (::realpath(head.c_str(), buf) != nullptr) return ft::CleanPath(std::string(buf) + tail);
    if (head == "/" || head.empty()) return clean;
    const size_t slash = head.rfind('/');
    tail = head.substr(slash) + tail;
    head = slash == 0 ? "/" : head.substr(0, slash);
  }
}

// The cleaned path when it lies inside a root, before and after resolving.
std::optional<std::string> authorize(const FileConfig& config, const std::string& path) {
  if (path.empty() || path[0] != '/') return std::nullopt;
  const std::string clean = ft::CleanPath(path);
  const std::string real = resolved(clean);
  for (const auto& root : config.roots) {
    const std::string r = ft::CleanPath(root);
    if (within(clean, r) && within(real, resolved(r))) return clean;
  }
  return std::nullopt;
}

std::string codeOf(int err) {
  switch (err) {
    case ENOENT: return "not-found";
    case EEXIST: return "already-exists";
    case ENOTDIR: return "not-a-directory";
    case EISDIR: return "is-a-directory";
    case ENOTEMPTY: return "not-empty";
    case EACCES:
    case EPERM: return "permission-denied";
    default: return "io-error";
  }
}

std::string dirOf(const std::string& p) {
  const size_t slash = p.rfind('/');
  return slash == 0 ? "/" : p.substr(0, slash);
}
std::string baseOf(const std::string& p) { return p == "/" ? "/" : p.substr(p.rfind('/') + 1); }

codec::Bytes sha(std::string_view data) {
  ft::Hasher h;
  h.Update(data);
  return h.Sum();
}

// An open descriptor, closed with its owner.
struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads `fd` from `offset` until `buf` is full or the file ends; the bytes
// read, or -1 on a read error.
ssize_t readAt(int fd, std::span<uint8_t> buf, int64_t offset) {
  size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, offset + static_cast<int64_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// The SHA-256 of the open file and its length, streamed through OpenSSL a
// mebibyte at a time; none when it cannot be read or holds more than
// `limit` bytes.
std::optional<std::pair<codec::Bytes, int64_t>> hashStream(int fd, int64_t limit) {
  constexpr size_t kBlock = 1 << 20;
  const auto block = std::make_unique_for_overwrite<uint8_t[]>(kBlock);
  ft::Hasher h;
  int64_t done = 0;
  for (;;) {
    const ssize_t n = readAt(fd, std::span(block.get(), kBlock), done);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    done += n;
    if (done > limit) return std::nullopt;
    h.Update(std::span<const uint8_t>(block.get(), static_cast<size_t>(n)));
  }
  return std::pair{h.Sum(), done};
}

// Digests of files that have not changed since they were hashed, so that
// downloading one file again and again (as the benchmarks do) does not
// hash it each time. A file is known by device, inode, size and change
// time, and only once that change time lies well before the hashing
// began: file times advance in coarse steps, and a file changed within
// the step it was hashed in could otherwise keep its change time with
// other contents.
struct DigestCache {
  struct Key {
    dev_t dev;
    ino_t ino;
    off_t size;
    int64_t ctime_ns, mtime_ns;
    auto operator<=>(const Key&) const = default;
  };
  static constexpr size_t kEntries = 64;
  static constexpr int64_t kSettledNs = 2'000'000'000;

  std::mutex mu;
  std::map<Key, codec::Bytes> known;

  static std::optional<Key> keyOf(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return Key{st.st_dev, st.st_ino, st.st_size, int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec,
               int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
  }
  static int64_t nowNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
  }
};

DigestCache& digests() {
  static DigestCache cache;
  return cache;
}

std::optional<std::pair<codec::Bytes, int64_t>> hashFd(int fd, int64_t limit) {
  DigestCache& cache = digests();
  const int64_t began = DigestCache::nowNs();
  const auto before = DigestCache::keyOf(fd);
  if (before && before->size <= limit) {
    std::lock_guard lk(cache.mu);
    if (auto it = cache.known.find(*before); it != cache.known.end()) return std::pair{it->second, before->size};
  }
  auto hashed = hashStream(fd, limit);
  if (!hashed || !before || before->ctime_ns > began - DigestCache::kSettledNs) return hashed;
  if (const auto after = DigestCache::keyOf(fd); !after || *after != *before || after->size != hashed->second)
    return hashed;
  std::lock_guard lk(cache.mu);
  if (cache.known.size() >= DigestCache::kEntries) cache.known.erase(cache.known.begin());
  cache.known.emplace(*before, hashed->first);
  return hashed;
}

std::optional<codec::Bytes> hashOf(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return std::nullopt;
  auto hashed = hashFd(fd.fd, ft::kMaxFileSize);
  if (!hashed) return std::nullopt;
  return std::move(hashed->first);
}

// Puts the staged upload in the target's place in one step. Renaming over
// an existing file makes the file system write the new file's data out
// before the rename returns (ext4's replace-via-rename heuristic), which
// costs a 100 MiB upload a few hundred milliseconds that nothing here
// needs: an existing regular file is exchanged with the staging file
// instead, and the old contents, now under a hidden name of their own,
// are removed by `discard` once the Admin has the result. False with
// errno set when it failed.
bool replaceWith(const std::string& staging, const std::string& path, std::string& discard) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      ::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
    // The staging name now holds the old file: away from it at once, so
    // that a new upload of the same transfer does not resume from it.
    static std::atomic<uint64_t> next{0};
    const std::string old = staging + ".replaced-" + std::to_string(::getpid()) + "-" + std::to_string(next++);
    if (::rename(staging.c_str(), old.c_str()) == 0) discard = old;
    else (void)::unlink(staging.c_str());
    return true;
  }
  return ::rename(staging.c_str(), path.c_str()) == 0;
}

std::string kindOf(mode_t m) {
  if (S_ISREG(m)) return std::string(ft::kKindFile);
  if (S_ISDIR(m)) return std::string(ft::kKindDirectory);
  if (S_ISLNK(m)) return std::string(ft::kKindSymlink);
  return std::string(ft::kKindOther);
}

ft::Entry entryOf(const std::string& name, const struct stat& st) {
  return ft::Entry{name, kindOf(st.st_mode), S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : 0,
                   static_cast<uint32_t>(st.st_mode & 07777),
                   static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, {}};
}

ft::Result ok() { return ft::Result{ft::kVersion, true, 0, {}, "", {}, std::nullopt}; }
ft::Result refused(std::string code) { return ft::Result{ft::kVersion, false, 0, {}, std::move(code), {}, std::nullopt}; }

// Claims the one drop of this Agent once `bytes` reached the limit.
bool dropNow(const FileFaults& f, int64_t bytes) {
  if (f.drop_after_bytes < 0 || bytes < f.drop_after_bytes) return false;
  bool expected = false;
  return f.dropped->compare_exchange_strong(expected, true);
}

struct Server {
  const FileConfig& config;
  netio::Conn& stream;
  FileReport& report;

  void fail(std::string what) {
    if (report.error.empty()) report.error = std::move(what);
  }
  template <class T>
  bool send(const T& msg) {
    if (auto st = protocol::Write(stream, msg); !st) {
      fail(st.error().Text());
      return false;
    }
    return true;
  }
  template <class T>
  bool receive(T& msg) {
    if (auto st = protocol::Read(stream, msg); !st) {
      fail(st.error().Text());
      return false;
    }
    return true;
  }
  void refuseResponse(const std::string& code) {
    fail(code);
    (void)send(ft::Response{ft::kVersion, false, 0, 0, {}, code});
  }
  void result(ft::Result res) {
    if (!res.OK) fail(res.Code);
    (void)send(res);
  }

  void upload(const std::string& path) {
    const ft::Request& req = report.request;
    struct stat st {};
    const bool exists = ::stat(path.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) return refuseResponse("not-a-file");
    if (exists && !req.Overwrite) return refuseResponse("already-exists");
    if (!req.ExpectedHash.empty()) {
      auto current = exists ? hashOf(path) : std::nullopt;
      if (!current || *current != req.ExpectedHash) return refuseResponse("remote-file-changed");
    }
    const std::string staging = dirOf(path) + "/" + std::string(kStagingPrefix) + req.TransferID;
    int fd = ::open(staging.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return refuseResponse(codeOf(errno));
    struct stat sst {};
    (void)::fstat(fd, &sst);
    int64_t staged = sst.st_size;
    if (staged > req.Size) {
      (void)::ftruncate(fd, 0);
      staged = 0;
    }
    const int64_t start = config.faults.resume_offset.value_or(staged);
    if (!send(ft::Response{ft::kVersion, true, start, req.Size, req.Hash, ""})) return (void)::close(fd);
    // A transfer from the start is hashed as it arrives, in order, so the
    // digest is ready with the last chunk; one that resumes has bytes in
    // the staging file from before and is hashed from the file at the end.
    std::optional<ft::Hasher> arriving;
    if (start == 0) arriving.emplace();
    int64_t offset = start, acked = start, moved = 0;
    while (offset < req.Size) {
      ft::Chunk ch;
      if (!receive(ch)) return (void)::close(fd);
      if (ch.Offset != offset || ch.Data.empty() || static_cast<int64_t>(ch.Data.size()) > req.Size - offset) {
        ::close(fd);
        return result(refused("invalid-chunk"));
      }
      if (::pwrite(fd, ch.Data.data(), ch.Data.size(), offset) != static_cast<ssize_t>(ch.Data.size())) {
        ::close(fd);
        return result(refused("io-error"));
      }
      offset += static_cast<int64_t>(ch.Data.size());
      moved += static_cast<int64_t>(ch.Data.size());
      if (dropNow(config.faults, moved)) {
        ::close(fd);
        fail("dropped");
        (void)stream.Close();
        return;
      }
      if (offset - acked >= ft::kAckInterval || offset == req.Size) {
        const int64_t named = config.faults.wrong_ack ? offset + 1 : offset;
        if (!send(ft::Response{ft::kVersion, true, named, req.Size, req.Hash, ""})) return (void)::close(fd);
        acked = offset;
      }
      // After the acknowledgement: the Admin's next mebibyte is on its way
      // while this one is hashed.
      if (arriving) arriving->Update(ch.Data);
    }
    ::close(fd);
    ft::Finish fin;
    if (!receive(fin)) return;
    auto got = arriving ? std::optional<codec::Bytes>(arriving->Sum()) : hashOf(staging);
    if (fin.Size != req.Size || !got || !ft::equalHash(*got, fin.Hash) || !ft::equalHash(*got, req.Hash)) {
      ::unlink(staging.c_str());
      return result(refused("hash-mismatch"));
    }
    std::string discard;
    if (!replaceWith(staging, path, discard)) return result(refused(codeOf(errno)));
    ft::Result res = ok();
    res.Size = config.faults.wrong_size ? req.Size + 1 : req.Size;
    res.Hash = config.faults.wrong_hash ? sha("wrong") : *got;
    result(res);
    if (!discard.empty()) (void)::unlink(discard.c_str());
  }

  void download(const std::string& path) {
    const ft::Request& req = report.request;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return refuseResponse(codeOf(errno));
    if (!S_ISREG(st.st_mode)) return refuseResponse("not-a-file");
    // The file is hashed through OpenSSL as it is read and sent from the
    // file a chunk at a time: never held whole in memory.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0) return refuseResponse("too-large");
    auto hashed = hashFd(fd.fd, ft::kMaxFileSize);
    if (!hashed) return refuseResponse("too-large");
    const int64_t size = hashed->second;
    const codec::Bytes hash = std::move(hashed->first);
    const FileFaults& f = config.faults;
    if (f.answer_size || f.answer_offset) {
      if (!send(ft::Response{ft::kVersion, true, f.answer_offset.value_or(req.Offset), f.answer_size.value_or(size),
                             hash, ""}))
        return;
      fail("refusable answer");
      uint8_t b[64];
      while (stream.Read(b)) {
      }
      return;
    }
    if (!send(ft::Response{ft::kVersion, true, req.Offset, size, hash, ""})) return;
    if (req.Offset > size) {
      // The Admin refuses this answer; wait for it to go.
      uint8_t b[64];
      while (stream.Read(b)) {
      }
      return;
    }
    int64_t offset = req.Offset, acked = offset, moved = 0;
    bool first = true;
    ft::Chunk ch;
    while (offset < size) {
      const size_t n = std::min<size_t>(ft::kMaxChunk, static_cast<size_t>(size - offset));
      ch.Offset = offset + (config.faults.bad_chunk && first ? 1 : 0);
      ch.Data.resize(n);
      // The file shrank since it was hashed: what was announced cannot be
      // sent.
      if (readAt(fd.fd, ch.Data, offset) != static_cast<ssize_t>(n)) return fail("file changed while sent");
      first = false;
      if (!send(ch)) return;
      offset += static_cast<int64_t>(n);
      moved += static_cast<int64_t>(n);
      if (dropNow(config.faults, moved)) {
        fail("dropped");
        (void)stream.Close();
        return;
      }
      if (offset - acked >= ft::kAckInterval || offset == size) {
        ft::Response ack;
        if (!receive(ack)) return;
        if (!ack.OK || ack.Offset != offset) return fail("bad acknowledgement");
        acked = offset;
      }
    }
    ft::Result res = ok();
    res.Size = config.faults.wrong_size ? size + 1 : size;
    res.Hash = config.faults.wrong_hash ? sha("wrong") : hash;
    if (!send(res)) return;
    if (config.faults.cut_after_result) {
      // Broken, not closed: on a session of its own (--no-multiplex) bytes
      // that are no TLS record follow on the carrier, so whatever relays
      // the stream to the Admin sees it fail.
      fail("cut after result");
      if (auto* tls = dynamic_cast<netio::TlsConn*>(&stream)) {
        const std::string junk(64, '\xff');
        (void)tls->Carrier()->Write(std::span(reinterpret_cast<const uint8_t*>(junk.data()), junk.size()));
        (void)tls->Carrier()->Close();
      } else {
        (void)stream.Close();
      }
      return;
    }
    ft::Response last;
    if (receive(last) && (!last.OK || last.Offset != size)) fail("bad final acknowledgement");
  }

  void list(const std::string& path) {
    ft::Result res = ok();
    if (config.faults.synthetic_entries >= 0) {
      for (int64_t i = 0; i < config.faults.synthetic_entries; ++i)
        res.Entries.push_back(ft::Entry{fmt::format("entry-{:05}", i), "file", i, 0644, 1700000000000000000, {}});
      return result(res);
    }
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) return result(refused(codeOf(errno)));
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == ".." || name.starts_with(kStagingPrefix)) continue;
      names.push_back(name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      struct stat st {};
      if (::lstat((path + "/" + name).c_str(), &st) == 0) res.Entries.push_back(entryOf(name, st));
    }
    result(res);
  }

  void statPath(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return result(refused(codeOf(errno)));
    ft::Entry e = entryOf(baseOf(path), st);
    if (report.request.IncludeHash && S_ISREG(st.st_mode)) {
      auto h = hashOf(path);
      if (!h) return result(refused("io-error"));
      e.Hash = *h;
    }
    ft::Result res = ok();
    if (!config.faults.stat_no_entry) res.StatEntry = e;
    result(res);
  }

  void run() {
    ft::Request& req = report.request;
    if (!receive(req)) return;
    if (req.Version != ft::kVersion) return result(refused("unsupported-version"));
    const std::string& op = req.Operation;
    const bool answered_by_response = op == ft::kOpUpload || op == ft::kOpDownload;
    if (!config.faults.refuse_code.empty()) {
      if (answered_by_response) return refuseResponse(config.faults.refuse_code);
      return result(refused(config.faults.refuse_code));
    }
    auto path = authorize(config, req.Path);
    if (!path) {
      if (answered_by_response) return refuseResponse(std::string(kOutside));
      return result(refused(std::string(kOutside)));
    }
    if (op == ft::kOpUpload) return upload(*path);
    if (op == ft::kOpDownload) return download(*path);
    if (op == ft::kOpList) return list(*path);
    if (op == ft::kOpStat) return statPath(*path);
    if (op == ft::kOpMkdir) {
      if (::mkdir(path->c_str(), 0755) != 0) return result(refused(codeOf(errno)));
      return result(ok());
    }
    if (op == ft::kOpRemove) {
      if (::remove(path->c_str()) != 0) return result(refused(codeOf(errno)));
      return result(ok());
    }
    if (op == ft::kOpRename) {
      auto dest = authorize(config, req.Destination);
      if (!dest) return result(refused(std::string(kOutside)));
      struct stat st {};
      if (!req.Overwrite && ::lstat(dest->c_str(), &st) == 0) return result(refused("already-exists"));
      if (::rename(path->c_str(), dest->c_str()) != 0) return result(refused(codeOf(errno)));
      return result(ok());
    }
    if (op == ft::kOpCancel) {
      const std::string staging = dirOf(*path) + "/" + std::string(kStagingPrefix) + req.TransferID;
      if (::unlink(staging.c_str()) != 0 && errno != ENOENT) return result(refused(codeOf(errno)));
      return result(ok());
    }
    result(refused("unsupported-operation"));
  }
};

}  // namespace

FileReport ServeFile(const base::Context& ctx, netio::Conn& stream, const FileConfig& config) {
  // An end of the Agent's context ends the stream.
  auto watch = base::AfterFunc(ctx, [&stream] { (void)stream.SetDeadline(netio::Clock::now()); });
  FileReport report;
  Server{config, stream, report}.run();
  watch.Stop();
  return report;
}

void AddFileFlags(base::FlagSet& flags, FileFlags* out) {
  flags.StringListVar(&out->config.roots, "file-root", "serve files under this directory (repeatable)");
  flags.IntVar(&out->config.faults.drop_after_bytes, "file-drop-after", -1,
               "close the first transfer's stream after this many data bytes");
  flags.BoolVar(&out->config.faults.bad_chunk, "file-bad-chunk", false, "download: the first chunk one byte late");
  flags.BoolVar(&out->config.faults.wrong_hash, "file-wrong-hash", false, "the final result names another digest");
  flags.BoolVar(&out->config.faults.wrong_size, "file-wrong-size", false, "the final result names another size");
  flags.IntVar(&out->resume_offset, "file-resume-offset", -1, "upload: ask for data from this offset");
  flags.IntVar(&out->config.faults.synthetic_entries, "file-entries", -1, "list: answer with this many entries");
  flags.IntVar(&out->answer_size, "file-answer-size", -1, "download: answer with this size");
  flags.IntVar(&out->answer_offset, "file-answer-offset", -1, "download: answer with this offset");
  flags.BoolVar(&out->config.faults.wrong_ack, "file-wrong-ack", false, "upload: acknowledge one byte more");
  flags.BoolVar(&out->config.faults.stat_no_entry, "file-stat-no-entry", false, "stat: answer without the entry");
  flags.StringVar(&out->config.faults.refuse_code, "file-refuse", "", "refuse every file operation with this code");
  flags.BoolVar(&out->config.faults.cut_after_result, "file-cut-after-result", false,
                "download: break the stream right after the final result");
}

FileConfig FinishFileFlags(const FileFlags& flags) {
  FileConfig c = flags.config;
  if (flags.resume_offset >= 0) c.faults.resume_offset = flags.resume_offset;
  if (flags.answer_size >= 0) c.faults.answer_size = flags.answer_size;
  if (flags.answer_offset >= 0) c.faults.answer_offset = flags.answer_offset;
  return c;
}

}  // namespace brantel::testagent
