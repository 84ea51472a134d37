// Termination signals turned into cancellation.
//
// SIGINT, SIGHUP and SIGTERM are blocked in every thread and received by one
// thread with sigwait(2); a signal cancels every context that asked for it.
// A signal that no live NotifyContext asked for takes its default action
// (the process ends by that signal), as if it had never been blocked, so a
// command that does not watch a signal can still be interrupted by it.
// SIGPIPE is ignored: writes to a closed pipe or socket fail with EPIPE.
// SIGWINCH is blocked the same way and handed to WindowChanges subscribers;
// so is SIGRTMIN, which the process sends itself when an InterruptsIgnored
// guard ends.
#pragma once

#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace brantel::platform {

// Call first in main, before any other thread exists (threads inherit the
// blocked set only from their creator). Idempotent; later calls return the
// first call's result. Error: "start signal thread: ..." or the OS error of
// pthread_sigmask.
base::Status InitSignals();

// A child of parent that is canceled (ErrCanceled) when one of `signals`
// arrives; only SIGINT, SIGHUP and SIGTERM are watched, others in the list
// are ignored. The returned function unsubscribes and cancels the child;
// call it when done. Calls InitSignals() if main has not (too late to cover
// threads that already run).
std::pair<base::Context, base::CancelFunc> NotifyContext(const base::Context& parent,
                                                         std::vector<int> signals = {SIGINT, SIGHUP, SIGTERM});

// While one lives, the terminal's interrupt and quit keys do nothing to
// this process: a SIGINT cancels no context and takes no default action,
// and SIGQUIT is ignored. For a command that waits for a child on the same
// terminal (an editor), which gets them and decides for itself what they
// mean; children start with every signal at its default action all the
// same (Process). A SIGINT raised while a guard lived is ignored even when
// the signal thread takes it after the guard's end (the destructor waits
// for that thread to pass it); one raised after the destructor returned is
// acted on. Guards may nest and overlap; the last one to go restores what
// was there. Calls InitSignals() if main has not; never destroy one on the
// signal thread (in a cancel callback).
class InterruptsIgnored {
 public:
  InterruptsIgnored();
  ~InterruptsIgnored();
  InterruptsIgnored(const InterruptsIgnored&) = delete;
  InterruptsIgnored& operator=(const InterruptsIgnored&) = delete;
};

// Window-size changes of the terminal (SIGWINCH). Each subscriber has a
// queue of one: changes that arrive while one is pending merge into it.
// Destroying the subscription removes it. A SIGWINCH that no subscriber
// waits for is dropped, which is what its default action does too.
class WindowChanges : public std::enable_shared_from_this<WindowChanges> {
  struct Private {};

 public:
  // Calls InitSignals() if main has not.
  static std::shared_ptr<WindowChanges> Subscribe();
  explicit WindowChanges(Private) {}
  ~WindowChanges();
  WindowChanges(const WindowChanges&) = delete;
  WindowChanges& operator=(const WindowChanges&) = delete;

  // Waits for the next change and takes it; false when ctx ended first.
  bool Wait(const base::Context& ctx);

  // Queues a change as if the signal had arrived (the signal thread's entry).
  void Post();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
};

}  // namespace brantel::platform
