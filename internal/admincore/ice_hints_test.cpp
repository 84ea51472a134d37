// The endpoint hint file: what reading keeps and refuses, how lookups and
// recordings change the file, and the files it must leave alone.
#include "internal/admincore/ice_hints.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/admincore/internal.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/testing_tempdir.h"
#include "internal/identity/identity_testing.h"
#include "internal/transport/ice/path.h"

namespace brantel::transport::icequic {
// Defining PrintTo in the namespace of AddrPort lets gtest find it by argument-dependent lookup,
// so a failed comparison of endpoint vectors prints each one as text from AddrPortString.
void PrintTo(const AddrPort& a, std::ostream* os) { *os << AddrPortString(a); }
}  // namespace brantel::transport::icequic

namespace brantel::admincore {
namespace {

namespace icequic = transport::icequic;
using namespace std::chrono_literals;

// The clock is fixed in whole seconds, and kNow adds 700 ms. The first recording at kNow stores
// "seen":1800000000, so the written time is the whole second with the fraction dropped.
constexpr int64_t kNowUnix = 1'800'000'000;
const std::chrono::system_clock::time_point kNow{std::chrono::seconds(kNowUnix) + 700ms};

const std::string kB1(64, '1'), kB2(64, '2'), kB3(64, '3');
// Observers have the same 64-character form. 'c' and 'd' are hex digits, so both values are well
// formed.
const std::string kObserver(64, 'c'), kOtherObserver(64, 'd');

// The Parse result is dereferenced without a check, so callers pass only literal addresses that
// parse.
icequic::Addr A(std::string_view text) { return *icequic::Addr::Parse(text); }
icequic::AddrPort E(std::string_view ip, uint16_t port) { return {A(ip), port}; }

// The entry is built by plain concatenation with no escaping or checks. Malformed values, such as
// a 62-character binding, "zz" or port 70000, reach the file exactly as given. An empty observer
// leaves the key out, as the writer does.
std::string Entry(std::string_view binding, std::string_view endpoint, int64_t seen, std::string_view observer = "") {
  std::string out = "{\"binding\":\"" + std::string(binding) + "\"";
  if (!observer.empty()) out += ",\"observer\":\"" + std::string(observer) + "\"";
  return out + ",\"endpoint\":\"" + std::string(endpoint) + "\",\"seen\":" + std::to_string(seen) + "}";
}

// The version is raw JSON text, so a case can write "2". The output is compact with no spaces,
// matching the writer's form, so tests can compare a written file byte for byte with File(...).
std::string File(const std::vector<std::string>& entries, std::string_view version = "1") {
  std::string out = "{\"version\":" + std::string(version) + ",\"entries\":[";
  for (size_t i = 0; i < entries.size(); ++i) out += (i ? "," : "") + entries[i];
  return out + "]}";
}

// The file is truncated on open and chmod is applied after the write, so the final mode is exactly
// `mode` whatever the umask gave at creation. The default 0600 is the only mode the reader accepts
// in these tests.
void WriteRaw(const std::string& path, std::string_view data, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Reads the whole file as raw bytes, for exact comparisons with the content the writer produced.
std::string ReadRaw(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each entry becomes the first character of its binding, "/" and its endpoint. The vector keeps
// the read order, so comparing it also checks the newest-first sort.
std::vector<std::string> Kept(const IceHintRead& r) {
  std::vector<std::string> out;
  for (const auto& e : r.entries) out.push_back(e.Binding.substr(0, 1) + "/" + e.Endpoint);
  return out;
}

// Each test gets a fresh temporary directory. The tests never write state_ itself; they use its
// path only to derive path_ and to pass to the lookup and recording calls.
class HintFile : public ::testing::Test {
 protected:
  base::TestTempDir dir_;
  const std::string state_ = dir_.Join("state.json");
  const std::string path_ = iceHintPath(state_);

  // Every name in the directory but the state's and the hint file's.
  std::vector<std::string> Strays() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      const std::string name = e.path().filename().string();
      // Only the hint file's own name is skipped. Any other name, such as a temporary left over
      // from a replacement, appears in the result.
      if (name != "state.json.p2p-endpoints.json") out.push_back(name);
    }
    return out;
  }
};

TEST_F(HintFile, PathBesideTheState) { EXPECT_EQ(path_, dir_.path() + "/state.json.p2p-endpoints.json"); }

// want_usable is false only for version 2, a missing version and 129 entries. Garbage, empty
// input, two documents and entries that are not a list stay usable with no entries, so the next
// recording replaces the file.
TEST_F(HintFile, Reading) {
  // Entries count only while 0 <= age < day. At kNowUnix - day + 1 the age is 86399 and the entry
  // is kept. At kNowUnix - day it is a full day and is dropped. At kNowUnix + 1 it lies in the
  // future and is dropped.
  const int64_t day = 24 * 60 * 60;
  struct Case {
    const char* name;
    std::string content;
    bool want_usable;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"newest first, file order among equals",
       File({Entry(kB1, "203.0.113.7:40000", kNowUnix - 50), Entry(kB2, "203.0.113.7:40001", kNowUnix - 10),
             Entry(kB1, "203.0.113.7:40002", kNowUnix - 50, kObserver)}),
       true,
       {"2/203.0.113.7:40001", "1/203.0.113.7:40000", "1/203.0.113.7:40002"}},
      {"the first of a binding and endpoint wins",
       File({Entry(kB1, "203.0.113.7:40000", kNowUnix - 50), Entry(kB1, "203.0.113.7:40000", kNowUnix - 5),
             Entry(kB2, "203.0.113.7:40000", kNowUnix - 5)}),
       true,
       {"2/203.0.113.7:40000", "1/203.0.113.7:40000"}},
      {"age from 0 to just under a day",
       File({Entry(kB1, "203.0.113.7:40000", kNowUnix), Entry(kB1, "203.0.113.7:40001", kNowUnix - day + 1),
             Entry(kB1, "203.0.113.7:40002", kNowUnix - day), Entry(kB1, "203.0.113.7:40003", kNowUnix + 1)}),
       true,
       {"1/203.0.113.7:40000", "1/203.0.113.7:40001"}},
      {"extreme times are out of range, without overflow",
       File({Entry(kB1, "203.0.113.7:40000", INT64_MAX), Entry(kB1, "203.0.113.7:40001", INT64_MIN),
             Entry(kB1, "203.0.113.7:40002", kNowUnix)}),
       true,
       {"1/203.0.113.7:40002"}},
      {"unusable endpoints are skipped",
       File({Entry(kB1, "10.0.0.5:40000", kNowUnix), Entry(kB1, "[2a00:1450::1]:40000", kNowUnix),
             Entry(kB1, "2a00:1450::1:40000", kNowUnix), Entry(kB1, "203.0.113.7:70000", kNowUnix),
             Entry(kB1, "203.0.113.7:0", kNowUnix), Entry(kB1, "203.0.113.7:1023", kNowUnix),
             Entry(kB1, "203.0.113.7:+4000", kNowUnix), Entry(kB1, "203.0.113.7", kNowUnix),
             Entry(kB1, "100.64.0.1:40000", kNowUnix), Entry(kB1, "203.0.113.7:1024", kNowUnix)}),
       true,
       {"1/203.0.113.7:1024"}},
      {"malformed bindings and observers are skipped",
       File({Entry(std::string(62, '1'), "203.0.113.7:40000", kNowUnix),
             Entry(std::string(63, '1') + "x", "203.0.113.7:40000", kNowUnix),
             Entry(kB1, "203.0.113.7:40001", kNowUnix, "abc"), Entry(kB1, "203.0.113.7:40002", kNowUnix, kObserver),
             Entry(std::string(64, 'A'), "203.0.113.7:40003", kNowUnix)}),
       true,
       {"1/203.0.113.7:40002", "A/203.0.113.7:40003"}},
      {"no entries", File({}), true, {}},
      {"not JSON", "garbage", true, {}},
      {"empty", "", true, {}},
      {"two documents", File({}) + File({}), true, {}},
      {"seen beyond 64 bits",
       File({"{\"binding\":\"" + kB1 + "\",\"endpoint\":\"203.0.113.7:40000\",\"seen\":99999999999999999999}"}), true,
       {}},
      {"seen as a fraction",
       File({"{\"binding\":\"" + kB1 + "\",\"endpoint\":\"203.0.113.7:40000\",\"seen\":1799999999.5}"}), true, {}},
      {"seen as text", File({"{\"binding\":\"" + kB1 + "\",\"endpoint\":\"203.0.113.7:40000\",\"seen\":\"1\"}"}), true,
       {}},
      {"entries not a list", "{\"version\":1,\"entries\":{}}", true, {}},
      {"version 2", File({Entry(kB1, "203.0.113.7:40000", kNowUnix)}, "2"), false, {}},
      {"no version", "{\"entries\":[]}", false, {}},
      {"129 entries",
       [&] {
         // Ports 2000 to 2128 are all valid and distinct. The file is refused only because it
         // holds one entry over the 128 cap; it is not cut down to 128.
         std::vector<std::string> e;
         for (int i = 0; i < 129; ++i) e.push_back(Entry(kB1, "203.0.113.7:" + std::to_string(2000 + i), kNowUnix));
         return File(e);
       }(),
       false,
       {}},
  };
  // All cases reuse path_. WriteRaw truncates it, so each read sees only its own case's content.
  for (const auto& c : cases) {
    WriteRaw(path_, c.content);
    const IceHintRead got = readICEHints(path_, kNow);
    EXPECT_EQ(got.usable, c.want_usable) << c.name;
    EXPECT_EQ(Kept(got), c.want) << c.name;
  }
}

// Each case leaves something the reader refuses at path_. All three entry points then run, and the
// test checks that the same inode keeps its mode and content and that no other file appeared. This
// shows that nothing was written, replaced or created.
TEST_F(HintFile, UnsafeFilesGiveNothingAndStayUntouched) {
  const std::string valid = File({Entry(kB1, "203.0.113.7:40000", kNowUnix, kObserver)});
  const std::string target = dir_.Join("elsewhere.json");
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  // Both 0644 and 0660 carry group or other bits. The link cases refuse even a link to a private,
  // valid file. The padded file is exactly 32769 bytes, one over the limit. Version 2 is a private
  // regular file refused only for its content.
  const Case cases[] = {
      {"mode 0644", [&] { WriteRaw(path_, valid, 0644); }},
      {"mode 0660", [&] { WriteRaw(path_, valid, 0660); }},
      {"a symbolic link to a private file",
       [&] {
         WriteRaw(target, valid);
         ASSERT_EQ(::symlink(target.c_str(), path_.c_str()), 0);
       }},
      {"a dangling symbolic link", [&] { ASSERT_EQ(::symlink(dir_.Join("none").c_str(), path_.c_str()), 0); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0); }},
      {"a directory", [&] { ASSERT_EQ(::mkdir(path_.c_str(), 0700), 0); }},
      {"larger than 32768 bytes", [&] { WriteRaw(path_, valid + std::string(32769 - valid.size(), ' ')); }},
      {"version 2", [&] { WriteRaw(path_, File({Entry(kB1, "203.0.113.7:40000", kNowUnix)}, "2")); }},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // remove_all is needed because one case leaves a directory. The error_code overloads keep a
    // missing path from throwing.
    std::filesystem::remove_all(path_, ec);
    std::filesystem::remove(target, ec);
    c.make();
    // lstat, not stat, so that for the link cases the link's own inode and type are compared, not
    // the target's.
    struct stat before {};
    ASSERT_EQ(::lstat(path_.c_str(), &before), 0) << c.name;
    // Content is read only for regular files, because opening a FIFO that has no writer would
    // block the test.
    const std::string content = S_ISREG(before.st_mode) ? ReadRaw(path_) : "";

    // A FIFO with no writer must not hold the reader: these return at once.
    EXPECT_FALSE(readICEHints(path_, kNow).usable) << c.name;
    EXPECT_TRUE(loadICEHintsForIP(state_, kB1, kObserver, A("203.0.113.7"), kNow).empty()) << c.name;
    rememberICEObservation(state_, kB1, kObserver, kNow, E("203.0.113.7", 40001));

    struct stat after {};
    ASSERT_EQ(::lstat(path_.c_str(), &after), 0) << c.name;
    // An unchanged inode shows the path was not replaced by a rename. An unchanged mode shows no
    // chmod and no change of file type.
    EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
    EXPECT_EQ(after.st_mode, before.st_mode) << c.name;
    if (S_ISREG(after.st_mode)) {
      EXPECT_EQ(ReadRaw(path_), content) << c.name;
    }
    if (c.name == std::string_view("a symbolic link to a private file")) {
      // Writing through the link would change the target, so the target's bytes are checked as
      // well.
      EXPECT_EQ(ReadRaw(target), valid);
    }
    std::vector<std::string> strays = Strays();
    std::erase(strays, "elsewhere.json");
    // gtest evaluates the streamed message only on failure, so front() is reached only when strays
    // is not empty.
    EXPECT_TRUE(strays.empty()) << c.name << ": " << strays.front();
  }
}

// A lookup with no file returns nothing and creates nothing. The first recording then writes the
// exact compact form, with the observer key present, and leaves no temporary file behind.
TEST_F(HintFile, FirstRecordingCreatesThePrivateFile) {
  EXPECT_TRUE(loadICEHintsForIP(state_, kB1, kObserver, A("203.0.113.7"), kNow).empty());
  EXPECT_FALSE(std::filesystem::exists(path_));
  rememberICEObservation(state_, kB1, kObserver, kNow, E("203.0.113.7", 40000));
  EXPECT_EQ(ReadRaw(path_), "{\"version\":1,\"entries\":[{\"binding\":\"" + kB1 + "\",\"observer\":\"" + kObserver +
                                "\",\"endpoint\":\"203.0.113.7:40000\",\"seen\":1800000000}]}");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask keeps the setuid, setgid and sticky bits, so those must also be clear.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(Strays().empty());
  EXPECT_EQ(loadICEHintsForIP(state_, kB1, kObserver, A("203.0.113.7"), kNow),
            (std::vector<icequic::AddrPort>{E("203.0.113.7", 40000)}));

  // Without an observer the key is left out.
  rememberICEObservation(state_, kB2, "", kNow + 1s, E("203.0.113.8", 40000));
  // The kB2 entry is one second newer, so it is written first. It therefore starts immediately
  // after the prefix, at an offset equal to the prefix length.
  EXPECT_EQ(ReadRaw(path_).find("{\"binding\":\"" + kB2 + "\",\"endpoint\":\"203.0.113.8:40000\",\"seen\":1800000001}"),
            std::string("{\"version\":1,\"entries\":[").size());
}

// Each call lacks one thing: a binding, a public address, a port of 1024 or above, or IPv4. None
// of them creates the file.
TEST_F(HintFile, RecordingsThatDoNothing) {
  rememberICEObservation(state_, "", kObserver, kNow, E("203.0.113.7", 40000));
  rememberICEObservation(state_, kB1, kObserver, kNow, E("10.0.0.5", 40000));
  rememberICEObservation(state_, kB1, kObserver, kNow, E("203.0.113.7", 1023));
  rememberICEObservation(state_, kB1, kObserver, kNow, E("2a00:1450::1", 40000));
  EXPECT_FALSE(std::filesystem::exists(path_));
}

// kB1 gets ports 40000 to 40003 at +0 to +3 s, and kB2 gets 50000 at +4 s. The fifth kB1 endpoint
// at +10 s drops 40000, which is kB1's oldest, and leaves kB2 alone.
TEST_F(HintFile, PerBindingLimitAndReRecording) {
  for (uint16_t i = 0; i < 4; ++i)
    rememberICEObservation(state_, kB1, kObserver, kNow + std::chrono::seconds(i), E("203.0.113.7", 40000 + i));
  rememberICEObservation(state_, kB2, kObserver, kNow + 4s, E("203.0.113.7", 50000));
  // The fifth endpoint of one binding pushes out its oldest.
  rememberICEObservation(state_, kB1, kObserver, kNow + 10s, E("203.0.113.7", 40004));
  EXPECT_EQ(loadICEHintsForIP(state_, kB1, kObserver, A("203.0.113.7"), kNow + 10s),
            (std::vector<icequic::AddrPort>{E("203.0.113.7", 40004), E("203.0.113.7", 40003),
                                            E("203.0.113.7", 40002), E("203.0.113.7", 40001)}));
  // A known endpoint moves to the front with its new time, once.
  rememberICEObservation(state_, kB1, kObserver, kNow + 20s, E("203.0.113.7", 40002));
  // After 40002 is re-recorded at +20 s, the file sorts by seen: 40002 (+20), 40004 (+10), kB2's
  // 50000 (+4), 40003 (+3), 40001 (+1). Only one 40002 entry remains, and it carries the new time.
  EXPECT_EQ(Kept(readICEHints(path_, kNow + 20s)),
            (std::vector<std::string>{"1/203.0.113.7:40002", "1/203.0.113.7:40004", "2/203.0.113.7:50000",
                                      "1/203.0.113.7:40003", "1/203.0.113.7:40001"}));
  EXPECT_NE(ReadRaw(path_).find("\"endpoint\":\"203.0.113.7:40002\",\"seen\":1800000020"), std::string::npos);
}

TEST_F(HintFile, AtMost128Entries) {
  std::vector<std::string> entries;
  for (int i = 0; i < 128; ++i) {
    // 31 zero bytes plus byte i, hex-encoded, give a distinct 64-character binding per entry. Its
    // last two hex digits are i, so i = 127 is both the last and the oldest entry.
    const std::string b = base::HexEncode(std::string(31, '\0') + std::string(1, static_cast<char>(i)));
    entries.push_back(Entry(b, "203.0.113.7:40000", kNowUnix - 1 - i));  // newest first
  }
  WriteRaw(path_, File(entries));
  // Recording kB1 makes 129 entries, so the oldest (i = 127) is dropped. The new entry is first
  // and i = 126 is now last.
  rememberICEObservation(state_, kB1, kObserver, kNow, E("203.0.113.7", 40000));
  const IceHintRead got = readICEHints(path_, kNow);
  ASSERT_TRUE(got.usable);
  ASSERT_EQ(got.entries.size(), 128u);
  EXPECT_EQ(got.entries.front().Binding, kB1);
  // The oldest entry of the file went.
  EXPECT_EQ(got.entries.back().Binding, base::HexEncode(std::string(31, '\0') + std::string(1, char(126))));
}

TEST_F(HintFile, StaleAndMalformedEntriesDropAtTheNextWrite) {
  // The entries are, in order: a day old, private, binding "zz", in the future (+5) and a valid
  // one at -5. The next write keeps only the valid one, placed after the newer kB1 entry.
  WriteRaw(path_, File({Entry(kB2, "203.0.113.7:40000", kNowUnix - 24 * 60 * 60), Entry(kB2, "10.0.0.5:40000", kNowUnix),
                        Entry("zz", "203.0.113.7:40001", kNowUnix), Entry(kB2, "203.0.113.7:40002", kNowUnix + 5),
                        Entry(kB2, "203.0.113.7:40003", kNowUnix - 5)}));
  rememberICEObservation(state_, kB1, "", kNow, E("203.0.113.7", 40009));
  EXPECT_EQ(ReadRaw(path_), File({Entry(kB1, "203.0.113.7:40009", kNowUnix), Entry(kB2, "203.0.113.7:40003", kNowUnix - 5)}));
}

TEST_F(HintFile, MalformedFileIsReplaced) {
  // A single entry whose seen value overflows 64 bits makes the whole file read as usable but
  // empty. The lookup therefore finds nothing, and the recording rewrites the file with only the
  // new entry.
  WriteRaw(path_, "{\"version\":1,\"entries\":[{\"seen\":99999999999999999999}]}");
  EXPECT_TRUE(loadICEHintsForIP(state_, kB1, kObserver, A("203.0.113.7"), kNow).empty());
  rememberICEObservation(state_, kB1, "", kNow, E("203.0.113.7", 40000));
  EXPECT_EQ(ReadRaw(path_), File({Entry(kB1, "203.0.113.7:40000", kNowUnix)}));
}

TEST_F(HintFile, Lookup) {
  WriteRaw(path_, File({Entry(kB2, "203.0.113.7:41000", kNowUnix - 1, kObserver),
                        Entry(kB3, "203.0.113.7:42000", kNowUnix - 2, kObserver),
                        Entry(kB3, "203.0.113.7:41000", kNowUnix - 3, kObserver),
                        Entry(kB2, "198.51.100.9:43000", kNowUnix - 4, kObserver),
                        Entry(kB3, "203.0.113.7:44000", kNowUnix - 5, kOtherObserver),
                        Entry(kB2, "203.0.113.7:45000", kNowUnix - 6, kObserver),
                        Entry(kB2, "203.0.113.7:46000", kNowUnix - 7, kObserver)}));
  struct Case {
    const char* name;
    std::string binding, observer;
    std::string ip;
    std::vector<icequic::AddrPort> want;
  };
  // kB3's own entries include 44000 even though a different observer recorded it, so matching by
  // binding ignores the observer. kB1 has no entries of its own, so it falls back to kObserver's
  // other bindings. That gives four endpoints, the cap, with 41000 only once and 44000 excluded. A
  // mapped IPv6 address matches its IPv4 entries, and a private address returns nothing.
  const Case cases[] = {
      {"own entries at that address", kB2, kObserver, "203.0.113.7",
       {E("203.0.113.7", 41000), E("203.0.113.7", 45000), E("203.0.113.7", 46000)}},
      {"own entries only, when there are any", kB3, kObserver, "203.0.113.7",
       {E("203.0.113.7", 42000), E("203.0.113.7", 41000), E("203.0.113.7", 44000)}},
      {"another address", kB2, kObserver, "198.51.100.9", {E("198.51.100.9", 43000)}},
      {"IPv4-mapped form of the address", kB2, kObserver, "::ffff:198.51.100.9", {E("198.51.100.9", 43000)}},
      {"the observer's other bindings, each endpoint once", kB1, kObserver, "203.0.113.7",
       {E("203.0.113.7", 41000), E("203.0.113.7", 42000), E("203.0.113.7", 45000), E("203.0.113.7", 46000)}},
      {"without an observer", kB1, "", "203.0.113.7", {}},
      {"another observer", kB1, kOtherObserver, "203.0.113.7", {E("203.0.113.7", 44000)}},
      {"no entries at that address", kB1, kObserver, "192.0.2.200", {}},
      {"no binding", "", kObserver, "203.0.113.7", {}},
      {"a private address", kB2, kObserver, "10.0.0.5", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(loadICEHintsForIP(state_, c.binding, c.observer, A(c.ip), kNow), c.want) << c.name;
}

TEST(HintBinding, FromTheSession) {
  const identity::Generated admin = identity::testing::MustGenerate("alice", "admin");
  const identity::Generated agent = identity::testing::MustGenerate("device-1", "agent");
  SecureSession s;
  s.Local.Data.Local = admin.bundle;
  s.Pairing.Peer = agent.bundle;
  s.Pairing.PairingID = "pairing-1";
  auto hex = [](const identity::Digest32& d) {
    return base::HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
  };
  const std::string local = hex(*admin.bundle.Digest()), peer = hex(*agent.bundle.Digest());
  EXPECT_EQ(iceHintObserver(s), local);
  // The binding is the hex SHA-256 of the local bundle digest, the peer bundle digest and the
  // pairing ID, joined by "/". Changing only the pairing ID therefore changes the binding.
  const std::string text = local + "/" + peer + "/pairing-1";
  const base::Sha256Digest sum = base::Sha256(text);
  EXPECT_EQ(iceHintBinding(s), base::HexEncode(std::string_view(reinterpret_cast<const char*>(sum.data()), 32)));
  SecureSession other = s;
  other.Pairing.PairingID = "pairing-2";
  EXPECT_NE(iceHintBinding(other), iceHintBinding(s));
}

}  // namespace
}  // namespace brantel::admincore
