// The Admin's side of the file transfer protocol against a scripted Agent
// on an in-process socket pair: the message sequences, the Agent's faults
// and the local staging file.
#include "internal/filetransfer/transfer.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/base/testing_tempdir.h"
#include "internal/netio/socket.h"
#include "internal/protocol/protocol.h"

namespace brantel::filetransfer {
namespace {

using namespace std::chrono_literals;

// Digest of `data` through one Hasher Update, the value the tests compare with Result::Hash and
// have the scripted Agent announce.
codec::Bytes sha(std::string_view data) {
  Hasher h;
  h.Update(data);
  return h.Sum();
}

// Lowercase letters with no short period: the i/251 term shifts the sequence by one every 251
// bytes. For example, i = 0 gives 'a', i = 1 gives 'h', and i = 251 gives (1757 + 1) % 26 = 16,
// which is 'q'.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// The temporary stream is flushed and closed at the end of its own statement, so chmod runs on a
// complete file. It sets the exact mode whatever the umask, which the 0644 staging case needs.
void writeFile(const std::string& path, std::string_view data, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  ::chmod(path.c_str(), mode);
}

// The whole file as bytes. A missing file gives an empty string, not an error.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The Agent's side, scripted by the test, on its own thread. Everything it
// saw is in `log`, one line per message: "request upload", "chunk OFFSET
// LENGTH", "ack OFFSET", "finish SIZE".
class Peer {
 public:
  using Script = std::function<void(netio::Conn&, std::vector<std::string>&)>;
  // `admin` is the end handed to the operations under test. The script gets the other end on its
  // own thread, and that end is closed once the script returns, so a blocked Admin read ends
  // instead of hanging.
  explicit Peer(Script script) {
    auto pair = netio::SocketPair();
    EXPECT_TRUE(pair) << pair.error().Text();
    admin = pair->first;
    agent_ = pair->second;
    // The thread alone writes log_ until it is joined. Finish reads the log only after the join,
    // so no lock is needed.
    thread_ = std::thread([this, script = std::move(script)] {
      script(*agent_, log_);
      (void)agent_->Close();
    });
  }
  // The log once the script has ended (the Admin's side is closed first,
  // so a script still reading ends).
  std::vector<std::string> Finish() {
    (void)admin->Close();
    // The joinable check makes a second call, as from the destructor, return the same log without
    // joining twice.
    if (thread_.joinable()) thread_.join();
    return log_;
  }
  // Joins the Agent thread even when an ASSERT leaves the test early; a joinable std::thread
  // destroyed unjoined would end the process.
  ~Peer() { Finish(); }

  // Held as a shared_ptr because UploadFile and DownloadFile take the stream that way.
  std::shared_ptr<netio::SocketConn> admin;

 private:
  std::shared_ptr<netio::SocketConn> agent_;
  std::vector<std::string> log_;
  std::thread thread_;
};

// How the scripted Agent misbehaves (by default it does not).
struct Agent {
  // Empty means the download loop in DownloadRefusesTheAgentsFaults fills in its 100000-byte
  // default.
  std::string content{};           // the remote file
  // Written into the first Response as is. No check is made, so an offset past the size reaches
  // the Admin unchanged.
  int64_t resume = 0;            // upload: the offset it asks for
  // Each hook edits a message just before the Agent writes it: the first Response, every upload
  // acknowledgement, every download Chunk, and the final Result.
  std::function<void(Response&)> response = [](Response&) {};
  std::function<void(Response&)> ack = [](Response&) {};
  std::function<void(Chunk&)> chunk = [](Chunk&) {};
  std::function<void(Result&)> result = [](Result&) {};
  // Download: runs on the Agent's end of the stream just before its Result.
  std::function<void(netio::Conn&)> before_result = [](netio::Conn&) {};
  // Download: the hash the Response and the Result announce.
  std::optional<codec::Bytes> announced_hash{};
};

// Logs the operation, and the offset only when it is nonzero. A fresh download logs "request
// download", and one resuming at 150000 logs "request download offset 150000".
bool readRequest(netio::Conn& c, std::vector<std::string>& log, Request& req) {
  if (!protocol::Read(c, req)) return false;
  log.push_back("request " + req.Operation + (req.Offset ? fmt::format(" offset {}", req.Offset) : ""));
  return true;
}

// A correct upload receiver, with the faults of `a`; what arrived is in
// `received`.
Peer::Script uploadAgent(Agent a, std::shared_ptr<std::string> received = std::make_shared<std::string>()) {
  // Captures the faults by value. `received` is shared so the test can read it after Finish has
  // joined the thread.
  return [a, received](netio::Conn& c, std::vector<std::string>& log) {
    Request req;
    if (!readRequest(c, log, req)) return;
    // Echoes the request's size and hash, so only a fault hook can make the Admin's checks of this
    // Response or of later acknowledgements fail. When the resume offset equals the size, the loop
    // is skipped and Finish is read at once.
    Response resp{kVersion, true, a.resume, req.Size, req.Hash, ""};
    a.response(resp);
    if (!protocol::Write(c, resp)) return;
    int64_t offset = resp.Offset, acked = offset;
    while (offset < req.Size) {
      Chunk ch;
      if (!protocol::Read(c, ch)) return;
      log.push_back(fmt::format("chunk {} {}", ch.Offset, ch.Data.size()));
      received->append(ch.Data.begin(), ch.Data.end());
      offset += static_cast<int64_t>(ch.Data.size());
      // Acknowledges once at least kAckInterval bytes have arrived since the last acknowledgement,
      // or at the end. With 49152-byte chunks and the mebibyte interval the 3 MiB test expects,
      // the first comes after 22 chunks (1,081,344 bytes), because 21 chunks make only 1,032,192.
      if (offset - acked >= kAckInterval || offset == req.Size) {
        Response ack{kVersion, true, offset, req.Size, req.Hash, ""};
        a.ack(ack);
        if (!protocol::Write(c, ack)) return;
        acked = offset;
      }
    }
    Finish fin;
    if (!protocol::Read(c, fin)) return;
    log.push_back(fmt::format("finish {}", fin.Size));
    // Echoes the Finish message's size and hash, so the Admin's result checks pass unless the
    // result hook changes them.
    Result res{kVersion, true, fin.Size, fin.Hash, "", {}, std::nullopt};
    a.result(res);
    (void)protocol::Write(c, res);
  };
}

// A correct download sender of a.content from the requested offset.
Peer::Script downloadAgent(Agent a) {
  // Sends from whatever offset the Admin asks for, which is the length of its staging file. The
  // Response echoes that offset back.
  return [a](netio::Conn& c, std::vector<std::string>& log) {
    Request req;
    if (!readRequest(c, log, req)) return;
    const int64_t size = static_cast<int64_t>(a.content.size());
    // announced_hash lets a test claim a digest the content does not have, so the Admin's own
    // whole-file hash must catch the difference.
    const codec::Bytes hash = a.announced_hash.value_or(sha(a.content));
    Response resp{kVersion, true, req.Offset, size, hash, ""};
    a.response(resp);
    if (!protocol::Write(c, resp)) return;
    // A refusal written by the response hook ends the script right after the Response.
    if (!resp.OK) return;
    int64_t offset = req.Offset, acked = offset;
    while (offset < size) {
      // Chunks are at most kMaxChunk bytes, 49152 as the tests count them, and the last one takes
      // the remainder. For example, (3 << 20) + 5 bytes make 64 full chunks and one of 5 bytes.
      const size_t n = std::min<size_t>(kMaxChunk, static_cast<size_t>(size - offset));
      Chunk ch{offset, codec::Bytes(a.content.begin() + offset, a.content.begin() + offset + static_cast<int64_t>(n))};
      a.chunk(ch);
      if (!protocol::Write(c, ch)) return;
      offset += static_cast<int64_t>(n);
      // Blocks for the Admin's acknowledgement at the same points where the upload receiver sends
      // its own. An Admin that acknowledged elsewhere would leave both sides waiting.
      if (offset - acked >= kAckInterval || offset == size) {
        Response ack;
        if (!protocol::Read(c, ack)) return;
        log.push_back(fmt::format("ack {}", ack.Offset));
        acked = offset;
      }
    }
    Result res{kVersion, true, size, hash, "", {}, std::nullopt};
    a.result(res);
    // Runs after the result hook, so a test can act on the stream while the Result is already
    // decided but not yet sent.
    a.before_result(c);
    if (!protocol::Write(c, res)) return;
    // The closing acknowledgement is logged only if it arrives. With the read side shut down it
    // never does, and "final ack" is missing from the log.
    Response last;
    if (protocol::Read(c, last)) log.push_back(fmt::format("final ack {}", last.Offset));
  };
}

// An Agent that answers every request with `res`.
Peer::Script resultAgent(Result res) {
  // Ignores which operation was asked for: every metadata and cancel call gets the same canned
  // Result.
  return [res](netio::Conn& c, std::vector<std::string>& log) {
    Request req;
    if (!readRequest(c, log, req)) return;
    (void)protocol::Write(c, res);
  };
}

class Transfer : public ::testing::Test {
 protected:
  std::string local(const std::string& name) const { return dir_.Join(name); }

  // Fills a request ID and an absolute remote path only when the case left them empty, so request
  // validation passes unless a case sets them on purpose. The Background context never ends.
  base::Result<Result> upload(Peer& peer, const std::string& path, UploadOptions o = {}) {
    if (o.RequestID.empty()) o.RequestID = "req-1";
    if (o.RemotePath.empty()) o.RemotePath = "/srv/f";
    return UploadFile(base::Background(), peer.admin, path, o);
  }
  base::Result<Result> download(Peer& peer, const std::string& path, DownloadOptions o = {}) {
    if (o.RequestID.empty()) o.RequestID = "req-1";
    if (o.RemotePath.empty()) o.RemotePath = "/srv/f";
    // Always replaced, so a test names the target only through `path`.
    o.LocalPath = path;
    return DownloadFile(base::Background(), peer.admin, o);
  }

  // A fresh temporary directory for each test; every local path is built inside it.
  base::TestTempDir dir_;
};

using Log = std::vector<std::string>;

// Progress is called only at acknowledgements, and an empty file gets neither a chunk nor an
// acknowledgement, so the count stays at zero.
TEST_F(Transfer, EmptyUploadSendsNoChunk) {
  writeFile(local("empty"), "");
  Peer peer(uploadAgent({}));
  int progress = 0;
  auto r = upload(peer, local("empty"), {.Progress = [&](int64_t, int64_t) { ++progress; }});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Size, 0);
  EXPECT_EQ(r->Hash, sha(""));
  EXPECT_EQ(peer.Finish(), (Log{"request upload", "finish 0"}));
  EXPECT_EQ(progress, 0);
}

TEST_F(Transfer, ThreeMebibyteUploadIsAcknowledgedEveryMebibyteAndAtTheEnd) {
  const std::string data = pattern(3 << 20);
  writeFile(local("big"), data);
  auto received = std::make_shared<std::string>();
  Peer peer(uploadAgent({}, received));
  std::vector<std::pair<int64_t, int64_t>> progress;
  auto r = upload(peer, local("big"), {.Progress = [&](int64_t d, int64_t t) { progress.emplace_back(d, t); }});
  ASSERT_TRUE(r) << r.error().Text();
  Log log = peer.Finish();
  // 3 << 20 is 3,145,728 bytes, exactly 64 chunks of 49152, so the last chunk is full too.
  ASSERT_EQ(log.size(), 66u);  // request, 64 chunks, finish
  EXPECT_EQ(log[1], "chunk 0 49152");
  EXPECT_EQ(log[64], fmt::format("chunk {} {}", 63 * 49152, (3 << 20) - 63 * 49152));
  // Acknowledged after the 22nd, the 44th and the last chunk.
  const int64_t total = 3 << 20;
  EXPECT_EQ(progress, (std::vector<std::pair<int64_t, int64_t>>{{22 * 49152, total}, {44 * 49152, total}, {total, total}}));
  EXPECT_EQ(*received, data);
  EXPECT_EQ(r->Hash, sha(data));
}

// Each Peer lives in its own scope so its thread is joined before the next Peer starts. A resume
// at 60000 leaves 40000 bytes, one chunk under the chunk limit.
TEST_F(Transfer, UploadResumesAtTheAgentsOffset) {
  const std::string data = pattern(100000);
  writeFile(local("f"), data);
  {
    auto received = std::make_shared<std::string>();
    Peer peer(uploadAgent({.resume = 60000}, received));
    ASSERT_TRUE(upload(peer, local("f")));
    EXPECT_EQ(peer.Finish(), (Log{"request upload", "chunk 60000 40000", "finish 100000"}));
    EXPECT_EQ(*received, data.substr(60000));
  }
  // Everything there already: Finish at once.
  Peer peer(uploadAgent({.resume = 100000}));
  ASSERT_TRUE(upload(peer, local("f")));
  EXPECT_EQ(peer.Finish(), (Log{"request upload", "finish 100000"}));
}

// 2 << 20 is 43 chunks, acknowledged after chunk 22 and at the end. The callback therefore appends
// twice, yet exactly 2,097,152 bytes are sent and reported.
TEST_F(Transfer, UploadSendsExactlyTheSizeFoundAtOpen) {
  const std::string data = pattern(2 << 20);
  writeFile(local("growing"), data);
  auto received = std::make_shared<std::string>();
  Peer peer(uploadAgent({}, received));
  // The file grows after the first acknowledgement.
  auto r = upload(peer, local("growing"), {.Progress = [&](int64_t, int64_t) {
                    std::ofstream(local("growing"), std::ios::binary | std::ios::app) << pattern(100000);
                  }});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Size, 2 << 20);
  EXPECT_EQ(*received, data);
}

// Every case must fail before the first frame, which the empty Agent log proves. The FIFO has no
// writer, so a blocking open would hang the test instead of failing.
TEST_F(Transfer, UploadSourceChecksBeforeAnythingIsSent) {
  ASSERT_EQ(::mkfifo(local("fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(local("dir"));
  writeFile(local("f"), "x");
  struct Case {
    std::string name;
    std::string path;
    UploadOptions options;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"missing", local("missing"), {}, "open " + local("missing") + ": no such file or directory"},
      {"a FIFO, refused at once", local("fifo"), {}, "upload source must be a regular file"},
      {"a directory", local("dir"), {}, "upload source must be a regular file"},
      {"an expected hash without overwrite", local("f"), {.ExpectedHash = codec::Bytes(32, 1)},
       "invalid upload metadata"},
      {"a relative remote path", local("f"), {.RemotePath = "srv/f"}, "invalid file transfer request"},
  };
  // A new Peer for each case, because a failed operation leaves its stream to the caller.
  for (const Case& c : cases) {
    Peer peer(uploadAgent({}));
    auto r = upload(peer, c.path, c.options);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
    EXPECT_EQ(peer.Finish(), Log{}) << c.name;
  }
}

// 70000 bytes go as 49152 and 20848 in one acknowledgement interval, so the ack hooks act on the
// single acknowledgement at the end. Offset 70001 is one past the size; 70000 itself is a valid
// resume, as the resume test shows.
TEST_F(Transfer, UploadRefusesTheAgentsFaults) {
  const std::string data = pattern(70000);
  writeFile(local("f"), data);
  struct Case {
    std::string name;
    Agent agent;
    std::string want;
  };
  // A Result with an empty Code still fails, and its text ends in an empty code, "upload failed:
  // ".
  const std::vector<Case> cases = {
      {"refused", {.response = [](Response& r) { r.OK = false; r.Code = "outside-authorized-root"; }},
       "upload rejected: outside-authorized-root"},
      {"negative offset", {.response = [](Response& r) { r.Offset = -1; }}, "invalid upload resume offset"},
      {"offset past the size", {.response = [](Response& r) { r.Offset = 70001; }}, "invalid upload resume offset"},
      {"acknowledgement not OK", {.ack = [](Response& r) { r.OK = false; }}, "invalid upload progress acknowledgement"},
      {"acknowledged offset", {.ack = [](Response& r) { r.Offset -= 1; }}, "invalid upload progress acknowledgement"},
      {"acknowledged size", {.ack = [](Response& r) { r.Size += 1; }}, "invalid upload progress acknowledgement"},
      {"acknowledged hash", {.ack = [](Response& r) { r.Hash[0] ^= 1; }}, "invalid upload progress acknowledgement"},
      {"result not OK", {.result = [](Result& r) { r.OK = false; r.Code = "remote-file-changed"; }},
       "upload failed: remote-file-changed"},
      {"result size", {.result = [](Result& r) { r.Size = 1; }}, "upload failed: "},
      {"result hash", {.result = [](Result& r) { r.Hash.clear(); }}, "upload failed: "},
  };
  for (const Case& c : cases) {
    Peer peer(uploadAgent(c.agent));
    auto r = upload(peer, local("f"));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
  }
}

// "sub" does not exist yet, so the download creates it; the mode check below expects 0700.
TEST_F(Transfer, DownloadStagesAcknowledgesAndRenames) {
  const std::string data = pattern((3 << 20) + 5);
  Peer peer(downloadAgent({.content = data}));
  std::vector<int64_t> progress;
  auto r = download(peer, local("sub/out"), {.Progress = [&](int64_t d, int64_t) { progress.push_back(d); }});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(readFile(local("sub/out")), data);
  EXPECT_FALSE(std::filesystem::exists(local("sub/out.brantel-part")));
  struct stat st {};
  ASSERT_EQ(::stat(local("sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const int64_t total = (3 << 20) + 5;
  EXPECT_EQ(progress, (std::vector<int64_t>{22 * 49152, 44 * 49152, total}));
  EXPECT_EQ(peer.Finish(), (Log{"request download", fmt::format("ack {}", 22 * 49152), fmt::format("ack {}", 44 * 49152),
                                fmt::format("ack {}", total), fmt::format("final ack {}", total)}));
}

// 150000 staged bytes leave 50000 to send: chunks of 49152 and 848 bytes under one interval, so a
// single acknowledgement at 200000.
TEST_F(Transfer, DownloadResumesFromTheStagingFile) {
  const std::string data = pattern(200000);
  writeFile(local("out.brantel-part"), data.substr(0, 150000));
  {
    Peer peer(downloadAgent({.content = data}));
    auto r = download(peer, local("out"));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(peer.Finish(), (Log{"request download offset 150000", "ack 200000", "final ack 200000"}));
    EXPECT_EQ(readFile(local("out")), data);
  }
  // A staging file that already holds the whole file: no chunk at all.
  writeFile(local("out.brantel-part"), data);
  Peer peer(downloadAgent({.content = data}));
  ASSERT_TRUE(download(peer, local("out")));
  EXPECT_EQ(peer.Finish(), (Log{"request download offset 200000", "final ack 200000"}));
  EXPECT_EQ(readFile(local("out")), data);
}

// A download of 100000 bytes goes as chunks at 0, 49152 and 98304. The chunk faults that test the
// offset leave the first chunk untouched, so the failure comes in mid-transfer with bytes already
// staged.
TEST_F(Transfer, DownloadRefusesTheAgentsFaults) {
  const std::string data = pattern(100000);
  struct Case {
    std::string name;
    Agent agent;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"refused", {.response = [](Response& r) { r.OK = false; r.Code = "not-found"; }}, "download rejected: not-found"},
      {"short hash", {.response = [](Response& r) { r.Hash.pop_back(); }}, "invalid download metadata"},
      {"other offset", {.response = [](Response& r) { r.Offset = 5; }}, "invalid download metadata"},
      {"size over 100 MiB", {.response = [](Response& r) { r.Size = kMaxFileSize + 1; }}, "invalid download metadata"},
      {"chunk skips ahead", {.chunk = [](Chunk& c) { c.Offset += 1; }}, "invalid download chunk"},
      {"empty chunk", {.chunk = [](Chunk& c) { c.Data.clear(); }}, "invalid download chunk"},
      {"chunk of 49153 bytes", {.chunk = [](Chunk& c) { c.Data.resize(49153); }}, "invalid download chunk"},
      {"chunk past the size", {.chunk = [](Chunk& c) { if (c.Offset > 0) c.Data.resize(c.Data.size() + 1); }},
       "invalid download chunk"},
      {"result not OK", {.result = [](Result& r) { r.OK = false; r.Code = "io"; }}, "download failed: io"},
      {"result size", {.result = [](Result& r) { r.Size -= 1; }}, "download failed: "},
      {"result hash", {.result = [](Result& r) { r.Hash[3] ^= 1; }}, "download failed: "},
      {"data that does not hash to the announced digest", {.announced_hash = sha("other")},
       "download whole-file hash mismatch"},
      // The file is read back into the hash a mebibyte behind the
      // transfer: a byte wrong early in a file of several is found too.
      {"a byte wrong in the first of several mebibytes",
       {.content = pattern((3 << 20) + 5), .chunk = [](Chunk& c) { if (c.Offset == 49152) c.Data[7] ^= 1; },
        .announced_hash = sha(pattern((3 << 20) + 5))},
       "download whole-file hash mismatch"},
  };
  // Each case removes the staging file it may leave, so the next case starts from offset 0, and
  // checks that no target file ever appears.
  for (const Case& c : cases) {
    Agent a = c.agent;
    if (a.content.empty()) a.content = data;
    Peer peer(downloadAgent(a));
    auto r = download(peer, local("out"));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
    EXPECT_FALSE(std::filesystem::exists(local("out"))) << c.name;
    std::filesystem::remove(local("out.brantel-part"));
  }
}

// Every case must fail before any request is sent. After the loop, the linked file keeps its
// content and the dangling link's target has not been created.
TEST_F(Transfer, UnsafeStagingFilesAreRefusedBeforeAnyRequest) {
  writeFile(local("private"), "secret");
  struct Case {
    std::string name;
    std::function<void(const std::string& part)> make;
  };
  const std::vector<Case> cases = {
      {"a link to a private file", [&](const std::string& p) { std::filesystem::create_symlink(local("private"), p); }},
      {"a dangling link", [&](const std::string& p) { std::filesystem::create_symlink(local("nothing"), p); }},
      {"mode 0644", [](const std::string& p) { writeFile(p, "abc", 0644); }},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a directory", [](const std::string& p) { std::filesystem::create_directory(p); }},
      // It would receive the remote bytes, and a stale one is emptied.
      {"a hard link to a private file", [&](const std::string& p) { std::filesystem::create_hard_link(local("private"), p); }},
  };
  for (const Case& c : cases) {
    // The case's index, taken from its address in the vector, gives each case its own target name,
    // so a link left by one case cannot meet the next.
    const std::string out = local("out-" + std::to_string(&c - cases.data()));
    const std::string part = out + ".brantel-part";
    c.make(part);
    Peer peer(downloadAgent({.content = "remote bytes"}));
    auto r = download(peer, out);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), "local download staging file is unsafe") << c.name;
    EXPECT_EQ(peer.Finish(), Log{}) << c.name;
    EXPECT_FALSE(std::filesystem::exists(out)) << c.name;
  }
  EXPECT_EQ(readFile(local("private")), "secret");
  EXPECT_FALSE(std::filesystem::exists(local("nothing")));
}

// First case: 5000 staged bytes against a 1000-byte remote file make the request offset exceed the
// size. Second case: 500 wrong bytes are kept, the Agent sends bytes 500 to 999, and the digest
// over both does not match.
TEST_F(Transfer, AStaleStagingFileIsEmptiedSoTheNextDownloadCompletes) {
  const std::string now = pattern(1000);
  struct Case {
    std::string name;
    std::string staged;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"the remote file is now shorter", pattern(5000), "invalid download metadata"},
      {"the remote file changed", std::string(500, 'z'), "download whole-file hash mismatch"},
  };
  for (const Case& c : cases) {
    writeFile(local("out.brantel-part"), c.staged);
    {
      Peer peer(downloadAgent({.content = now}));
      auto r = download(peer, local("out"));
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Text(), c.want) << c.name;
    }
    // The staging file is emptied rather than removed, so the next download starts from offset 0
    // and succeeds.
    EXPECT_EQ(std::filesystem::file_size(local("out.brantel-part")), 0u) << c.name;
    Peer peer(downloadAgent({.content = now}));
    auto r = download(peer, local("out"));
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    EXPECT_EQ(r->Hash, sha(now));
    EXPECT_EQ(readFile(local("out")), now);
  }
}

TEST_F(Transfer, ASecondDownloadToTheSameTargetFailsAtOnce) {
  const std::string data = pattern(100000);
  // The first download has staged every byte and waits for the Agent's
  // Result.
  std::promise<void> staged, go;
  // Shared so the Agent's result hook, copied into the script by value, can wait on it.
  std::shared_future<void> released = go.get_future().share();
  Agent a{.content = data};
  // Blocks the first Agent after it has sent every chunk. The first download then sits waiting for
  // its Result while it still holds the staging file's lock.
  a.result = [&staged, released](Result&) {
    staged.set_value();
    released.wait();
  };
  Peer first_peer(downloadAgent(a));
  // Replaced by the thread. It is read only after the join in Release.
  base::Result<Result> first = base::Fail("not run");
  std::thread t([&] { first = download(first_peer, local("out")); });
  staged.get_future().wait();

  {
    // The first goes on when this block ends, however it ends.
    struct Release {
      std::promise<void>& go;
      std::thread& t;
      // Setting `go` before the join matters: the first Agent is blocked on it, and without it the
      // join would never return.
      ~Release() {
        go.set_value();
        t.join();
      }
    } release{go, t};
    // A second one whose Agent now has a shorter file would empty the
    // staging file under the first: it is refused before it sends anything.
    Peer second_peer(downloadAgent({.content = "shorter"}));
    // Its Agent has a different, shorter file. Refusing it at once is what keeps the staged bytes
    // of the first download intact.
    auto second = download(second_peer, local("out"));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().Text(), "local download staging file is in use by another download");
    EXPECT_EQ(second_peer.Finish(), Log{});
  }
  // Read only after Release has joined the thread, so no data race exists on `first`.
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(readFile(local("out")), data);
  EXPECT_FALSE(std::filesystem::exists(local("out.brantel-part")));

  // Once it is done, the next download to the same path runs.
  Peer third_peer(downloadAgent({.content = "shorter"}));
  auto third = download(third_peer, local("out"));
  ASSERT_TRUE(third) << third.error().Text();
  EXPECT_EQ(readFile(local("out")), "shorter");
}

// 100000 bytes take one acknowledgement at the end. The Agent logs it, then shuts its read side
// before writing the Result, so the Admin's closing acknowledgement is the write that fails.
TEST_F(Transfer, ADownloadInPlaceHasSucceededWhenItsLastAcknowledgementCannotGo) {
  const std::string data = pattern(100000);
  Agent a{.content = data};
  // The Agent's end stops reading before its Result, so the Admin's
  // closing acknowledgement fails to go.
  a.before_result = [](netio::Conn& c) {
    // Runs on the Agent's thread, so a failing ASSERT here returns only from this lambda.
    ASSERT_EQ(::shutdown(dynamic_cast<netio::SocketConn&>(c).NativeHandle(), SHUT_RD), 0);
  };
  Peer peer(downloadAgent(a));
  std::vector<std::string> lost;
  auto r = download(peer, local("out"), {.FinalAckFailed = [&](const Error& e) { lost.push_back(e.Text()); }});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Size, 100000);
  EXPECT_EQ(readFile(local("out")), data);
  EXPECT_FALSE(std::filesystem::exists(local("out.brantel-part")));
  // The exact error text of the failed closing write reaches the callback, while the result above
  // is still a success.
  EXPECT_EQ(lost, std::vector<std::string>{"write frame header: write: broken pipe"});
  EXPECT_EQ(peer.Finish(), (Log{"request download", "ack 100000"}));
}

// The Admin blocks reading the Response until the 200 ms deadline. Per the header's rule, the
// context's error, deadline exceeded, comes back instead of an I/O error. The Agent's read ends
// when Finish closes the Admin's end.
TEST_F(Transfer, AnEndedContextEndsABlockedTransfer) {
  // The Agent never answers the request.
  Peer peer([](netio::Conn& c, std::vector<std::string>& log) {
    Request req;
    if (!readRequest(c, log, req)) return;
    uint8_t b[1];
    (void)c.Read(b);
  });
  // cancel() is still called after the operation to release the context.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 200ms);
  auto r = DownloadFile(ctx, peer.admin, {.RequestID = "r", .RemotePath = "/srv/f", .LocalPath = local("out")});
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded())) << r.error().Text();
}

// A valid file entry without a hash; the last field is the hash, which StatPath and the hash fault
// set.
Entry entry(std::string name, std::string kind = "file") { return Entry{std::move(name), std::move(kind), 1, 0644, 1, {}}; }

// 1000 entries stay well under the 4096-entry limit, and the list must come back unchanged and in
// order.
TEST_F(Transfer, MetadataOperations) {
  {
    std::vector<Entry> many;
    for (int i = 0; i < 1000; ++i) many.push_back(entry(fmt::format("f{}", i)));
    Peer peer(resultAgent({kVersion, true, 0, {}, "", many, std::nullopt}));
    auto r = ListDirectory(*peer.admin, {.RequestID = "r", .Path = "/srv"});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, many);
  }
  {
    Entry e = entry("a");
    e.Hash = sha("x");
    Peer peer(resultAgent({kVersion, true, 0, {}, "", {}, e}));
    auto r = StatPath(*peer.admin, {.RequestID = "r", .Path = "/srv/a", .IncludeHash = true});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, e);
  }
  // Iterates over the operations themselves. Only RenamePath is given a destination.
  for (auto op : {MakeDirectory, RenamePath, RemovePath}) {
    Peer peer(resultAgent({kVersion, true, 0, {}, "", {}, std::nullopt}));
    EXPECT_TRUE(op(*peer.admin, {.RequestID = "r", .Path = "/srv/a", .Destination = op == RenamePath ? "/srv/b" : ""}));
  }
  Peer peer(resultAgent({kVersion, true, 0, {}, "", {}, std::nullopt}));
  EXPECT_TRUE(CancelTransfer(*peer.admin, Request{.RequestID = "r", .TransferID = std::string(32, 'a'), .Path = "/srv/a"}));
}

// Result fields run version, OK, size, hash, code, entries, entry. A wrong version fails with an
// empty code, while in the cancel case the Agent's code is still shown although its version is 2.
TEST_F(Transfer, MetadataFaults) {
  struct Case {
    std::string name;
    std::string op;
    Result result;
    std::string want;
  };
  // "slash in a name" puts a valid entry first, so the error is that of the first bad entry, not
  // of the first entry.
  const std::vector<Case> cases = {
      {"list refused", "list", {kVersion, false, 0, {}, "outside-authorized-root", {}, std::nullopt},
       "list failed: outside-authorized-root"},
      {"version 2", "stat", {2, true, 0, {}, "", {}, entry("a")}, "stat failed: "},
      {"slash in a name", "list", {kVersion, true, 0, {}, "", {entry("ok"), entry("a/b")}, std::nullopt},
       "invalid remote file entry"},
      {"dot dot", "list", {kVersion, true, 0, {}, "", {entry("..")}, std::nullopt}, "invalid remote file entry"},
      {"a line feed", "list", {kVersion, true, 0, {}, "", {entry("a\nb")}, std::nullopt}, "invalid remote file entry"},
      {"a directory with a hash", "list",
       {kVersion, true, 0, {}, "", {Entry{"d", "directory", 0, 0755, 1, sha("")}}, std::nullopt},
       "non-file entry includes a hash"},
      {"stat without an entry", "stat", {kVersion, true, 0, {}, "", {}, std::nullopt}, "stat response has no entry"},
      {"stat of an unknown kind", "stat", {kVersion, true, 0, {}, "", {}, entry("a", "door")},
       "invalid remote file entry kind"},
      {"mkdir refused", "mkdir", {kVersion, false, 0, {}, "exists", {}, std::nullopt}, "mkdir failed: exists"},
      {"cancel refused", "cancel", {2, false, 0, {}, "unknown-transfer", {}, std::nullopt},
       "cancel failed: unknown-transfer"},
  };
  for (const Case& c : cases) {
    Peer peer(resultAgent(c.result));
    const MetadataOptions o{.RequestID = "r", .Path = "/srv"};
    std::string got;
    // Turns a Status into "ok" or its error text, so every operation is compared the same way.
    auto text = [](const Status& st) { return st ? std::string("ok") : st.error().Text(); };
    if (c.op == "list") {
      auto r = ListDirectory(*peer.admin, o);
      got = r ? "ok" : r.error().Text();
    } else if (c.op == "stat") {
      auto r = StatPath(*peer.admin, o);
      got = r ? "ok" : r.error().Text();
    } else if (c.op == "mkdir") {
      got = text(MakeDirectory(*peer.admin, o));
    } else {
      got = text(CancelTransfer(*peer.admin, Request{.RequestID = "r", .TransferID = std::string(32, 'a'), .Path = "/srv"}));
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

}  // namespace
}  // namespace brantel::filetransfer
