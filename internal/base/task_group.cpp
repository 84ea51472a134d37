#include "internal/base/task_group.h"

#include <memory>
#include <system_error>
#include <utility>

namespace brantel::base {

const Error& ErrTaskLimit() {
  static const Error* e = new Error("task limit reached");  // never destroyed, as the other sentinels
  return *e;
}

TaskGroup::TaskGroup(Options options) : options_(std::move(options)) {}

TaskGroup::~TaskGroup() { Wait(); }

Status TaskGroup::Start(std::function<void()> task) {
  // Held outside the lock: a task that never starts loses what it holds
  // after the lock is released, in case that runs code of the caller's.
  auto held = std::make_unique<std::function<void()>>(std::move(task));
  std::unique_lock lk(mu_);
  if (options_.limit != 0 && running_.size() >= options_.limit) return Fail(ErrTaskLimit());
  // Made under the lock: the new thread's end, which takes its handle out
  // of the entry, waits for the entry to hold it.
  auto self = running_.emplace(running_.end());
  try {
    *self = std::thread([this, self, fn = held.get()] { run(self, std::unique_ptr<std::function<void()>>(fn)); });
  } catch (const std::system_error& e) {
    running_.erase(self);
    lk.unlock();
    return Fail(ErrnoError(e.code().value(), "start " + options_.what));
  }
  held.release();  // the thread's own now
  return Ok();
}

void TaskGroup::run(std::list<std::thread>::iterator self, std::unique_ptr<std::function<void()>> task) {
  (*task)();
  task.reset();  // what the task holds goes while it still counts
  if (options_.detached) {
    bool idle;
    {
      std::lock_guard lk(mu_);
      self->detach();
      running_.erase(self);
      idle = running_.empty();
      ++joining_;  // Wait waits for on_idle below
    }
    if (idle && options_.on_idle) options_.on_idle();
    // Notified under the lock: once it is released, Wait may return and
    // the group go, and this thread touches nothing of it any more.
    std::lock_guard lk(mu_);
    --joining_;
    changed_.notify_all();
    return;
  }
  std::thread before;
  bool idle;
  {
    std::lock_guard lk(mu_);
    before = std::exchange(last_, std::move(*self));
    running_.erase(self);
    if (before.joinable()) ++joining_;
    idle = running_.empty();
  }
  // Still before Wait's return: Wait joins this thread, or the one that
  // joins it.
  if (idle && options_.on_idle) options_.on_idle();
  if (before.joinable()) {
    // Past its task: it only has its own end left to run.
    before.join();
    std::lock_guard lk(mu_);
    --joining_;
  }
  changed_.notify_all();
}

void TaskGroup::Wait() {
  std::unique_lock lk(mu_);
  for (;;) {
    // A thread another is joining is waited for too.
    changed_.wait(lk, [&] { return running_.empty() && joining_ == 0; });
    if (!last_.joinable()) return;
    std::thread last = std::move(last_);
    ++joining_;
    lk.unlock();
    last.join();
    lk.lock();
    --joining_;
    changed_.notify_all();
  }
}

size_t TaskGroup::Running() const {
  std::lock_guard lk(mu_);
  return running_.size();
}

size_t TaskGroup::Threads() const {
  std::lock_guard lk(mu_);
  return running_.size() + (last_.joinable() ? 1 : 0) + joining_;
}

}  // namespace brantel::base
