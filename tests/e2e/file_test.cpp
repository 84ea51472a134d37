// The file command as a user runs it: the real brantel executable in a
// private home, through the Core broker and on the explicit relay road, to
// the test Agent program serving real files under its authorized root.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/encoding.h"
#include "internal/filetransfer/messages.h"
#include "tests/e2e/broker_guard.h"
#include "tests/e2e/run.h"
#include "tests/e2e/paired_home.h"
#include "tests/e2e/pty.h"
#include "tests/e2e/test_agent_pairing.h"
#include "tests/peers/agent/agent_process.h"
#include "tests/peers/relay/relay_process.h"

namespace brantel::e2e {
namespace {

using Words = std::vector<std::string>;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The regex tail of every text "... complete" line: a 32-hex-digit session id and a 32-hex-digit
// request id, then the newline.
const std::string kIDs = "session=[0-9a-f]{32} request=[0-9a-f]{32}\n";

// Digests the data with the file-transfer Hasher and hex-encodes the result. Tests compare files
// by this digest and build the expected "sha256" fields from it, so it must match what the Admin
// prints.
std::string sha256Hex(std::string_view data) {
  filetransfer::Hasher h;
  h.Update(data);
  const codec::Bytes d = h.Sum();
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

// Deterministic content. Position i gets 'a' + (13i + i/4093) mod 26, so bytes alternate between
// two letters and the pair moves on by one letter every 4093 bytes. For example, i=0 gives 'a',
// i=1 gives 'n', and i=4093 gives (13·4093+1) mod 26 = 14, which is 'o'. Slices taken at different
// offsets thus differ, and data placed at a wrong offset changes the digest.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 13 + i / 4093) % 26);
  return s;
}

// Reads the whole file as bytes. A missing file yields an empty string rather than an error, since
// a failed ifstream reads nothing.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One Admin paired with agent-1 (file root <home>/root), the relay, the
// desktop configuration and the test Agent program serving that root.
class FileCommandTest : public PairedHomeTest {
 protected:
  // The root is created before pairing, so the pairing's --file-root names an existing directory.
  // pair returns the instance id (the JSON "device.instance" below), or an empty string on
  // failure.
  void SetUp() override {
    SetUpAdmin();
    fs::create_directories(root());
    agent1_ = pair("agent-1", {"--file-root", root()});
    ASSERT_FALSE(agent1_.empty());
    writeDesktopConfig(desktopConfig());
    startAgent({});
  }

  // The authorized root is <home>/root, and remote() builds paths inside it. These paths are real
  // on the test machine because the Agent runs locally.
  std::string root() const { return path("root"); }
  std::string remote(const std::string& name) const { return root() + "/" + name; }

  using PairedHomeTest::run;
  // The using-declaration keeps the base run(args) visible next to this overload, which a
  // declaration of the same name would otherwise hide. A null env means the home's own
  // environment.
  RunResult run(const Words& args, const Environment* env) { return RunBrantel(args, env ? *env : home_.Env()); }
  // file OPERATION on the explicit relay road: the session flags follow the
  // operation word.
  RunResult relayed(const std::string& op, Words rest) {
    // The relay flags go right after the operation word and rest is appended after them. Callers
    // must begin rest with their own flags, since flags after the paths are refused (see the
    // "late" call below).
    Words words = {"file", op, "--relay", relay_->URL(), "--route", "route-1", "--token-file", path("token"),
                   "--relay-ca", relay_->CAFile()};
    words.insert(words.end(), rest.begin(), rest.end());
    return admin(words);
  }

  std::string desktopConfig() { return PairedHomeTest::desktopConfig({connection("agent-1", agent1_)}); }

  // Every restart of the Agent serves the same root and only adds fault flags. Tests can therefore
  // switch faults between runs without re-pairing.
  void startAgent(const Words& faults) {
    Words args = {"--file-root", root()};
    args.insert(args.end(), faults.begin(), faults.end());
    PairedHomeTest::startAgent(args);
  }

  // Runs and checks the exit code and standard output (a regular
  // expression).
  RunResult expect(const Words& args, int code, const std::string& out_regex) {
    // regex_match requires the whole of standard output to match, newline included. The result is
    // returned so callers can also inspect standard error.
    RunResult r = run(args);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, code) << r.err;
    EXPECT_TRUE(std::regex_match(r.out, std::regex(out_regex))) << r.out;
    return r;
  }

  std::string agent1_;
};

TEST_F(FileCommandTest, EveryOperationThroughTheBroker) {
  // (5 << 20) + 123 = 5243003 bytes, the figure the progress and audit checks below expect. It
  // spans several acknowledgements and is not a whole number of mebibytes.
  const std::string several = pattern((5 << 20) + 123);
  home_.WriteFile("empty", "");
  home_.WriteFile("small", "hello\n");
  home_.WriteFile("several", several);

  // The directory is made first because every upload below targets dir/.
  expect({"file", "agent-1", "mkdir", remote("dir")}, 0, "mkdir complete " + kIDs);
  // Each size goes up and then comes back. The bytes= field must equal the local file size, which
  // is 0 for "empty".
  for (const std::string name : {"empty", "small", "several"}) {
    RunResult up = expect({"file", "agent-1", "upload", path(name), remote("dir/" + name)}, 0,
                          "upload complete bytes=" + std::to_string(fs::file_size(path(name))) + " " + kIDs);
    // Upload progress goes to standard error, and a finished upload ends that line with a newline.
    EXPECT_TRUE(up.err.ends_with("\n")) << "the progress line is ended";
    EXPECT_EQ(sha256Hex(readFile(remote("dir/" + name))), sha256Hex(readFile(path(name)))) << name;
    // The download lands in back/, a directory the test never creates.
    RunResult down = expect({"file", "agent-1", "download", remote("dir/" + name), path("back/" + name)}, 0,
                            "download complete bytes=" + std::to_string(fs::file_size(path(name))) + " " + kIDs);
    EXPECT_EQ(readFile(path("back/" + name)), readFile(path(name))) << name;
  }
  // Several mebibytes show their progress at each acknowledgement.
  RunResult again = expect({"file", "agent-1", "upload", "--overwrite", path("several"), remote("dir/several")}, 0,
                           "upload complete bytes=5243003 " + kIDs);
  // Each acknowledgement rewrites the line after a carriage return with the running total. The
  // first two stop at 1081344 and 2162688, that is 1 MiB + 32 KiB and twice that. The last one
  // always shows the full 5243003.
  EXPECT_TRUE(again.err.starts_with("\r1081344/5243003 bytes\r2162688/5243003 bytes")) << again.err;
  EXPECT_TRUE(again.err.ends_with("\r5243003/5243003 bytes\n")) << again.err;

  ::chmod(remote("dir/small").c_str(), 0640);
  // Each line has mode, kind, size, a UTC time and the name, separated by tabs. The regex fixes
  // the order empty, several, small, which is name order.
  expect({"file", "agent-1", "list", remote("dir")}, 0,
         "0600\tfile\t0\t[0-9T:-]+Z\tempty\n0600\tfile\t5243003\t[0-9T:-]+Z\tseveral\n"
         "0640\tfile\t6\t[0-9T:-]+Z\tsmall\n");
  // --hash adds the digest as a sixth field. Here it is the digest of the six bytes "hello\n".
  expect({"file", "agent-1", "stat", "--hash", remote("dir/small")}, 0,
         "0640\tfile\t6\t[0-9T:-]+Z\tsmall\t" + sha256Hex("hello\n") + "\n");
  expect({"file", "agent-1", "stat", remote("dir")}, 0, "0755\tdirectory\t0\t[0-9T:-]+Z\tdir\n");
  expect({"file", "agent-1", "rename", remote("dir/small"), remote("dir/renamed")}, 0, "rename complete " + kIDs);
  EXPECT_TRUE(fs::exists(remote("dir/renamed")));
  expect({"file", "agent-1", "remove", remote("dir/renamed")}, 0, "remove complete " + kIDs);
  EXPECT_FALSE(fs::exists(remote("dir/renamed")));
  // Cancelling a transfer id that never existed, on a path that does not exist, still completes
  // with exit 0.
  expect({"file", "agent-1", "cancel", remote("dir/x"), std::string(32, 'a')}, 0, "cancel complete " + kIDs);

  // The JSON envelope.
  RunResult listed = expect({"file", "agent-1", "list", "--json", remote("dir")}, 0, "\\{.*\\}\n");
  auto j = nlohmann::ordered_json::parse(listed.out);
  EXPECT_EQ(j["schema"], "brantel.cli/v1");
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["operation"], "file.list");
  EXPECT_EQ(j["device"], (nlohmann::ordered_json{{"subject", "agent-1"}, {"instance", agent1_}}));
  ASSERT_EQ(j["result"]["entries"].size(), 2u);
  EXPECT_EQ(j["result"]["entries"][1]["name"], "several");
  EXPECT_EQ(j["result"]["entries"][1]["mode"], 0600);
  // --overwrite is needed because dir/small exists again. JSON mode writes no progress, so
  // standard error stays empty.
  RunResult uploaded = expect({"file", "agent-1", "upload", "--json", "--overwrite", path("small"), remote("dir/small")},
                              0, "\\{.*\\}\n");
  EXPECT_EQ(uploaded.err, "");
  auto u = nlohmann::ordered_json::parse(uploaded.out);
  EXPECT_EQ(u["operation"], "file.upload");
  EXPECT_EQ(u["result"]["bytes"], 6);
  EXPECT_EQ(u["result"]["sha256"], sha256Hex("hello\n"));
  // A cancel reports 0 bytes and carries no sha256 field.
  RunResult canceled = expect({"file", "agent-1", "cancel", "--json", remote("dir/x"), std::string(32, 'a')}, 0,
                              "\\{.*\\}\n");
  auto c = nlohmann::ordered_json::parse(canceled.out);
  EXPECT_EQ(c["result"]["bytes"], 0);
  EXPECT_FALSE(c["result"].contains("sha256"));

  // Two audit lines per operation, the bytes on the completed ones.
  auto entries = auditEntries();
  // 17 operations: mkdir, three upload/download pairs, the repeated upload, list, two stats,
  // rename, remove, cancel, then the JSON list, upload and cancel. Each operation leaves a
  // "started" line and a closing line.
  ASSERT_EQ(entries.size(), 2u * 17);
  for (size_t i = 0; i < entries.size(); i += 2) {
    EXPECT_EQ(entries[i]["result"], "started");
    EXPECT_EQ(entries[i]["type"], entries[i + 1]["type"]);
    EXPECT_EQ(entries[i]["request_id"], entries[i + 1]["request_id"]);
    // Every closing line is "completed" except for cancels, which close as "canceled".
    EXPECT_EQ(entries[i + 1]["result"], entries[i]["type"] == "file-cancel" ? "canceled" : "completed");
  }
  EXPECT_EQ(entries[1]["type"], "file-mkdir");
  EXPECT_EQ(entries[7]["type"], "file-upload");
  EXPECT_EQ(entries[7]["bytes"], 6);
  EXPECT_EQ(entries[11]["bytes"], 5243003);
}

// On the explicit relay road, --json gives a bare record of ids plus results, with no schema/ok
// envelope. Upload still writes its text line even with --json.
TEST_F(FileCommandTest, ExplicitRelayRoadWritesBareRecordsAndTextLines) {
  fs::create_directories(remote("d"));
  std::ofstream(remote("d/<a&b>")) << "x";
  RunResult listed = relayed("list", {"--json", remote("d")});
  EXPECT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_TRUE(std::regex_match(listed.out,
                               std::regex(R"(\{"session_id":"[0-9a-f]{32}","request_id":"[0-9a-f]{32}","entries":)"
                                          R"(\[\{"name":"\\u003ca\\u0026b\\u003e","kind":"file","size":1,.*\}\]\}\n)")))
      << listed.out;
  RunResult made = relayed("mkdir", {"--json", remote("e")});
  EXPECT_EQ(made.exitCode, 0) << made.err;
  EXPECT_TRUE(std::regex_match(made.out, std::regex(R"(\{"session_id":"[0-9a-f]{32}","request_id":"[0-9a-f]{32}"\}\n)")))
      << made.out;
  home_.WriteFile("up", "data");
  RunResult up = relayed("upload", {"--json", path("up"), remote("e/up")});
  EXPECT_EQ(up.exitCode, 0) << up.err;
  // Here the upload output is the text line despite --json, and standard error holds only one
  // newline.
  EXPECT_TRUE(std::regex_match(up.out, std::regex("upload complete bytes=4 " + kIDs))) << up.out;
  EXPECT_EQ(up.err, "\n");
  // Flags must come before the paths.
  RunResult late = relayed("list", {remote("d"), "--json"});
  EXPECT_EQ(late.exitCode, 64);
}

// The directories hold 65 and 1000 entries. Every entry must arrive, as 65 text lines and as 1000
// JSON entries.
TEST_F(FileCommandTest, RefusalsAndListingsOfManyEntries) {
  fs::create_directories(remote("many65"));
  fs::create_directories(remote("many1000"));
  for (int i = 0; i < 1000; ++i) {
    if (i < 65) std::ofstream(remote("many65/f" + std::to_string(i)));
    std::ofstream(remote("many1000/f" + std::to_string(i)));
  }
  RunResult l65 = run({"file", "agent-1", "list", remote("many65")});
  EXPECT_EQ(l65.exitCode, 0) << l65.err;
  EXPECT_EQ(std::count(l65.out.begin(), l65.out.end(), '\n'), 65);
  RunResult l1000 = run({"file", "agent-1", "list", "--json", remote("many1000")});
  EXPECT_EQ(l1000.exitCode, 0) << l1000.err;
  EXPECT_EQ(nlohmann::json::parse(l1000.out)["result"]["entries"].size(), 1000u);

  // Outside the authorized root, also through a link.
  fs::create_symlink("/etc", remote("etc-link"));
  for (const std::string& p : {std::string("/etc/hostname"), remote("etc-link/hostname"), remote("../admin")}) {
    RunResult r = run({"file", "agent-1", "stat", "--json", p});
    EXPECT_EQ(r.exitCode, 77) << p << r.err;
    EXPECT_EQ(nlohmann::json::parse(r.err)["error"]["code"], "path_not_authorized") << p;
  }
  home_.WriteFile("f", "x");
  // In text mode the Agent's refusal of a destination outside the root shows as "upload rejected"
  // with its reason code, and the exit is 77.
  RunResult up = run({"file", "agent-1", "upload", path("f"), "/etc/brantel-test"});
  EXPECT_EQ(up.exitCode, 77);
  EXPECT_EQ(up.err, "brantel: upload rejected: outside-authorized-root\n");

  struct Usage {
    Words args;
    int code;
    std::string err;
  };
  // Every entry exits 64. The stat case fails only because --hash follows the path. The duration
  // and --overwrite messages name the flag and its limit.
  const std::vector<Usage> usages = {
      {{"file"}, 64, "brantel: file requires DEVICE and an operation\n"},
      {{"file", "agent-1", "stat", remote("f"), "--hash"}, 64,
       "brantel: usage: brantel file DEVICE list REMOTE | stat REMOTE | upload LOCAL REMOTE | download REMOTE LOCAL | "
       "edit REMOTE | mkdir REMOTE | rename SOURCE DESTINATION | remove REMOTE | cancel REMOTE TRANSFER_ID\n"},
      {{"file", "agent-1", "list", "--max-duration", "31m", root()}, 64,
       "brantel: --max-duration must be between zero and 30m\n"},
      {{"file", "agent-1", "list", "--connect-timeout", "6m", root()}, 64,
       "brantel: --connect-timeout must be between zero and five minutes\n"},
      {{"file", "agent-1", "remove", "--overwrite", remote("x")}, 64, "brantel: --overwrite does not apply to remove\n"},
      {{"file", "agent-1", "download", "--overwrite", remote("x"), path("x")}, 64,
       "brantel: --overwrite applies only to upload, edit, or rename\n"},
      {{"file", "agent-1", "edit", "--hash", remote("x")}, 64,
       "brantel: --hash and --json do not apply to edit; use download/upload for machine editing\n"},
  };
  for (const Usage& u : usages) {
    RunResult r = run(u.args);
    EXPECT_EQ(r.exitCode, u.code) << u.err;
    EXPECT_EQ(r.err, u.err);
  }
  // list ignores --overwrite.
  EXPECT_EQ(run({"file", "agent-1", "list", "--overwrite", remote("many65")}).exitCode, 0);

  // A local source that is no file still opens a session: its two audit
  // lines say so.
  RunResult dir = run({"file", "agent-1", "upload", home_.Path(), remote("home")});
  EXPECT_EQ(dir.exitCode, 69);
  EXPECT_EQ(dir.err, "brantel: upload source must be a regular file\n");
  auto entries = auditEntries();
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(entries[entries.size() - 2]["result"], "started");
  EXPECT_EQ(entries.back()["result"], "failed");
  EXPECT_EQ(entries.back()["reason_code"], "transfer-failed");
  EXPECT_EQ(entries.back()["type"], "file-upload");
}

// The tab-separated fields of each line of a listing.
std::vector<std::vector<std::string>> fieldsOf(const std::string& text) {
  std::vector<std::vector<std::string>> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    std::istringstream cols(line);
    for (std::string f; std::getline(cols, f, '\t');) fields.push_back(f);
    lines.push_back(fields);
  }
  return lines;
}

TEST_F(FileCommandTest, TextLinesEscapeTheControlsOfNames) {
  // Names are the Agent's: a text line writes their controls as \xHH,
  // never as bytes the terminal would act on; JSON keeps them as sent.
  fs::create_directories(remote("odd"));
  // Pairs of the raw name and its text rendering: ESC, BEL, TAB and DEL appear as \x followed by
  // two lowercase hex digits, and printable bytes stay as they are.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"\x1b]0;owned\x07", R"(\x1b]0;owned\x07)"}, {"a\tb", R"(a\x09b)"}, {"del\x7f", R"(del\x7f)"},
      {"\x1b[6n", R"(\x1b[6n)"}};
  for (const auto& [name, shown] : names) std::ofstream(remote("odd/" + name)) << "x";

  RunResult listed = run({"file", "agent-1", "list", remote("odd")});
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  std::set<std::string> shown_names;
  for (const auto& fields : fieldsOf(listed.out)) {
    // Five fields means the tab in "a\tb" reached the line escaped, not raw.
    EXPECT_EQ(fields.size(), 5u) << "a tab in a name must not add a column";
    if (!fields.empty()) shown_names.insert(fields.back());
  }
  std::set<std::string> want_shown, want_sent;
  for (const auto& [name, shown] : names) {
    want_shown.insert(shown);
    want_sent.insert(name);
  }
  EXPECT_EQ(shown_names, want_shown);
  // No ESC, BEL, DEL or CR byte may appear anywhere in the raw text output.
  EXPECT_EQ(listed.out.find_first_of(std::string("\x1b\x07\x7f\r", 4)), std::string::npos) << listed.out;

  // The path argument carries the raw control bytes, and only the printed name is escaped.
  RunResult stat = run({"file", "agent-1", "stat", remote("odd/\x1b]0;owned\x07")});
  EXPECT_EQ(stat.exitCode, 0) << stat.err;
  EXPECT_TRUE(stat.out.ends_with("\t" R"(\x1b]0;owned\x07)" "\n")) << stat.out;

  // The JSON names must equal the raw names byte for byte, so the escaping belongs to the text
  // lines alone.
  RunResult json = run({"file", "agent-1", "list", "--json", remote("odd")});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  std::set<std::string> sent_names;
  const nlohmann::json doc = nlohmann::json::parse(json.out);
  for (const auto& e : doc["result"]["entries"]) sent_names.insert(e["name"]);
  EXPECT_EQ(sent_names, want_sent);

  // A carriage return never gets that far: the Admin refuses such an entry.
  fs::create_directories(remote("cr"));
  // The name holds a carriage return followed by text that would look like a brantel error line.
  // The whole listing is refused with 69 and no output, rather than escaped.
  std::ofstream(remote("cr/a\rbrantel: forged")) << "x";
  RunResult cr = run({"file", "agent-1", "list", remote("cr")});
  EXPECT_EQ(cr.exitCode, 69);
  EXPECT_EQ(cr.out, "");
  EXPECT_EQ(cr.err, "brantel: invalid remote file entry\n");
}

TEST_F(FileCommandTest, TransfersResumeAfterTheAgentDrops) {
  // 3 << 20 is 3145728 bytes. The Agent drops the stream after 1500000, so the first attempt of
  // each direction fails partway.
  const std::string data = pattern(3 << 20);
  home_.WriteFile("big", data);
  startAgent({"--file-drop-after", "1500000"});
  RunResult first = run({"file", "agent-1", "upload", path("big"), remote("big")});
  EXPECT_NE(first.exitCode, 0);
  // The failed upload leaves nothing at the target name. The second upload must complete and match
  // by digest.
  EXPECT_FALSE(fs::exists(remote("big")));
  RunResult second = run({"file", "agent-1", "upload", path("big"), remote("big")});
  EXPECT_EQ(second.exitCode, 0) << second.err;
  EXPECT_EQ(sha256Hex(readFile(remote("big"))), sha256Hex(data));

  // The Agent is restarted with the same fault before the download is tested.
  startAgent({"--file-drop-after", "1500000"});
  RunResult down = run({"file", "agent-1", "download", remote("big"), path("copy")});
  EXPECT_NE(down.exitCode, 0);
  // The failed download keeps its partial data beside the target as copy.brantel-part, at least 1
  // MiB of it. The next run resumes it and removes the part file once it succeeds.
  EXPECT_GE(fs::file_size(path("copy.brantel-part")), 1048576u);
  RunResult resumed = run({"file", "agent-1", "download", remote("big"), path("copy")});
  EXPECT_EQ(resumed.exitCode, 0) << resumed.err;
  EXPECT_EQ(sha256Hex(readFile(path("copy"))), sha256Hex(data));
  EXPECT_FALSE(fs::exists(path("copy.brantel-part")));
}

// Each case restarts the Agent with one fault that makes its answer invalid. The Admin must exit
// 69, print nothing on standard output, leave no local "got" and audit the operation as failed.
TEST_F(FileCommandTest, AnswersTheAdminMustRefuse) {
  home_.WriteFile("small", "hello\n");
  home_.WriteFile("root/remote", "remote\n");
  struct Case {
    Words faults;
    Words args;
    std::string err;
    // Text that must come before the error line. It is empty unless data had already been shown.
    std::string progress = "";  // before the error line
  };
  // 104857601 is one byte past 100 MiB. A resume offset of 7 is past the end of the 6-byte
  // "small". The wrong-size case had received all 7 bytes of "remote\n", so its progress line is
  // ended before the error.
  const std::vector<Case> cases = {
      {{"--file-answer-size", "104857601"}, {"download", remote("remote"), path("got")}, "invalid download metadata"},
      {{"--file-answer-offset", "1"}, {"download", remote("remote"), path("got")}, "invalid download metadata"},
      {{"--file-bad-chunk"}, {"download", remote("remote"), path("got")}, "invalid download chunk"},
      // Failing after the data came, it ends its progress line first.
      {{"--file-wrong-size"}, {"download", remote("remote"), path("got")}, "download failed: ", "\r7/7 bytes\n"},
      {{"--file-resume-offset", "7"}, {"upload", path("small"), remote("up")}, "invalid upload resume offset"},
      {{"--file-wrong-ack"}, {"upload", path("small"), remote("up")}, "invalid upload progress acknowledgement"},
      {{"--file-wrong-hash"}, {"upload", path("small"), remote("up")}, "upload failed: "},
      {{"--file-stat-no-entry"}, {"stat", remote("remote")}, "stat response has no entry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faults[0]);
    startAgent(c.faults);
    Words words = {"file", "agent-1"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    RunResult r = run(words);
    EXPECT_EQ(r.exitCode, 69) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.progress + "brantel: " + c.err + "\n");
    EXPECT_FALSE(fs::exists(path("got")));
    auto entries = auditEntries();
    ASSERT_GE(entries.size(), 2u);
    EXPECT_EQ(entries.back()["result"], "failed");
  }
}

// --no-multiplex gives each stream its own session, so the cut is seen as a broken stream. The
// download is repeated four times because the cut races the final acknowledgement. Either the
// output ends with the progress line, or it ends with a warning that the Agent may not have
// received it, and the file is complete and in place either way.
TEST_F(FileCommandTest, AVerifiedDownloadInPlaceIsCompleteWhenTheStreamIsCutAfterItsResult) {
  const std::string data = pattern(3 << 20);
  home_.WriteFile("root/big", data);
  // A session of its own per stream, so that the broker sees the stream
  // break and closes the command's end.
  startAgent({"--file-cut-after-result", "--no-multiplex"});
  // The break races the closing acknowledgement: sent or not, the file is
  // verified and in place, so the download is complete, and the user hears
  // when the Agent may not know it.
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const std::string got = path("got-" + std::to_string(i));
    RunResult r = expect({"file", "agent-1", "download", remote("big"), got}, 0,
                         "download complete bytes=3145728 " + kIDs);
    EXPECT_EQ(readFile(got), data);
    EXPECT_FALSE(fs::exists(got + ".brantel-part"));
    const std::string progress = "\r3145728/3145728 bytes\n";
    if (r.err.ends_with(progress)) continue;
    EXPECT_TRUE(std::regex_search(
        r.err, std::regex("3145728 bytes\nbrantel: the Agent may not have received the last acknowledgement: [^\n]+\n$")))
        << r.err;
  }
  auto entries = auditEntries();
  // Four downloads each leave two lines, and every closing line is "completed" with 3 << 20 bytes.
  ASSERT_EQ(entries.size(), 8u);
  for (size_t i = 1; i < entries.size(); i += 2) {
    EXPECT_EQ(entries[i]["result"], "completed");
    EXPECT_EQ(entries[i]["bytes"], 3 << 20);
  }
}

TEST_F(FileCommandTest, ADelegateReachesOnlyTheRootOfItsGrant) {
  // alice's pairing holds the whole root; she grants bob root/deleg alone.
  fs::create_directories(remote("deleg"));
  home_.WriteFile("root/outside", "alice's\n");
  // The grant narrows bob to root/deleg. The Agent is restarted with --delegation so that it
  // accepts bob's requests under that grant.
  const std::string grant = delegate("bob", agent1_, {"--allow-file-root", remote("deleg")});
  ASSERT_FALSE(grant.empty());
  const std::string bob = home_.WriteFile("bob.json", PairedHomeTest::desktopConfig({connection("agent-1", agent1_)}, "bob"));
  startAgent({"--delegation", grant});
  home_.WriteFile("small", "hello\n");
  // --config goes at index 3, right after "file agent-1 OP", because flags must come before the
  // paths.
  auto as_bob = [&](Words words) {
    words.insert(words.begin() + 3, {"--config", bob});
    return words;
  };

  // Inside its root the delegate works as alice would.
  expect(as_bob({"file", "agent-1", "upload", path("small"), remote("deleg/in")}), 0, "upload complete bytes=6 " + kIDs);
  EXPECT_EQ(readFile(remote("deleg/in")), "hello\n");
  expect(as_bob({"file", "agent-1", "list", remote("deleg")}), 0, "0600\tfile\t6\t[0-9T:-]+Z\tin\n");

  // Anywhere else in alice's root the Agent refuses it, whatever the
  // operation; a sibling that only shares the root's name is outside too.
  struct Case {
    Words args;
    std::string err;
  };
  // "deleg-x" shares its first letters with deleg but is a sibling, so it is outside the grant.
  // The rename fails because its destination lies outside, even though its source lies inside.
  const std::vector<Case> cases = {
      {{"file", "agent-1", "upload", path("small"), remote("dfile")}, "upload rejected: outside-authorized-root"},
      {{"file", "agent-1", "download", remote("outside"), path("got")}, "download rejected: outside-authorized-root"},
      {{"file", "agent-1", "list", root()}, "list failed: outside-authorized-root"},
      {{"file", "agent-1", "stat", remote("outside")}, "stat failed: outside-authorized-root"},
      {{"file", "agent-1", "mkdir", remote("deleg-x")}, "mkdir failed: outside-authorized-root"},
      {{"file", "agent-1", "remove", remote("outside")}, "remove failed: outside-authorized-root"},
      {{"file", "agent-1", "rename", remote("deleg/in"), remote("moved")}, "rename failed: outside-authorized-root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[2]);
    RunResult r = run(as_bob(c.args));
    EXPECT_EQ(r.exitCode, 77) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "brantel: " + c.err + "\n");
    Words json = as_bob(c.args);
    // --json goes in at index 3 too, ahead of --config. The refusal is then an
    // identity/path_not_authorized envelope whose message equals the text-mode message.
    json.insert(json.begin() + 3, "--json");
    RunResult j = run(json);
    EXPECT_EQ(j.exitCode, 77) << j.err;
    auto e = nlohmann::json::parse(j.err)["error"];
    EXPECT_EQ(e, (nlohmann::json{{"category", "identity"}, {"code", "path_not_authorized"}, {"message", c.err},
                                 {"retryable", false}}));
  }
  EXPECT_FALSE(fs::exists(remote("dfile")));
  EXPECT_FALSE(fs::exists(remote("deleg-x")));
  EXPECT_FALSE(fs::exists(path("got")));
  EXPECT_EQ(readFile(remote("outside")), "alice's\n");
  EXPECT_TRUE(fs::exists(remote("deleg/in")));

  // Each refused operation is bob's own, audited as failed in his log.
  auto entries = auditEntries("bob");
  // Bob's log holds two lines for each of his two successful operations and for each case run
  // twice, text and JSON: 2·(2 + 2·7) = 32 lines.
  ASSERT_EQ(entries.size(), 2 * (2 + 2 * cases.size()));
  EXPECT_EQ(entries.back()["result"], "failed");
  EXPECT_EQ(entries.back()["authorization_kind"], "delegation");

  // alice, paired with the whole root, is not narrowed by bob's grant.
  expect({"file", "agent-1", "upload", path("small"), remote("dfile")}, 0, "upload complete bytes=6 " + kIDs);
}

class FileEditTest : public FileCommandTest {
 protected:
  // An editor script; its path.
  std::string editor(const std::string& name, const std::string& body) {
    // A /bin/sh script made executable (0700) that receives the local copy as $1.
    return home_.WriteFile(name, "#!/bin/sh\n" + body, 0700);
  }
  // VISUAL selects the editor. TMPDIR points the local copy into <home>/tmp, where leftovers() can
  // look for copies left behind.
  Environment editEnv(const std::string& visual) {
    Environment env = home_.Env();
    env["VISUAL"] = visual;
    env["TMPDIR"] = path("tmp");
    return env;
  }
  // Extra flags go between "edit" and the remote path, which is always notes.txt.
  Words editWords(Words extra = {}) {
    Words words = {"file", "agent-1", "edit"};
    words.insert(words.end(), extra.begin(), extra.end());
    words.push_back(remote("notes.txt"));
    return words;
  }
  RunResult edit(const std::string& visual, Words extra = {}) {
    Environment env = editEnv(visual);
    return run(editWords(std::move(extra)), &env);
  }
  // The listing throws if tmp is missing, which is why every test creates it first.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path("tmp"))) out.push_back(e.path().string());
    return out;
  }
};

TEST_F(FileEditTest, EditedContentIsUploaded) {
  fs::create_directories(path("tmp"));
  std::ofstream(remote("notes.txt")) << "one\n";
  // The editor appends "two\n", so the upload carries the 8 bytes "one\ntwo\n" and reports their
  // digest. No copy may remain in tmp.
  RunResult r = edit(editor("append", "printf 'two\\n' >> \"$1\"\n"));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(std::regex_match(r.out, std::regex("edit complete bytes=8 sha256=" + sha256Hex("one\ntwo\n") + " " + kIDs)))
      << r.out;
  EXPECT_EQ(readFile(remote("notes.txt")), "one\ntwo\n");
  EXPECT_TRUE(leftovers().empty());
  // Arguments before the file, the program found through PATH.
  RunResult args = edit("sh", {"--editor-arg", "-c", "--editor-arg", "printf x >> \"$0\""});
  EXPECT_EQ(args.exitCode, 0) << args.err;
  EXPECT_EQ(readFile(remote("notes.txt")), "one\ntwo\nx");
  // Download, upload and two pairs of audit lines.
  EXPECT_EQ(auditEntries().size(), 8u);
}

TEST_F(FileEditTest, FailuresKeepOrDropTheCopy) {
  fs::create_directories(path("tmp"));
  std::ofstream(remote("notes.txt")) << "one\n";
  // Someone changes the remote file during the edit: refused, copy kept.
  RunResult changed = edit(editor("race", "printf mine >> \"$1\"\nprintf theirs > " + remote("notes.txt") + "\n"));
  EXPECT_EQ(changed.exitCode, 1);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(changed.err, m,
                                std::regex("brantel: upload rejected: remote-file-changed; edited copy kept at (\\S+)\n")))
      << changed.err;
  EXPECT_EQ(readFile(m[1].str()), "one\nmine");
  EXPECT_EQ(readFile(remote("notes.txt")), "theirs");
  // tmp is emptied so that the later leftovers() checks only see what the following runs leave.
  fs::remove_all(path("tmp"));
  fs::create_directories(path("tmp"));

  // An editor that fails: nothing uploaded, nothing left.
  const size_t before = auditEntries().size();
  RunResult failed = edit(editor("fail", "printf junk >> \"$1\"\nexit 1\n"));
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_TRUE(failed.err.ends_with("\nbrantel: local editor failed: exit status 1\n")) << failed.err;
  EXPECT_EQ(readFile(remote("notes.txt")), "theirs");
  EXPECT_TRUE(leftovers().empty());
  // A failing editor stops before the upload, so only the download's audit pair is added.
  EXPECT_EQ(auditEntries().size(), before + 2) << "only the download";

  // With --overwrite the remote change is replaced.
  RunResult forced = edit(editor("race2", "printf mine > \"$1\"\nprintf again > " + remote("notes.txt") + "\n"),
                          {"--overwrite"});
  EXPECT_EQ(forced.exitCode, 0) << forced.err;
  EXPECT_EQ(readFile(remote("notes.txt")), "mine");

  // A path that cleans to the root: refused before any session.
  const size_t audited = auditEntries().size();
  // Each of these paths cleans to "/". The refusal happens before any session, so the audit count
  // stays the same and no copy is made.
  for (const std::string p : {"/", "//", "/srv/.."}) {
    Environment env = home_.Env();
    env["TMPDIR"] = path("tmp");
    RunResult r = run({"file", "agent-1", "edit", p}, &env);
    EXPECT_EQ(r.exitCode, 1) << p;
    EXPECT_EQ(r.err, "brantel: edit requires a remote file path\n") << p;
  }
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(auditEntries().size(), audited);
}

TEST_F(FileEditTest, TheInterruptAndQuitKeysBelongToTheEditor) {
  fs::create_directories(path("tmp"));
  // An editor that takes the key as a command of its own (as Vim does with
  // Ctrl-C): it notes it in the file and ends normally. Its sleep runs in
  // the background, where the key does not reach it.
  const std::string script = editor("vim-like",
                                    "trap 'kill $pid; printf \"key %s\\n\" INT >> \"$1\"; exit 0' INT\n"
                                    "trap 'kill $pid; printf \"key %s\\n\" QUIT >> \"$1\"; exit 0' QUIT\n"
                                    "printf 'two\\n' >> \"$1\"\n"
                                    "sleep 60 & pid=$!\n"
                                    "echo editing\n"
                                    "wait $pid\n");
  struct Case {
    std::string name, key;
  };
  const std::vector<Case> cases = {{"INT", "\x03"}, {"QUIT", "\x1c"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(remote("notes.txt"), std::ios::trunc) << "one\n";
    PtyProcess term(BrantelBinary(), editWords(), editEnv(script));
    ASSERT_TRUE(term.WaitScreen("editing", 60s)) << term.Screen() << term.Stderr();
    term.Type(c.key);
    EXPECT_EQ(term.Wait(60s), 0) << term.Stderr();
    EXPECT_TRUE(term.WaitScreen("edit complete bytes=", 10s)) << term.Screen() << term.Stderr();
    EXPECT_EQ(readFile(remote("notes.txt")), "one\ntwo\nkey " + c.name + "\n");
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(FileEditTest, AnEditorStoppedFromOutsideKeepsTheCopy) {
  fs::create_directories(path("tmp"));
  const std::string saves_and_waits = editor("saves", "printf 'two\\n' >> \"$1\"\nexec sleep 60\n");
  struct Case {
    std::string name;
    std::string visual;
    Words flags;
    std::string cause;
  };
  // The editor saves its change and is then stopped from outside, either by the 10s --max-duration
  // or by SIGTERM it sends to itself. Each case exits 1, keeps a copy holding "one\ntwo\n" and
  // leaves the remote unchanged.
  const std::vector<Case> cases = {
      {"the command's time ends", saves_and_waits, {"--max-duration", "10s"}, "context deadline exceeded"},
      {"the editor dies of a signal", editor("killed", "printf 'two\\n' >> \"$1\"\nkill -TERM $$\n"), {},
       "signal: Terminated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(remote("notes.txt"), std::ios::trunc) << "one\n";
    RunResult r = edit(c.visual, c.flags);
    EXPECT_EQ(r.exitCode, 1);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        r.err, m, std::regex("\nbrantel: local editor failed: " + c.cause + "; edited copy kept at (\\S+)\n$")))
        << r.err;
    EXPECT_EQ(readFile(m[1].str()), "one\ntwo\n");
    EXPECT_EQ(readFile(remote("notes.txt")), "one\n");
    fs::remove_all(path("tmp"));
    fs::create_directories(path("tmp"));
  }

  // A termination signal to the command while the editor runs.
  std::ofstream(remote("notes.txt"), std::ios::trunc) << "one\n";
  const std::string announces = editor("announces", "printf 'two\\n' >> \"$1\"\necho editing\nexec sleep 60\n");
  PtyProcess term(BrantelBinary(), editWords(), editEnv(announces));
  ASSERT_TRUE(term.WaitScreen("editing", 60s)) << term.Screen() << term.Stderr();
  // SIGTERM goes to the brantel process on the pseudo-terminal while the editor sleeps. The error
  // names "context canceled" and the copy is kept.
  term.Signal(SIGTERM);
  EXPECT_EQ(term.Wait(60s), 1);
  std::smatch m;
  const std::string err = term.Stderr();
  ASSERT_TRUE(std::regex_search(
      err, m, std::regex("\nbrantel: local editor failed: context canceled; edited copy kept at (\\S+)\n$")))
      << err;
  EXPECT_EQ(readFile(m[1].str()), "one\ntwo\n");
}

}  // namespace
}  // namespace brantel::e2e
