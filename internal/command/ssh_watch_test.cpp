// The SSH proxy's watcher against fake clocks and a scripted binding.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/command/ssh_support_internal.h"

namespace brantel::command {
namespace {

using namespace std::chrono_literals;

// The digest every case expects. A changed digest of 64 'b' characters has the same length and
// differs only in content.
const std::string kDigest(64, 'a');

// One tick: how the clocks moved since the last one, and what the binding
// and the name say then.
struct Tick {
  // How far the fake wall and steady clocks advance when this tick is taken. The default of 1 s
  // each breaks no rule.
  std::chrono::nanoseconds wall = 1s;
  std::chrono::nanoseconds steady = 1s;
  std::string digest = kDigest;  // "" for a failing binding
  bool registered = true;
};

struct Outcome {
  bool canceled = false;
  size_t ticks = 0;  // ticks taken
};

// Each tick advances both fake clocks by the next script entry and makes it current. The script
// running out plays the part of an ended context. With withName false, registered stays empty, so
// the watcher never checks a name and an entry's registered flag is ignored.
Outcome watch(const std::vector<Tick>& script, bool withName = true) {
  base::FakeWallClock wall;
  base::FakeSteadyClock steady;
  size_t next = 0;
  const Tick* current = nullptr;
  BindingWatch w;
  w.clocks = {&wall, &steady};
  w.tick = [&] {
    if (next == script.size()) return false;  // the context ended
    current = &script[next++];
    wall.Advance(current->wall);
    steady.Advance(current->steady);
    return true;
  };
  w.digest = [&]() -> base::Result<std::string> {
    if (current->digest.empty()) return base::Fail("device_not_paired");
    return current->digest;
  };
  if (withName) w.registered = [&] { return current->registered; };
  Outcome out;
  runBindingWatch(base::Background(), [&] { out.canceled = true; }, kDigest, w);
  // The number of entries consumed, counting the one that caused the cancel. When nothing cancels,
  // it equals the script's length.
  out.ticks = next;
  return out;
}

TEST(WatchSSHBinding, EndsAtTheFirstTickThatBreaksARule) {
  struct Case {
    std::string name;
    std::vector<Tick> script;
    bool withName;
    bool canceled;
    size_t ticks;
  };
  // The 10 s limit is inclusive: exactly 10 s forward passes and 10 s + 1 ns cancels. A wall clock
  // standing still passes, while 1 s backward cancels. An 11 s sleep trips both clocks, and a
  // steady gap alone is enough to cancel.
  const std::vector<Case> cases = {
      {"steady ticks", {{}, {}, {}}, true, false, 3},
      {"the wall clock 5 s forward", {{}, {5s, 1s}, {}}, true, false, 3},
      {"the wall clock 10 s forward", {{10s, 1s}}, true, false, 1},
      {"the wall clock over 10 s forward", {{}, {10s + 1ns, 1s}, {}}, true, true, 2},
      {"the wall clock a second back", {{}, {-1s, 1s}, {}}, true, true, 2},
      {"the wall clock standing still", {{0s, 1s}, {}}, true, false, 2},
      {"a sleep of 11 s", {{}, {11s, 11s}}, true, true, 2},
      {"a steady gap alone", {{1s, 10s + 1ns}}, true, true, 1},
      {"a changed digest", {{}, {1s, 1s, std::string(64, 'b')}}, true, true, 2},
      {"a failing binding", {{1s, 1s, ""}}, true, true, 1},
      {"the name removed", {{}, {}, {1s, 1s, kDigest, false}}, true, true, 3},
      {"no name to check", {{1s, 1s, kDigest, false}, {}}, false, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = watch(c.script, c.withName);
    EXPECT_EQ(out.canceled, c.canceled);
    EXPECT_EQ(out.ticks, c.ticks);
  }
}

TEST(WatchSSHBinding, AnEndedContextStopsItWithoutCancelling) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The context is cancelled before the call. The config path does not exist, so a binding check
  // would fail and call cancel; called staying false shows the watcher returned before checking
  // anything.
  cancel();
  bool called = false;
  // The real ticker: the context has ended, so it returns at once.
  watchSSHBinding(ctx, [&] { called = true; }, "/nonexistent/config.json", "x", kDigest, "name", 1s);
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace brantel::command
