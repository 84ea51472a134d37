// Text from a device that holds terminal controls, as a user meets it: the
// real brantel executable in a private home, the Node test relay and the
// test Agent program, for an Agent whose subject holds ESC and LF and for
// refusal codes that hold ESC. Text lines write those controls as \xHH;
// JSON keeps the text as sent; the output streams of the user's own
// commands pass through untouched.
#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/broker_guard.h"
#include "tests/e2e/paired_home.h"
#include "tests/e2e/run.h"
#include "tests/e2e/test_agent_pairing.h"
#include "tests/peers/agent/agent_process.h"
#include "tests/peers/relay/relay_process.h"

namespace brantel::e2e {
namespace {

using Words = std::vector<std::string>;
using Json = nlohmann::json;

const std::string kProfile = "brantel-v1-x25519mlkem768-ed25519";
// A title change, a bell and a forged line of our own.
const std::string kSubject = "dev\x1b]0;owned\x07\nbrantel: forged";
const std::string kSubjectShown = R"(dev\x1b]0;owned\x07\x0abrantel: forged)";

// A JSON string's inside, for the configurations written as text.
std::string jsonInside(const std::string& s) {
  const std::string quoted = Json(s).dump();
  return quoted.substr(1, quoted.size() - 2);
}

// alice, the relay and the Agent's file root; each test pairs alice with
// the Agent it needs.
class RemoteTextTest : public PairedHomeTest {
 protected:
  void SetUp() override {
    SetUpAdmin();
    std::filesystem::create_directories(path("root"));
  }

  // Pairs alice with the Agent `subject` (the file root, the shell, one
  // privileged action and one TCP target) and writes the desktop
  // configuration naming it; the Agent's files are at "agent-1".
  void pairAs(const std::string& subject) {
    // The pairing's last step is kept: its line shows the subject.
    auto capture = [this](Words w) {
      RunResult r = admin(w);
      if (w[0] == "pairing" && w[1] == "complete") completed_ = r;
      return r;
    };
    instance_ = PairTestAgent(capture, path("agent-1"), subject,
                              {"--file-root", path("root"), "--shell", "--privileged-action", "service.status",
                               "--tcp-target", "127.0.0.1:22"});
    ASSERT_FALSE(instance_.empty());
    writeDesktopConfig(desktopConfig({connection(jsonInside(subject), instance_, "route-1",
                                                 R"(, "owner_enabled": true)")}));
  }

  std::string instance_;
  std::optional<RunResult> completed_;
};

TEST_F(RemoteTextTest, TheAgentsSubjectIsEscapedInEveryTextListing) {
  ASSERT_NO_FATAL_FAILURE(pairAs(kSubject));
  ASSERT_TRUE(completed_);
  EXPECT_EQ(completed_->out,
            "paired agent=" + kSubjectShown + " instance=" + instance_ + " profile=" + kProfile + "\n");

  const std::string head = "agent=" + kSubjectShown + " instance=" + instance_ + " status=paired ";
  RunResult list = admin({"device", "list"});
  EXPECT_EQ(list.exitCode, 0) << list.err;
  EXPECT_TRUE(list.out.starts_with(head)) << list.out;
  EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'), 1) << list.out;
  RunResult list_json = admin({"device", "list", "--json"});
  EXPECT_EQ(list_json.exitCode, 0) << list_json.err;
  EXPECT_EQ(Json::parse(list_json.out)[0]["subject"], kSubject);

  RunResult devices = run({"devices"});
  EXPECT_EQ(devices.exitCode, 0) << devices.err;
  EXPECT_TRUE(devices.out.starts_with(head)) << devices.out;
  EXPECT_EQ(std::count(devices.out.begin(), devices.out.end(), '\n'), 1) << devices.out;

  startAgent();
  RunResult inspect = run({"inspect", instance_});
  EXPECT_EQ(inspect.exitCode, 0) << inspect.err;
  EXPECT_TRUE(inspect.out.starts_with("agent=" + kSubjectShown + " instance=" + instance_ + " online=true "))
      << inspect.out;
  RunResult inspect_json = run({"inspect", instance_, "--json"});
  EXPECT_EQ(inspect_json.exitCode, 0) << inspect_json.err;
  EXPECT_EQ(Json::parse(inspect_json.out)["device"]["subject"], kSubject);

  RunResult ssh = run({"ssh-config", "--install"});
  EXPECT_EQ(ssh.exitCode, 0) << ssh.err;
  EXPECT_TRUE(ssh.out.ends_with("\t" + kSubjectShown + "\t" + instance_ + "\n")) << ssh.out;
  EXPECT_EQ(std::count(ssh.out.begin(), ssh.out.end(), '\n'), 1) << ssh.out;
  RunResult ssh_json = run({"ssh-config", "--install", "--json"});
  EXPECT_EQ(ssh_json.exitCode, 0) << ssh_json.err;
  EXPECT_EQ(Json::parse(ssh_json.out)["result"]["entries"][0]["subject"], kSubject);
}

TEST_F(RemoteTextTest, RefusalCodesAreEscapedInErrorLines) {
  // A line feed in the subject would fail every operation's audit record.
  ASSERT_NO_FATAL_FAILURE(pairAs("agent-1"));
  const std::string code = "denied\x1b[2J\x1b]0;owned\x07";
  const std::string shown = R"(denied\x1b[2J\x1b]0;owned\x07)";
  struct Refusal {
    std::string name;
    Words switches;
    Words words;
    size_t jsonAt;  // where --json goes among the words
    int exitCode;
    std::string err;      // the standard error in text, the code shown
    std::string message;  // the JSON message, the code as sent
  };
  const std::string file = path("root") + "/f";
  const std::vector<Refusal> cases = {
      {"file operation", {"--file-refuse", code}, {"file", instance_, "list", path("root")}, 3, 69,
       "brantel: list failed: " + shown + "\n", "list failed: " + code},
      {"file transfer", {"--file-refuse", code}, {"file", instance_, "download", file, path("got")}, 3, 69,
       "brantel: download rejected: " + shown + "\n", "download rejected: " + code},
      {"exec", {"--terminal-refuse", code}, {"exec", instance_, "--", "true"}, 2, 69,
       "brantel: shell request denied: " + shown + "\n", "shell request denied: " + code},
      // The Agent's standard error is the action's own output: as sent on
      // its stream, escaped where the error line repeats it.
      {"privileged action",
       {"--privileged-refuse", code, "--privileged-stderr", "note\x1b[1m\nmore"},
       {"action", instance_, "service.status", "nginx.service"}, 2, 70,
       "note\x1b[1m\nmore" "brantel: privileged action failed (" + shown + R"(): note\x1b[1m\x0amore)" "\n",
       "privileged action failed (" + code + "): note\x1b[1m\nmore"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    startAgent(c.switches);
    RunResult text = run(c.words);
    EXPECT_EQ(text.exitCode, c.exitCode) << text.err;
    EXPECT_EQ(text.out, "");
    EXPECT_EQ(text.err, c.err);

    Words words = c.words;
    words.insert(words.begin() + static_cast<std::ptrdiff_t>(c.jsonAt), "--json");
    RunResult json = run(words);
    EXPECT_EQ(json.exitCode, c.exitCode) << json.err;
    // An action's envelope carries its result, on standard output.
    const std::string& envelope = json.out.empty() ? json.err : json.out;
    EXPECT_EQ(Json::parse(envelope)["error"]["message"], c.message) << envelope;
  }
}

}  // namespace
}  // namespace brantel::e2e
