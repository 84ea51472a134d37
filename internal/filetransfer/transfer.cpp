#include "internal/filetransfer/transfer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "internal/base/privatefile.h"
#include "internal/base/stagetrace.h"
#include "internal/codec/limits.h"
#include "internal/filetransfer/internal.h"
#include "internal/netio/deadline_scope.h"
#include "internal/platform/writeback.h"
#include "internal/protocol/protocol.h"

namespace brantel::filetransfer {
namespace {

using base::Fail;

constexpr std::array<codec::ArrayLimit, 1> kResultLimits{{{6, kMaxEntries}}};

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now and reports the close's failure.
  Status close(const std::string& name) {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return Fail(base::ErrnoError(errno, "close " + name));
    return base::Ok();
  }

 private:
  int fd_;
};

std::string bytesText(std::span<const uint8_t> b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// SHA-256 of a file read from its start, fed as far as asked at a time.
class FileHash {
 public:
  // Hashes the file's bytes up to `upto` (or its end, if sooner).
  Status Extend(int fd, int64_t upto, const std::string& name) {
    std::vector<uint8_t>& buf = buf_;
    if (buf.empty()) buf.resize(1 << 16);
    while (!ended_ && done_ < upto) {
      const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), upto - done_));
      const ssize_t n = ::pread(fd, buf.data(), want, done_);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(base::ErrnoError(errno, "read " + name));
      }
      if (n == 0) {
        ended_ = true;
        break;
      }
      h_.Update(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
      done_ += n;
    }
    return base::Ok();
  }
  int64_t Done() const { return done_; }
  codec::Bytes Sum() { return h_.Sum(); }

 private:
  Hasher h_;
  std::vector<uint8_t> buf_;
  int64_t done_ = 0;
  bool ended_ = false;
};

// SHA-256 of the first bytes of `fd` up to `limit`, and how many there were.
base::Result<std::pair<codec::Bytes, int64_t>> hashFile(int fd, int64_t limit, const std::string& name) {
  FileHash h;
  if (auto st = h.Extend(fd, limit, name); !st) return Fail(st.error());
  return std::pair{h.Sum(), h.Done()};
}

Status writeAt(int fd, std::span<const uint8_t> data, int64_t offset, const std::string& name) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, offset + static_cast<int64_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(base::ErrnoError(errno, "write " + name));
    }
    done += static_cast<size_t>(n);
  }
  return base::Ok();
}

Status syncDirectory(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY));
  if (fd.get() < 0) return Fail(base::ErrnoError(errno, "open " + dir));
  if (::fsync(fd.get()) != 0) return Fail(base::ErrnoError(errno, "sync " + dir));
  return fd.close(dir);
}

std::string parentDirectory(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

const Error& errUnsafeStaging() {
  static const Error e{"local download staging file is unsafe"};
  return e;
}

const Error& errStagingInUse() {
  static const Error e{"local download staging file is in use by another download"};
  return e;
}

// Whether `part` names the open file `fd` right now.
base::Result<bool> stillNamed(const std::string& part, int fd) {
  struct stat held {}, named {};
  if (::fstat(fd, &held) != 0) return Fail(base::ErrnoError(errno, "stat " + part));
  if (::lstat(part.c_str(), &named) != 0) {
    if (errno == ENOENT) return false;
    return Fail(base::ErrnoError(errno, "stat " + part));
  }
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// Takes the exclusive lock that a download holds on its staging file from
// its first look at it to its end, without waiting: two downloads to one
// path would otherwise write, empty and rename one file under each other.
// False when the name no longer refers to the file: the download that held
// it has renamed it into place since it was opened.
base::Result<bool> lockStaging(const std::string& part, int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return Fail(errStagingInUse());
    return Fail(base::ErrnoError(errno, "lock " + part));
  }
  return stillNamed(part, fd);
}

// Opens and locks the staging file without following a link and without
// blocking, and checks the open descriptor. A missing file gives no
// descriptor (the resume offset is then 0).
base::Result<int64_t> openStaging(const std::string& part, Fd& fd) {
  // A file renamed away between the open and the lock is looked up again;
  // a name that keeps changing under us is someone else's download.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int got = ::open(part.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (got < 0) {
      const int err = errno;
      if (err == ENOENT) return 0;
      // A link (ELOOP), a directory, a socket or a FIFO without a peer.
      if (err == ELOOP || err == EISDIR || err == ENXIO || err == EOPNOTSUPP) return Fail(errUnsafeStaging());
      return Fail(base::ErrnoError(err, "open " + part));
    }
    fd.reset(got);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Fail(base::ErrnoError(errno, "stat " + part));
    // A second link would let the download write, and empty, a file of
    // another name.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 || st.st_nlink > 1 ||
        st.st_size > kMaxFileSize)
      return Fail(errUnsafeStaging());
    auto named = lockStaging(part, fd.get());
    if (!named) return Fail(named.error());
    if (!*named) continue;
    // The size now that no other download writes it.
    if (::fstat(fd.get(), &st) != 0) return Fail(base::ErrnoError(errno, "stat " + part));
    if (st.st_size > kMaxFileSize) return Fail(errUnsafeStaging());
    // Writes to a regular file never block; clear the flag all the same.
    if (int fl = ::fcntl(fd.get(), F_GETFL); fl >= 0) (void)::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
    return static_cast<int64_t>(st.st_size);
  }
  return Fail(errStagingInUse());
}

// Creates the missing staging file (0600, exclusively) and locks it.
Status createStaging(const std::string& part, Fd& fd) {
  fd.reset(::open(part.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
  if (fd.get() < 0) {
    if (errno != EEXIST) return Fail(base::ErrnoError(errno, "open " + part));
    // Something took the name since it was found missing: another download
    // that holds it, or anything else.
    Fd other(::open(part.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (other.get() >= 0 && ::flock(other.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK)
      return Fail(errStagingInUse());
    return Fail(errUnsafeStaging());
  }
  auto named = lockStaging(part, fd.get());
  if (!named) return Fail(named.error());
  if (!*named) return Fail(errStagingInUse());
  return base::Ok();
}

// A stale staging file would fail every later download the same way:
// empty it so the next one starts over, unless it is no longer the staging
// file.
void emptyStaging(const std::string& part, int fd) {
  if (fd < 0) return;
  if (auto named = stillNamed(part, fd); named && *named) (void)::ftruncate(fd, 0);
}

// Reads one Result frame, whose listing may hold up to 4096 entries.
Status ReadResult(base::Reader& r, Result& out) {
  auto payload = protocol::ReadPayload(r);
  if (!payload) return Fail(payload.error());
  return codec::UnmarshalWithLimits(*payload, out, kResultLimits);
}

base::Result<Result> metadataOperation(netio::Conn& stream, std::string_view op, const MetadataOptions& o) {
  Request req;
  req.Version = kVersion;
  req.Operation = op;
  req.RequestID = o.RequestID;
  req.TransferID = TransferID(op, o.Path + std::string(1, '\0') + o.Destination, 0, "");
  req.Path = o.Path;
  req.Overwrite = o.Overwrite;
  req.Destination = o.Destination;
  req.IncludeHash = o.IncludeHash;
  if (auto st = validateRequest(req); !st) return Fail(st.error());
  if (auto st = protocol::Write(stream, req); !st) return Fail(st.error());
  Result res;
  if (auto st = ReadResult(stream, res); !st) return Fail(st.error());
  if (res.Version != kVersion || !res.OK) return Fail(fmt::format("{} failed: {}", op, res.Code));
  return res;
}

}  // namespace

base::Result<Result> UploadFile(const base::Context& ctx, const std::shared_ptr<netio::Conn>& stream,
                                const std::string& local_path, const UploadOptions& o) {
  // Without blocking, so a FIFO in the file's place is refused instead of
  // waiting for a writer.
  Fd fd(::open(local_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return Fail(base::ErrnoError(errno, "open " + local_path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(base::ErrnoError(errno, "stat " + local_path));
  if (!S_ISREG(st.st_mode)) return Fail("upload source must be a regular file");
  if (st.st_size > kMaxFileSize) return Fail("upload exceeds 100 MiB limit");
  // Exactly the size found here is hashed and sent: bytes appended while
  // the upload runs are not part of it.
  const int64_t size = st.st_size;
  base::StageSpan hash_span("file-hash");
  auto hashed = hashFile(fd.get(), size, local_path);
  hash_span.End();
  if (!hashed) return Fail(hashed.error());
  if (hashed->second != size) return Fail(base::ErrUnexpectedEOF());
  const NullableBytes hash = hashed->first;

  Request req;
  req.Version = kVersion;
  req.Operation = kOpUpload;
  req.RequestID = o.RequestID;
  req.TransferID = o.TransferID.empty()
                       ? TransferID(kOpUpload, o.RemotePath, size, bytesText(hash) + bytesText(o.ExpectedHash))
                       : o.TransferID;
  req.Path = o.RemotePath;
  req.Size = size;
  req.Hash = hash;
  req.Overwrite = o.Overwrite;
  req.ExpectedHash = o.ExpectedHash;
  if (auto v = validateRequest(req); !v) return Fail(v.error());

  // While the operation runs, its context bounds the stream and an end of
  // it fails a blocked read or write at once.
  netio::DeadlineScope watch(ctx, *stream);
  auto ioError = [&](const Error& err) { return Fail(base::ContextErrorOr(ctx, err)); };
  if (auto w = protocol::Write(*stream, req); !w) return ioError(w.error());
  Response resp;
  if (auto r = protocol::Read(*stream, resp); !r) return ioError(r.error());
  if (!resp.OK) return Fail("upload rejected: " + resp.Code);
  if (resp.Offset < 0 || resp.Offset > size) return Fail("invalid upload resume offset");

  int64_t offset = resp.Offset, acked = offset;
  base::StageSpan data_span("file-data");
  std::vector<uint8_t> buf(kMaxChunk);
  while (offset < size) {
    if (auto e = ctx.Err()) return Fail(*e);
    const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(kMaxChunk), size - offset));
    const ssize_t n = ::pread(fd.get(), buf.data(), want, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(base::ErrnoError(errno, "read " + local_path));
    }
    if (n == 0) break;
    Chunk chunk{offset, codec::Bytes(buf.begin(), buf.begin() + n)};
    if (auto w = protocol::Write(*stream, chunk); !w) return ioError(w.error());
    offset += n;
    if (offset - acked >= kAckInterval || offset == size) {
      Response ack;
      if (auto r = protocol::Read(*stream, ack); !r) return ioError(r.error());
      if (!ack.OK || ack.Offset != offset || ack.Size != size || !equalHash(ack.Hash, hash))
        return Fail("invalid upload progress acknowledgement");
      if (o.Progress) o.Progress(offset, size);
      acked = offset;
    }
  }
  if (offset != size) return Fail(base::ErrUnexpectedEOF());
  data_span.End();

  base::StageSpan result_span("file-result");
  if (auto w = protocol::Write(*stream, Finish{size, hash}); !w) return ioError(w.error());
  Result res;
  if (auto r = ReadResult(*stream, res); !r) return ioError(r.error());
  if (!res.OK || res.Size != size || !equalHash(res.Hash, hash)) return Fail("upload failed: " + res.Code);
  return res;
}

base::Result<Result> DownloadFile(const base::Context& ctx, const std::shared_ptr<netio::Conn>& stream,
                                  const DownloadOptions& o) {
  const std::string part = o.LocalPath + std::string(kPartSuffix);
  Fd fd;
  auto staged = openStaging(part, fd);
  if (!staged) return Fail(staged.error());
  const int64_t start = *staged;

  Request req;
  req.Version = kVersion;
  req.Operation = kOpDownload;
  req.RequestID = o.RequestID;
  req.TransferID = o.TransferID.empty() ? TransferID(kOpDownload, o.RemotePath, 0, "") : o.TransferID;
  req.Path = o.RemotePath;
  req.Offset = start;
  if (auto v = validateRequest(req); !v) return Fail(v.error());

  // While the operation runs, its context bounds the stream and an end of
  // it fails a blocked read or write at once.
  netio::DeadlineScope watch(ctx, *stream);
  auto ioError = [&](const Error& err) { return Fail(base::ContextErrorOr(ctx, err)); };
  if (auto w = protocol::Write(*stream, req); !w) return ioError(w.error());
  Response resp;
  if (auto r = protocol::Read(*stream, resp); !r) return ioError(r.error());
  if (!resp.OK) return Fail("download rejected: " + resp.Code);
  if (resp.Size < 0 || resp.Size > kMaxFileSize || resp.Hash.size() != kHashSize || resp.Offset != start ||
      resp.Size < start) {
    // The remote file is now shorter than what was staged: that staging
    // file can never complete.
    if (resp.Size >= 0 && resp.Size < start) emptyStaging(part, fd.get());
    return Fail("invalid download metadata");
  }

  const std::string dir = parentDirectory(o.LocalPath);
  if (auto m = base::MkdirAllPrivate(dir); !m) return Fail(m.error());
  if (fd.get() < 0) {
    if (auto c = createStaging(part, fd); !c) return Fail(c.error());
  }
  if (::fchmod(fd.get(), 0600) != 0) return Fail(base::ErrnoError(errno, "chmod " + part));

  int64_t offset = start, acked = start;
  // The staging file is hashed whole from its start once it is complete
  // and synced. Most of that reading and writing out is done on the way:
  // after each acknowledgement, while the Agent sends the next mebibyte,
  // the mebibyte before is read back into the hash and its write-out to
  // storage is started, so that the end finds only the last of it to do.
  FileHash staged_hash;
  base::StageSpan data_span("file-data");
  while (offset < resp.Size) {
    if (auto e = ctx.Err()) return Fail(*e);
    Chunk chunk;
    if (auto r = protocol::Read(*stream, chunk); !r) return ioError(r.error());
    if (chunk.Offset != offset || chunk.Data.empty() || chunk.Data.size() > kMaxChunk ||
        static_cast<int64_t>(chunk.Data.size()) > resp.Size - offset)
      return Fail("invalid download chunk");
    if (auto w = writeAt(fd.get(), chunk.Data, offset, part); !w) return Fail(w.error());
    offset += static_cast<int64_t>(chunk.Data.size());
    if (offset - acked >= kAckInterval || offset == resp.Size) {
      Response ack{kVersion, true, offset, resp.Size, resp.Hash, ""};
      if (auto w = protocol::Write(*stream, ack); !w) return ioError(w.error());
      if (o.Progress) o.Progress(offset, resp.Size);
      platform::StartWriteback(fd.get(), acked, offset - acked);
      // Behind the acknowledged offset by one interval: the pages just
      // written are still being taken to storage.
      if (auto h = staged_hash.Extend(fd.get(), acked, part); !h) return Fail(h.error());
      acked = offset;
    }
  }

  data_span.End();
  base::StageSpan result_span("file-result");
  Result res;
  if (auto r = ReadResult(*stream, res); !r) return ioError(r.error());
  if (!res.OK || res.Size != resp.Size || !equalHash(res.Hash, resp.Hash)) return Fail("download failed: " + res.Code);
  result_span.End();

  base::StageSpan sync_span("file-sync");
  if (::fsync(fd.get()) != 0) return Fail(base::ErrnoError(errno, "sync " + part));
  sync_span.End();
  base::StageSpan verify_span("file-verify");
  if (auto h = staged_hash.Extend(fd.get(), kMaxFileSize + 1, part); !h) return Fail(h.error());
  if (!equalHash(staged_hash.Sum(), resp.Hash)) {
    emptyStaging(part, fd.get());
    return Fail("download whole-file hash mismatch");
  }
  // Renamed while still locked: until it is in place no other download may
  // take it as its own staging file.
  if (::rename(part.c_str(), o.LocalPath.c_str()) != 0)
    return Fail(base::ErrnoError(errno, "rename " + part + " " + o.LocalPath));
  verify_span.End();
  base::StageSpan place_span("file-place");
  if (auto s = syncDirectory(dir); !s) return Fail(s.error());
  if (auto c = fd.close(o.LocalPath); !c) return Fail(c.error());
  place_span.End();

  // The file is verified and in place: the download has succeeded whether
  // or not the Agent hears so.
  Response done{kVersion, true, res.Size, res.Size, res.Hash, ""};
  if (auto w = protocol::Write(*stream, done); !w && o.FinalAckFailed)
    o.FinalAckFailed(base::ContextErrorOr(ctx, w.error()));
  return res;
}

Status CancelTransfer(netio::Conn& stream, Request req) {
  req.Version = kVersion;
  req.Operation = kOpCancel;
  if (auto st = validateRequest(req); !st) return st;
  if (auto st = protocol::Write(stream, req); !st) return st;
  Result res;
  if (auto st = ReadResult(stream, res); !st) return st;
  if (!res.OK) return Fail("cancel failed: " + res.Code);
  return base::Ok();
}

base::Result<std::vector<Entry>> ListDirectory(netio::Conn& stream, const MetadataOptions& options) {
  auto res = metadataOperation(stream, kOpList, options);
  if (!res) return Fail(res.error());
  if (res->Entries.size() > kMaxEntries) return Fail("directory listing exceeds entry limit");
  for (const Entry& e : res->Entries)
    if (auto st = validateEntry(e); !st) return Fail(st.error());
  return std::move(res->Entries);
}

base::Result<Entry> StatPath(netio::Conn& stream, const MetadataOptions& options) {
  auto res = metadataOperation(stream, kOpStat, options);
  if (!res) return Fail(res.error());
  if (!res->StatEntry) return Fail("stat response has no entry");
  if (auto st = validateEntry(*res->StatEntry); !st) return Fail(st.error());
  return *res->StatEntry;
}

Status MakeDirectory(netio::Conn& stream, const MetadataOptions& options) {
  auto res = metadataOperation(stream, kOpMkdir, options);
  if (!res) return Fail(res.error());
  return base::Ok();
}

Status RenamePath(netio::Conn& stream, const MetadataOptions& options) {
  auto res = metadataOperation(stream, kOpRename, options);
  if (!res) return Fail(res.error());
  return base::Ok();
}

Status RemovePath(netio::Conn& stream, const MetadataOptions& options) {
  auto res = metadataOperation(stream, kOpRemove, options);
  if (!res) return Fail(res.error());
  return base::Ok();
}

}  // namespace brantel::filetransfer
