// What the native SSH commands share: the time a forward may take to
// drain, the check of a registered SSH name, and the proxy's watcher of
// its device's binding.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace brantel::command {

// How long a forward may take to finish on its own once the local SSH
// client has ended (the Agent passes the end to the device's server and
// back) before it is cut.
inline constexpr std::chrono::seconds kForwardDrain{5};

// Whether the configuration loads and maps `name` to exactly `instance`
// (as its current or a former name); a load failure gives false.
bool registeredSSHName(const std::string& config_path, std::string_view instance, std::string_view name);

// The SSH proxy's watcher: every `interval` until `ctx` ends (then it
// returns without calling `cancel`), it recomputes the binding of
// `instance` and, when `ssh_name` is not empty, checks that the name is
// still registered for it; it calls `cancel` and returns when the binding
// fails or its digest is no longer `expected`, the name is gone, more than
// 10 s of steady time passed between two ticks (a sleeping machine), or the
// wall clock moved forward by more than 10 s or backward at all.
void watchSSHBinding(const base::Context& ctx, const base::CancelFunc& cancel, const std::string& config_path,
                     const std::string& instance, const std::string& expected, const std::string& ssh_name,
                     std::chrono::nanoseconds interval);

// What the watcher consults, injectable for tests.
struct BindingWatch {
  std::function<base::Result<std::string>()> digest;  // the binding's digest now
  std::function<bool()> registered;                    // empty: no SSH name to check
  std::function<bool()> tick;                          // waits for the next tick; false once the context ended
  base::Clocks clocks{};
};
void runBindingWatch(const base::Context& ctx, const base::CancelFunc& cancel, const std::string& expected,
                     const BindingWatch& watch);

}  // namespace brantel::command
