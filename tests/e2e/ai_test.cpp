// The ai command against the test companion application, on its Unix socket
// and on loopback TCP: what it prints, its exit codes, what the companion
// received, and the downloads it saves.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/pty.h"
#include "tests/e2e/run.h"
#include "tests/peers/companion/companion_process.h"

namespace brantel::e2e {
namespace {

namespace fs = std::filesystem;
using testpeers::CompanionOptions;
using testpeers::CompanionProcess;

const std::string kDevicesResult = R"({"devices":[{"instance":"dev-1","name":"Build <box>","online":true}]})";
// This device member is spliced into the expected --json envelopes for operations on dev-1: the
// "failed with --json" case and the download --json case. It always follows "operation" and comes
// before "grant_id".
const std::string kDevice =
    R"("device":{"subject":"agent-subject","instance":"dev-1","name":"Build box","binding":")" +
    std::string(64, 'b') + R"("})";
// This is the shared expectation for an unreachable or misbehaving companion: a redirect answer, a
// stale TCP endpoint, and an interrupt while the companion hangs. Each of these exits 77 with this
// line on standard error.
const std::string kUnavailable = "brantel: AI service unavailable; keep Pellicor running\n";

// What the companion records of one call whose request is `request`.
std::string call(const std::string& request, const std::string& code = "C") {
  // Builds the exact string the companion records for one accepted call. Calls() is compared as
  // strings, so member order and spacing here must match the companion's own output. For example,
  // call(devices) with the default "C" gives a record whose body is
  // {"code":"C","request":{"operation":"devices","timeout_seconds":120}}, which matches --grant C.
  return R"({"method":"POST","url":"/v1/call","version":"1.1","host":"pellicor.local",)"
         R"("content_type":"application/json",)"
         R"("body":{"code":")" +
         code + R"(","request":)" + request + "}}";
}

// Reads in binary mode so the NUL and 0xff bytes of a download survive the comparison. A file that
// cannot be opened yields an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One command form, the companion's mode for it and what it must give.
struct Case {
  const char* name;
  std::vector<std::string> args;
  int exit;
  std::string out;
  // Standard error is compared exactly, including its final newline. Some --json failures put the
  // envelope on standard output ("failed with --json"), while the argument error of "capabilities
  // with more" puts its envelope here.
  std::string err;
  std::vector<std::string> calls;  // what the companion recorded
  std::string mode = "";           // the companion's mode for this case
};

// Each test gets a fresh private home. start() must run before run() or runTable(), because
// runTable dereferences companion_ and the program finds the companion only through the endpoint
// directory inside that home.
class AITest : public ::testing::Test {
 protected:
  // The companion publishes endpoint.json and, in socket mode, access.sock here. Later tests
  // delete the first and connect curl to the second.
  std::string endpointDir() const { return home_.Path() + "/.brantel-ai"; }

  // `tcp` selects a loopback TCP listener instead of the Unix socket. Start returns a value that
  // either holds the process or an error whose Text() becomes the failure message.
  void start(bool tcp) {
    CompanionOptions o;
    o.endpointDir = endpointDir();
    o.tcp = tcp;
    auto c = CompanionProcess::Start(o);
    ASSERT_TRUE(c) << c.error().Text();
    companion_ = std::move(*c);
  }

  // Runs the program with the private home's environment. A non-empty `cwd` makes relative paths
  // resolve there, which the download test relies on for "saved.bin".
  RunResult run(const std::vector<std::string>& args, const std::string& cwd = "") {
    RunOptions o;
    o.env = home_.Env();
    o.cwd = cwd;
    return RunProgram(BrantelBinary(), args, o);
  }

  // The mode is set and the record cleared before every case, so Calls() holds only that case's
  // requests. A mode stays in force until the next SetMode, so cases without one pass the default
  // explicitly through their `mode` field.
  void runTable(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      companion_->SetMode(c.mode);
      companion_->ClearCalls();
      RunResult r = run(c.args);
      EXPECT_EQ(r.exitCode, c.exit);
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(companion_->Calls(), c.calls);
    }
  }

  // home_ is declared before companion_, so the companion is destroyed first and its endpoint
  // directory still exists while it shuts down.
  TempHome home_;
  std::unique_ptr<CompanionProcess> companion_;
};

// The forms that every transport must carry alike.
std::vector<Case> commonCases() {
  // These cases run over both transports. Without --timeout the program always sends
  // timeout_seconds 120. The third case's mode makes the companion refuse with an approval ID,
  // which the program prints as two bare lines on standard error, exiting 77.
  return {
      {"devices", {"ai", "--grant", "C", "devices"}, 0, kDevicesResult + "\n", "",
       {call(R"({"operation":"devices","timeout_seconds":120})")}},
      {"devices --json",
       {"ai", "--grant", "C", "devices", "--json"},
       0,
       R"({"schema":"brantel.cli/v1","ok":true,"operation":"devices","grant_id":"grant-1",)"
       R"("result":{"devices":[{"instance":"dev-1","name":"Build \u003cbox\u003e","online":true}]}})"
       "\n",
       "",
       {call(R"({"operation":"devices","timeout_seconds":120})")}},
      {"exec with a refusal and an approval",
       {"ai", "--grant", "C", "exec", "dev-1", "--", "ls"},
       77,
       "",
       "approval required in Pellicor\napproval_id=ap-7\n",
       {call(R"({"operation":"exec","instance":"dev-1","argv":["ls"],"timeout_seconds":120})")},
       R"({"mode":"refuse","approval":"ap-7"})"},
  };
}

TEST_F(AITest, CommandFormsOnTheUnixSocket) {
  start(false);
  const std::string text = home_.WriteFile("text.txt", "new <text>\n");
  // The length 3 is explicit because a string built from a literal alone would stop at the NUL.
  // The file write case must refuse this content before any call.
  const std::string nul = home_.WriteFile("nul.txt", std::string("a\0b", 3));
  // The bytes 00 ff 01 are not UTF-8 text; the upload case sends them base64-encoded, giving
  // "AP8B" in the recorded request.
  const std::string bin = home_.WriteFile("bin", std::string("\x00\xff\x01", 3));
  // This hash is passed as --expected-sha256 and must appear unchanged in the recorded file.write
  // request.
  const std::string hash(64, 'e');
  std::vector<Case> cases = commonCases();
  const std::vector<Case> more = {
      {"no words", {"ai"}, 77, "",
       "brantel: usage: brantel ai --grant CODE [--approval ID] devices|inspect|exec|file; create authorization in "
       "Pellicor\n",
       {}},
      {"capabilities", {"ai", "capabilities", "--json"}, 0, "{\"feature\":\"pellicor.ai-authorization/v1\"}\n", "", {}},
      {"capabilities without --json", {"ai", "capabilities"}, 64, "",
       "brantel: usage: brantel ai capabilities --json\n", {}},
      // With --json among the words the entry point writes the error envelope.
      {"capabilities with more", {"ai", "capabilities", "--json", "x"}, 64, "",
       R"({"schema":"brantel.cli/v1","ok":false,"operation":"ai","error":{"category":"usage",)"
       R"("code":"invalid_arguments","message":"usage: brantel ai capabilities --json","retryable":false}})" "\n",
       {}},
      {"unknown top-level flag", {"ai", "--bogus"}, 64, "", "brantel: flag provided but not defined: -bogus\n", {}},
      {"devices with a target", {"ai", "--grant", "C", "devices", "I"}, 64, "", "brantel: unexpected arguments\n", {}},
      {"timeout over 30m", {"ai", "--grant", "C", "exec", "I", "--timeout", "31m", "--", "ls"}, 64, "",
       "brantel: timeout must be positive and at most 30m\n", {}},
      {"timeout rounded up", {"ai", "--grant", "C", "exec", "dev-1", "--timeout", "1500ms", "--", "echo", "<hi>"}, 0,
       R"({"exit_code":0,"stdout":"echo <hi>\n"})" "\n", "",
       {call(R"({"operation":"exec","instance":"dev-1","argv":["echo","<hi>"],"timeout_seconds":2})")}},
      {"conflicting approvals", {"ai", "--grant", "A", "--approval", "X", "exec", "I", "--approval", "Y", "--", "ls"},
       64, "", "brantel: conflicting approval IDs\n", {}},
      {"the same approval twice", {"ai", "--grant", "A", "--approval", "X", "exec", "dev-1", "--approval", "X", "--", "ls"},
       0, R"({"exit_code":0,"stdout":"ls\n"})" "\n", "",
       {call(R"({"operation":"exec","instance":"dev-1","argv":["ls"],"timeout_seconds":120,"approval_id":"X"})", "A")}},
      {"write with a NUL byte", {"ai", "--grant", "C", "file", "I", "write", "/etc/x", nul}, 64, "",
       "brantel: file write requires UTF-8 text without NUL bytes\n", {}},
      {"inspect", {"ai", "--grant", "C", "inspect", "dev-1"}, 0, R"({"instance":"dev-1","reachable":true})" "\n", "",
       {call(R"({"operation":"inspect","instance":"dev-1","timeout_seconds":120})")}},
      {"file list", {"ai", "--grant", "C", "file", "dev-1", "list", "/etc"}, 0,
       R"({"path":"/etc","entries":[{"name":"a.txt","size":3}]})" "\n", "",
       {call(R"({"operation":"file.list","instance":"dev-1","path":"/etc","timeout_seconds":120})")}},
      {"file write", {"ai", "--grant", "C", "file", "dev-1", "write", "--expected-sha256", hash, "/etc/x", text}, 0,
       R"({"path":"/etc/x","bytes":11,"sha256":"e611657e0a270e6fb122b5da465706662784998d5eee494ed9c7a3901acf0249"})"
       "\n",
       "",
       {call(R"({"operation":"file.write","instance":"dev-1","path":"/etc/x","content":"new <text>\n",)"
             R"("expected_sha256":")" + hash + R"(","timeout_seconds":120})")}},
      {"file upload", {"ai", "--grant", "C", "file", "dev-1", "upload", "--overwrite", bin, "/r"}, 0,
       R"({"path":"/r","bytes":3,"sha256":"47ffa3ea45a70b8a41c2c0825df323c00a8b7a01c1ea06083cc41dddcc001123","overwrite":true})"
       "\n",
       "",
       {call(R"({"operation":"file.upload","instance":"dev-1","path":"/r","data":"AP8B","overwrite":true,)"
             R"("timeout_seconds":120})")}},
      {"canceled", {"ai", "--grant", "C", "inspect", "dev-1"}, 70, "", "stopped by the user\n",
       {call(R"({"operation":"inspect","instance":"dev-1","timeout_seconds":120})")},
       R"({"mode":"refuse","code":"operation_canceled","message":"stopped by the user"})"},
      {"failed with --json", {"ai", "--grant", "C", "inspect", "dev-1", "--json"}, 70,
       R"({"schema":"brantel.cli/v1","ok":false,"operation":"inspect",)" + kDevice +
           R"(,"grant_id":"grant-1","error":{"category":"remote","code":"operation_failed","message":"no","retryable":false}})"
           "\n",
       "", {call(R"({"operation":"inspect","instance":"dev-1","timeout_seconds":120})")},
       R"({"mode":"refuse","category":"remote","code":"operation_failed","message":"no"})"},
      {"other status", {"ai", "--grant", "C", "devices"}, 69, "", "brantel: AI service rejected request\n",
       {call(R"({"operation":"devices","timeout_seconds":120})")}, R"({"mode":"status","status":500})"},
      {"redirect", {"ai", "--grant", "C", "devices"}, 77, "", kUnavailable,
       {call(R"({"operation":"devices","timeout_seconds":120})")}, R"({"mode":"redirect"})"},
      {"oversized answer", {"ai", "--grant", "C", "devices"}, 69, "", "brantel: AI response exceeds limit\n",
       {call(R"({"operation":"devices","timeout_seconds":120})")}, R"({"mode":"oversize"})"},
  };
  cases.insert(cases.end(), more.begin(), more.end());
  // `body` is the raw answer the companion sends. `err` is the program's message without its
  // "brantel: " prefix.
  struct Malformed {
    const char* name;
    std::string body;
    std::string err;
  };
  // Each malformed answer is served in raw mode after a valid devices call, and every one must end
  // with exit 69 and the given message.
  for (const Malformed& m : std::vector<Malformed>{
           {"other schema", R"({"schema":"brantel.cli/v2","ok":true,"operation":"devices"})",
            "invalid AI service response"},
           {"extra member", R"({"schema":"brantel.cli/v1","ok":true,"operation":"devices","extra":true})",
            "json: unknown field \"extra\""},
           {"members differing in case", R"({"schema":"brantel.cli/v1","ok":true,"Ok":true,"operation":"devices"})",
            "duplicate JSON member"},
           {"NUL in the operation", R"({"schema":"brantel.cli/v1","ok":true,"operation":"devices\u0000"})",
            "invalid AI service response"},
       }) {
    std::string mode = R"({"mode":"raw","body":")";
    for (char ch : m.body) {
      if (ch == '"' || ch == '\\') mode += '\\';
      mode += ch;
    }
    mode += "\"}";
    cases.push_back({m.name, {"ai", "--grant", "C", "devices"}, 69, "", "brantel: " + m.err + "\n",
                     {call(R"({"operation":"devices","timeout_seconds":120})")}, mode});
  }
  // The common cases and the Unix-socket cases run in one table, so modes set by earlier entries
  // never leak because each entry sets its own.
  runTable(cases);

  // Without the endpoint file the application is not running.
  companion_->Stop();
  // With the companion stopped and the endpoint file gone, the program must answer 77 with a
  // message asking the user to open the application. This differs from kUnavailable, which is
  // reserved for an endpoint that exists but does not serve.
  fs::remove(endpointDir() + "/endpoint.json");
  RunResult r = run({"ai", "--grant", "C", "devices"});
  EXPECT_EQ(r.exitCode, 77);
  EXPECT_EQ(r.err, "brantel: Open Pellicor to use AI authorization\n");
}

TEST_F(AITest, TheCodeDecides) {
  start(false);
  const std::string devices = R"({"operation":"devices","timeout_seconds":120})";
  // `grant` is spliced in raw, including its trailing comma, so passing "" leaves out grant_id. An
  // unknown code has no grant ID, while the expired code reports grant-2.
  auto refused = [](const std::string& grant, const std::string& code, const std::string& message) {
    return R"({"schema":"brantel.cli/v1","ok":false,"operation":"devices",)" + grant +
           R"("error":{"category":"authorization","code":")" + code + R"(","message":")" + message +
           R"(","retryable":false}})" "\n";
  };
  const std::string unknown = "authorization code is not known to Pellicor";
  const std::string expired = "authorization has expired; create a new one in Pellicor";
  const std::string pending = "authorization is waiting for approval in Pellicor";
  const std::string cancelled = "authorization was cancelled in Pellicor";
  // Every grant refusal exits 77. In text form the companion's message is printed without the
  // "brantel: " prefix, as with the approval and cancellation cases.
  runTable({
      {"an unknown code", {"ai", "--grant", "nope", "devices"}, 77, "", unknown + "\n", {call(devices, "nope")}},
      {"an unknown code with --json", {"ai", "--grant", "nope", "devices", "--json"}, 77,
       refused("", "grant_not_found", unknown), "", {call(devices, "nope")}},
      {"an expired grant", {"ai", "--grant", "code-expired", "devices", "--json"}, 77,
       refused(R"("grant_id":"grant-2",)", "grant_expired", expired), "", {call(devices, "code-expired")}},
      {"a grant waiting for approval", {"ai", "--grant", "code-pending", "devices"}, 77, "", pending + "\n",
       {call(devices, "code-pending")}},
      {"a cancelled grant", {"ai", "--grant", "code-cancelled", "devices"}, 77, "", cancelled + "\n",
       {call(devices, "code-cancelled")}},
      // The code decides before the operation: no mode answers for it.
      {"an unknown code is refused whatever the mode", {"ai", "--grant", "nope", "inspect", "dev-1"}, 77, "",
       unknown + "\n", {call(R"({"operation":"inspect","instance":"dev-1","timeout_seconds":120})", "nope")},
       R"({"mode":"refuse","code":"operation_canceled","message":"stopped by the user"})"},
  });
}

TEST_F(AITest, TheCompanionRefusesAnythingButTheClientSideOfItsProtocol) {
  start(false);
  const std::string good = R"({"code":"C","request":{"operation":"devices","timeout_seconds":120}})";
  struct Bad {
    const char* name;
    std::vector<std::string> curl;  // added to the call
    std::string body;
    // The HTTP status as curl prints it through -w, compared as text.
    std::string status;
    std::string refused;  // the reason recorded; empty for the good call
  };
  const std::vector<Bad> cases = {
      {"the client's call", {}, good, "200", ""},
      {"another method", {"-X", "PUT"}, good, "405", "method PUT"},
      {"another path", {"--request-target", "/v1/calls"}, good, "404", "path /v1/calls"},
      {"HTTP/1.0", {"--http1.0"}, good, "505", "HTTP/1.0"},
      {"another content type", {"-H", "Content-Type: text/json"}, good, "415", "content type text/json"},
      {"a content type with parameters", {"-H", "Content-Type: application/json; charset=utf-8"}, good, "415",
       "content type application/json; charset=utf-8"},
      {"no JSON", {}, "code=C", "400", "body is not a JSON object"},
      {"members in another order", {}, R"({"request":{"operation":"devices"},"code":"C"})", "400",
       "body members request,code"},
      {"a member more", {}, R"({"code":"C","request":{"operation":"devices"},"x":1})", "400",
       "body members code,request,x"},
      {"an empty code", {}, R"({"code":"","request":{"operation":"devices"}})", "400", "code is not a text"},
      {"request members out of order", {}, R"({"code":"C","request":{"timeout_seconds":1,"operation":"devices"}})",
       "400", "request member operation unknown or out of order"},
      {"an unknown request member", {}, R"({"code":"C","request":{"operation":"devices","Instance":"i"}})", "400",
       "request member Instance unknown or out of order"},
      {"an empty request member", {}, R"({"code":"C","request":{"operation":"inspect","instance":""}})", "400",
       "request member instance empty or malformed"},
      {"overwrite false", {}, R"({"code":"C","request":{"operation":"file.upload","overwrite":false}})", "400",
       "request member overwrite empty or malformed"},
      {"no operation", {}, R"({"code":"C","request":{"instance":"i"}})", "400", "request has no operation"},
  };
  for (const Bad& b : cases) {
    SCOPED_TRACE(b.name);
    companion_->ClearCalls();
    // -o /dev/null discards the response body and -w prints only the status, so standard output is
    // exactly the three digits compared below.
    std::vector<std::string> args = {"-sS", "-o", "/dev/null", "-w", "%{http_code}", "--unix-socket",
                                     endpointDir() + "/access.sock", "--data-binary", b.body};
    args.insert(args.end(), b.curl.begin(), b.curl.end());
    // Every case gets the default JSON content type unless it supplies exactly one -H header of
    // its own. "another method" also has two words, but they start with -X, so it still gets the
    // default.
    if (b.curl.size() != 2 || b.curl[0] != "-H") args.insert(args.end(), {"-H", "Content-Type: application/json"});
    args.push_back("http://pellicor.local/v1/call");
    RunOptions o;
    // The base environment is enough here, because curl is pointed at the socket path directly
    // rather than finding it through the home.
    o.env = BaseEnvironment();
    o.timeout = std::chrono::seconds(60);
    RunResult r = RunProgram("/usr/bin/curl", args, o);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, b.status);
    const std::vector<std::string> calls = companion_->Calls();
    // The companion records each request exactly once, whether refused or not. Only the good call
    // has an empty "refused" reason.
    ASSERT_EQ(calls.size(), 1u);
    auto entry = nlohmann::json::parse(calls[0]);
    EXPECT_EQ(entry.value("refused", ""), b.refused) << calls[0];
  }
}

TEST_F(AITest, CommandFormsOverTCP) {
  start(true);
  runTable(commonCases());
  // A stale endpoint file naming a port nothing listens on.
  const int port = companion_->Port();
  companion_->Stop();
  RunResult r = run({"ai", "--grant", "C", "devices"});
  EXPECT_EQ(r.exitCode, 77) << port;
  EXPECT_EQ(r.err, kUnavailable);
}

TEST_F(AITest, Downloads) {
  start(false);
  // 21 bytes, including a NUL and a 0xff, so the length is explicit. Both saved-download results
  // report "bytes":21.
  const std::string content("downloaded content\n\x00\xff", 21);
  const std::string digest = "c3987746c42401700d33f5b3763988d04fae0032267994a7b6ca0070a5a6b307";
  const std::string dir = home_.Path() + "/downloads";
  ASSERT_TRUE(fs::create_directory(dir));

  // Saved with mode 0600 under the absolute path; the result says what.
  RunResult ok = run({"ai", "--grant", "C", "file", "dev-1", "download", "/remote/f", "saved.bin"}, dir);
  EXPECT_EQ(ok.exitCode, 0) << ok.err;
  EXPECT_EQ(readFile(dir + "/saved.bin"), content);
  // Zero-initialized so a failed stat leaves no stray values; the ASSERT stops the test in that
  // case anyway.
  struct stat st {};
  ASSERT_EQ(stat((dir + "/saved.bin").c_str(), &st), 0);
  // The mask 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type
  // bits, so the file must be exactly 0600 with nothing extra.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The argument was the relative "saved.bin", run with `dir` as the working directory, yet the
  // result names the joined absolute path.
  EXPECT_EQ(ok.out, R"({"bytes":21,"path":")" + dir + R"(/saved.bin","sha256":")" + digest + "\"}\n");

  // --json: the whole answer with the saved-download result.
  RunResult js = run({"ai", "--grant", "C", "file", "dev-1", "download", "--json", "/remote/f", dir + "/j.bin"});
  EXPECT_EQ(js.exitCode, 0) << js.err;
  EXPECT_EQ(js.out, R"({"schema":"brantel.cli/v1","ok":true,"operation":"file.download",)" + kDevice +
                        R"(,"grant_id":"grant-1","result":{"bytes":21,"path":")" + dir + R"(/j.bin","sha256":")" +
                        digest + "\"}}\n");

  const std::string kDiffers = "brantel: download content hash or size differs from result\n";
  const std::string kExists = "brantel: local download destination already exists or is unavailable\n";
  // Both modes corrupt the answer, one in its bytes and one in its digest, and each must leave no
  // file behind. symlink_status also catches a link, which exists() would follow.
  for (const char* mode : {R"({"mode":"bad-bytes"})", R"({"mode":"bad-digest"})"}) {
    SCOPED_TRACE(mode);
    companion_->SetMode(mode);
    RunResult r = run({"ai", "--grant", "C", "file", "dev-1", "download", "/remote/f", dir + "/bad.bin"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kDiffers);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir + "/bad.bin")));
  }
  // Modes persist across runs, so the default is restored before the remaining downloads, which
  // must otherwise succeed.
  companion_->SetMode("");

  // Something already there stays as it is.
  const std::string existing = home_.WriteFile("downloads/existing", "mine\n", 0644);
  // A regular file already at the destination makes the download fail with exit 1, and its content
  // must stay untouched.
  RunResult r = run({"ai", "--grant", "C", "file", "dev-1", "download", "/remote/f", existing});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, kExists);
  EXPECT_EQ(readFile(existing), "mine\n");
  const std::string dangling = dir + "/dangling";
  // The link points at a target that does not exist. The download must refuse rather than follow
  // the link, leaving the link in place and the target still absent.
  ASSERT_EQ(symlink((dir + "/target").c_str(), dangling.c_str()), 0);
  r = run({"ai", "--grant", "C", "file", "dev-1", "download", "/remote/f", dangling});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, kExists);
  EXPECT_TRUE(fs::is_symlink(dangling));
  EXPECT_FALSE(fs::exists(dir + "/target"));
}

TEST_F(AITest, InterruptWhileTheCompanionHangs) {
  start(false);
  companion_->SetMode(R"({"mode":"hang"})");
  PtyProcess p(BrantelBinary(), {"ai", "--grant", "C", "devices"}, home_.Env());
  // Interrupt only once the request has arrived.
  for (int i = 0; i < 3000 && companion_->Calls().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop above waits up to 3000 × 10 ms = 30 s for the request, so the interrupt below always
  // arrives while the companion holds an open call.
  ASSERT_EQ(companion_->Calls().size(), 1u);
  // After SIGINT the program must exit 77 within 30 s, reporting the service as unavailable.
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(std::chrono::seconds(30)), std::optional<int>(77));
  EXPECT_EQ(p.Stderr(), kUnavailable);
}

TEST_F(AITest, ListenerOfAnotherUserGetsNothing) {
  // This test can only run with effective uid 0, because the companion must run under another uid.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the companion as another user";
  CompanionOptions o;
  o.endpointDir = endpointDir();
  o.tcp = true;
  // The companion writes no endpoint file; the test writes one itself below, so the program is
  // pointed at a listener owned by uid 65534 rather than by the caller.
  o.writeEndpoint = false;
  o.uid = 65534;
  auto c = CompanionProcess::Start(o);
  ASSERT_TRUE(c) << c.error().Text();
  // Names the other user's loopback port as the TCP endpoint.
  home_.WriteFile(".brantel-ai/endpoint.json",
                  R"({"network":"tcp","address":"127.0.0.1:)" + std::to_string((*c)->Port()) + "\"}");
  RunResult r = run({"ai", "--grant", "C", "devices"});
  EXPECT_EQ(r.exitCode, 77);
  EXPECT_EQ(r.err, "brantel: AI service listener is not owned by the current user\n");
  // The program must refuse on ownership before sending anything, so the companion records no
  // call.
  EXPECT_TRUE((*c)->Calls().empty());
}

}  // namespace
}  // namespace brantel::e2e
