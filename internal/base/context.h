// Cancellation trees with deadlines and values.
//
// A Context is a cheap handle to a node of a cancellation tree. A node ends
// when it is canceled, when its deadline passes or when its parent ends; its
// Err() then gives ErrCanceled() or ErrDeadlineExceeded() (the same sentinel
// objects, so Is() recognises them through any wrapping). Deadlines are
// steady-clock time points: wall-clock jumps never stretch or shorten them.
//
// Callbacks registered with AfterFunc run once, on the thread that ends the
// context (for deadlines, the clock's timer thread or the thread that
// advances a fake clock), after the node's lock is
// released. They must be quick and must not block: closing a connection is
// the typical use.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace brantel::base {

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  // The background context: never ends, no deadline, no values.
  Context();

  bool Done() const;
  // nullopt while the context is live; ErrCanceled() or
  // ErrDeadlineExceeded() once it ended.
  std::optional<Error> Err() const;
  // The earliest deadline of this node and its ancestors on its clock.
  std::optional<TimePoint> Deadline() const;

  // The steady clock this context's deadlines and waits run on, and its
  // time. OnSystemClock() tells whether that is the system's, so that its
  // deadlines may become deadlines of real sockets.
  const SteadyClock& Steady() const;
  TimePoint Now() const;
  bool OnSystemClock() const;

  // Blocks until the context ends; with a limit (a time of its clock),
  // until then at most. Returns Done().
  bool Wait() const;
  bool WaitUntil(TimePoint until) const;
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) const {
    return WaitUntil(Now() + std::chrono::duration_cast<Clock::duration>(d));
  }

  // The value stored under `key` by WithValue in this node or an ancestor.
  // Keys are addresses of objects owned by the package that defines them.
  std::shared_ptr<const void> Value(const void* key) const;
  template <class T>
  std::shared_ptr<const T> ValueAs(const void* key) const {
    return std::static_pointer_cast<const T>(Value(key));
  }

  struct Node;

 private:
  explicit Context(std::shared_ptr<Node> node) : node_(std::move(node)) {}
  std::shared_ptr<Node> node_;

  friend class ContextAccess;
};

Context Background();

using CancelFunc = std::function<void()>;

// A child that ends when `cancel` is called (idempotent) or the parent ends.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that also ends at `deadline` (an earlier parent deadline wins).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::TimePoint deadline);
// now + timeout on the parent's clock.
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration timeout);
// A child whose deadlines and waits, and those of its descendants, run on
// `clock` (which must outlive them). It ends when its parent ends but takes
// none of its deadline: a time of one clock means nothing on another.
std::pair<Context, CancelFunc> WithClock(const Context& parent, const SteadyClock& clock);
// A child carrying one value; it ends with its parent.
Context WithValue(const Context& parent, const void* key, std::shared_ptr<const void> value);

// Runs `fn` once when ctx ends (at once, on this thread, if it already has).
class AfterFuncHandle {
 public:
  AfterFuncHandle() = default;
  // Unregisters fn. True when fn had not run and now never will; false when
  // it already ran, is running, or Stop was called before.
  bool Stop();

 private:
  friend AfterFuncHandle AfterFunc(const Context& ctx, std::function<void()> fn);
  std::weak_ptr<Context::Node> node_;
  std::shared_ptr<struct AfterFuncState> state_;
};
AfterFuncHandle AfterFunc(const Context& ctx, std::function<void()> fn);

// When the context has ended, the context's error; otherwise `err` itself.
// I/O code uses this so that a failure caused by a context end (a closed
// socket, a deadline pulled in) reports the time-out or cancellation.
Error ContextErrorOr(const Context& ctx, Error err);

}  // namespace brantel::base
