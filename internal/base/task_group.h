// Threads that run tasks to their end, owned by the one who starts them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/base/error.h"

namespace brantel::base {

// A group of tasks, each on a thread of its own that runs it to its end: a
// served connection, a forward, a probe, a timer. Unlike WorkerPool (the
// process's helpers, shared by loops of short items), the group's threads
// are its own and end with their tasks; the group joins every one of them,
// so that none is still exiting (its thread-local state being torn down)
// once Wait has returned.
//
// Rules of use:
// - Start may be called from any thread, at the same time as other Starts,
//   and from inside a task of the group (a task may start another).
// - Wait may be called from any thread except a thread of the group's own
//   tasks, which would wait for itself. Several Waits may run at once.
// - Wait returns once no task runs and every thread that ran one has been
//   joined: each task started before Wait, and each task those started,
//   has returned, and so has on_idle. A Start from another thread that
//   races with Wait may or may not be waited for; an owner that needs all
//   of them stops starting first.
// - What a task holds (its callable's captures) is destroyed on its thread
//   before the task stops counting, so none of it outlives Wait.
// - The destructor waits as Wait does. It must not run on a thread of the
//   group's tasks, nor while another thread may still call Start.
// - A task must not throw (as for any thread, an escaping exception ends
//   the process).
// - Ended threads are reaped: each task's thread, as it ends, joins the
//   one that ended before it, and Wait joins the last. A long-lived group
//   thus holds only its running threads, the one that ended last and any
//   still in their own last steps: it does not grow with the tasks it has
//   run. Start never waits for another thread: it may be called under the
//   caller's locks.
// - A group that nobody waits for at the process's end (one that lives as
//   long as the process) is made `detached`: the last ended thread would
//   otherwise stay unjoined. Wait then waits for the tasks and on_idle,
//   not for their threads' own ends.
class TaskGroup {
 public:
  struct Options {
    // Names the tasks in the error of a thread that cannot start:
    // "start <what>: <OS error>".
    std::string what = "task";
    // The most tasks running at once; 0 for no limit.
    size_t limit = 0;
    // Called on the thread of a task that leaves no task running, after
    // that task and what it held are gone; another may have started by
    // then. It runs before Wait returns, must be quick, may not call Wait,
    // and may not wait for a lock held around a Wait, which may be joining
    // its thread meanwhile.
    std::function<void()> on_idle;
    // Each thread is detached as its task ends rather than joined.
    bool detached = false;
  };

  TaskGroup() : TaskGroup(Options{}) {}
  explicit TaskGroup(Options options);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs task on a new thread. Errors (nothing is started or counted then):
  // ErrTaskLimit when the limit's number of tasks are running; "start
  // <what>: <OS error>" when no thread can be made. The group stays usable
  // after either.
  Status Start(std::function<void()> task);

  // Waits for every task (see the rules above).
  void Wait();

  // The tasks running now.
  size_t Running() const;
  // The threads the group holds now: those running a task and those ended
  // but not yet joined.
  size_t Threads() const;

 private:
  void run(std::list<std::thread>::iterator self, std::unique_ptr<std::function<void()>> task);

  const Options options_;
  mutable std::mutex mu_;
  std::condition_variable changed_;  // a task ended or a join finished
  std::list<std::thread> running_;   // under mu_: threads of tasks not yet returned
  std::thread last_;                 // under mu_: the thread that ended last, not yet joined
  size_t joining_ = 0;               // under mu_: ended threads being joined, or detached ones in on_idle
};

// The error of a Start refused by the group's limit: "task limit reached".
const Error& ErrTaskLimit();

}  // namespace brantel::base
