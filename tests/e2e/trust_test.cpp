// The local trust road as a user runs it: the real brantel executable in a
// private home with the file key store, and the test Agent program for the
// Agent's two pairing steps.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <sstream>

#include "tests/e2e/run.h"

namespace brantel::e2e {
namespace {

using Words = std::vector<std::string>;

// This is the profile every successful pairing reports. Pair and the device list patterns embed it
// literally, and RefusedPairingArtifacts changes its last character to get a profile that must be
// refused.
const std::string kProfile = "brantel-v1-x25519mlkem768-ed25519";

// Each test gets a fresh fixture and its own TempHome, so state, keys and artifact files from one
// test never reach another.
class TrustTest : public ::testing::Test {
 protected:
  TempHome home;

  // Artifact files live directly under the temporary home; for example, Path("agent-1.bundle") is
  // home.Path() + "/agent-1.bundle".
  std::string Path(const std::string& name) const { return home.Path() + "/" + name; }

  // brantel with the file key store (and, for the second Admin, its own
  // state and keys) after the sub-command word.
  RunResult Admin(Words words, const std::string& who = "") {
    // Index 2 is just past the command and sub-command words, so {"identity","init",...} becomes
    // {"identity","init","--key-store","file",...}. Every call to Admin therefore needs at least
    // two words, and one-word commands go to RunBrantel directly.
    words.insert(words.begin() + 2, {"--key-store", "file"});
    if (!who.empty())
      words.insert(words.begin() + 2, {"--state", Path(who + "/state.json"), "--key-dir", Path(who + "/keys")});
    return RunBrantel(words, home.Env());
  }

  RunResult Agent(const Words& words) {
    RunOptions options;
    // The Agent program gets the same environment as brantel, so both see the same temporary home.
    options.env = home.Env();
    return RunProgram(BRANTEL_TEST_AGENT_BIN, words, options);
  }

  void MakeAgent(const std::string& name) {
    // The identity's .bundle and .secrets land at Path(name). ASSERT_EQ leaves only this helper on
    // failure, so the calling test goes on running.
    RunResult r = Agent({"generate", "--subject", name, "--namespace", "default", "--bundle", Path(name + ".bundle"),
                         "--secrets", Path(name + ".secrets")});
    ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
  }

  // The extra switches are permission grants in the pairing tests, and deliberate faults in
  // RefusedPairingArtifacts.
  RunResult Respond(const std::string& agent, const std::string& request, const std::string& out,
                    const Words& extra = {}) {
    Words w = {"pair-respond", "--bundle", Path(agent + ".bundle"), "--secrets", Path(agent + ".secrets"),
               "--request", request, "--out", out};
    w.insert(w.end(), extra.begin(), extra.end());
    return Agent(w);
  }

  // This step reads the request, response and confirmation at prefix and writes prefix.receipt,
  // which Complete then consumes.
  RunResult Receipt(const std::string& agent, const std::string& prefix) {
    return Agent({"pair-receipt", "--bundle", Path(agent + ".bundle"), "--secrets", Path(agent + ".secrets"),
                  "--request", prefix + ".request", "--response", prefix + ".response", "--confirmation",
                  prefix + ".confirmation", "--out", prefix + ".receipt"});
  }

  // The exchange for `agent` up to the Agent's receipt; returns the
  // artifacts' path prefix.
  std::string PairUntilReceipt(const std::string& agent, const std::string& who = "", const Words& grants = {}) {
    // An exchange with a second Admin gets its own files: agent-1 with who "bob" uses
    // Path("agent-1-bob"). It therefore never overwrites the default Admin's artifacts for the
    // same Agent.
    const std::string p = Path(agent + (who.empty() ? "" : "-" + who));
    RunResult r = Admin({"pairing", "request", "--agent-bundle", Path(agent + ".bundle"), "--out", p + ".request"}, who);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // request and confirm write only their output files and print nothing on stdout.
    EXPECT_EQ(r.out, "");
    // The checks here are EXPECT rather than ASSERT, so every step still runs and the prefix is
    // returned even after an earlier step fails.
    r = Respond(agent, p + ".request", p + ".response", grants);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    r = Admin({"pairing", "confirm", "--request", p + ".request", "--response", p + ".response", "--out",
               p + ".confirmation"},
              who);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "");
    r = Receipt(agent, p);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return p;
  }

  RunResult Complete(const std::string& prefix, const std::string& who = "") {
    return Admin({"pairing", "complete", "--request", prefix + ".request", "--response", prefix + ".response",
                  "--confirmation", prefix + ".confirmation", "--receipt", prefix + ".receipt"},
                 who);
  }

  // The whole exchange for `agent`; returns the Agent's instance.
  std::string Pair(const std::string& agent, const std::string& who = "", const Words& grants = {}) {
    // Complete reads the four artifacts that PairUntilReceipt left at the returned prefix, passing
    // the same who so the same Admin state is used.
    RunResult r = Complete(PairUntilReceipt(agent, who, grants), who);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::smatch m;
    // The whole output must be exactly one line, such as "paired agent=agent-1 instance=X
    // profile=brantel-v1-...\n", with the agent name spliced into the pattern as is.
    const std::regex line("paired agent=" + agent + " instance=(\\S+) profile=" + kProfile + "\n");
    EXPECT_TRUE(std::regex_match(r.out, m, line)) << r.out;
    // On a mismatch, m holds no groups, so "" is returned; callers then stop on
    // ASSERT_FALSE(instance.empty()).
    return m.size() > 1 ? m[1].str() : "";
  }

  // This is the failure shape these tests expect from brantel: exit code 1, empty stdout, and
  // exactly one "brantel: " line on stderr.
  void ExpectFailure(const RunResult& r, const std::string& message) {
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "brantel: " + message + "\n");
  }
};

TEST_F(TrustTest, IdentityInitShowExport) {
  // Before init there is no state file, so show fails with the missing-file error.
  ExpectFailure(Admin({"identity", "show"}), "file does not exist");

  RunResult init = Admin({"identity", "init", "--subject", "alice"});
  ASSERT_EQ(init.exitCode, 0) << init.err;
  EXPECT_EQ(init.err, "");
  const std::regex view(
      "subject=alice role=admin namespace=default instance=\\S+ keyset=\\S+ epoch=\\d+ bundle_sha256=[0-9a-f]{64}\n"
      "key family=classical algorithm=Ed25519 id=[0-9a-f]{32} bytes=32\n"
      "key family=post-quantum algorithm=ML-DSA-65 id=[0-9a-f]{32} bytes=1952\n");
  EXPECT_TRUE(std::regex_match(init.out, view)) << init.out;
  // With no who, the state file is written under the temporary home's config dir.
  EXPECT_TRUE(std::filesystem::exists(home.ConfigDir() + "/brantel/admin/state.json"));

  RunResult show = Admin({"identity", "show"});
  EXPECT_EQ(show.exitCode, 0) << show.err;
  EXPECT_EQ(show.out, init.out);

  // A second init must fail and leave the first identity untouched, which the following show
  // output confirms.
  ExpectFailure(Admin({"identity", "init", "--subject", "alice"}),
                "state already exists; refusing to replace identity");
  EXPECT_EQ(Admin({"identity", "show"}).out, init.out) << "nothing replaced";

  RunResult exported = Admin({"identity", "export", "--out", Path("alice.bundle")});
  EXPECT_EQ(exported.exitCode, 0) << exported.err;
  EXPECT_EQ(exported.out, "wrote public identity bundle " + Path("alice.bundle") + "\n");
  // The bundle holds both public keys, and the ML-DSA-65 key alone is 1952 bytes. A size over 2000
  // bytes therefore shows the full bundle was written.
  EXPECT_GT(std::filesystem::file_size(Path("alice.bundle")), 2000u);

  ExpectFailure(Admin({"identity", "export"}), "--out is required");
  // This is a one-word command, so it goes to RunBrantel directly instead of through Admin.
  ExpectFailure(RunBrantel({"identity"}, home.Env()), "identity requires init, show, or export");
  ExpectFailure(Admin({"identity", "bogus"}), "unknown identity command \"bogus\"");
  // The later --key-store other wins over the file mode that Admin inserts first, as the quoted
  // mode in the message shows.
  ExpectFailure(Admin({"identity", "init", "--subject", "alice", "--key-store", "other"}), "unsupported key store mode \"other\"");

  // A parse error shows the complaint and the usage, then the error line.
  RunResult unknown = Admin({"identity", "show", "--bogus"});
  // A parse error prints the complaint, then the usage text, then the error line. The check covers
  // the start of stderr, one flag description inside it, and its end.
  EXPECT_EQ(unknown.exitCode, 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_TRUE(unknown.err.starts_with("flag provided but not defined: -bogus\nUsage of identity show:\n"))
      << unknown.err;
  EXPECT_NE(unknown.err.find("security namespace (default \"default\")"), std::string::npos) << unknown.err;
  EXPECT_TRUE(unknown.err.ends_with("brantel: flag provided but not defined: -bogus\n")) << unknown.err;
}

TEST_F(TrustTest, PairingRoadDeviceListAndLocalRevocation) {
  ASSERT_EQ(Admin({"identity", "init", "--subject", "alice"}).exitCode, 0);
  // With no pairings, the JSON list is an empty array, while the text list prints nothing.
  RunResult empty = Admin({"device", "list", "--json"});
  EXPECT_EQ(empty.exitCode, 0) << empty.err;
  EXPECT_EQ(empty.out, "[]\n");
  EXPECT_EQ(Admin({"device", "list"}).out, "");

  MakeAgent("agent-1");
  // These are grant switches for pair-respond. The list line below counts one file root and one
  // TCP target from them.
  const std::string instance =
      Pair("agent-1", "", {"--allow-diagnostic=false", "--shell", "--file-root", "/srv", "--tcp-target",
                           "127.0.0.1:22"});
  ASSERT_FALSE(instance.empty());

  RunResult text = Admin({"device", "list"});
  EXPECT_EQ(text.exitCode, 0) << text.err;
  const std::regex line("agent=agent-1 instance=" + instance +
                        " status=paired authorization=direct-pairing authorization_id=[0-9a-f]{32} issuer=alice "
                        "expires= profile=" +
                        kProfile + " diagnostic=true shell=true file_roots=1 exact_tcp_targets=1\n");
  EXPECT_TRUE(std::regex_match(text.out, line)) << text.out;

  RunResult json = Admin({"device", "list", "--json"});
  EXPECT_EQ(json.exitCode, 0) << json.err;
  // ordered_json keeps keys in output order, so the comparison below checks the field order
  // brantel writes, not just that the fields are present.
  auto list = nlohmann::ordered_json::parse(json.out);
  ASSERT_EQ(list.size(), 1u);
  std::vector<std::string> keys;
  for (auto it = list[0].begin(); it != list[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"subject", "instance", "status", "profile", "pairing_id", "diagnostic",
                                            "shell", "file_roots", "exact_tcp_targets", "privileged_actions",
                                            "updated_at", "online", "verified", "authorization_kind",
                                            "authorization_id", "issuer_subject", "issuer_instance"}));
  EXPECT_EQ(list[0]["file_roots"], nlohmann::json::array({"/srv"}));
  EXPECT_TRUE(list[0]["privileged_actions"].is_null());
  // For a direct pairing, the authorization id and the pairing id are the same value.
  EXPECT_EQ(list[0]["authorization_id"], list[0]["pairing_id"]);

  // Confirming the same request again would roll the pairing back.
  ExpectFailure(Admin({"pairing", "confirm", "--request", Path("agent-1.request"), "--response",
                       Path("agent-1.response"), "--out", Path("again.confirmation")}),
                "refusing to roll back paired state");

  // A device is selected by both subject and instance, so a subject alone is refused.
  ExpectFailure(Admin({"device", "revoke-local", "--agent-subject", "agent-1"}),
                "--agent-subject and --agent-instance are required");
  // A reason containing a newline is rejected. Neither this refusal nor the one above creates the
  // audit log, as the next check shows.
  ExpectFailure(Admin({"device", "revoke-local", "--agent-subject", "agent-1", "--agent-instance", instance,
                       "--reason", "two\nlines"}),
                "a bounded audit-safe revocation reason is required");
  const std::string audit_path = home.ConfigDir() + "/brantel/admin/audit.jsonl";
  EXPECT_FALSE(std::filesystem::exists(audit_path));

  RunResult revoke =
      Admin({"device", "revoke-local", "--agent-subject", "agent-1", "--agent-instance", instance});
  EXPECT_EQ(revoke.exitCode, 0) << revoke.err;
  EXPECT_EQ(revoke.out, "revoked local Agent trust subject=agent-1 instance=" + instance +
                            "; separately revoke this Admin on the Agent and retire its Relay credentials through a "
                            "trusted channel\n");
  std::ifstream audit(audit_path);
  std::vector<nlohmann::json> entries;
  for (std::string l; std::getline(audit, l);) entries.push_back(nlohmann::json::parse(l));
  // A single revocation writes exactly two audit lines, one started record and one completed
  // record, with the started record first.
  ASSERT_EQ(entries.size(), 2u);
  const std::string dump = entries[0].dump() + entries[1].dump();
  for (const char* want : {"\"started\"", "\"completed\"", "\"device-lifecycle\"", "\"operator-retired\"",
                           "\"direct-pairing\""})
    EXPECT_NE(dump.find(want), std::string::npos) << want << " in " << dump;
  EXPECT_LT(dump.find("\"started\""), dump.find("\"completed\""));

  // A revoked device stays in the list with status revoked, so a second revoke finds it no longer
  // paired.
  EXPECT_NE(Admin({"device", "list"}).out.find("status=revoked"), std::string::npos);
  ExpectFailure(Admin({"device", "revoke-local", "--agent-subject", "agent-1", "--agent-instance", instance}),
                "selected agent identity is not paired");

  // These are one- and two-word commands given without the file key store, so they go straight to
  // RunBrantel; both fail before any state is needed.
  ExpectFailure(RunBrantel({"device"}, home.Env()), "usage: brantel device list|revoke-local [flags]");
  ExpectFailure(RunBrantel({"device", "remove"}, home.Env()), "unknown device command \"remove\"");
}

// Commands started together, as scripts start them: of two identity inits
// exactly one makes the identity and the other leaves no secret; a local
// revocation and a pairing of another device both land.
TEST_F(TrustTest, ConcurrentCommandsKeepEveryChange) {
  // bob's init runs on another thread while alice's runs here, so two brantel processes race for
  // the same default state.
  auto bob = std::async(std::launch::async, [&] { return Admin({"identity", "init", "--subject", "bob"}); });
  RunResult alice = Admin({"identity", "init", "--subject", "alice"});
  RunResult other = bob.get();
  // Exactly one init must succeed. The != of the two success flags fails when both or neither exit
  // with 0.
  ASSERT_NE(alice.exitCode == 0, other.exitCode == 0) << alice.err << other.err;
  const RunResult& made = alice.exitCode == 0 ? alice : other;
  ExpectFailure(alice.exitCode == 0 ? other : alice, "state already exists; refusing to replace identity");
  // The surviving identity is whichever init won, and show must print that winner's output.
  EXPECT_EQ(Admin({"identity", "show"}).out, made.out);
  const std::string keys = home.ConfigDir() + "/brantel/admin/keys";
  // Only one entry remains in the keys directory, so the losing init left no key behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(keys), std::filesystem::directory_iterator()), 1);

  MakeAgent("agent-1");
  MakeAgent("agent-2");
  const std::string instance = Pair("agent-1");
  ASSERT_FALSE(instance.empty());
  // agent-2 is taken up to its receipt first, so only its complete step races with agent-1's
  // revocation.
  const std::string second = PairUntilReceipt("agent-2");
  auto revoke = std::async(std::launch::async, [&] {
    return Admin({"device", "revoke-local", "--agent-subject", "agent-1", "--agent-instance", instance});
  });
  RunResult completed = Complete(second);
  EXPECT_EQ(completed.exitCode, 0) << completed.err;
  RunResult revoked = revoke.get();
  EXPECT_EQ(revoked.exitCode, 0) << revoked.err;

  auto list = nlohmann::json::parse(Admin({"device", "list", "--json"}).out);
  std::map<std::string, std::string> status;
  // Mapping subject to status checks that both changes landed, whatever order the two processes
  // wrote their state in.
  for (const auto& d : list) status[d["subject"]] = d["status"];
  EXPECT_EQ(status, (std::map<std::string, std::string>{{"agent-1", "revoked"}, {"agent-2", "paired"}}));
}

TEST_F(TrustTest, RefusedPairingArtifacts) {
  ASSERT_EQ(Admin({"identity", "init", "--subject", "alice"}).exitCode, 0);
  MakeAgent("agent-1");
  const std::string req = Path("r.request");
  // A single request serves every case below. Each faulty response is written to the same file and
  // overwritten by the next case.
  ASSERT_EQ(Admin({"pairing", "request", "--agent-bundle", Path("agent-1.bundle"), "--out", req}).exitCode, 0);

  auto confirm = [&](const std::string& response) {
    return Admin({"pairing", "confirm", "--request", req, "--response", response, "--out", Path("r.confirmation")});
  };
  // Each case names the pair-respond switches that produce a faulty response and the error that
  // confirm must then print.
  struct Case {
    const char* name;
    Words faults;
    std::string want;
  } cases[] = {
      {"profile", {"--profile", "brantel-v1-x25519mlkem768-ed25518"}, "invalid pairing response"},
      {"nonce 31", {"--nonce-size", "31"}, "invalid pairing response"},
      {"nonce 33", {"--nonce-size", "33"}, "invalid pairing response"},
      {"request digest", {"--wrong-request-digest"}, "invalid pairing response"},
      {"namespace", {"--foreign-namespace"}, "pairing namespace mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Respond("agent-1", req, Path("bad.response"), c.faults);
    // The Agent program writes the faulty response without complaint; only the Admin's confirm
    // refuses it.
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ExpectFailure(confirm(Path("bad.response")), c.want);
    // A refused confirm must leave no confirmation file, so each case starts from the same clean
    // state.
    EXPECT_FALSE(std::filesystem::exists(Path("r.confirmation")));
  }
  // Permissions that no valid pairing may hold fail when the record is
  // stored, before the confirmation is written.
  ASSERT_EQ(Respond("agent-1", req, Path("bad.response"), {"--file-root", "relative"}).exitCode, 0);
  // A relative file root passes response decoding but is refused when the record is stored, so
  // nothing is written.
  RunResult bad_root = confirm(Path("bad.response"));
  EXPECT_EQ(bad_root.exitCode, 1);
  // The record key starts with "agent:agent-1:" followed by a value not fixed here, so only the
  // start and end of the message are checked.
  EXPECT_TRUE(bad_root.err.starts_with("brantel: invalid pairing \"agent:agent-1:")) << bad_root.err;
  EXPECT_TRUE(bad_root.err.ends_with("\": invalid file transfer root\n")) << bad_root.err;
  EXPECT_FALSE(std::filesystem::exists(Path("r.confirmation")));
  EXPECT_EQ(Admin({"device", "list"}).out, "") << "nothing stored";

  // A confirmation made for another response of the same request.
  ASSERT_EQ(Respond("agent-1", req, Path("r.response")).exitCode, 0);
  // There are two responses to the same request, but the confirmation and receipt are made for r
  // only. Completing with s must be refused.
  ASSERT_EQ(Respond("agent-1", req, Path("s.response")).exitCode, 0);
  ASSERT_EQ(confirm(Path("r.response")).exitCode, 0);
  ASSERT_EQ(Receipt("agent-1", Path("r")).exitCode, 0);
  ExpectFailure(Admin({"pairing", "complete", "--request", req, "--response", Path("s.response"), "--confirmation",
                       Path("r.confirmation"), "--receipt", Path("r.receipt")}),
                "pairing confirmation does not match response");
  // A confirmation file given as the receipt decodes, but is no receipt.
  ExpectFailure(Admin({"pairing", "complete", "--request", req, "--response", Path("r.response"), "--confirmation",
                       Path("r.confirmation"), "--receipt", Path("r.confirmation")}),
                "pairing receipt does not match confirmation");

  // Each sub-command with missing flags is refused with a message naming what it needs. The one-
  // and two-word commands below go to RunBrantel directly.
  ExpectFailure(Admin({"pairing", "complete", "--request", req}), "all pairing artifacts are required");
  ExpectFailure(Admin({"pairing", "request", "extra", "--out", Path("x")}), "--agent-bundle and --out are required");
  ExpectFailure(Admin({"pairing", "confirm", "--request", req}), "--request, --response and --out are required");
  ExpectFailure(RunBrantel({"pairing"}, home.Env()), "pairing requires request, confirm, or complete");
  ExpectFailure(RunBrantel({"pairing", "accept"}, home.Env()), "unknown pairing command \"accept\"");
}

TEST_F(TrustTest, RequestForAnExpiredAgentBundle) {
  ASSERT_EQ(Admin({"identity", "init", "--subject", "alice"}).exitCode, 0);
  // This bundle was valid for 1h and issued 2h ago, so it expired an hour before the request. The
  // Admin refuses it and writes no request file.
  RunResult r = Agent({"generate", "--subject", "old", "--namespace", "default", "--bundle", Path("old.bundle"),
                       "--secrets", Path("old.secrets"), "--lifetime", "1h", "--issued-ago", "2h"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ExpectFailure(Admin({"pairing", "request", "--agent-bundle", Path("old.bundle"), "--out", Path("old.request")}),
                "identity bundle is outside its validity interval");
  EXPECT_FALSE(std::filesystem::exists(Path("old.request")));
}

TEST_F(TrustTest, DelegationBetweenTwoAdmins) {
  ASSERT_EQ(Admin({"identity", "init", "--subject", "alice"}).exitCode, 0);
  // bob is a second Admin with its own state and keys under Path("bob"). It exports its bundle so
  // alice can name it as delegate.
  ASSERT_EQ(Admin({"identity", "init", "--subject", "bob"}, "bob").exitCode, 0);
  ASSERT_EQ(Admin({"identity", "export", "--out", Path("bob.bundle")}, "bob").exitCode, 0);
  MakeAgent("agent-1");
  const std::string instance = Pair("agent-1", "", {"--file-root", "/srv", "--tcp-target", "127.0.0.1:22"});
  ASSERT_FALSE(instance.empty());

  const Words grant = {"authorization", "grant", "--delegate-bundle", Path("bob.bundle"), "--agent-subject",
                       "agent-1", "--agent-instance", instance, "--out", Path("grant")};
  auto with = [&](Words extra) {
    Words w = grant;
    w.insert(w.end(), extra.begin(), extra.end());
    return Admin(w);
  };
  // Both 721h and 0s give the same combined message, while 720h passes below.
  const std::string required = "--delegate-bundle, --out, exact Agent selection, and valid --valid-for are required";
  ExpectFailure(with({"--valid-for", "721h"}), required);
  ExpectFailure(with({"--valid-for", "0s"}), required);
  // A delegated root must be absolute and not "/", and a TCP target must be a literal IP:port
  // rather than a host name.
  ExpectFailure(with({"--allow-file-root", "srv"}), "file root \"srv\": root must be absolute");
  ExpectFailure(with({"--allow-file-root", "/"}), "file root \"/\": filesystem root cannot be a file transfer root");
  ExpectFailure(with({"--allow-tcp-target", "localhost:22"}), "TCP target \"localhost:22\" must be an exact IP:port");
  // Shell is not part of alice's pairing, so granting it is refused. None of these refusals writes
  // the grant file.
  ExpectFailure(with({"--allow-shell"}), "delegated permissions exceed the issuer's direct Agent pairing");
  EXPECT_FALSE(std::filesystem::exists(Path("grant")));

  RunResult granted = with({"--valid-for", "720h", "--allow-file-root", "/srv/app/", "--allow-file-root",
                            "/srv/app", "--allow-tcp-target", "127.0.0.1:022"});
  ASSERT_EQ(granted.exitCode, 0) << granted.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(granted.out, m,
                               std::regex("delegation=([0-9a-f]{32}) delegate=bob instance=\\S+ agent=agent-1 "
                                          "expires=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\n")))
      << granted.out;
  // The delegation id is taken from the grant output and must reappear in the install output,
  // bob's list and the revocation.
  const std::string id = m[1];

  // The grant names bob, so alice's own state cannot install it.
  ExpectFailure(Admin({"authorization", "install", "--grant", Path("grant")}),
                "delegation does not name this Admin identity");
  RunResult installed = Admin({"authorization", "install", "--grant", Path("grant")}, "bob");
  ASSERT_EQ(installed.exitCode, 0) << installed.err;
  EXPECT_EQ(installed.out, "installed delegation=" + id + " agent=agent-1 instance=" + instance + "\n");

  RunResult bob_list = Admin({"device", "list", "--json"}, "bob");
  auto list = nlohmann::json::parse(bob_list.out);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["authorization_kind"], "delegation");
  EXPECT_EQ(list[0]["authorization_id"], id);
  EXPECT_EQ(list[0]["issuer_subject"], "alice");
  // A delegated record's pairing id is the delegation id with a "delegation:" prefix, unlike a
  // direct pairing, where the two ids are equal.
  EXPECT_EQ(list[0]["pairing_id"], "delegation:" + id);
  EXPECT_EQ(list[0]["file_roots"], nlohmann::json::array({"/srv/app"}));
  EXPECT_EQ(list[0]["exact_tcp_targets"], nlohmann::json::array({"127.0.0.1:22"}));
  EXPECT_EQ(list[0]["diagnostic"], true);
  // Unlike the field list of a direct pairing, a delegation record carries expires_at.
  EXPECT_TRUE(list[0].contains("expires_at"));

  // Only alice, the issuer, can sign the revocation, so bob's attempt fails and alice's succeeds.
  ExpectFailure(Admin({"authorization", "revoke", "--grant", Path("grant"), "--out", Path("rev")}, "bob"),
                "only the grant issuer can sign its revocation");
  RunResult revoked = Admin({"authorization", "revoke", "--grant", Path("grant"), "--out", Path("rev")});
  ASSERT_EQ(revoked.exitCode, 0) << revoked.err;
  EXPECT_EQ(revoked.out, "revoked delegation=" + id + " reason=operator-revoked\n");
  EXPECT_TRUE(std::filesystem::exists(Path("rev")));

  // The grant-file flags are required, and the bare or unknown authorization commands go to
  // RunBrantel directly.
  ExpectFailure(Admin({"authorization", "install"}), "--grant is required");
  ExpectFailure(Admin({"authorization", "revoke", "--grant", Path("grant")}), "--grant and --out are required");
  ExpectFailure(RunBrantel({"authorization"}, home.Env()), "authorization requires grant, install, or revoke");
  ExpectFailure(RunBrantel({"authorization", "lend"}, home.Env()), "unknown authorization command \"lend\"");
}

}  // namespace
}  // namespace brantel::e2e
