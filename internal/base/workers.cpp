#include "internal/base/workers.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <system_error>

namespace brantel::base {

// One loop of ForEach. Helpers hold it while they look for items; fn is
// called only for an item claimed below n, and ForEach returns only once
// every item is done, so no call of fn outlives it.
struct WorkerPool::Loop {
  std::function<void(size_t)> own;  // a started loop's function
  const std::function<void(size_t)>* fn = nullptr;
  size_t n = 0;
  std::atomic<size_t> next{0};
  std::atomic<size_t> done{0};

  // Takes items until none is left.
  void run() {
    for (size_t i; (i = next.fetch_add(1)) < n;) {
      (*fn)(i);
      if (done.fetch_add(1) + 1 == n) done.notify_all();
    }
  }
};

WorkerPool& WorkerPool::Process() {
  static std::atomic<WorkerPool*> current{nullptr};
  const int pid = static_cast<int>(::getpid());
  WorkerPool* pool = current.load(std::memory_order_acquire);
  if (pool != nullptr && pool->pid_ == pid) return *pool;
  // First use, or first use in a child: the parent's pool (its mutex
  // perhaps held by a thread that the child does not have) is left alone.
  auto* fresh = new WorkerPool(pid);
  if (current.compare_exchange_strong(pool, fresh, std::memory_order_acq_rel)) return *fresh;
  delete fresh;  // another thread of this process won: this one never started a thread
  return *pool;
}

WorkerPool::WorkerPool(int pid)
    : pid_(pid), helpers_(std::max(1u, std::thread::hardware_concurrency()) - 1) {}

// The caller starts one helper, which starts the others before it waits for
// work, so that the first loop pays for one thread start only. A thread that
// cannot be started is one helper fewer.
void WorkerPool::startHelpers() {
  try {
    std::thread([this] { helper(true); }).detach();
  } catch (const std::system_error&) {
  }
}

void WorkerPool::helper(bool starter) {
  if (starter)
    for (size_t i = 1; i < helpers_; ++i) {
      try {
        std::thread([this] { helper(false); }).detach();
      } catch (const std::system_error&) {
        break;
      }
    }
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return !loops_.empty(); });
    std::shared_ptr<Loop> loop = loops_.front();
    lock.unlock();
    loop->run();
    lock.lock();
    // Nothing is left to take from it: the next helper looks further.
    if (auto it = std::find(loops_.begin(), loops_.end(), loop); it != loops_.end()) loops_.erase(it);
  }
}

// Queues a loop and wakes as many helpers as it has items for them.
void WorkerPool::post(const std::shared_ptr<Loop>& loop, size_t items) {
  {
    std::lock_guard lock(mu_);
    if (!started_) {
      started_ = true;
      startHelpers();
    }
    loops_.push_back(loop);
  }
  if (items >= helpers_) {
    wake_.notify_all();
  } else {
    for (size_t i = 0; i < items; ++i) wake_.notify_one();
  }
}

WorkerPool::Run WorkerPool::Start(size_t n, std::function<void(size_t)> fn) {
  Run run;
  if (n == 0) return run;
  auto loop = std::make_shared<Loop>();
  loop->own = std::move(fn);
  loop->fn = &loop->own;
  loop->n = n;
  run.loop_ = loop;
  run.pool_ = this;
  if (helpers_ > 0) post(loop, n);  // else Wait does every item
  return run;
}

void WorkerPool::Run::Wait() {
  if (!loop_) return;
  pool_->finish(loop_, true);
  loop_.reset();
}

void WorkerPool::Run::drop() {
  if (!loop_) return;
  pool_->finish(loop_, false);
  loop_.reset();
}

void WorkerPool::finish(const std::shared_ptr<Loop>& loop, bool run_items) {
  const size_t n = loop->n;
  if (run_items) {
    loop->run();
  } else {
    // Claims every item not yet taken at once: any later claim lands past n.
    const size_t first = loop->next.fetch_add(n);
    if (first < n && loop->done.fetch_add(n - first) + (n - first) == n) loop->done.notify_all();
  }
  for (size_t d; (d = loop->done.load()) != n;) loop->done.wait(d);
  std::lock_guard lock(mu_);
  if (auto it = std::find(loops_.begin(), loops_.end(), loop); it != loops_.end()) loops_.erase(it);
}

void WorkerPool::ForEach(size_t n, const std::function<void(size_t)>& fn) {
  if (n == 0) return;
  if (n == 1 || helpers_ == 0) {
    for (size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  auto loop = std::make_shared<Loop>();
  loop->fn = &fn;
  loop->n = n;
  post(loop, n - 1);  // the caller takes the first item
  finish(loop, true);
}

}  // namespace brantel::base
