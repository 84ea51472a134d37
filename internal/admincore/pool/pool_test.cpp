// The session pool and the operation binding: the key's inputs, the
// parents' expiry and the map limits without an Agent; the pooled road end
// to end with the test relay and the in-process test Agent serving logical
// streams. The path machine alone is tested in pool_machine_test.cpp.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/admincore/client.h"
#include "internal/admincore/ice_hints.h"
#include "internal/admincore/pool/pool.h"
#include "internal/admincore/pool_key.h"
#include "internal/admincore/released_conn.h"
#include "internal/admincore/trace.h"
#include "internal/admincore/session_testing.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/testing_tempdir.h"
#include "internal/identity/identity.h"
#include "internal/keystore/keystore.h"
#include "internal/netio/socket.h"
#include "internal/node/node.h"
#include "internal/transport/directtcp/offer.h"
#include "tests/peers/agent/direct_agent.h"
#include "tests/peers/agent/ice_agent.h"
#include "tests/peers/agent/quic_agent.h"
#include "tests/peers/tcp/server.h"
#include "internal/netio/tls.h"
#include "internal/securechannel/securechannel.h"
#include "internal/transport/ice/offer.h"
#include "internal/transport/ice/options.h"
#include "internal/transport/quic/quic.h"

namespace brantel::admincore {
namespace {

using namespace std::chrono_literals;
using base::Context;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Truncates or creates the file and writes the text, then sets mode 0600 so only the owner may
// read or write it. The mode is set after the write, so the file exists by then. Neither the write
// nor the chmod result is checked.
void writePrivate(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::trunc) << text;
  ::chmod(path.c_str(), 0600);
}

// The token every key test starts from. keyConfig writes it only when the token file is missing,
// so a case that rewrites the token must write this value back itself. The reuse-key loop does
// that after every case, and asserts that the key returns to its first value.
const std::string kToken = "relay-token-0123456789abcdef0123456789abcdef";
// The CA file's bytes go into the reuse key as they are, and nothing parses them there. Any text
// serves, and the "relay CA bytes" case shows that other bytes give another key.
const std::string kCAText = "-----BEGIN CERTIFICATE-----\nnot parsed by the key\n-----END CERTIFICATE-----\n";

// Settings with a relay that nobody needs to reach, its token file and a
// relay CA file (both written when missing).
Config keyConfig(Pairing& pairing) {
  // Both files are written only when absent, so a case that changed one keeps its change across
  // later keyConfig calls until the test restores it.
  if (::access(pairing.Join("token").c_str(), F_OK) != 0) pairing.WriteToken(kToken);
  if (::access(pairing.Join("relay-ca.pem").c_str(), F_OK) != 0) writePrivate(pairing.Join("relay-ca.pem"), kCAText);
  Config c = pairing.LocalConfig();
  // No test built on keyConfig alone dials this relay. The URL only has to be accepted by New and
  // feed the binding and the key. The relay tests swap in the black hole's or the shared relay's
  // URL instead.
  c.RelayURL = "wss://127.0.0.1:9/v1/connect";
  c.Route = "route-1";
  c.TokenFile = pairing.Join("token");
  c.RelayCA = pairing.Join("relay-ca.pem");
  // The binding and reuse-key cases show the connect time-out enters neither, so this value
  // changes no digest. It only bounds openings in tests that do dial.
  c.ConnectTimeout = 60s;
  return c;
}

// Builds a Client from the settings. A failure is recorded with its error text through EXPECT, and
// the test goes on, instead of stopping there.
Client mustClient(const Config& c) {
  auto client = New(c);
  EXPECT_TRUE(client) << client.error().Text();
  return *client;
}

// An interface with broadcast and multicast set and running equal to up. The interfaces cases
// change single fields of these to see which ones reach the reuse key.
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

// An IPv4 prefix from four octets and a prefix length. v4(192, 168, 1, 20, 24), for example, is
// eth0's address in someInterfaces.
platform::InterfacePrefix v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, int bits) {
  platform::InterfacePrefix p;
  p.is4 = true;
  p.addr = {a, b, c, d};
  p.bits = bits;
  return p;
}

// Unlike v4, this leaves is4 at the struct's default and fills all sixteen address bytes.
platform::InterfacePrefix v6(std::array<uint8_t, 16> addr, int bits) {
  platform::InterfacePrefix p;
  p.addr = addr;
  p.bits = bits;
  return p;
}

// A lister that returns a copy of the captured list on every call and never fails. The key
// therefore sees the same interfaces each time, unlike the machine's own listing.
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
  // A fresh pairing directory with its records and identities.
  Pairing pairing;
  const Client base = mustClient(keyConfig(pairing));
  auto binding = base.OperationBinding();
  ASSERT_TRUE(binding) << binding.error().Text();
  // The binding is 64 lowercase hex characters. Asking again with the same inputs gives the same
  // string, so nothing random or time-dependent enters it while the windows hold.
  EXPECT_THAT(*binding, MatchesRegex("[0-9a-f]{64}"));
  EXPECT_EQ(base.OperationBinding().value_or(""), *binding) << "the same inputs give the same binding";

  // The settings that choose a path or the idle time stay out of the
  // binding (they enter the key on their own); the others are in it.
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    bool changes_binding;
  };
  // The first seven settings choose a path, the idle time, the reuse switch or the broker, and
  // must leave the binding alone. The last six name the relay, the route, the secret files' paths
  // or the key store, and must change it.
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
  // Each case starts from unchanged settings, so exactly one setting differs from the base
  // client's.
  for (const Case& tc : cases) {
    Config c = keyConfig(pairing);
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
  // The base client is not rebuilt: its next binding differs, so the binding reads the pairing
  // record again on each call instead of keeping the one it saw first.
  rec.Permissions.Shell = false;
  pairing.Put(rec);
  auto changed = base.OperationBinding();
  ASSERT_TRUE(changed);
  EXPECT_NE(*changed, *binding);
}

TEST(OperationBinding, ValidityWindowsBoundIt) {
  Pairing pairing;
  const Client client = mustClient(keyConfig(pairing));
  // The admin bundle's not-after and the Agent bundle's not-before, the two edges that the next
  // checks probe.
  const int64_t admin_after = pairing.admin().NotAfterUnix;
  const int64_t agent_before = pairing.agent().bundle.NotBeforeUnix;
  // A fake wall clock fixed at the given Unix second, passed in place of the real time.
  auto at = [](int64_t unix_seconds) {
    return base::FakeWallClock(base::WallClock::TimePoint(std::chrono::seconds(unix_seconds)));
  };
  const int64_t now = unixNow();
  EXPECT_TRUE(client.OperationBinding(at(now)));
  // The local bundle's not-after and the Agent bundle's not-before.
  EXPECT_EQ(client.OperationBinding(at(admin_after)).error().Text(), "operation authorization expired");
  EXPECT_EQ(client.OperationBinding(at(agent_before - 1)).error().Text(), "operation authorization expired");
  EXPECT_TRUE(client.OperationBinding(at(agent_before + 1)));

  // The record's window: not-after 0 is open, otherwise exclusive.
  state::PairingRecord rec = pairing.Record();
  // A record window of twenty seconds around now: now+10 is refused, since the not-after is
  // exclusive, and now-11 falls before the not-before.
  rec.NotBeforeUnix = now - 10;
  rec.NotAfterUnix = now + 10;
  pairing.Put(rec);
  EXPECT_TRUE(client.OperationBinding(at(now)));
  EXPECT_EQ(client.OperationBinding(at(now + 10)).error().Text(), "operation authorization expired");
  EXPECT_EQ(client.OperationBinding(at(now - 11)).error().Text(), "operation authorization expired");

  // Load and pairing failures as they are.
  Config other = keyConfig(pairing);
  // A subject and instance the pairing never recorded give the pairing error text, not an expiry.
  other.AgentSubject = "agent-2";
  other.AgentInstance = "instance-2";
  EXPECT_EQ(mustClient(other).OperationBinding().error().Text(), "selected agent identity is not paired");
  Config missing = keyConfig(pairing);
  // A state path that does not exist surfaces the state store's not-exist error, which base::Is
  // still matches through the binding.
  missing.StatePath += ".missing";
  EXPECT_TRUE(base::Is(mustClient(missing).OperationBinding().error(), state::ErrNotExist()));
}

TEST(ReuseBinding, EachInputChangesTheKey) {
  Pairing pairing;
  const base::WallClock& wall = base::SystemWallClock();
  const InterfaceLister interfaces = listerOf(someInterfaces());
  // Builds a new Client for every key, so no cached value can hide a change between cases.
  auto keyOf = [&](const Config& c, const InterfaceLister& l) { return mustClient(c).reuseBinding(wall, l); };
  auto key = keyOf(keyConfig(pairing), interfaces);
  ASSERT_TRUE(key) << key.error().Text();
  EXPECT_THAT(*key, MatchesRegex("[0-9a-f]{64}"));
  // The reuse key and the operation binding share the 64-hex form, yet differ for the same
  // settings.
  EXPECT_NE(*key, *mustClient(keyConfig(pairing)).OperationBinding());

  // A case changes the settings, the interface list, the files on disk, or one of them, and says
  // whether the key must move.
  struct Case {
    std::string name;
    std::function<void(Config&)> config;
    std::function<void(std::vector<platform::Interface>&)> networks;
    std::function<void()> files;
    bool changes;
  };
  // No-op hooks for the parts a case leaves as they are.
  auto none = [](Config&) {};
  auto same = [](std::vector<platform::Interface>&) {};
  auto nothing = [] {};
  // Worked pairs from this table: an unset idle time and 60 minutes give the same key, while 30
  // minutes does not. Whitespace around the same token gives the same key, while other token text
  // does not. Down interfaces, interfaces without addresses and another listing order leave the
  // key, while any change to an up interface's address, prefix, name or flag moves it.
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
       [&] { writePrivate(pairing.Join("token"), "  relay-token-0123456789abcdef0123456789abcdef\n\n"); }, false},
      {"relay CA bytes", none, same, [&] { writePrivate(pairing.Join("relay-ca.pem"), "other roots\n"); }, true},
      {"pairing", none, same,
       [&] {
         state::PairingRecord rec = pairing.Record();
         rec.Permissions.TCPTargets.push_back("127.0.0.1:80");
         pairing.Put(rec);
       },
       true},
  };
  // The permissions as first written, used to undo the "pairing" case.
  const state::PairingRecord record_before = pairing.Record();
  for (const Case& tc : cases) {
    Config c = keyConfig(pairing);
    tc.config(c);
    std::vector<platform::Interface> list = someInterfaces();
    tc.networks(list);
    // The file hook runs before the key is taken, so the key reads what the case wrote.
    tc.files();
    auto other = keyOf(c, listerOf(list));
    ASSERT_TRUE(other) << tc.name << ": " << other.error().Text();
    if (tc.changes)
      EXPECT_NE(*other, *key) << tc.name;
    else
      EXPECT_EQ(*other, *key) << tc.name;
    // Back to the first inputs.
    pairing.WriteToken(kToken);
    writePrivate(pairing.Join("relay-ca.pem"), kCAText);
    // Only the "pairing" case alters the permissions, so the record is written again only after
    // it.
    if (!(pairing.Record().Permissions == record_before.Permissions)) pairing.Put(record_before);
    ASSERT_EQ(keyOf(keyConfig(pairing), interfaces).value_or(""), *key) << tc.name;
  }
}

// Each input that fails to load fails the whole key with that input's own error, and no partial
// key is returned.
TEST(ReuseBinding, AnyInputsFailureIsTheKeysFailure) {
  Pairing pairing;
  const base::WallClock& wall = base::SystemWallClock();
  const InterfaceLister interfaces = listerOf(someInterfaces());

  Config no_token = keyConfig(pairing);
  no_token.TokenFile += ".missing";
  auto k = mustClient(no_token).reuseBinding(wall, interfaces);
  ASSERT_FALSE(k);
  EXPECT_THAT(k.error().Text(), HasSubstr("no such file or directory"));

  // A readable token that is too short is refused for its length. The good token is restored at
  // once for the cases that follow.
  writePrivate(pairing.Join("token"), "short\n");
  k = mustClient(keyConfig(pairing)).reuseBinding(wall, interfaces);
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().Text(), "secret file has invalid length");
  pairing.WriteToken(kToken);

  Config no_ca = keyConfig(pairing);
  no_ca.RelayCA += ".missing";
  k = mustClient(no_ca).reuseBinding(wall, interfaces);
  ASSERT_FALSE(k);
  EXPECT_THAT(k.error().Text(), HasSubstr("no such file or directory"));

  // The lister's error text comes back unchanged as the key's error.
  k = mustClient(keyConfig(pairing)).reuseBinding(wall, [] {
    return Result<std::vector<platform::Interface>>(base::Fail("getifaddrs: operation not permitted"));
  });
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().Text(), "getifaddrs: operation not permitted");

  // A wall clock one second after the Unix epoch lies before the bundles' windows, so the key
  // fails as the binding would.
  k = mustClient(keyConfig(pairing))
          .reuseBinding(base::FakeWallClock(base::WallClock::TimePoint(std::chrono::seconds(1))), interfaces);
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().Text(), "operation authorization expired");

  // The machine's own interfaces serve by default.
  EXPECT_TRUE(mustClient(keyConfig(pairing)).reuseBinding());
}

// The relay CA is read like every other input, in the command (the outer
// TLS) and in the broker (the pool key): a FIFO, a device or a huge file
// is refused at once instead of hanging or filling memory, while a public
// CA file of any mode up to the limit serves.
TEST(RelayCAFile, OnlyARegularFileUpToOneMebibyteIsRead) {
  // Each bad CA path is checked twice, through the outer TLS and through the pool key, and both
  // must give the same text.
  Pairing pairing;
  const InterfaceLister interfaces = listerOf(someInterfaces());
  const std::string fifo = pairing.Join("ca.fifo"), sparse = pairing.Join("ca.sparse"),
                    over = pairing.Join("ca.over"), full = pairing.Join("ca.full");
  // A FIFO would block a plain open-and-read until a writer came. The expected text shows it is
  // refused as not a regular file.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // Writes the CA text and then truncates to the size. A larger size extends the file with a hole,
  // so even a 2 GiB file takes almost no disk.
  auto sized = [](const std::string& path, off_t size) {
    std::ofstream(path) << kCAText;
    ASSERT_EQ(::truncate(path.c_str(), size), 0);
  };
  // off_t{2} << 30 is 2147483648 bytes, far over the limit. The refusal must come from the file's
  // size, not from reading it.
  sized(sparse, off_t{2} << 30);
  // One byte over the limit and exactly at it: the first is refused and the second is read.
  sized(over, kMaxRelayCASize + 1);
  sized(full, kMaxRelayCASize);
  // A file that others can also read is still accepted, so the mode does not gate the CA file the
  // way the token's length gates the token.
  ASSERT_EQ(::chmod(full.c_str(), 0644), 0);

  // The limit as the error text writes it, the same number for every over-large case.
  const std::string larger = " is larger than 1048576 bytes";
  struct Case {
    std::string path, want;
  } cases[] = {
      {fifo, fifo + " is not a regular file"},
      {"/dev/zero", "/dev/zero is not a regular file"},
      {sparse, sparse + larger},
      {over, over + larger},
  };
  for (const Case& tc : cases) {
    // The outer TLS is built with an empty second argument, and only the CA path is under test
    // here.
    auto tls = outerTLS(tc.path, "");
    ASSERT_FALSE(tls) << tc.path;
    EXPECT_EQ(tls.error().Text(), tc.want);
    Config c = keyConfig(pairing);
    c.RelayCA = tc.path;
    // The same path through the key must fail with the identical text.
    auto key = mustClient(c).reuseBinding(base::SystemWallClock(), interfaces);
    ASSERT_FALSE(key) << tc.path;
    EXPECT_EQ(key.error().Text(), tc.want);
  }

  Config c = keyConfig(pairing);
  c.RelayCA = full;
  auto key = mustClient(c).reuseBinding(base::SystemWallClock(), interfaces);
  EXPECT_TRUE(key) << key.error().Text();
}

// Runs against the host's real interface listing, not the fake lister.
TEST(ReuseBinding, TheMachinesLoopbackIsListedWithItsFlagsAndPrefix) {
  auto list = platform::Interfaces();
  ASSERT_TRUE(list) << list.error().Text();
  const platform::Interface* lo = nullptr;
  for (const auto& i : *list)
    if (i.loopback) lo = &i;
  ASSERT_NE(lo, nullptr);
  EXPECT_TRUE(lo->up);
  EXPECT_TRUE(lo->running);
  EXPECT_FALSE(lo->broadcast);
  EXPECT_FALSE(lo->pointtopoint);
  bool has_127 = false;
  for (const auto& p : lo->prefixes)
    if (p.is4 && p.addr[0] == 127 && p.addr[3] == 1 && p.bits == 8) has_127 = true;
  EXPECT_TRUE(has_127);
}

// ---------------------------------------------------------------------------
// Expiry

TEST(ReusableParent, ExpiresByWallStepAgeAndIdleTime) {
  // Drives reusableParent::expired with chosen creation and last-use times. No pool or Agent is
  // involved.
  Pairing pairing;
  // A fixed wall instant and a steady instant ten hours in, so negative offsets stay valid on the
  // steady side.
  const PoolTime t0{base::WallClock::TimePoint(std::chrono::seconds(1767225600)),
                    base::SteadyClock::TimePoint(std::chrono::hours(10))};
  // Builds a time from a wall offset and a steady offset taken from t0. The wall part is cast to
  // the wall clock's duration.
  auto later = [&](std::chrono::nanoseconds wall, std::chrono::nanoseconds steady) {
    return PoolTime{t0.wall + std::chrono::duration_cast<base::WallClock::TimePoint::duration>(wall),
                    t0.steady + steady};
  };
  struct Case {
    std::string name;
    int idle_minutes;
    int active;
    // When the parent was last used, measured from its creation on the steady clock.
    std::chrono::nanoseconds last_after;  // since created
    PoolTime now;
    bool expired;
  };
  // Idle 0 stands for the default 60 minutes. The idle time counts from the last use and never
  // while streams are active. Four hours of age expires even with streams. A wall clock behind
  // creation expires at once. Worked case: released at minute 59 and checked at minute 119 gives
  // 60 idle minutes, so it has expired.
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
    Config c = keyConfig(pairing);
    c.ConnectionIdleMinutes = tc.idle_minutes;
    // Created at t0 and last used last_after later, with the case's active count, no multiplexer
    // and an empty session. expired needs neither of the last two.
    reusableParent p{mustClient(c), t0, later(0ns, tc.last_after), tc.active, nullptr, {}};
    EXPECT_EQ(p.expired(tc.now), tc.expired) << tc.name;
  }
}

// ---------------------------------------------------------------------------
// The map without an Agent

// A TCP listener that never accepts: relay dials toward it hang in the TLS
// handshake until their context ends.
// A relay that takes connections and never says a word; a test can tell
// when a dial has reached it. Each connection is held until its client
// lets go.
class BlackHole {
 public:
  // Reads and discards until the read fails, so a connection stays open, silent, until its client
  // closes it.
  BlackHole()
      : server_([](netio::Conn& c) {
          std::vector<uint8_t> sink(4096);
          while (c.Read(sink)) {
          }
        }) {}
  std::string URL() const { return "wss://" + server_.Address() + "/v1/connect"; }
  // Waits until one connection has been accepted, so the test knows that a dial reached the relay.
  bool WaitConnected() const { return server_.WaitAccepted(1); }

 private:
  testpeers::TCPServer server_;
};

// With the diagnostic permission off, no entry may appear. A pooled stream type falls back to a
// fresh session, and the others are refused before any pool state.
TEST(SessionPool, PairingWithoutTheDiagnosticSwitchNeverCreatesAnEntry) {
  state::Permission p = fullPermission();
  p.Diagnostic = false;
  Pairing pairing(p);
  BlackHole hole;
  Config c = keyConfig(pairing);
  c.RelayURL = hole.URL();
  c.RelayCA.clear();
  // Bounds the fresh session's wait for the silent relay, so the shell request fails within 1.5 s.
  c.ConnectTimeout = 1500ms;
  SessionPool pool;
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

// Fills the pool to kPoolMaxEntries with openings that never finish, then checks that one key more
// is refused while they hang.
TEST(SessionPool, SixtyFourEntriesFillThePool) {
  Pairing pairing;
  BlackHole hole;
  SessionPool pool;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Sixty-four keys (one per idle setting), each opening its first parent
  // toward a relay that never answers.
  std::vector<std::future<Result<SecureSession>>> openings;
  // The idle minutes enter the reuse key, so each value from 1 to kPoolMaxEntries gives its own
  // key and its own entry.
  for (int minutes = 1; minutes <= static_cast<int>(kPoolMaxEntries); ++minutes) {
    Config c = keyConfig(pairing);
    c.RelayURL = hole.URL();
    c.RelayCA.clear();
    c.ConnectionIdleMinutes = minutes;
    // Each opening blocks toward the black hole on its own thread, and all share ctx so that one
    // cancel ends them.
    openings.push_back(std::async(std::launch::async, [&pool, ctx = ctx, client = mustClient(c)] {
      return pool.open(ctx, client, "file");
    }));
  }
  // Polls every 20 ms for up to 60 s until every opening has made its entry.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (pool.size() < kPoolMaxEntries && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(pool.size(), kPoolMaxEntries);
  // While they are opening the broker still counts without waiting.
  EXPECT_EQ(pool.activeParents(), 0);

  Config c = keyConfig(pairing);
  c.RelayURL = hole.URL();
  c.RelayCA.clear();
  // 65 minutes is one more distinct key, and the map has no room for it.
  c.ConnectionIdleMinutes = 65;
  auto s = pool.open(base::Background(), mustClient(c), "file");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "secure connection pool is full");

  // Ending the shared context makes every opening return canceled. Each failed first parent
  // removes its entry, which leaves the map empty.
  cancel();
  for (auto& f : openings) {
    auto r = f.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled())) << r.error().Text();
  }
  // A failed first parent closes and removes its entry.
  EXPECT_EQ(pool.size(), 0u);
}

// An already ended context is refused with its own text before any entry is made.
TEST(SessionPool, AnEndedRequestContextEndsTheOpening) {
  Pairing pairing;
  SessionPool pool;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto s = pool.open(ctx, mustClient(keyConfig(pairing)), "file");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "context canceled");
  EXPECT_EQ(pool.size(), 0u);
}

// ---------------------------------------------------------------------------
// The pooled road end to end

bool eventually(const std::function<bool()>& done, std::chrono::seconds timeout = 60s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Close must reach an opening through the entry's context while the request holds the entry lock.
TEST(SessionPool, ClosingThePoolEndsAFirstParentThatIsOpening) {
  Pairing pairing;
  BlackHole hole;
  Config c = keyConfig(pairing);
  c.RelayURL = hole.URL();
  c.RelayCA.clear();
  SessionPool pool;
  // The request holds the entry lock while its parent opens toward a relay
  // that never answers; closing the pool must end that opening through the
  // entry's context instead of waiting for the lock until the time-out.
  auto opening = std::async(std::launch::async, [&pool, client = mustClient(c)] {
    return pool.open(base::Background(), client, "file");
  });
  // Once the dial has reached the relay, the parent is opening; before
  // that, Close could come first and the request would rightly start a
  // new entry after it (the pool stays usable).
  ASSERT_TRUE(hole.WaitConnected());
  ASSERT_EQ(pool.size(), 1u);
  pool.Close();
  auto r = opening.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled())) << r.error().Text();
  EXPECT_EQ(pool.size(), 0u);
  EXPECT_EQ(pool.activeParents(), 0);
}

// Counts relay log lines that carry the admin role, this route and a method field, each taken as
// one admin rendezvous. The match is on plain substrings of each line.
size_t adminUpgrades(const RelayProcess& relay, const std::string& route) {
  size_t n = 0;
  for (const auto& line : relay.RequestLog())
    if (line.find("\"role\":\"admin\"") != std::string::npos && line.find("\"route\":\"" + route + "\"") != std::string::npos &&
        line.find("\"method\"") != std::string::npos)
      n++;
  return n;
}

// The stream ended: a read fails at once or soon (the Agent never writes on
// these streams).
bool streamEnded(const SecureSession& s) {
  (void)s.Secure->SetReadDeadline(netio::Clock::now() + 30s);
  uint8_t b[1];
  auto r = s.Secure->Read(b);
  return !r && !base::Is(r.error(), base::ErrTimeout());
}

// The entry of the client's key.
std::shared_ptr<poolEntry> entryOf(SessionPool& pool, const Client& client) {
  auto key = pool.keyOf(client);
  EXPECT_TRUE(key) << key.error().Text();
  return key ? pool.lookup(*key) : nullptr;
}

// Each test gets a route of its own on the shared relay, so the relay's request log can be counted
// per test.
class PooledRoad : public SharedRelay {
 protected:
  void SetUp() override {
    ASSERT_NE(relay_, nullptr);
    route_ = uniqueRoute();
    config_ = pairing_.ConfigFor(*relay_, route_);
  }
  // By default the Agent offers only the multiplexing capability, so the pool opens a multiplexed
  // parent on the relay.
  std::unique_ptr<AgentLoop> StartAgent(std::vector<std::string> capabilities = {
                                            std::string(session::kCapabilityMultiplex)}) {
    testagent::Config c = pairing_.AgentConfig();
    c.capabilities = std::move(capabilities);
    return std::make_unique<AgentLoop>(*relay_, route_, std::move(c));
  }

  Pairing pairing_;
  std::string route_;
  Config config_;
};

// Three concurrent first requests share one parent, and a fourth request is traced to show that
// only the logical authentication ran.
TEST_F(PooledRoad, StreamsShareOneParentEachWithItsOwnSession) {
  auto agent = StartAgent();
  SessionPool pool;
  const Client client = mustClient(config_);

  // Concurrent first requests wait for the one parent and share it.
  std::vector<std::future<Result<SecureSession>>> first;
  for (std::string_view stream : {"shell", "file", "tcp-forward"})
    first.push_back(std::async(std::launch::async, [&, stream] { return pool.open(base::Background(), client, stream); }));
  std::vector<SecureSession> sessions;
  for (auto& f : first) {
    auto s = f.get();
    ASSERT_TRUE(s) << s.error().Text();
    sessions.push_back(std::move(*s));
  }
  // A later one on the parent: only the logical authentication is traced.
  std::vector<std::string> stages;
  Context traced = WithConnectionTrace(base::Background(), [&](std::string_view stage, std::chrono::nanoseconds) {
    stages.emplace_back(stage);
  });
  auto later = pool.open(traced, client, "privileged-action");
  ASSERT_TRUE(later) << later.error().Text();
  EXPECT_EQ(stages, std::vector<std::string>{"logical-auth"});
  sessions.push_back(std::move(*later));

  // The one parent was opened as a diagnostic "path" query, the question the pool asks when the
  // Agent's capabilities allow a parent.
  ASSERT_TRUE(agent->parents().WaitFor([](const auto& r) { return r.size() == 1; }));
  const testagent::Report parent = agent->parents().All()[0];
  EXPECT_EQ(parent.stream_type, "diagnostic");
  EXPECT_EQ(parent.diagnostic, "path");
  EXPECT_EQ(adminUpgrades(*relay_, route_), 1u) << "one relay rendezvous for all four";
  EXPECT_EQ(pool.activeParents(), 1);
  EXPECT_EQ(pool.size(), 1u);

  std::set<std::string> ids;
  for (const SecureSession& s : sessions) {
    // Each stream's carrier is its secure connection, wrapped so that closing it releases the pool
    // slot.
    EXPECT_EQ(s.Carrier, s.Secure);
    EXPECT_NE(dynamic_cast<releasedConn*>(s.Carrier.get()), nullptr);
    EXPECT_EQ(s.Info.ParentSessionID, parent.session_id);
    EXPECT_EQ(s.Info.Transport, "relay-wss");
    EXPECT_EQ(s.Info.PathState, "relay");
    EXPECT_EQ(s.Info.PathReason, "agent-direct-disabled");
    EXPECT_EQ(s.Info.Curve, "X25519MLKEM768");
    EXPECT_EQ(s.Info.Profile, session::kSessionProfile);
    EXPECT_EQ(s.Pairing.Peer, pairing_.agent().bundle);
    ids.insert(s.Info.SessionID);
  }
  // Four streams, four distinct session IDs, none equal to the parent's, and the Agent reports the
  // same IDs below.
  EXPECT_EQ(ids.size(), sessions.size()) << "each stream has its own session identifier";
  EXPECT_FALSE(ids.contains(parent.session_id));

  // Closing the streams leaves the parent in place. Only pool.Close ends it, after which the Agent
  // reports one session with four logical streams.
  for (SecureSession& s : sessions) EXPECT_TRUE(s.Close());
  ASSERT_TRUE(agent->logical().WaitFor([&](const auto& r) { return r.size() == sessions.size(); }));
  for (const testagent::Report& r : agent->logical().All()) {
    EXPECT_EQ(r.error, "");
    EXPECT_TRUE(r.admin_proof_verified);
    EXPECT_EQ(r.parent_session_id, parent.session_id);
    EXPECT_TRUE(ids.contains(r.session_id)) << "both sides derived " << r.session_id;
  }
  // The parent outlives its streams until the pool closes.
  EXPECT_EQ(pool.activeParents(), 1);
  pool.Close();
  EXPECT_EQ(pool.activeParents(), 0);
  EXPECT_EQ(pool.size(), 0u);
  ASSERT_TRUE(agent->sessions().WaitFor([](const auto& r) { return r.size() == 1; }));
  EXPECT_EQ(agent->sessions().All()[0].logical_streams, 4);
}

// The per-entry limit is kPoolMaxActiveStreams. Closing a stream twice must free its slot only
// once, or a ninth stream would get in.
TEST_F(PooledRoad, EightStreamsAtMostAndEachSlotFreedOnce) {
  auto agent = StartAgent();
  SessionPool pool;
  const Client client = mustClient(config_);
  std::vector<SecureSession> open;
  for (int i = 0; i < kPoolMaxActiveStreams; ++i) {
    auto s = pool.open(base::Background(), client, "file");
    ASSERT_TRUE(s) << i << ": " << s.error().Text();
    open.push_back(std::move(*s));
  }
  auto ninth = pool.open(base::Background(), client, "file");
  ASSERT_FALSE(ninth);
  EXPECT_EQ(ninth.error().Text(), "active logical stream limit reached");

  // Closing one stream twice frees one slot.
  EXPECT_TRUE(open[0].Close());
  (void)open[0].Close();
  auto again = pool.open(base::Background(), client, "file");
  ASSERT_TRUE(again) << again.error().Text();
  ninth = pool.open(base::Background(), client, "file");
  ASSERT_FALSE(ninth);
  EXPECT_EQ(ninth.error().Text(), "active logical stream limit reached");
  open[0] = std::move(*again);

  // A request whose context ends gets its stream closed and its slot freed.
  (void)open[1].Close();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto bound = pool.open(ctx, client, "file");
  ASSERT_TRUE(bound) << bound.error().Text();
  cancel();
  EXPECT_TRUE(streamEnded(*bound));
  // The slot is freed just after the stream is closed, on the thread that
  // ended the context, so the reader may see the end first.
  Result<SecureSession> freed = base::Fail("not opened");
  EXPECT_TRUE(eventually([&] {
    freed = pool.open(base::Background(), client, "file");
    return freed.has_value();
  }));
  ASSERT_TRUE(freed) << freed.error().Text();
  open[1] = std::move(*freed);
  // Every stream in this test ran on the first parent.
  EXPECT_EQ(agent->parents().All().size(), 1u);
  for (SecureSession& s : open) (void)s.Close();
}

// Streams on a draining parent still count toward the limit, and its last stream's Close closes
// it.
TEST_F(PooledRoad, StreamsOnADrainingParentCountAndItsLastStreamClosesIt) {
  auto agent = StartAgent();
  // No tick within the test: the entry is moved by hand as a path upgrade
  // would move it.
  SessionPool pool(PoolOptions{.tick = 1h});
  const Client client = mustClient(config_);
  std::vector<SecureSession> old;
  for (int i = 0; i < 3; ++i) {
    auto s = pool.open(base::Background(), client, "file");
    ASSERT_TRUE(s) << s.error().Text();
    old.push_back(std::move(*s));
  }
  auto entry = entryOf(pool, client);
  ASSERT_NE(entry, nullptr);
  {
    std::lock_guard lk(entry->mu);
    // Puts the current parent on the draining list and publishes it, as adopt does when a new
    // parent takes over while streams remain. With no current parent, the next request builds a
    // new one.
    entry->draining.push_back(std::move(entry->current));
    entry->current.reset();
    entry->publishParentsLocked();
  }
  // New streams get a new current parent; the old one's three count.
  std::vector<SecureSession> fresh;
  // Three old streams plus five new ones reach the limit of eight.
  for (int i = 0; i < kPoolMaxActiveStreams - 3; ++i) {
    auto s = pool.open(base::Background(), client, "file");
    ASSERT_TRUE(s) << s.error().Text();
    fresh.push_back(std::move(*s));
  }
  EXPECT_NE(fresh[0].Info.ParentSessionID, old[0].Info.ParentSessionID);
  EXPECT_EQ(pool.activeParents(), 2);
  auto ninth = pool.open(base::Background(), client, "file");
  ASSERT_FALSE(ninth);
  EXPECT_EQ(ninth.error().Text(), "active logical stream limit reached");

  (void)old[0].Close();
  (void)old[1].Close();
  // Two of three closed: the drained parent still has a stream and stays.
  EXPECT_EQ(pool.activeParents(), 2);
  (void)old[2].Close();
  EXPECT_EQ(pool.activeParents(), 1) << "the drained parent closed with its last stream";
  ASSERT_TRUE(agent->sessions().WaitFor([](const auto& r) { return r.size() == 1; }));
  EXPECT_EQ(agent->sessions().All()[0].session_id, old[0].Info.ParentSessionID);
  EXPECT_EQ(agent->sessions().All()[0].logical_streams, 3);
  for (SecureSession& s : fresh) (void)s.Close();
}

// Every logical authentication fails, and the loop makes kPoolMaxActiveStreams+1 attempts, nine in
// all. If a failed attempt kept its slot, the ninth would be refused by the limit with another
// message.
TEST_F(PooledRoad, AFailedLogicalAuthenticationFailsClosedAndFreesItsSlot) {
  testagent::Faults faults;
  faults.unscoped_logical = true;  // the Agent's side ignores the stream's scope
  AgentLoop agent(*relay_, route_, pairing_.AgentConfig(faults));
  SessionPool pool;
  const Client client = mustClient(config_);
  for (int i = 0; i <= kPoolMaxActiveStreams; ++i) {
    auto s = pool.open(base::Background(), client, "file");
    ASSERT_FALSE(s) << i;
    EXPECT_THAT(s.error().Text(), ::testing::StartsWith("logical dual-identity session failed closed: required "
                                                        "dual-identity session was not accepted: "))
        << i;
    EXPECT_TRUE(base::Is(s.error(), session::ErrDualIdentityRequired())) << i;
  }
  EXPECT_EQ(pool.activeParents(), 1) << "the parent stays";
  EXPECT_EQ(agent.parents().All().size(), 1u);
}

// A parent whose multiplexer ends takes its streams and its entry with it, and the next request
// builds a new entry and parent.
TEST_F(PooledRoad, AParentWhoseMultiplexerEndedIsReplaced) {
  auto agent = StartAgent();
  SessionPool pool(PoolOptions{.tick = 1h});
  const Client client = mustClient(config_);
  auto first = pool.open(base::Background(), client, "file");
  ASSERT_TRUE(first) << first.error().Text();
  auto entry = entryOf(pool, client);
  ASSERT_NE(entry, nullptr);
  std::shared_ptr<yamux::Session> mux;
  {
    std::lock_guard lk(entry->mu);
    mux = entry->current->mux;
  }
  (void)mux->Close();  // as when the parent connection broke
  EXPECT_TRUE(streamEnded(*first));
  // Once the multiplexer has closed, the pool no longer counts the parent.
  EXPECT_EQ(pool.activeParents(), 0);
  auto next = pool.open(base::Background(), client, "file");
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_NE(next->Info.ParentSessionID, first->Info.ParentSessionID);
  EXPECT_NE(entryOf(pool, client), entry) << "a new entry";
  EXPECT_EQ(pool.activeParents(), 1);
  (void)first->Close();
  (void)next->Close();
}

// The Agent offers only ICE QUIC, no multiplexing, so each request gets a fresh session. The pool
// keeps the answer for kPoolLegacyLifetime before asking again.
TEST_F(PooledRoad, AnAgentWithoutMultiplexingGetsFreshSessionsForFiveMinutes) {
  auto agent = StartAgent({std::string(session::kCapabilityICEQUICv1)});
  base::FakeSteadyClock steady;
  // The pool's steady clock is fake and ticks every 20 ms, so advancing it runs the watcher.
  SessionPool pool(PoolOptions{.clocks = {.steady = &steady}, .tick = 20ms});
  const Client client = mustClient(config_);
  auto questions = [&] {
    size_t n = 0;
    for (const auto& r : agent->sessions().All()) n += r.diagnostic == "path" ? 1 : 0;
    return n;
  };

  auto s = pool.open(base::Background(), client, "shell");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->Info.ParentSessionID, "");
  EXPECT_EQ(s->Info.PathState, "");
  EXPECT_EQ(s->Info.Transport, "relay-wss");
  // The path query and the fresh session are two admin rendezvous.
  EXPECT_EQ(adminUpgrades(*relay_, route_), 2u) << "the query's session and the fresh one";
  (void)s->Close();
  ASSERT_TRUE(agent->sessions().WaitFor([](const auto& r) { return r.size() == 2; }));
  EXPECT_EQ(questions(), 1u);

  s = pool.open(base::Background(), client, "shell");
  ASSERT_TRUE(s) << s.error().Text();
  (void)s->Close();
  // The remembered answer saves the query: one rendezvous more, three in all. The entry stays,
  // with no parent.
  EXPECT_EQ(adminUpgrades(*relay_, route_), 3u) << "a fresh session only";
  EXPECT_EQ(pool.size(), 1u);
  EXPECT_EQ(pool.activeParents(), 0);

  // Past the lifetime the watcher drops the entry, and the next request asks again: a query and a
  // fresh session make five rendezvous, and two path questions.
  steady.Advance(kPoolLegacyLifetime);
  ASSERT_TRUE(eventually([&] { return pool.size() == 0; }));
  s = pool.open(base::Background(), client, "shell");
  ASSERT_TRUE(s) << s.error().Text();
  (void)s->Close();
  EXPECT_EQ(adminUpgrades(*relay_, route_), 5u) << "asked again";
  ASSERT_TRUE(agent->sessions().WaitFor([](const auto& r) { return r.size() == 5; }));
  EXPECT_EQ(questions(), 2u);
}

// An empty answer to the path question makes the pool ask the multiplex question as well, and the
// request still gets a fresh session: three sessions in all.
TEST_F(PooledRoad, AnAgentThatAnswersThePathQuestionWithNothingIsAskedForItsCapabilities) {
  auto agent = StartAgent({});
  SessionPool pool;
  auto s = pool.open(base::Background(), mustClient(config_), "file");
  ASSERT_TRUE(s) << s.error().Text();
  (void)s->Close();
  ASSERT_TRUE(agent->sessions().WaitFor([](const auto& r) { return r.size() == 3; }));
  std::vector<std::string> asked;
  for (const auto& r : agent->sessions().All())
    if (r.stream_type == "diagnostic") asked.push_back(r.diagnostic);
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"multiplex", "path"}));
  EXPECT_EQ(s->Info.ParentSessionID, "") << "still a fresh session";
}

// In relay-only mode the pool asks the multiplex question instead of the path question, and
// streams report "relay-only".
TEST_F(PooledRoad, RelayOnlyAsksForTheCapabilitiesAndSaysSo) {
  auto agent = StartAgent();
  config_.TransportMode = "relay-only";
  SessionPool pool;
  auto s = pool.open(base::Background(), mustClient(config_), "file");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->Info.PathReason, "relay-only");
  EXPECT_EQ(s->Info.PathState, "relay");
  ASSERT_TRUE(agent->parents().WaitFor([](const auto& r) { return r.size() == 1; }));
  EXPECT_EQ(agent->parents().All()[0].diagnostic, "multiplex");
  (void)s->Close();
}

// The Agent's direct offer is checked as the parent opens. A bad offer fails the first request and
// leaves no entry, while a good one starts the probe.
TEST_F(PooledRoad, TheAgentsDirectOfferMustPassItsChecks) {
  struct Case {
    std::string name;
    std::function<void(transport::directtcp::Offer&)> change;
    std::string error;  // empty: the parent opens (and its probe starts)
  };
  const std::vector<Case> cases = {
      {"a valid offer", [](auto&) {}, ""},
      {"an offer for another Admin", [](auto& o) { o.AdminInstance = "another-admin"; },
       "direct TCP offer has invalid identity binding, generation or expiry"},
      {"an offer that expired", [](auto& o) { o.ExpiresUnix = unixNow() - 1; },
       "direct TCP offer has invalid identity binding, generation or expiry"},
      {"a public address", [](auto& o) { o.Address = "8.8.8.8:443"; },
       "direct TCP requires a literal private or loopback IP and a nonzero port"},
  };
  for (const Case& tc : cases) {
    const std::string route = uniqueRoute();
    Config c = pairing_.ConfigFor(*relay_, route);
    testagent::Config agent_config = pairing_.AgentConfig();
    // A valid offer on loopback for this pairing's Admin and Agent, expiring in a minute, which
    // each case then changes in one field.
    agent_config.direct_offer = [&, tc]() -> std::optional<transport::directtcp::Offer> {
      transport::directtcp::Offer o;
      o.Address = "127.0.0.1:4242";
      o.AgentInstance = pairing_.agent().bundle.DeviceInstanceID;
      o.AdminInstance = pairing_.admin().DeviceInstanceID;
      o.ExpiresUnix = unixNow() + 60;
      o.Generation = "0123456789abcdef0123456789ABCDEF";
      tc.change(o);
      return o;
    };
    AgentLoop agent(*relay_, route, std::move(agent_config));
    SessionPool pool;
    auto s = pool.open(base::Background(), mustClient(c), "file");
    if (tc.error.empty()) {
      ASSERT_TRUE(s) << tc.name << ": " << s.error().Text();
      // With a good offer the probe is under way when the first stream returns.
      EXPECT_EQ(s->Info.PathState, "probing") << tc.name;
      EXPECT_EQ(s->Info.PathReason, "direct-probing") << tc.name;
      EXPECT_EQ(pool.activeParents(), 1) << tc.name;
      (void)s->Close();
      continue;
    }
    ASSERT_FALSE(s) << tc.name;
    EXPECT_EQ(s.error().Text(), tc.error) << tc.name;
    EXPECT_EQ(pool.size(), 0u) << tc.name << ": a failed first parent leaves no entry";
    EXPECT_EQ(pool.activeParents(), 0) << tc.name;
  }
}

// Changing a key input closes the parent at the watcher's next tick. The CA file and pairing cases
// then build a new parent, and the token case does not, since the relay refuses another token.
TEST_F(PooledRoad, AChangedTokenCAFileOrPairingClosesTheParentWithinATick) {
  struct Case {
    std::string name;
    std::function<void(Pairing&, Config&)> change;
    bool reopens;  // the next request builds a new parent
  };
  const std::vector<Case> cases = {
      {"relay CA file",
       [](Pairing&, Config& c) {
         // Appending a newline keeps the roots but changes the file's bytes, and therefore the
         // key.
         std::ofstream(c.RelayCA, std::ios::app) << "\n";  // same roots, other bytes
       },
       true},
      {"pairing",
       [](Pairing& p, Config&) {
         state::PairingRecord rec = p.Record();
         rec.Permissions.TCPTargets.push_back("127.0.0.1:80");
         p.Put(rec);
       },
       true},
      // The relay refuses another token, so only the closing is seen.
      {"token file", [](Pairing& p, Config&) { p.WriteToken("another-relay-token-0123456789abcdef0123456789"); },
       false},
  };
  for (const Case& tc : cases) {
    Pairing pairing;
    const std::string route = uniqueRoute();
    Config c = pairing.ConfigFor(*relay_, route);
    // A CA file of the test's own, so that appending to it touches no other test.
    const std::string ca = pairing.Join("relay-ca.pem");
    std::ofstream(ca) << relay_->CAPem();
    c.RelayCA = ca;
    AgentLoop agent(*relay_, route, pairing.AgentConfig());
    // A 50 ms tick, so the change is seen quickly on the real clock.
    SessionPool pool(PoolOptions{.tick = 50ms});
    const Client client = mustClient(c);
    auto s = pool.open(base::Background(), client, "file");
    ASSERT_TRUE(s) << tc.name << ": " << s.error().Text();
    tc.change(pairing, c);
    EXPECT_TRUE(streamEnded(*s)) << tc.name;
    EXPECT_TRUE(eventually([&] { return pool.size() == 0 && pool.activeParents() == 0; })) << tc.name;
    (void)s->Close();
    if (!tc.reopens) continue;
    auto next = pool.open(base::Background(), client, "file");
    ASSERT_TRUE(next) << tc.name << ": " << next.error().Text();
    // The reopened parent is a new one, so the Agent has seen two parents.
    EXPECT_NE(next->Info.ParentSessionID, s->Info.ParentSessionID) << tc.name;
    EXPECT_EQ(agent.parents().All().size(), 2u) << tc.name;
    (void)next->Close();
  }
}

// Watcher ticks on fake clocks: wall steps back, or forward by more than 10 s, close the entry, as
// do age and idle time. Each case has its own pool and parent.
TEST_F(PooledRoad, ClockStepsAgeAndIdleTimeCloseTheEntry) {
  auto agent = StartAgent();
  const Client client = mustClient(config_);
  struct Case {
    std::string name;
    // Moves the clocks with one stream open (`s`); may close it.
    std::function<void(base::FakeWallClock&, base::FakeSteadyClock&, SecureSession& s)> step;
    bool closes;
  };
  const std::vector<Case> cases = {
      {"wall clock 1 s back", [](auto& wall, auto&, auto&) { wall.Advance(-1s); }, true},
      {"wall clock 11 s ahead (the machine slept)", [](auto& wall, auto&, auto&) { wall.Advance(11s); }, true},
      {"wall clock 10 s ahead", [](auto& wall, auto&, auto&) { wall.Advance(10s); }, false},
      {"4 hours old with a stream on it", [](auto&, auto& steady, auto&) { steady.Advance(4h); }, true},
      {"60 idle minutes with a stream on it", [](auto&, auto& steady, auto&) { steady.Advance(60min); }, false},
      {"60 idle minutes",
       [](auto&, auto& steady, auto& s) {
         (void)s.Close();
         steady.Advance(60min);
       },
       true},
      {"59 idle minutes",
       [](auto&, auto& steady, auto& s) {
         (void)s.Close();
         steady.Advance(59min);
       },
       false},
      {"released at minute 59, 59 minutes later",
       [](auto&, auto& steady, auto& s) {
         steady.Advance(59min);
         (void)s.Close();
         steady.Advance(59min);
       },
       false},
  };
  for (const Case& tc : cases) {
    base::FakeWallClock wall(std::chrono::system_clock::now());
    base::FakeSteadyClock steady;
    // Both clocks are fakes the test moves. The watcher's tick timer runs on the steady one.
    SessionPool pool(PoolOptions{.clocks = {&wall, &steady}});
    auto s = pool.open(base::Background(), client, "file");
    ASSERT_TRUE(s) << tc.name << ": " << s.error().Text();
    ASSERT_EQ(pool.activeParents(), 1);
    // The watcher has armed its tick timer, so the clock steps below are seen at a tick.
    ASSERT_TRUE(steady.AwaitTimers(1)) << tc.name << ": the watcher waits for its tick";
    tc.step(wall, steady, *s);
    // A tick that sees the clocks where the step left them (a step of the
    // steady clock ticks on its own, and may close the entry already).
    if (tc.closes) {
      steady.Advance(kPoolTickInterval);
      EXPECT_TRUE(eventually([&] { return pool.size() == 0 && pool.activeParents() == 0; })) << tc.name;
    } else {
      // For a surviving entry: wait for the timer, advance a tick, and see the timer armed again,
      // which shows the watcher kept going.
      ASSERT_TRUE(steady.AwaitTimers(1)) << tc.name;
      steady.Advance(kPoolTickInterval);
      ASSERT_TRUE(steady.AwaitTimers(1)) << tc.name << ": the watcher goes on";
      EXPECT_EQ(pool.size(), 1u) << tc.name;
      EXPECT_EQ(pool.activeParents(), 1) << tc.name;
    }
    (void)s->Close();
  }
  // One parent per case.
  EXPECT_EQ(agent->parents().All().size(), cases.size());
}

// Reads the whole file as bytes.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Changes a file's bytes in place (same inode, same size), writing again
// until its status shows the write: a second write within the timestamps'
// resolution of the first would leave the status as it was, which the
// pool's settling time covers and a test clock an hour ahead does not.
void rewriteInPlace(const std::string& path, const std::function<void(std::string&)>& change) {
  // The change must keep the size, and in-and-out mode opens without truncating, so the inode and
  // length stay. Only the bytes and the timestamps change.
  std::string text = readAll(path);
  const size_t size = text.size();
  change(text);
  ASSERT_EQ(text.size(), size);
  const FileStamp before = stampOf(path);
  for (;;) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(0);
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
    f.close();
    if (stampOf(path) != before) break;
    std::this_thread::sleep_for(1ms);
  }
}

// One digit of the first "updated_at_unix" value, moved by one: the same
// size, another pairing record.
void bumpUpdatedAt(std::string& text) {
  // Finds the first value's digits and steps back to its last digit. A '0' becomes '1' and any
  // other digit drops by one, so 5 becomes 4, with no carry and no change in length.
  const std::string name = "\"updated_at_unix\": ";
  size_t at = text.find(name);
  ASSERT_NE(at, std::string::npos);
  at = text.find_first_not_of("0123456789", at + name.size()) - 1;
  text[at] = text[at] == '0' ? '1' : static_cast<char>(text[at] - 1);
}

// The files of the key changed behind the pool's back, each seen at the
// watcher's next tick. With the wall clock at the real time the files were
// just written, so every tick reads them again; an hour ahead, their
// stamps are trusted and a tick reads them only when a stamp changed.
TEST_F(PooledRoad, AKeyFileChangedBehindThePoolsBackClosesTheEntryAtTheNextTick) {
  struct Case {
    std::string name;
    std::function<void(Pairing&, const Config&)> change;
  };
  const std::vector<Case> cases = {
      {"the pairing saved again",
       [](Pairing& p, const Config&) {
         state::PairingRecord rec = p.Record();
         rec.Permissions.TCPTargets.push_back("127.0.0.1:80");
         p.Put(rec);
       }},
      {"the state file rewritten in place, same size",
       [](Pairing& p, const Config&) { rewriteInPlace(p.StatePath(), bumpUpdatedAt); }},
      {"the token file rewritten in place, same size",
       [](Pairing&, const Config& c) {
         rewriteInPlace(c.TokenFile, [](std::string& t) { t[0] = t[0] == 'a' ? 'b' : 'a'; });
       }},
  };
  // Offset 0 runs with the wall clock at the real time, and 3600 s runs it an hour ahead, as the
  // comment above describes.
  for (const auto offset : {0s, 3600s}) {
    for (const Case& tc : cases) {
      SCOPED_TRACE(tc.name + (offset == 0s ? ", fresh stamps" : ", trusted stamps"));
      Pairing pairing;
      const std::string route = uniqueRoute();
      const Config c = pairing.ConfigFor(*relay_, route);
      AgentLoop agent(*relay_, route, pairing.AgentConfig());
      // The fake wall clock starts at the real time plus the offset.
      base::FakeWallClock wall(std::chrono::system_clock::now() + offset);
      base::FakeSteadyClock steady;
      SessionPool pool(PoolOptions{.clocks = {&wall, &steady}});
      auto s = pool.open(base::Background(), mustClient(c), "file");
      ASSERT_TRUE(s) << s.error().Text();
      // A first tick with nothing changed keeps the entry.
      ASSERT_TRUE(steady.AwaitTimers(1));
      steady.Advance(kPoolTickInterval);
      ASSERT_TRUE(steady.AwaitTimers(1));
      ASSERT_EQ(pool.size(), 1u);

      tc.change(pairing, c);
      steady.Advance(kPoolTickInterval);
      EXPECT_TRUE(streamEnded(*s));
      EXPECT_TRUE(eventually([&] { return pool.size() == 0 && pool.activeParents() == 0; }));
      (void)s->Close();
    }
  }
}

// Nothing of the files changes, but the clock passes the end of the Agent's
// and the local bundle's windows: the next tick closes the entry, and the
// next request is refused.
TEST_F(PooledRoad, AnExpiredAuthorizationClosesTheEntryAtTheNextTickThoughNoByteChanged) {
  // The watcher must close the entry when the wall clock passes the authorization's end, with no
  // file changed.
  auto agent = StartAgent();
  // The earlier of the Agent's and the Admin's not-after ends the authorization.
  const int64_t ends = std::min(pairing_.agent().bundle.NotAfterUnix, pairing_.admin().NotAfterUnix);
  // One second before the end, the last valid second of the window.
  base::FakeWallClock wall{std::chrono::system_clock::time_point(std::chrono::seconds(ends - 1))};
  base::FakeSteadyClock steady;
  SessionPool pool(PoolOptions{.clocks = {&wall, &steady}});
  const Client client = mustClient(config_);
  auto s = pool.open(base::Background(), client, "file");
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_TRUE(steady.AwaitTimers(1));
  steady.Advance(kPoolTickInterval);
  ASSERT_TRUE(steady.AwaitTimers(1));
  ASSERT_EQ(pool.size(), 1u) << "the last second of the window";

  // The clock reaches the exclusive end, the next tick closes the entry, and a new request is
  // refused for the same reason.
  wall.Advance(1s);
  steady.Advance(kPoolTickInterval);
  EXPECT_TRUE(streamEnded(*s));
  EXPECT_TRUE(eventually([&] { return pool.size() == 0 && pool.activeParents() == 0; }));
  auto refused = pool.open(base::Background(), client, "file");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "operation authorization expired");
  (void)s->Close();
}

// A blocked entry keeps its key and answers every request with the stored error until the key
// changes. It then counts as stale and gives way in a full map.
TEST_F(PooledRoad, AFatalEntryRefusesItsKeyUntilTheKeyChanges) {
  auto agent = StartAgent();
  // A map of two entries and a 20 ms tick.
  SessionPool pool(PoolOptions{.tick = 20ms, .max_entries = 2});
  const Client client = mustClient(config_);
  auto s = pool.open(base::Background(), client, "file");
  ASSERT_TRUE(s) << s.error().Text();
  auto key = pool.keyOf(client);
  ASSERT_TRUE(key);
  auto entry = pool.lookup(*key);
  ASSERT_NE(entry, nullptr);

  // A path probe that failed closed.
  entry->close(base::Error("direct TCP offer has invalid identity binding, generation or expiry"));
  EXPECT_TRUE(streamEnded(*s));
  const std::string fatal =
      "optional path authentication/protocol failed closed: direct TCP offer has invalid identity binding, "
      "generation or expiry";
  for (int i = 0; i < 3; ++i) {
    auto refused = pool.open(base::Background(), client, "file");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), fatal);
    // Over two ticks pass between tries, yet the blocked entry stays in the map.
    std::this_thread::sleep_for(50ms);  // the watcher has stopped meanwhile: the entry stays
  }
  EXPECT_EQ(pool.lookup(*key), entry);
  {
    std::lock_guard lk(entry->mu);
    EXPECT_EQ(entry->path.State(), "blocked");
    EXPECT_TRUE(entry->path.Closed());
  }

  // Other keys still work, up to the limit.
  Config other = config_;
  // Idle 30 and 45 minutes give two more keys, and the second of them finds the two-entry map
  // full.
  other.ConnectionIdleMinutes = 30;
  auto second = pool.open(base::Background(), mustClient(other), "file");
  ASSERT_TRUE(second) << second.error().Text();
  Config third = config_;
  third.ConnectionIdleMinutes = 45;
  auto full = pool.open(base::Background(), mustClient(third), "file");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Text(), "secure connection pool is full");

  // Once the pairing changes, the fatal key is stale: it keeps no place in
  // a full map, and requests with the new keys go through.
  state::PairingRecord rec = pairing_.Record();
  rec.Permissions.TCPTargets.push_back("127.0.0.1:80");
  pairing_.Put(rec);
  EXPECT_TRUE(streamEnded(*second)) << "the other entry's key changed too";
  ASSERT_TRUE(eventually([&] { return pool.size() == 1; })) << "the fatal entry stays until it is in the way";
  auto fresh = pool.open(base::Background(), client, "file");
  ASSERT_TRUE(fresh) << fresh.error().Text();
  EXPECT_EQ(pool.size(), 2u);
  // The map holds two entries, so adding the third key displaces the stale blocked entry, and its
  // old key finds nothing.
  auto third_ok = pool.open(base::Background(), mustClient(third), "file");
  ASSERT_TRUE(third_ok) << third_ok.error().Text();
  EXPECT_EQ(pool.lookup(*key), nullptr);
  EXPECT_EQ(pool.size(), 2u);
  (void)third_ok->Close();
  (void)fresh->Close();
  (void)second->Close();
  (void)s->Close();
}

// With Reuse set and the process pool passed to New, Client::Open takes a pooled parent.
TEST_F(PooledRoad, OpenWithReuseGoesThroughTheProcessPool) {
  auto agent = StartAgent();
  Config c = config_;
  c.Reuse = true;
  auto client = New(c, {}, &ProcessSessionPool());
  ASSERT_TRUE(client) << client.error().Text();
  auto s = client->Open(base::Background(), "file");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_NE(s->Info.ParentSessionID, "");
  EXPECT_EQ(ProcessSessionPool().activeParents(), 1);
  (void)s->Close();
  ProcessSessionPool().Close();
  EXPECT_EQ(ProcessSessionPool().activeParents(), 0);

  // A Client given no pool has none to reuse: a fresh session.
  auto alone = mustClient(c).Open(base::Background(), "file");
  ASSERT_TRUE(alone) << alone.error().Text();
  EXPECT_EQ(alone->Info.ParentSessionID, "");
  EXPECT_EQ(ProcessSessionPool().activeParents(), 0);
  (void)alone->Close();
}


// ---------------------------------------------------------------------------
// The path machine end to end: the test Agent on the relay route offering
// its direct listener on loopback.

namespace {

// A private address with no local network around it.
std::string offLinkAddress() {
  // Returns the first candidate with no local network around it. It records a failure and returns
  // an empty string when every candidate is on-link.
  for (std::string a : {"10.254.253.252:4242", "172.31.254.253:4242", "192.168.254.253:4242", "[fd12:3456:789a::1]:4242"})
    if (!transport::directtcp::OnLink(a)) return a;
  ADD_FAILURE() << "every private candidate is on a local network here";
  return "";
}

// Waits until the entry's probe has ended (it backed off, adopted or
// blocked the entry); a copy of the entry's path fields then.
struct PathView {
  // A copy of the entry's path fields, so that checks run without the entry lock.
  std::string state, reason, fatal;
  bool probing = false;
  std::chrono::nanoseconds retry_delay{0};
  base::SteadyClock::TimePoint next_probe{};
};
// Polls under the entry lock until the probe has ended or the entry holds a fatal error. The
// returned view is the last one read, so it matches the state that ended the wait.
PathView settled(const std::shared_ptr<poolEntry>& entry) {
  PathView v;
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lk(entry->mu);
    const auto& fatal = entry->path.Fatal();
    v = {std::string(entry->path.State()), entry->path.Reason(), fatal ? fatal->Text() : "", entry->path.Probing(),
         entry->path.RetryDelay(), entry->path.NextProbe()};
    return !entry->path.Probing() || fatal;
  }));
  return v;
}

// The prefix of every blocked entry's stored error.
const std::string kBlocked = "optional path authentication/protocol failed closed: ";

// Echoes what the Admin sends on a "file" stream (the relay road and the
// direct listener alike).
testagent::Config echoing(testagent::Config c) {
  // Echoes each read back to the stream until a read or a write fails.
  c.serve_stream = [](const base::Context&, testagent::Report&, netio::Conn& stream) {
    uint8_t buf[256];
    for (;;) {
      auto n = stream.Read(buf);
      if (!n || !base::WriteFull(stream, std::span<const uint8_t>(buf, *n))) return;
    }
  };
  return c;
}

// Writes the text and reads until as many bytes have come, within 30 s. It clears the deadline
// afterwards so later reads on the stream are not cut short.
bool echoes(const SecureSession& s, const std::string& text) {
  if (!base::WriteFull(*s.Secure, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size())))
    return false;
  std::string got;
  (void)s.Secure->SetReadDeadline(netio::Clock::now() + 30s);
  while (got.size() < text.size()) {
    uint8_t buf[256];
    auto n = s.Secure->Read(buf);
    if (!n) return false;
    got.append(reinterpret_cast<const char*>(buf), *n);
  }
  (void)s.Secure->SetReadDeadline(netio::TimePoint{});
  return got == text;
}

}  // namespace

// One probe per case against a test direct listener: adoption, a relay fallback with its reason
// and back-off, or a blocked entry with its error.
TEST_F(PooledRoad, ProbeOutcomes) {
  auto other = identity::Generate("agent-1", "agent", "example-ns", 0ns, std::nullopt);
  ASSERT_TRUE(other);
  testagent::Faults other_certificate;
  other_certificate.other_certificate = *other;
  // The error for an Agent whose direct listener answers with another binding or without
  // multiplexing.
  const std::string changed = kBlocked + "direct TCP listener binding or capability changed; session failed closed";
  struct Case {
    std::string name;
    testagent::DirectFaults faults;
    std::string mode;    // transport mode
    std::string state;   // once the first probe ended
    std::string reason;  // its reason (empty when blocked)
    std::string fatal;   // the blocked entry's error, or its beginning
    bool dialed;         // the listener saw a connection
    bool again = false;  // let the stored offer expire and probe once more
    // The probe's handshake waits this long on the clock for an answer.
    std::chrono::seconds silence{0};
  };
  // Columns: name, listener faults, mode, settled state, reason, fatal error prefix, whether the
  // listener was dialed, the expiry re-run and the silence. An impostor on the address only makes
  // the path unreachable, while an authenticated listener that differs from the offer blocks the
  // entry.
  const std::vector<Case> cases = {
      {"a listener that answers", {}, "", "direct", "direct-ready", "", true},
      {"an off-link offer", {.address = offLinkAddress()}, "", "relay", "direct-off-link", "", false},
      {"a closed port", {.closed_port = true}, "", "relay", "direct-unreachable", "", false},
      {"a new generation on the direct path", {.new_generation = true}, "", "blocked", "", changed, true},
      {"a new address on the direct path", {.new_address = true}, "", "blocked", "", changed, true},
      {"no multiplexing on the direct path", {.no_multiplex = true}, "", "blocked", "", changed, true},
      {"another certificate on the direct path", {.session = other_certificate}, "", "blocked", "",
       kBlocked + "dual-identity session failed closed: ", true},
      {"relay-only mode", {}, "relay-only", "relay", "relay-only", "", false},
      {"an expired stored offer", {.lifetime = 2s, .closed_port = true}, "", "relay", "direct-unreachable", "", false,
       true},
      // No Agent behind the offered address, and nothing it sent was
      // checked: the direct path is only unreachable.
      {"a listener that resets", {.impostor = "reset"}, "", "relay", "direct-unreachable", "", true},
      {"a listener that ends the stream", {.impostor = "close"}, "", "relay", "direct-unreachable", "", true},
      {"a listener that stays silent", {.impostor = "stall"}, "", "relay", "direct-unreachable", "", true, false,
       session::kStepTimeout},
      {"a listener that answers with bytes that are not TLS", {.impostor = "garbage"}, "", "relay",
       "direct-unreachable", "", true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string route = uniqueRoute();
    Config c = pairing_.ConfigFor(*relay_, route);
    c.TransportMode = tc.mode;
    auto listener = testagent::DirectListener::Start(pairing_.AgentConfig(), tc.faults);
    ASSERT_TRUE(listener) << listener.error().Text();
    AgentLoop agent(*relay_, route, (*listener)->RelayConfig());
    base::FakeSteadyClock steady;
    // No watcher ticks: only requests start probes here.
    SessionPool pool(PoolOptions{.clocks = {.steady = &steady}, .tick = 1h, .jitter = [](auto limit) { return limit / 2; }});
    const Client client = mustClient(c);

    // The probe starts with the first request; one that fails at once may
    // end the entry while that request's stream still authenticates.
    auto first = pool.open(base::Background(), client, "file");
    // A probe that fails closed at once can end the entry before the first request's own stream
    // has authenticated.
    if (tc.state == "blocked" && !first) {
      EXPECT_THAT(first.error().Text(), HasSubstr("logical dual-identity session failed closed"));
    } else {
      ASSERT_TRUE(first) << first.error().Text();
      EXPECT_EQ(first->Info.Transport, "relay-wss");
      EXPECT_EQ(first->Info.PathState, tc.mode.empty() ? "probing" : "relay");
    }
    auto entry = entryOf(pool, client);
    ASSERT_NE(entry, nullptr);
    // For the silent listener: once it has a connection, wait until the probe's timer for this
    // silence is armed, then move the clock past it.
    if (tc.silence > 0s) {
      ASSERT_TRUE(eventually([&] { return (*listener)->Connections() > 0; }));
      ASSERT_TRUE(steady.AwaitTimerAt(steady.Now() + tc.silence));
      steady.Advance(tc.silence);
    }
    PathView v = settled(entry);
    EXPECT_EQ(v.state, tc.state);
    // A blocked entry keeps the reason it had while probing.
    EXPECT_EQ(v.reason, tc.state == "blocked" ? "direct-probing" : tc.reason);
    EXPECT_THAT(v.fatal, ::testing::StartsWith(tc.fatal));
    EXPECT_EQ(v.fatal.empty(), tc.fatal.empty()) << v.fatal;
    EXPECT_EQ((*listener)->Connections() > 0, tc.dialed);

    auto next = pool.open(base::Background(), client, "file");
    if (tc.state == "blocked") {
      ASSERT_FALSE(next);
      EXPECT_EQ(next.error().Text(), v.fatal) << "every later request gets the stored error";
      EXPECT_EQ(pool.size(), 1u) << "a blocked entry stays";
      if (first) {
        EXPECT_TRUE(streamEnded(*first)) << "and its streams end";
      }
      continue;
    }
    ASSERT_TRUE(next) << next.error().Text();
    EXPECT_EQ(next->Info.PathState, tc.state);
    EXPECT_EQ(next->Info.PathReason, tc.reason);
    if (tc.state == "direct") {
      EXPECT_EQ(next->Info.Transport, "direct-tcp");
      EXPECT_EQ(next->Info.PathGeneration, (*listener)->Generation());
      EXPECT_NE(next->Info.ParentSessionID, first->Info.ParentSessionID);
      // Adoption leaves no back-off, and the relay parent stays on the draining list with its one
      // stream.
      EXPECT_EQ(v.retry_delay, 0ns);
      // The relay parent drains on its one stream and closes with it.
      EXPECT_EQ(pool.activeParents(), 2);
      (void)first->Close();
      EXPECT_EQ(pool.activeParents(), 1);
      ASSERT_TRUE(agent.sessions().WaitFor([&](const auto& r) {
        return std::any_of(r.begin(), r.end(),
                           [&](const auto& s) { return s.session_id == first->Info.ParentSessionID; });
      }));
      (void)next->Close();
      continue;
    }
    EXPECT_EQ(next->Info.Transport, "relay-wss");
    if (!tc.mode.empty()) {
      // In relay-only mode no probe was ever scheduled, so the next-probe time is the clock's zero
      // point.
      EXPECT_EQ(v.next_probe, base::SteadyClock::TimePoint{}) << "never probed";
      (void)first->Close();
      (void)next->Close();
      continue;
    }
    // The next probe waits 30 s and half the jitter's range (3 s).
    EXPECT_EQ(v.retry_delay, 30s);
    // The back-off here is 30 s, and with the jitter the next probe lies 33 s ahead of the current
    // fake time.
    EXPECT_EQ(v.next_probe - steady.Now(), 33s);
    if (tc.again) {
      // Back-off over and the stored offer expired: the probe that the next
      // request starts asks the Agent again instead of failing on it.
      const size_t upgrades = adminUpgrades(*relay_, route);
      // The offer's lifetime is 2 s of real time. Waiting on unixNow until it passes makes the
      // next probe fetch a fresh answer.
      ASSERT_TRUE(eventually([&] {
        std::lock_guard lk(entry->mu);
        const auto& offer = entry->path.Offer();
        return offer.Direct && unixNow() >= offer.Direct->ExpiresUnix;
      }));
      // Moving the fake clock by 33 s ends the back-off, so this request starts a probe.
      steady.Advance(33s);
      auto third = pool.open(base::Background(), client, "file");
      ASSERT_TRUE(third) << third.error().Text();
      EXPECT_EQ(third->Info.PathState, "probing");
      PathView w = settled(entry);
      EXPECT_EQ(w.state, "relay");
      EXPECT_EQ(w.reason, tc.reason);
      EXPECT_EQ(w.fatal, "");
      // A second failure in a row doubles the back-off from 30 s to 60 s.
      EXPECT_EQ(w.retry_delay, 60s);
      // The fresh answer took one more relay rendezvous.
      EXPECT_EQ(adminUpgrades(*relay_, route), upgrades + 1) << "one relay session for the new answer";
      (void)third->Close();
    }
    (void)first->Close();
    (void)next->Close();
  }
}

// After adoption the relay stream goes on. When the direct parent dies, the entry is retired while
// the relay stream lives, and new requests start over on the relay.
TEST_F(PooledRoad, DrainingStreamsOutliveTheAdoptionAndTheDirectParentsDeath) {
  auto listener = testagent::DirectListener::Start(echoing(pairing_.AgentConfig()));
  ASSERT_TRUE(listener) << listener.error().Text();
  AgentLoop agent(*relay_, route_, (*listener)->RelayConfig());
  SessionPool pool(PoolOptions{.tick = 20ms});
  const Client client = mustClient(config_);

  auto before = pool.open(base::Background(), client, "file");
  ASSERT_TRUE(before) << before.error().Text();
  auto entry = entryOf(pool, client);
  ASSERT_NE(entry, nullptr);
  // The probe adopted the direct parent, and the earlier stream still echoes over the relay.
  ASSERT_EQ(settled(entry).state, "direct");
  EXPECT_TRUE(echoes(*before, "over the relay after the adoption"));

  auto after = pool.open(base::Background(), client, "file");
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_EQ(after->Info.Transport, "direct-tcp");
  EXPECT_TRUE(echoes(*after, "over the direct parent"));
  EXPECT_EQ(pool.activeParents(), 2);

  // The direct link dies: its stream ends, the entry is given up within a
  // tick, and the draining relay stream goes on.
  (*listener)->Kill();
  EXPECT_TRUE(streamEnded(*after));
  // The direct link's death gives the entry up: the key no longer maps to this entry.
  ASSERT_TRUE(eventually([&] { return pool.lookup(entry->key) != entry; }));
  EXPECT_TRUE(echoes(*before, "still over the relay"));
  // The retired relay parent still carries the draining stream, so it alone is counted.
  EXPECT_EQ(pool.activeParents(), 1) << "the draining relay parent";

  // A new request starts over on the relay.
  auto fresh = pool.open(base::Background(), client, "file");
  ASSERT_TRUE(fresh) << fresh.error().Text();
  EXPECT_EQ(fresh->Info.Transport, "relay-wss");
  EXPECT_NE(fresh->Info.ParentSessionID, before->Info.ParentSessionID);
  EXPECT_TRUE(echoes(*before, "and on"));
  (void)fresh->Close();
  (void)after->Close();

  // Its last stream closes the retired relay parent.
  const std::string retired_parent = before->Info.ParentSessionID;
  (void)before->Close();
  ASSERT_TRUE(agent.sessions().WaitFor([&](const auto& r) {
    return std::any_of(r.begin(), r.end(), [&](const auto& s) { return s.session_id == retired_parent; });
  }));
  // Closing the pool must also close retired entries, so no parent is counted afterwards.
  pool.Close();
  EXPECT_EQ(pool.activeParents(), 0);
}

// The probe waits for a hello answer that never comes, on a clock that never moves, so only Close
// can end it.
TEST_F(PooledRoad, ClosingThePoolEndsARunningProbe) {
  auto held = std::make_shared<std::promise<void>>();
  testagent::Faults silent;
  silent.silent_hello = true;
  // The once flag sets the promise only once, since the callback may run more than once.
  silent.on_silent = [held, once = std::make_shared<std::once_flag>()](std::string_view) {
    std::call_once(*once, [&] { held->set_value(); });
  };
  auto listener = testagent::DirectListener::Start(pairing_.AgentConfig(), {.session = silent});
  ASSERT_TRUE(listener) << listener.error().Text();
  AgentLoop agent(*relay_, route_, (*listener)->RelayConfig());
  // The probe's limits run on a clock that never moves here: nothing but
  // Close can end it, so Close returning at all shows it cut the probe short.
  base::FakeSteadyClock steady;
  SessionPool pool(PoolOptions{.clocks = {.steady = &steady}, .tick = 1h});
  auto s = pool.open(base::Background(), mustClient(config_), "file");
  ASSERT_TRUE(s) << s.error().Text();
  // The probe waits for an answer to its hello that never comes.
  held->get_future().wait();
  auto entry = entryOf(pool, mustClient(config_));
  ASSERT_NE(entry, nullptr);
  pool.Close();
  std::lock_guard lk(entry->mu);
  // The aborted probe leaves no fatal error, so the entry did not record it as a failure.
  EXPECT_FALSE(entry->path.Fatal().has_value()) << "an aborted probe records nothing";
}

// What openICE handed to the carrier's dial, and the connection it got.
struct IceDialRecord {
  int calls = 0;
  transport::icequic::Options options;
  transport::icequic::Binding binding;
  bool signaling_is_tls = false;
  std::shared_ptr<transport::icequic::Conn> conn;
};

// The scope handed to the QUIC agent and to dialQUIC. The test expects it back as the path
// generation.
const std::string kICEScope = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// In place of the ICE exchange: QUIC straight to the test Agent's server on
// loopback (nullptr: no path this time).
Client::IceDialFunc loopbackQUIC(const testagent::QuicAgent* agent, std::shared_ptr<IceDialRecord> record) {
  // Records each call's arguments. It fails with the path-unavailable error when no agent is
  // given, and otherwise dials QUIC over a loopback UDP socket straight to the agent.
  return [agent, record](const Context& ctx, netio::Conn& signaling, const securechannel::ClientConfiguration& tls,
                         const transport::icequic::Options& options, const transport::icequic::Binding& binding)
             -> Result<std::shared_ptr<transport::icequic::Conn>> {
    record->calls++;
    record->options = options;
    record->binding = binding;
    record->signaling_is_tls = dynamic_cast<netio::TlsConn*>(&signaling) != nullptr;
    const base::Error& unavailable = transport::icequic::ErrPathUnavailable();
    // The error keeps ErrPathUnavailable as its cause, so code that matches the cause treats this
    // as an unreachable path.
    if (!agent) return base::Fail(base::Error::WithCause(unavailable.Text() + ": no pair", unavailable));
    // Port 0 lets the system pick a free local port.
    auto path = transport::icequic::UDPPath::Listen({*transport::icequic::Addr::Parse("127.0.0.1"), 0});
    if (!path) return base::Fail(path.error());
    (*path)->SetRemote(agent->Addr());
    auto conn = transport::icequic::dialQUIC(ctx, *path, tls, kICEScope, options.version());
    if (conn) record->conn = *conn;
    return conn;
  };
}

// The same test as streamEnded, on a plain connection: a read error other than the timeout means
// closed.
bool connClosed(netio::Conn& conn) {
  (void)conn.SetReadDeadline(netio::Clock::now() + 30s);
  uint8_t b[1];
  auto r = conn.Read(b);
  return !r && !base::Is(r.error(), base::ErrTimeout());
}

// openICE with the dial hook: the options and binding passed in, the session on success, and a
// closed QUIC connection on failure.
TEST_F(PooledRoad, OpenICEOutcomes) {
  struct Case {
    std::string name;
    bool prediction;
    testagent::Faults quic;  // the QUIC side's session faults
    bool cancel_in_proofs;   // end the opening's context while the Agent holds its proof
    std::string error;       // the beginning of the error; empty for success
  };
  testagent::Faults bad_proof;
  bad_proof.proof_label = "another label";
  testagent::Faults silent_proof;
  silent_proof.silent_proof = true;
  const std::string failed = "QUIC dual-identity session failed closed: ";
  const std::vector<Case> cases = {
      {"an authenticated path, prediction off", false, {}, false, ""},
      {"an authenticated path, prediction on", true, {}, false, ""},
      {"a failed Agent proof over QUIC", false, bad_proof, false, failed},
      {"the context ending during the proofs", false, silent_proof, true, failed},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string route = uniqueRoute();
    Config c = pairing_.ConfigFor(*relay_, route);
    c.P2PPortPrediction = tc.prediction;
    // A STUN server that is never contacted here. Only its passing into the options is checked.
    c.P2PSTUN = {"stun:198.51.100.7:3478"};
    AgentLoop signaling(*relay_, route, pairing_.AgentConfig());
    auto [ctx, cancel] = base::WithCancel(base::Background());
    testagent::Faults faults = tc.quic;
    if (tc.cancel_in_proofs)
      faults.on_silent = [cancel = cancel](std::string_view after) {
        if (after == "proof") cancel();
      };
    // The QUIC agent runs version 2, the version openICE is asked for below.
    auto quic = testagent::QuicAgent::Start(pairing_.AgentConfig(faults), kICEScope, 2);
    ASSERT_TRUE(quic) << quic.error().Text();
    auto record = std::make_shared<IceDialRecord>();
    Client client = mustClient(c);
    client.setICETestHooks({loopbackQUIC(quic->get(), record)});

    auto s = client.openICE(ctx, 2);
    // Ends the context after the call, so no case leaves it running.
    cancel();

    // The signalling session ends with the opening, whatever its outcome.
    ASSERT_TRUE(signaling.sessions().WaitFor([](const auto& r) { return !r.empty(); }));
    const testagent::Report signal = signaling.sessions().All()[0];
    EXPECT_EQ(signal.stream_type, "path-selection");
    ASSERT_EQ(record->calls, 1);
    EXPECT_TRUE(record->signaling_is_tls);
    EXPECT_EQ(record->binding.Admin, pairing_.admin().DeviceInstanceID);
    EXPECT_EQ(record->binding.Agent, pairing_.agent().bundle.DeviceInstanceID);
    EXPECT_EQ(record->binding.Session, signal.session_id);
    EXPECT_EQ(record->options.Version, 2);
    EXPECT_EQ(record->options.STUN, c.P2PSTUN);
    EXPECT_EQ(record->options.PortPrediction, tc.prediction);
    // The peer-hint reader is set only when port prediction is on.
    EXPECT_EQ(static_cast<bool>(record->options.PeerHintsForIP), tc.prediction) << "hints are read only for prediction";
    EXPECT_FALSE(record->options.IncludeLoopback);
    EXPECT_TRUE(record->options.PeerHints.empty());
    EXPECT_EQ(record->options.LocalPort, 0);
    ASSERT_NE(record->conn, nullptr);

    if (!tc.error.empty()) {
      ASSERT_FALSE(s);
      EXPECT_THAT(s.error().Text(), ::testing::StartsWith(tc.error));
      // On failure the QUIC connection the dial made is closed, not leaked.
      EXPECT_TRUE(connClosed(*record->conn)) << "the QUIC connection is closed";
      continue;
    }
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(s->Info.Transport, "direct-quic");
    EXPECT_THAT(s->Info.PathGeneration, MatchesRegex("[0-9a-f]{64}"));
    EXPECT_EQ(s->Info.PathGeneration, kICEScope);
    EXPECT_EQ(s->Info.StreamType, "diagnostic");
    EXPECT_NE(s->Info.SessionID, signal.session_id);
    EXPECT_EQ(s->Secure, std::shared_ptr<netio::Conn>(record->conn));
    EXPECT_EQ(s->Carrier, s->Secure);
    // A loopback peer is no public endpoint: nothing is remembered, and
    // without prediction the file is never touched.
    EXPECT_FALSE(std::ifstream(iceHintPath(c.StatePath)).good());
    (void)s->Close();
    EXPECT_TRUE(connClosed(*record->conn)) << "the session owns the QUIC connection";
  }
}

// The ICE exchange itself, on loopback candidates: the Agent answers the
// "path-selection" session as the ICE peer and serves the session over QUIC.
TEST_F(PooledRoad, OpenICEOverLoopbackCandidates) {
  struct Case {
    std::string name;
    uint16_t version;
    testagent::Faults quic;  // the QUIC side's session faults
    std::string error;       // the beginning of the error; empty for success
  };
  testagent::Faults bad_proof;
  bad_proof.proof_label = "another label";
  const std::vector<Case> cases = {
      {"version 1", 1, {}, ""},
      {"version 2", 2, {}, ""},
      {"version 3", 3, {}, ""},
      {"a failed Agent proof over QUIC", 2, bad_proof, "QUIC dual-identity session failed closed: "},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string route = uniqueRoute();
    auto ice = std::make_shared<testagent::IceReport>();
    auto mu = std::make_shared<std::mutex>();
    testagent::Config signaling_config = pairing_.AgentConfig();
    // Only path-selection streams take part in the ICE exchange. Other streams return at once.
    signaling_config.serve_stream = [&, ice, mu](const base::Context& ctx, testagent::Report& r, netio::Conn& stream) {
      if (r.stream_type != "path-selection") return;
      transport::icequic::Options options;
      options.Version = tc.version;
      options.IncludeLoopback = true;
      testagent::IceConfig config{pairing_.AgentConfig(tc.quic),
                                  {pairing_.admin().DeviceInstanceID, pairing_.agent().bundle.DeviceInstanceID,
                                   r.session_id},
                                  options,
                                  {},
                                  {}};
      testagent::ServePathSelection(ctx, stream, config, *ice, *mu);
    };
    AgentLoop agent(*relay_, route, std::move(signaling_config));
    Client client = mustClient(pairing_.ConfigFor(*relay_, route));
    // The Admin side includes loopback candidates too, so both peers can pair on this host.
    client.setICETestHooks({.include_loopback = true});

    auto s = client.openICE(base::Background(), tc.version);
    if (!tc.error.empty()) {
      ASSERT_FALSE(s);
      EXPECT_THAT(s.error().Text(), ::testing::StartsWith(tc.error));
      continue;
    }
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(s->Info.Transport, "direct-quic");
    EXPECT_THAT(s->Info.PathGeneration, MatchesRegex("[0-9a-f]{64}"));
    EXPECT_EQ(s->Info.StreamType, "diagnostic");
    EXPECT_NE(dynamic_cast<transport::icequic::Conn*>(s->Secure.get()), nullptr);
    {
      std::lock_guard lk(*mu);
      EXPECT_TRUE(ice->error.empty()) << ice->error;
      EXPECT_FALSE(ice->admin_offers.empty());
    }
    (void)s->Close();
    // The Agent serves the QUIC session from its signalling stream's thread:
    // that session's report comes once both have ended.
    ASSERT_TRUE(agent.sessions().WaitFor([](const auto& r) { return !r.empty(); }));
    EXPECT_EQ(agent.sessions().All()[0].stream_type, "path-selection");
  }
}

// LocalConfig has no relay settings, so the signalling session fails before the dial hook is
// called.
TEST_F(PooledRoad, OpenICEReturnsTheSignalingSessionsOpeningError) {
  auto record = std::make_shared<IceDialRecord>();
  Client client = mustClient(pairing_.LocalConfig());
  client.setICETestHooks({loopbackQUIC(nullptr, record)});
  auto s = client.openICE(base::Background(), 1);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "relay URL, route, and token file are required");
  EXPECT_EQ(record->calls, 0);
}

// A QUIC probe that reaches no peer, or one whose handshake fails before
// the peer sent any credentials, keeps the relay as "udp-unreachable"; a
// peer with another certificate blocks the entry.
TEST_F(PooledRoad, QUICProbesWithoutTheAgentsCredentials) {
  auto other = identity::Generate("agent-1", "agent", "example-ns", 0ns, std::nullopt);
  ASSERT_TRUE(other);
  testagent::Faults other_certificate;
  other_certificate.other_certificate = *other;
  testagent::Faults x25519_only;
  x25519_only.x25519_only = true;  // refuses the Admin's hello with an alert
  struct Case {
    std::string name;
    std::optional<testagent::Faults> quic;  // the QUIC peer's faults; none: no UDP pair at all
    std::string state, reason, fatal;       // fatal: the blocked entry's error, or its beginning
  };
  const std::vector<Case> cases = {
      {"no UDP pair", std::nullopt, "relay", "udp-unreachable", ""},
      {"a refusal before the peer's certificate", x25519_only, "relay", "udp-unreachable", ""},
      {"another certificate", other_certificate, "blocked", "direct-probing",
       kBlocked + "QUIC endpoint handshake failed closed: "},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Multiplexing plus ICE QUIC v1 makes the pool open a parent and probe over QUIC.
    auto agent = StartAgent({std::string(session::kCapabilityMultiplex), std::string(session::kCapabilityICEQUICv1)});
    std::unique_ptr<testagent::QuicAgent> quic;
    if (tc.quic) {
      auto started = testagent::QuicAgent::Start(pairing_.AgentConfig(*tc.quic), kICEScope, 1);
      ASSERT_TRUE(started) << started.error().Text();
      quic = std::move(*started);
    }
    base::FakeSteadyClock steady;
    SessionPool pool(PoolOptions{.clocks = {.steady = &steady}, .tick = 1h, .jitter = [](auto limit) { return limit / 2; }});
    auto record = std::make_shared<IceDialRecord>();
    Client client = mustClient(config_);
    client.setICETestHooks({loopbackQUIC(quic.get(), record)});

    auto first = pool.open(base::Background(), client, "file");
    ASSERT_TRUE(first || tc.state == "blocked") << first.error().Text();
    auto entry = entryOf(pool, client);
    ASSERT_NE(entry, nullptr);
    PathView v = settled(entry);
    EXPECT_EQ(v.state, tc.state);
    EXPECT_EQ(v.reason, tc.reason);
    EXPECT_THAT(v.fatal, ::testing::StartsWith(tc.fatal));
    EXPECT_EQ(v.fatal.empty(), tc.fatal.empty()) << v.fatal;
    EXPECT_EQ(record->calls, 1);
    // The probe dials QUIC version 1, matching the Agent's only ICE capability.
    EXPECT_EQ(record->options.Version, 1);
    auto next = pool.open(base::Background(), client, "file");
    if (tc.state == "blocked") {
      ASSERT_FALSE(next);
      EXPECT_EQ(next.error().Text(), v.fatal);
    } else {
      // The first failure backs off 30 s before the next probe, as in the direct TCP cases.
      EXPECT_EQ(v.retry_delay, 30s);
      ASSERT_TRUE(next) << next.error().Text();
      EXPECT_EQ(next->Info.Transport, "relay-wss");
      EXPECT_EQ(next->Info.PathReason, tc.reason);
      (void)next->Close();
    }
    if (first) (void)first->Close();
    pool.Close();
  }
}

}  // namespace
}  // namespace brantel::admincore
