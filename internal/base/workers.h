// The helper threads of the process, shared by the loops that spread work
// over the cores.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace brantel::base {

// The helper threads of the process, for loops of independent items that
// any thread may run at any time and many times over (the audit log's check
// before every append, a large state's validation at every load). The
// helpers are started by the first loop that wants them and kept until the
// process ends: a thread start costs a good part of a millisecond, which
// every loop would pay again otherwise. Several loops may run at once, from
// different threads.
class WorkerPool {
 public:
  // The pool of this process. A child made by fork gets a new pool, as the
  // parent's helpers do not exist in it.
  static WorkerPool& Process();

  struct Loop;

  // A loop handed to the helpers by Start. Wait takes the items no helper
  // has taken yet on the calling thread, then waits for those a helper is
  // running; the destructor drops the items nobody has taken (a caller that
  // no longer needs them) and waits for the others. Once either returns, fn
  // is not called again.
  class Run {
   public:
    Run() = default;
    Run(Run&&) noexcept = default;
    Run& operator=(Run&& other) noexcept {
      drop();
      loop_ = std::move(other.loop_);
      pool_ = other.pool_;
      return *this;
    }
    ~Run() { drop(); }
    void Wait();

   private:
    friend class WorkerPool;
    void drop();
    std::shared_ptr<Loop> loop_;
    WorkerPool* pool_ = nullptr;
  };

  // Hands fn(i) for each i in [0, n) to the helpers and returns at once, so
  // that the caller can prepare the next loop meanwhile; a loop started
  // later is taken after this one. fn must be safe to call from several
  // threads at once, and what it uses must outlive the Run.
  Run Start(size_t n, std::function<void(size_t)> fn);

  // Calls fn(i) once for each i in [0, n), on the calling thread and on the
  // helpers, and returns once every call has returned. The caller takes
  // items too and never waits for a helper to start or to wake: on a busy
  // machine it may do every item itself. fn must be safe to call from
  // several threads at once.
  void ForEach(size_t n, const std::function<void(size_t)>& fn);

  // How many helpers the pool starts: one fewer than the cores.
  size_t Helpers() const { return helpers_; }

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

 private:
  explicit WorkerPool(int pid);
  void post(const std::shared_ptr<Loop>& loop, size_t items);
  // Runs (or, with run_items false, drops) the items left, waits for the
  // others and takes the loop off the queue.
  void finish(const std::shared_ptr<Loop>& loop, bool run_items);
  ~WorkerPool() = default;  // only for a pool that lost the race to be the first
  void startHelpers();
  void helper(bool starter);

  const int pid_;
  const size_t helpers_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<std::shared_ptr<Loop>> loops_;  // under mu_: loops that may have items left
  bool started_ = false;                      // under mu_
};

}  // namespace brantel::base
