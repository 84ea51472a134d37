// The Admin's side of one file operation against an Agent whose every
// frame comes from the input: an upload, a download, a listing or a stat.
//
// Input: byte 0 picks the operation (bits 0-1), whether the progress
// function is set (bit 2) and the size of the Agent's reads (bits 3-7);
// bytes 1-2 pick the upload's file size, or the download's local state
// (what is at the staging path, how many bytes it holds, whether the local
// file exists and lies in a directory still to make). The rest is what the
// Agent sends.
//
// What must hold besides not crashing, read off what the Admin wrote:
// an upload sends its file's own bytes in order, never past the size it
// declared, and a Finish only after the last of them; a download writes no
// more than the size the Agent announced, leaves no file but the local file
// and its staging file, puts the local file in place only whole and with
// the announced digest, and leaves an earlier local file alone otherwise;
// entries handed back pass the entry check.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "fuzz/support.h"
#include "internal/base/context.h"
#include "internal/filetransfer/internal.h"
#include "internal/filetransfer/transfer.h"

namespace {

namespace base = brantel::base;
namespace codec = brantel::codec;
namespace ft = brantel::filetransfer;
namespace fs = std::filesystem;
using brantel::fuzz::Frames;
using brantel::fuzz::ScriptedConn;

constexpr const char* kTarget = "fuzz_file_transfer";
[[noreturn]] void Die(const std::string& what) { brantel::fuzz::Die(kTarget, what); }

// The workspace, emptied before every input.
const brantel::fuzz::ScratchDir& scratch() {
  static brantel::fuzz::ScratchDir dir;
  return dir;
}
const std::string& workDir() { return scratch().path(); }

uint8_t patternByte(int64_t i) { return static_cast<uint8_t>('a' + (i * 7 + i / 251) % 26); }

codec::Bytes pattern(int64_t n) {
  codec::Bytes b(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) b[static_cast<size_t>(i)] = patternByte(i);
  return b;
}

void writeFile(const std::string& path, std::span<const uint8_t> data, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()))
    Die("cannot set up " + path);
  ::fchmod(fd, mode);
  ::close(fd);
}

std::optional<std::string> readFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

codec::Bytes sha(std::span<const uint8_t> data) {
  ft::Hasher h;
  h.Update(data);
  return h.Sum();
}

template <class T>
std::optional<T> decode(const codec::Bytes& payload) {
  T v{};
  if (!codec::Unmarshal(payload, v)) return std::nullopt;
  return v;
}

// The progress calls: never backwards, never past the total.
struct Progress {
  int64_t last = -1;
  ft::onProgress fn() {
    return [this](int64_t done, int64_t total) {
      if (done < last || done > total || done < 0) Die("progress goes backwards or past the total");
      last = done;
    };
  }
};

void upload(std::span<const uint8_t> agent, size_t chunk, bool progress, uint16_t size_code) {
  // Up to 48 KiB byte by byte, beyond that in steps that reach past the
  // acknowledgement interval.
  const int64_t size = size_code < 0xC000 ? size_code : int64_t{size_code - 0xC000} * 251;
  const codec::Bytes content = pattern(size);
  const std::string src = workDir() + "/src";
  writeFile(src, content, 0600);

  auto conn = std::make_shared<ScriptedConn>(agent, chunk);
  Progress p;
  ft::UploadOptions o;
  o.RequestID = "req-1";
  o.RemotePath = "/srv/f";
  if (progress) o.Progress = p.fn();
  auto res = ft::UploadFile(base::Background(), conn, src, o);

  // The Agent's first frame names where the data continues.
  const auto in = Frames(agent);
  std::optional<ft::Response> first = in.empty() ? std::nullopt : decode<ft::Response>(in[0]);

  const auto out = Frames(conn->Written());
  if (out.empty()) Die("upload sent no request");
  auto req = decode<ft::Request>(out[0]);
  if (!req || req->Operation != "upload" || req->Size != size || req->Hash != sha(content))
    Die("upload request does not describe the file");
  size_t i = 1;
  int64_t offset = first ? first->Offset : 0;
  bool finished = false;
  for (; i < out.size() && offset < size; ++i) {
    auto c = decode<ft::Chunk>(out[i]);
    if (!c || c->Offset != offset || c->Data.empty() || c->Data.size() > ft::kMaxChunk ||
        static_cast<int64_t>(c->Data.size()) > size - offset)
      Die("upload chunk out of order or past the declared size");
    if (!std::equal(c->Data.begin(), c->Data.end(), content.begin() + offset)) Die("upload chunk is not the file's");
    offset += static_cast<int64_t>(c->Data.size());
  }
  if (i < out.size()) {
    if (offset != size) Die("upload sent more than its chunks");
    auto f = decode<ft::Finish>(out[i]);
    if (!f || f->Size != size || f->Hash != req->Hash) Die("upload finish does not describe the file");
    finished = true;
    if (++i != out.size()) Die("upload sent something after its finish");
  }
  if (res && (!finished || res->Size != size || res->Hash != req->Hash)) Die("upload succeeded without a whole file");
}

// What may be at the staging path before a download.
enum class Staged { kNone, kPrivate, kOpen, kLink, kDirectory, kPrivateAndLocal };

void download(std::span<const uint8_t> agent, size_t chunk, bool progress, uint8_t setup, uint8_t length) {
  const bool nested = setup & 0x80;
  const auto staged = static_cast<Staged>((setup & 0x7f) % 6);
  const std::string dir = nested ? workDir() + "/sub" : workDir();
  const std::string local = dir + "/f", part = local + std::string(ft::kPartSuffix);
  const bool needsDir = staged != Staged::kNone;
  if (nested && needsDir) ::mkdir(dir.c_str(), 0700);
  const codec::Bytes before = pattern(int64_t{length} * 97);
  int64_t start = 0;
  switch (staged) {
    case Staged::kNone:
      break;
    case Staged::kPrivateAndLocal:
      writeFile(local, pattern(5), 0600);
      [[fallthrough]];
    case Staged::kPrivate:
      writeFile(part, before, 0600);
      start = static_cast<int64_t>(before.size());
      break;
    case Staged::kOpen:
      writeFile(part, before, 0644);
      break;
    case Staged::kLink:
      writeFile(workDir() + "/elsewhere", before, 0600);
      if (::symlink((workDir() + "/elsewhere").c_str(), part.c_str()) != 0) Die("cannot set up the link");
      break;
    case Staged::kDirectory:
      ::mkdir(part.c_str(), 0700);
      break;
  }
  const std::optional<std::string> localBefore = readFile(local);

  auto conn = std::make_shared<ScriptedConn>(agent, chunk);
  Progress p;
  ft::DownloadOptions o;
  o.RequestID = "req-1";
  o.RemotePath = "/srv/f";
  o.LocalPath = local;
  if (progress) o.Progress = p.fn();
  auto res = ft::DownloadFile(base::Background(), conn, o);

  const auto in = Frames(agent);
  std::optional<ft::Response> announced = in.empty() ? std::nullopt : decode<ft::Response>(in[0]);
  const bool accepted = announced && announced->OK && announced->Size >= start && announced->Size <= ft::kMaxFileSize &&
                        announced->Hash.size() == ft::kHashSize && announced->Offset == start;

  // No stray file, in the workspace or below.
  const std::set<std::string> allowed = {
      workDir() + "/f",     workDir() + "/f" + std::string(ft::kPartSuffix),     workDir() + "/sub",
      workDir() + "/sub/f", workDir() + "/sub/f" + std::string(ft::kPartSuffix), workDir() + "/elsewhere"};
  for (const auto& e : fs::recursive_directory_iterator(workDir()))
    if (!allowed.contains(e.path().string())) Die("download left a stray file: " + e.path().string());

  // The staging file holds no more than was there or was announced.
  int64_t limit = static_cast<int64_t>(before.size());
  if (accepted) limit = std::max(limit, announced->Size);
  struct stat st {};
  if (::lstat(part.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > limit)
    Die("download staged more than the announced size");

  const auto out = Frames(conn->Written());
  if (staged == Staged::kOpen || staged == Staged::kLink || staged == Staged::kDirectory) {
    if (res || !out.empty()) Die("download went ahead with an unsafe staging file");
    if (staged == Staged::kLink && readFile(workDir() + "/elsewhere") != std::string(before.begin(), before.end()))
      Die("download wrote through a link");
    return;
  }
  if (out.empty()) Die("download sent no request");
  auto req = decode<ft::Request>(out[0]);
  if (!req || req->Operation != "download" || req->Offset != start) Die("download request does not resume");
  int64_t acked = start;
  for (size_t i = 1; i < out.size(); ++i) {
    auto ack = decode<ft::Response>(out[i]);
    if (!ack || !accepted || !ack->OK || ack->Size != announced->Size || ack->Hash != announced->Hash ||
        ack->Offset > announced->Size || ack->Offset < acked || (ack->Offset == acked && i + 1 != out.size()))
      Die("download acknowledges what it did not receive");
    acked = ack->Offset;
  }

  if (res) {
    auto got = readFile(local);
    if (!accepted || !got || static_cast<int64_t>(got->size()) != announced->Size ||
        sha(std::span(reinterpret_cast<const uint8_t*>(got->data()), got->size())) != announced->Hash ||
        res->Size != announced->Size)
      Die("download succeeded without the announced file");
    if (::lstat(part.c_str(), &st) == 0) Die("download succeeded and kept its staging file");
    if (acked != announced->Size) Die("download succeeded without its final acknowledgement");
    return;
  }
  if (readFile(local) != localBefore) Die("a failed download changed the local file");
}

void metadata(std::span<const uint8_t> agent, size_t chunk, bool stat) {
  ScriptedConn conn(agent, chunk);
  ft::MetadataOptions o;
  o.RequestID = "req-1";
  o.Path = "/srv";
  if (stat) {
    if (auto e = ft::StatPath(conn, o); e && !ft::validateEntry(*e)) Die("stat gave an invalid entry");
    return;
  }
  auto entries = ft::ListDirectory(conn, o);
  if (!entries) return;
  if (entries->size() > ft::kMaxEntries) Die("listing over the entry limit");
  for (const ft::Entry& e : *entries)
    if (!ft::validateEntry(e)) Die("listing gave an invalid entry");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  scratch().Clear();
  const size_t chunk = (data[0] >> 3) == 0 ? 1 : static_cast<size_t>(data[0] >> 3) * 61;
  const bool progress = data[0] & 4;
  const std::span<const uint8_t> agent(data + 3, size - 3);
  switch (data[0] & 3) {
    case 0:
      upload(agent, chunk, progress, static_cast<uint16_t>(data[1] << 8 | data[2]));
      break;
    case 1:
      download(agent, chunk, progress, data[1], data[2]);
      break;
    default:
      metadata(agent, chunk, (data[0] & 3) == 3);
      break;
  }
  return 0;
}
