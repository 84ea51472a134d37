// The session pool and the operation binding: the key's inputs, the
// expiry rules and the map limits without an Agent; the pooled road end to
// end with the test relay and the in-process test Agent serving logical
// streams.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/admincore/client.h"
#include "internal/admincore/pool.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/testing_tempdir.h"
#include "internal/identity/identity.h"
#include "internal/keystore/keystore.h"
#include "internal/netio/socket.h"
#include "internal/node/node.h"

namespace brantel::admincore {
namespace {

using namespace std::chrono_literals;
using base::Context;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Whole seconds since the Unix epoch, truncated by duration_cast; the pairing record's update
// stamp and the window bounds in ValidityWindowsBoundIt are set from it.
int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Grants every switch the tests rely on: diagnostics, shell, one file root and one TCP target. A
// test that needs a denial clears one switch on a copy, as the diagnostic test below does with
// Diagnostic.
state::Permission fullPermission() {
  state::Permission p;
  p.Diagnostic = true;
  p.Shell = true;
  p.FileRoots = {"/srv"};
  p.TCPTargets = {"127.0.0.1:22"};
  return p;
}

// The temporary stream is flushed and closed at the end of its own statement, so chmod acts on the
// finished file and leaves it readable and writable by the owner only.
void writePrivate(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::trunc) << text;
  ::chmod(path.c_str(), 0600);
}

// A local Admin identity in a temporary state with one paired Agent, a
// relay token file and a relay CA file.
class Pairing {
 public:
  // The order matters: the state and the local identity must exist before Put can load them, and
  // the Agent's bundle must exist before the record can name it. On a failure the constructor
  // reports it and returns early, leaving the later members default, so the test fails on its own
  // checks.
  explicit Pairing(state::Permission permission = fullPermission()) {
    keys_ = std::make_shared<keystore::FileStore>(dir_.Join("keys"));
    // The local identity's secret goes into the file key store under the "keys" directory, the
    // same directory that LocalConfig names as KeyDir.
    auto local = node::Init(StatePath(), keys_, "admin-1", "admin", "example-ns", 0ns, std::nullopt);
    if (!local) {
      ADD_FAILURE() << local.error().Text();
      return;
    }
    admin_ = local->Data.Local;
    // The Agent identity is only generated in memory; of it, only its bundle and that bundle's
    // digest enter the pairing record.
    auto agent = identity::Generate("agent-1", "agent", "example-ns", 0ns, std::nullopt);
    if (!agent) {
      ADD_FAILURE() << agent.error().Text();
      return;
    }
    agent_ = std::move(*agent);
    record_.Peer = agent_.bundle;
    auto digest = agent_.bundle.Digest();
    record_.PeerBundleDigest.assign(digest->begin(), digest->end());
    record_.Status = "paired";
    record_.Permissions = std::move(permission);
    record_.MinimumProfile = "brantel-v1-x25519mlkem768-ed25519";
    record_.PairingID = "0123456789abcdef0123456789abcdef";
    record_.UpdatedAtUnix = unixNow();
    // The record is written through the state file, so any Client built from LocalConfig reads it
    // on its next load.
    Put(record_);
    // This token is long enough to pass the length check that the "short" token in
    // AnyInputsFailureIsTheKeysFailure fails.
    WriteToken("relay-token-0123456789abcdef0123456789abcdef");
    // The key only hashes the CA file's bytes, so this text need not be a real certificate.
    writePrivate(CAPath(), "-----BEGIN CERTIFICATE-----\nnot parsed by the key\n-----END CERTIFICATE-----\n");
  }

  // Replaces the pairing record.
  void Put(const state::PairingRecord& rec) {
    // The state is loaded anew on each call so that the stored pairings come from disk. record_
    // changes only after the write succeeds, and an ASSERT failure returns from Put early.
    auto local = node::Load(StatePath(), keys_);
    ASSERT_TRUE(local) << local.error().Text();
    auto s = local->PutPairing(rec);
    ASSERT_TRUE(s) << s.error().Text();
    record_ = rec;
  }
  const state::PairingRecord& Record() const { return record_; }

  std::string StatePath() const { return dir_.Join("state.json"); }
  std::string TokenPath() const { return dir_.Join("token"); }
  std::string CAPath() const { return dir_.Join("relay-ca.pem"); }
  // The newline is appended here; the "token with other white space" case shows that surrounding
  // white space does not reach the key.
  void WriteToken(const std::string& token) { writePrivate(TokenPath(), token + "\n"); }

  // Settings with a relay that nobody needs to reach.
  Config LocalConfig() const {
    // KeyStore "file" makes PoolKeyCache stamp the identity secret instead of reading it every
    // time. The relay at loopback port 9 is only part of the binding and is never dialed by the
    // tests that keep it.
    Config c;
    c.StatePath = StatePath();
    c.KeyDir = dir_.Join("keys");
    c.KeyStore = "file";
    c.RelayURL = "wss://127.0.0.1:9/v1/connect";
    c.Route = "route-1";
    c.TokenFile = TokenPath();
    c.RelayCA = CAPath();
    c.ConnectTimeout = 60s;
    return c;
  }

  const identity::Generated& agent() const { return agent_; }
  const identity::Bundle& admin() const { return admin_; }
  const base::TestTempDir& dir() const { return dir_; }

 private:
  base::TestTempDir dir_;
  std::shared_ptr<keystore::FileStore> keys_;
  identity::Bundle admin_;
  identity::Generated agent_;
  state::PairingRecord record_;
};

// A failure is recorded with EXPECT, so the test goes on and reports any later mismatches too.
Client mustClient(const Config& c) {
  auto client = New(c);
  EXPECT_TRUE(client) << client.error().Text();
  return *client;
}

// running follows up, and broadcast and multicast are always set, so the flags part of the
// interface text differs only where a test changes it.
platform::Interface iface(std::string name, bool up, std::vector<platform::InterfacePrefix> prefixes) {
  platform::Interface i;
  i.name = std::move(name);
  i.up = up;
  i.prefixes = std::move(prefixes);
  i.broadcast = true;
  i.multicast = true;
  i.running = up;
  return i;
}

// An IPv4 prefix takes four address bytes and the prefix length in bits.
platform::InterfacePrefix v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, int bits) {
  platform::InterfacePrefix p;
  p.is4 = true;
  p.addr = {a, b, c, d};
  p.bits = bits;
  return p;
}

// is4 is left at its default and the address fills all 16 bytes.
platform::InterfacePrefix v6(std::array<uint8_t, 16> addr, int bits) {
  platform::InterfacePrefix p;
  p.addr = addr;
  p.bits = bits;
  return p;
}

// The list is captured by value, so every call returns the same interfaces whatever the machine
// has. That fixed set keeps the keys in the tests the same from one run to the next.
InterfaceLister listerOf(std::vector<platform::Interface> list) {
  return [list = std::move(list)]() -> Result<std::vector<platform::Interface>> { return list; };
}

std::vector<platform::Interface> someInterfaces() {
  platform::Interface lo = iface("lo", true, {v4(127, 0, 0, 1, 8), v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128)});
  lo.loopback = true;
  lo.broadcast = false;
  return {lo, iface("eth0", true, {v4(192, 168, 1, 20, 24)})};
}

// ---------------------------------------------------------------------------
// Binding and key

TEST(OperationBinding, IsTheDigestOfTheRecordsAndTheSettingsThatNameThePeer) {
  Pairing pairing;
  const Client base = mustClient(pairing.LocalConfig());
  // 64 lowercase hex characters encode a 32-byte digest.
  auto binding = base.OperationBinding();
  ASSERT_TRUE(binding) << binding.error().Text();
  EXPECT_THAT(*binding, MatchesRegex("[0-9a-f]{64}"));
  EXPECT_EQ(base.OperationBinding().value_or(""), *binding) << "the same inputs give the same binding";

  // The settings that choose a path or the idle time stay out of the
  // binding (they enter the key on their own); the others are in it.
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    bool changes_binding;
  };
  // Each case changes one setting on a fresh copy of LocalConfig. The flag says whether the
  // binding must move: the path and idle settings must not move it, while the settings that name
  // the relay, the route, the files or the key store must.
  const std::vector<Case> cases = {
      {"transport mode", [](Config& c) { c.TransportMode = "relay-only"; }, false},
      {"STUN servers", [](Config& c) { c.P2PSTUN = {"stun:192.0.2.1:3478"}; }, false},
      {"port prediction", [](Config& c) { c.P2PPortPrediction = true; }, false},
      {"idle minutes", [](Config& c) { c.ConnectionIdleMinutes = 30; }, false},
      {"connect time-out", [](Config& c) { c.ConnectTimeout = 5s; }, false},
      {"reuse", [](Config& c) { c.Reuse = true; }, false},
      {"broker socket", [](Config& c) { c.BrokerSocket = "/tmp/core.sock"; }, false},
      {"relay URL", [](Config& c) { c.RelayURL = "wss://127.0.0.1:10/v1/connect"; }, true},
      {"route", [](Config& c) { c.Route = "route-2"; }, true},
      {"token file path", [](Config& c) { c.TokenFile += "-other"; }, true},
      {"relay CA path", [](Config& c) { c.RelayCA.clear(); }, true},
      {"relay server name", [](Config& c) { c.RelayServerName = "relay.example"; }, true},
      {"key store", [](Config& c) { c.KeyDir += "/."; }, true},
  };
  for (const Case& tc : cases) {
    Config c = pairing.LocalConfig();
    tc.change(c);
    auto other = mustClient(c).OperationBinding();
    ASSERT_TRUE(other) << tc.name << ": " << other.error().Text();
    if (tc.changes_binding)
      EXPECT_NE(*other, *binding) << tc.name;
    else
      EXPECT_EQ(*other, *binding) << tc.name;
  }

  // A changed pairing record changes it.
  state::PairingRecord rec = pairing.Record();
  // base is reused without being rebuilt, so the new binding shows that OperationBinding reads the
  // state file again on each call.
  rec.Permissions.Shell = false;
  pairing.Put(rec);
  auto changed = base.OperationBinding();
  ASSERT_TRUE(changed);
  EXPECT_NE(*changed, *binding);
}

TEST(OperationBinding, ValidityWindowsBoundIt) {
  Pairing pairing;
  const Client client = mustClient(pairing.LocalConfig());
  // The test reads the bounds from the generated bundles, so it does not depend on their
  // lifetimes.
  const int64_t admin_after = pairing.admin().NotAfterUnix;
  const int64_t agent_before = pairing.agent().bundle.NotBeforeUnix;
  auto at = [](int64_t unix_seconds) {
    return base::FakeWallClock(base::WallClock::TimePoint(std::chrono::seconds(unix_seconds)));
  };
  const int64_t now = unixNow();
  EXPECT_TRUE(client.OperationBinding(at(now)));
  // The local bundle's not-after and the Agent bundle's not-before.
  EXPECT_EQ(client.OperationBinding(at(admin_after)).error().Text(), "operation authorization expired");
  // One second before the Agent bundle's not-before fails and one second after it holds.
  EXPECT_EQ(client.OperationBinding(at(agent_before - 1)).error().Text(), "operation authorization expired");
  EXPECT_TRUE(client.OperationBinding(at(agent_before + 1)));

  // The record's window: not-after 0 is open, otherwise exclusive.
  state::PairingRecord rec = pairing.Record();
  // A window of 20 seconds around now: now + 10 is already outside it, because the upper bound is
  // exclusive, and now - 11 lies before its start.
  rec.NotBeforeUnix = now - 10;
  rec.NotAfterUnix = now + 10;
  pairing.Put(rec);
  EXPECT_TRUE(client.OperationBinding(at(now)));
  EXPECT_EQ(client.OperationBinding(at(now + 10)).error().Text(), "operation authorization expired");
  EXPECT_EQ(client.OperationBinding(at(now - 11)).error().Text(), "operation authorization expired");

  // Load and pairing failures as they are.
  Config other = pairing.LocalConfig();
  // The subject and instance select an Agent with no pairing in the state, which fails before any
  // window is checked.
  other.AgentSubject = "agent-2";
  other.AgentInstance = "instance-2";
  EXPECT_EQ(mustClient(other).OperationBinding().error().Text(), "selected agent identity is not paired");
  Config missing = pairing.LocalConfig();
  // A missing state file keeps its own error kind, ErrNotExist, so callers can test for it with
  // base::Is.
  missing.StatePath += ".missing";
  EXPECT_TRUE(base::Is(mustClient(missing).OperationBinding().error(), state::ErrNotExist()));
}

TEST(ReuseBinding, EachInputChangesTheKey) {
  Pairing pairing;
  const base::WallClock& wall = base::SystemWallClock();
  const InterfaceLister interfaces = listerOf(someInterfaces());
  // A new client for each key, so no cached state carries over between cases.
  auto keyOf = [&](const Config& c, const InterfaceLister& l) { return mustClient(c).reuseBinding(wall, l); };
  auto key = keyOf(pairing.LocalConfig(), interfaces);
  ASSERT_TRUE(key) << key.error().Text();
  EXPECT_THAT(*key, MatchesRegex("[0-9a-f]{64}"));
  // The key hashes more than the binding alone, so the two digests differ.
  EXPECT_NE(*key, *mustClient(pairing.LocalConfig()).OperationBinding());

  struct Case {
    std::string name;
    std::function<void(Config&)> config;
    std::function<void(std::vector<platform::Interface>&)> networks;
    std::function<void()> files;
    bool changes;
  };
  auto none = [](Config&) {};
  auto same = [](std::vector<platform::Interface>&) {};
  auto nothing = [] {};
  // Each case changes one input: a setting, the interface list or a file on disk. The flag says
  // whether the key must change. An idle setting of 0 and of 60 give the same key, and so do the
  // default transport mode and... the default transport mode is not the same as an explicit
  // "auto". The key does not depend on the interfaces' order, on interfaces that are down or have
  // no address, or on white space around the token.
  const std::vector<Case> cases = {
      {"transport mode auto", [](Config& c) { c.TransportMode = "auto"; }, same, nothing, true},
      {"transport mode relay-only", [](Config& c) { c.TransportMode = "relay-only"; }, same, nothing, true},
      {"STUN server", [](Config& c) { c.P2PSTUN = {"stun:192.0.2.1:3478"}; }, same, nothing, true},
      {"STUN order", [](Config& c) { c.P2PSTUN = {"stun:192.0.2.2:3478", "stun:192.0.2.1:3478"}; }, same, nothing, true},
      {"port prediction", [](Config& c) { c.P2PPortPrediction = true; }, same, nothing, true},
      {"idle 30 minutes", [](Config& c) { c.ConnectionIdleMinutes = 30; }, same, nothing, true},
      {"idle 60 minutes is the default", [](Config& c) { c.ConnectionIdleMinutes = 60; }, same, nothing, false},
      {"connect time-out", [](Config& c) { c.ConnectTimeout = 5s; }, same, nothing, false},
      {"binding (route)", [](Config& c) { c.Route = "route-2"; }, same, nothing, true},
      {"no relay CA", [](Config& c) { c.RelayCA.clear(); }, same, nothing, true},
      {"interface address", none,
       [](std::vector<platform::Interface>& l) { l[1].prefixes[0] = v4(192, 168, 1, 21, 24); }, nothing, true},
      {"prefix length", none, [](std::vector<platform::Interface>& l) { l[1].prefixes[0].bits = 16; }, nothing,
       true},
      {"interface name", none, [](std::vector<platform::Interface>& l) { l[1].name = "eth1"; }, nothing, true},
      {"interface flag", none, [](std::vector<platform::Interface>& l) { l[1].pointtopoint = true; }, nothing,
       true},
      {"another address", none,
       [](std::vector<platform::Interface>& l) { l[1].prefixes.push_back(v4(10, 0, 0, 2, 8)); }, nothing, true},
      {"interface down", none, [](std::vector<platform::Interface>& l) { l[1].up = false; }, nothing, true},
      {"interfaces listed in another order", none,
       [](std::vector<platform::Interface>& l) { std::swap(l[0], l[1]); }, nothing, false},
      {"an interface that is down", none,
       [](std::vector<platform::Interface>& l) { l.push_back(iface("wlan0", false, {v4(10, 1, 1, 1, 24)})); },
       nothing, false},
      {"an interface without addresses", none,
       [](std::vector<platform::Interface>& l) { l.push_back(iface("tun0", true, {})); }, nothing, false},
      {"token", none, same, [&] { pairing.WriteToken("relay-token-changed-0123456789abcdef0123456789"); }, true},
      {"token with other white space", none, same,
       [&] { writePrivate(pairing.TokenPath(), "  relay-token-0123456789abcdef0123456789abcdef\n\n"); }, false},
      {"relay CA bytes", none, same, [&] { writePrivate(pairing.CAPath(), "other roots\n"); }, true},
      {"pairing", none, same,
       [&] {
         state::PairingRecord rec = pairing.Record();
         rec.Permissions.TCPTargets.push_back("127.0.0.1:80");
         pairing.Put(rec);
       },
       true},
  };
  const std::string token_before = "relay-token-0123456789abcdef0123456789abcdef";
  const std::string ca_before = "-----BEGIN CERTIFICATE-----\nnot parsed by the key\n-----END CERTIFICATE-----\n";
  const state::PairingRecord record_before = pairing.Record();
  // The config and interface changes act only on copies, but the file changes stay on disk, so
  // every iteration restores the token, the CA and the record before the next case.
  for (const Case& tc : cases) {
    Config c = pairing.LocalConfig();
    tc.config(c);
    std::vector<platform::Interface> list = someInterfaces();
    tc.networks(list);
    tc.files();
    auto other = keyOf(c, listerOf(list));
    ASSERT_TRUE(other) << tc.name << ": " << other.error().Text();
    if (tc.changes)
      EXPECT_NE(*other, *key) << tc.name;
    else
      EXPECT_EQ(*other, *key) << tc.name;
    // Back to the first inputs.
    pairing.WriteToken(token_before);
    writePrivate(pairing.CAPath(), ca_before);
    // The record is written again only when a case changed its permissions, because Put rewrites
    // the state file.
    if (!(pairing.Record().Permissions == record_before.Permissions)) pairing.Put(record_before);
    // The restored inputs must give the first key again; otherwise every later case would be
    // compared against a moved baseline.
    ASSERT_EQ(keyOf(pairing.LocalConfig(), interfaces).value_or(""), *key) << tc.name;
  }
}

TEST(ReuseBinding, AnyInputsFailureIsTheKeysFailure) {
  Pairing pairing;
  const base::WallClock& wall = base::SystemWallClock();
  const InterfaceLister interfaces = listerOf(someInterfaces());

  Config no_token = pairing.LocalConfig();
  no_token.TokenFile += ".missing";
  auto k = mustClient(no_token).reuseBinding(wall, interfaces);
  ASSERT_FALSE(k);
  // The system's error text for a missing token file passes through unchanged.
  EXPECT_THAT(k.error().Text(), HasSubstr("no such file or directory"));

  writePrivate(pairing.TokenPath(), "short\n");
  k = mustClient(pairing.LocalConfig()).reuseBinding(wall, interfaces);
  ASSERT_FALSE(k);
  // A token file that is read but too short fails with the reader's own length error.
  EXPECT_EQ(k.error().Text(), "secret file has invalid length");
  pairing.WriteToken("relay-token-0123456789abcdef0123456789abcdef");

  Config no_ca = pairing.LocalConfig();
  no_ca.RelayCA += ".missing";
  k = mustClient(no_ca).reuseBinding(wall, interfaces);
  ASSERT_FALSE(k);
  EXPECT_THAT(k.error().Text(), HasSubstr("no such file or directory"));

  // An interface lister's failure becomes the key's failure with its text unchanged.
  k = mustClient(pairing.LocalConfig()).reuseBinding(wall, [] {
    return Result<std::vector<platform::Interface>>(base::Fail("getifaddrs: operation not permitted"));
  });
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().Text(), "getifaddrs: operation not permitted");

  // A clock at Unix second 1 lies before every bundle's not-before, so the binding has expired.
  k = mustClient(pairing.LocalConfig())
          .reuseBinding(base::FakeWallClock(base::WallClock::TimePoint(std::chrono::seconds(1))), interfaces);
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().Text(), "operation authorization expired");

  // The machine's own interfaces serve by default.
  EXPECT_TRUE(mustClient(pairing.LocalConfig()).reuseBinding());
}

// ---------------------------------------------------------------------------
// Expiry

TEST(ReusableParent, ExpiresByWallStepAgeAndIdleTime) {
  Pairing pairing;
  // The wall clock and the steady clock are separate bases, so later() can move them apart. That
  // lets a case step the wall clock backwards while steady time still runs forward.
  const poolTime t0{base::WallClock::TimePoint(std::chrono::seconds(1767225600)),
                    base::SteadyClock::TimePoint(std::chrono::hours(10))};
  auto later = [&](std::chrono::nanoseconds wall, std::chrono::nanoseconds steady) {
    return poolTime{t0.wall + std::chrono::duration_cast<base::WallClock::TimePoint::duration>(wall),
                    t0.steady + steady};
  };
  struct Case {
    std::string name;
    int idle_minutes;
    int active;
    std::chrono::nanoseconds last_after;  // since created
    poolTime now;
    bool expired;
  };
  // Worked limits: the age limit is 4 hours of steady time even with streams open. Idle time
  // counts from the last release: released at minute 59 and checked at 119 is 60 idle minutes,
  // which is expired under the default of 60 that idle_minutes 0 selects. The wall clock going
  // back even 1 ns before creation ends the parent.
  const std::vector<Case> cases = {
      {"fresh", 0, 0, 0ns, t0, false},
      {"wall clock 1 ns before creation", 0, 1, 0ns, later(-1ns, 1s), true},
      {"wall clock at creation", 0, 1, 0ns, later(0ns, 1s), false},
      {"just under 4 hours with streams", 0, 3, 0ns, later(0ns, 4h - 1ns), false},
      {"4 hours with streams", 0, 3, 0ns, later(0ns, 4h), true},
      {"idle 59 minutes of the default 60", 0, 0, 0ns, later(0ns, 59min), false},
      {"idle 60 minutes of the default 60", 0, 0, 0ns, later(0ns, 60min), true},
      {"60 minutes with a stream", 0, 1, 0ns, later(0ns, 60min), false},
      {"released at minute 59, checked at 60", 0, 0, 59min, later(0ns, 60min), false},
      {"released at minute 59, checked at 119", 0, 0, 59min, later(0ns, 119min), true},
      {"idle 30 of 30 minutes", 30, 0, 0ns, later(0ns, 30min), true},
      {"idle 29 of 30 minutes", 30, 0, 0ns, later(0ns, 29min), false},
      {"idle 120 minutes live after 2 h - 1 ns", 120, 0, 0ns, later(0ns, 120min - 1ns), false},
  };
  for (const Case& tc : cases) {
    Config c = pairing.LocalConfig();
    c.ConnectionIdleMinutes = tc.idle_minutes;
    // Each case builds the parent from t0, with the last activity at t0 plus last_after and with
    // the case's count of active streams.
    reusableParent p{mustClient(c), t0, later(0ns, tc.last_after), tc.active, nullptr, {}};
    EXPECT_EQ(p.expired(tc.now), tc.expired) << tc.name;
  }
}

// ---------------------------------------------------------------------------
// The map without an Agent

// A TCP listener that never accepts: relay dials toward it hang in the TLS
// handshake until their context ends.
class BlackHole {
 public:
  // Port 0 asks for any free port. The kernel still completes TCP connections into the backlog, so
  // a dial succeeds and then waits in the TLS handshake.
  BlackHole() {
    auto l = netio::Listener::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(l) << l.error().Text();
    if (l) listener_ = std::move(*l);
  }
  std::string URL() const { return "wss://" + listener_->Addr().address + "/v1/connect"; }

 private:
  std::unique_ptr<netio::Listener> listener_;
};

TEST(SessionPool, PairingWithoutTheDiagnosticSwitchNeverCreatesAnEntry) {
  state::Permission p = fullPermission();
  p.Diagnostic = false;
  Pairing pairing(p);
  BlackHole hole;
  Config c = pairing.LocalConfig();
  c.RelayURL = hole.URL();
  c.RelayCA.clear();
  // A short time-out so that the fresh road's rendezvous fails within the test.
  c.ConnectTimeout = 1500ms;
  SessionPool pool;
  // Without the diagnostic switch, the shell stream is opened without any pool entry; its failure
  // is the relay timeout, and the pool stays empty.
  auto s = pool.open(base::Background(), mustClient(c), "shell");
  ASSERT_FALSE(s);
  // The fresh road's own failure: a relay rendezvous that never came.
  EXPECT_THAT(s.error().Text(), HasSubstr("relay rendezvous failed before timeout"));
  EXPECT_EQ(pool.size(), 0u);
  // The stream checks come first, before any pool state.
  s = pool.open(base::Background(), mustClient(c), "diagnostic");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "paired Agent does not authorize diagnostics");
  s = pool.open(base::Background(), mustClient(c), "exec");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "unsupported secure stream type");
  EXPECT_EQ(pool.size(), 0u);
}

TEST(SessionPool, SixtyFourEntriesFillThePool) {
  Pairing pairing;
  BlackHole hole;
  SessionPool pool;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Sixty-four keys (one per idle setting), each opening its first parent
  // toward a relay that never answers.
  std::vector<std::future<Result<SecureSession>>> openings;
  // Each idle setting from 1 to kPoolMaxEntries gives a distinct key, and so a distinct entry. ctx
  // is copied into each task, and every open hangs at the black hole until it is canceled.
  for (int minutes = 1; minutes <= static_cast<int>(kPoolMaxEntries); ++minutes) {
    Config c = pairing.LocalConfig();
    c.RelayURL = hole.URL();
    c.RelayCA.clear();
    c.ConnectionIdleMinutes = minutes;
    openings.push_back(std::async(std::launch::async, [&pool, ctx = ctx, client = mustClient(c)] {
      return pool.open(ctx, client, "file");
    }));
  }
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (pool.size() < kPoolMaxEntries && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(pool.size(), kPoolMaxEntries);
  // While they are opening the broker still counts without waiting.
  EXPECT_EQ(pool.activeParents(), 0);

  Config c = pairing.LocalConfig();
  c.RelayURL = hole.URL();
  c.RelayCA.clear();
  // Minute 65 is a new key, and the full pool refuses it at once.
  c.ConnectionIdleMinutes = 65;
  auto s = pool.open(base::Background(), mustClient(c), "file");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "secure connection pool is full");

  // Canceling the shared context ends all 64 openings with ErrCanceled.
  cancel();
  for (auto& f : openings) {
    auto r = f.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled())) << r.error().Text();
  }
  // A failed first parent closes and removes its entry.
  EXPECT_EQ(pool.size(), 0u);
}

TEST(SessionPool, AnEndedRequestContextEndsTheOpening) {
  Pairing pairing;
  SessionPool pool;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The context has already ended before open is called, so open returns at once with the
  // context's error and adds no entry.
  cancel();
  auto s = pool.open(ctx, mustClient(pairing.LocalConfig()), "file");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "context canceled");
  EXPECT_EQ(pool.size(), 0u);
}

}  // namespace
}  // namespace brantel::admincore
