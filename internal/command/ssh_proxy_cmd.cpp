// ssh-proxy: the proxy command of every host block of the managed OpenSSH
// configuration. The system ssh client starts it once per (master)
// connection and speaks SSH over its standard input and output; it carries
// that stream over one audited TCP forward through the Core broker to the
// device's own SSH server, while a watcher re-checks the device binding
// every second and cuts the connection as soon as anything it depends on
// changes.
//
// A normal end is the ssh client closing our standard input and output and
// then sending SIGHUP: the local side ends, the forward finishes on its own
// (the Agent passes the end on to the device's server) and is audited as
// completed; it is cut only when that takes too long.
//
// Tasks: the main copy (the pair to standard output), the input copy
// (standard input to the pair; never joined, since it may stay blocked on
// standard input), the forward and the watcher.
#include <csignal>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/admincore/client.h"
#include "internal/admincore/operations/operations.h"
#include "internal/base/clock.h"
#include "internal/base/flags.h"
#include "internal/command/command_error.h"
#include "internal/command/commands_internal.h"
#include "internal/command/core_broker_internal.h"
#include "internal/command/session_error_internal.h"
#include "internal/command/ssh_support_internal.h"
#include "internal/netio/pipe.h"
#include "internal/ownerssh/forward.h"
#include "internal/ownerssh/native.h"
#include "internal/platform/signals.h"
#include "internal/platform/terminal.h"

namespace brantel::command {
namespace {

constexpr std::chrono::minutes kProxyLifetime{30};
constexpr std::chrono::seconds kWatchInterval{1};
constexpr std::chrono::seconds kMaxTickGap{10};
constexpr size_t kCopyBuffer = 32 * 1024;

// Source to destination until the source's end (no error) or a failure.
base::Status copyStream(base::Reader& src, base::Writer& dst) {
  std::vector<uint8_t> buf(kCopyBuffer);
  for (;;) {
    auto n = src.Read(buf);
    if (!n) {
      if (base::Is(n.error(), base::ErrEOF())) return base::Ok();
      return base::Fail(n.error());
    }
    if (*n == 0) return base::Ok();  // a descriptor's end
    if (auto st = base::WriteFull(dst, std::span<const uint8_t>(buf.data(), *n)); !st) return st;
  }
}

// The forward's error, delivered once.
class ForwardResult {
 public:
  void put(base::Status st) {
    std::lock_guard lk(mu_);
    result_ = std::move(st);
    cv_.notify_all();
  }
  // False when `limit` passed first.
  bool waitFor(std::chrono::nanoseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return result_.has_value(); });
  }
  base::Status take() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return result_.has_value(); });
    return *result_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<base::Status> result_;
};

}  // namespace

void runBindingWatch(const base::Context& ctx, const base::CancelFunc& cancel, const std::string& expected,
                     const BindingWatch& w) {
  base::WallClock::TimePoint prevWall = w.clocks.wall->Now();
  base::SteadyClock::TimePoint prevSteady = w.clocks.steady->Now();
  while (!ctx.Done()) {
    if (!w.tick()) return;
    const base::WallClock::TimePoint wall = w.clocks.wall->Now();
    const base::SteadyClock::TimePoint steady = w.clocks.steady->Now();
    auto digest = w.digest();
    // Unsigned: a backward step of any size is a huge gap.
    const auto wallGap = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(wall - prevWall).count());
    const bool registered = !w.registered || w.registered();
    const auto steadyGap = steady - prevSteady;
    if (!digest || *digest != expected || !registered || steadyGap > kMaxTickGap ||
        wallGap > static_cast<uint64_t>(std::chrono::nanoseconds(kMaxTickGap).count())) {
      cancel();
      return;
    }
    prevWall = wall;
    prevSteady = steady;
  }
}

void watchSSHBinding(const base::Context& ctx, const base::CancelFunc& cancel, const std::string& config_path,
                     const std::string& instance, const std::string& expected, const std::string& ssh_name,
                     std::chrono::nanoseconds interval) {
  BindingWatch w;
  w.digest = [&]() -> base::Result<std::string> {
    auto b = ownerssh::Binding(config_path, instance, *w.clocks.wall);
    if (!b) return base::Fail(b.error());
    return b->digest;
  };
  if (!ssh_name.empty()) w.registered = [&] { return registeredSSHName(config_path, instance, ssh_name); };
  w.tick = [&] { return !ctx.WaitFor(interval); };
  runBindingWatch(ctx, cancel, expected, w);
}

base::Status runSSHProxy(const Args& words) {
  if (words.empty())
    return base::Fail(cliError(kCategoryUsage, "device_required", kExitUsage,
                               base::Error("ssh-proxy requires an exact instance")));
  const std::string instance = words[0];
  std::string config, expected, alias;
  base::FlagSet flags("ssh-proxy");
  flags.StringVar(&config, "config", "", "local device configuration");
  flags.StringVar(&expected, "binding", "", "expected identity/authorization binding");
  flags.StringVar(&alias, "ssh-alias", "", "registered SSH name");
  if (auto st = flags.Parse(Args(words.begin() + 1, words.end())); !st) return st;
  if (!flags.Args().empty() || expected.size() != 64 || config.empty())
    return base::Fail(cliError(kCategoryUsage, "invalid_arguments", kExitUsage,
                               base::Error("invalid native SSH proxy binding")));

  auto binding = ownerssh::Binding(config, instance);
  if (!binding)
    return base::Fail(cliError(kCategoryIdentity, "ssh_access_denied", kExitNoPermission, binding.error()));
  if (binding->digest != expected)
    return base::Fail(cliError(kCategoryIdentity, "ssh_binding_changed", kExitNoPermission,
                               base::Error("native SSH profile changed; refresh aliases in Brantel")));
  if (!alias.empty() && !registeredSSHName(config, instance, alias))
    return base::Fail(cliError(kCategoryIdentity, "ssh_name_removed", kExitNoPermission,
                               base::Error("SSH name was removed; refresh the device SSH name")));
  auto socket = ensureCoreBroker();
  if (!socket) return base::Fail(socket.error());
  admincore::Config settings = binding->client;
  settings.BrokerSocket = *socket;
  auto client = admincore::New(std::move(settings));
  if (!client) return base::Fail(client.error());

  // SIGINT and SIGTERM cut the connection. SIGHUP is how the ssh client
  // ends its proxy command when it closes the connection (right after
  // closing our input and output): it ends the local side, as the end of
  // standard input does, so that the forward still ends in order.
  auto [signalled, stopSignals] = platform::NotifyContext(base::Background(), {SIGINT, SIGTERM});
  auto [hungUp, stopHangUp] = platform::NotifyContext(base::Background(), {SIGHUP});
  auto [ctx, cancel] = base::WithTimeout(signalled, kProxyLifetime);
  struct Ending {
    base::CancelFunc& cancel;
    base::CancelFunc& stopSignals;
    base::CancelFunc& stopHangUp;
    ~Ending() {
      cancel();
      stopSignals();
      stopHangUp();
    }
  } ending{cancel, stopSignals, stopHangUp};

  std::jthread watcher([ctx = ctx, cancel = cancel, config, instance, expected, alias] {
    watchSSHBinding(ctx, cancel, config, instance, expected, alias, kWatchInterval);
  });

  auto [a, b] = netio::Pipe();
  auto result = std::make_shared<ForwardResult>();
  std::jthread forward([ctx = ctx, client = *client, a = a, result] {
    result->put(admincore::ForwardTCP(client, ctx, a, ownerssh::kOwnerTarget, kProxyLifetime));
    (void)a->Close();
  });
  std::thread([b = b] {
    platform::FdReader in(0);
    (void)copyStream(in, *b);
    (void)b->Close();
  }).detach();

  auto hangUp = base::AfterFunc(hungUp, [b = b] { (void)b->Close(); });

  platform::FdWriter out(1);
  base::Status copied = copyStream(*b, out);
  // Our end first, so that the forward's local side reads a plain end of
  // stream; the forward then finishes on its own (audited "completed"),
  // and is cut only if the Agent side does not end in time.
  (void)b->Close();
  if (!result->waitFor(kForwardDrain)) cancel();
  base::Status forwarded = result->take();
  cancel();
  forward.join();
  watcher.join();
  hangUp.Stop();
  if (!forwarded) return base::Fail(classifySessionError(forwarded.error()));
  if (!copied && !base::Is(copied.error(), base::ErrClosed())) return copied;
  return base::Ok();
}

}  // namespace brantel::command
