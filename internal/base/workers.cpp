#include "internal/base/workers.h"

#include <system_error>

namespace brantel::base {

Workers::Workers(size_t helpers) : threads_(helpers) {
  if (helpers > 0) start(0);
}

// A thread that cannot be started (the process is at its limit) is one
// helper fewer: the calling thread takes every item that no helper takes.
bool Workers::start(size_t index) {
  try {
    threads_[index] = std::thread([this, index] { helper(index); });
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

Workers::~Workers() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  // The first helper starts the others before it waits for work, so once
  // it is joined every other thread object is set.
  if (!threads_.empty() && threads_[0].joinable()) threads_[0].join();
  for (size_t i = 1; i < threads_.size(); ++i)
    if (threads_[i].joinable()) threads_[i].join();
}

void Workers::helper(size_t index) {
  if (index == 0)
    for (size_t i = 1; i < threads_.size(); ++i)
      if (!start(i)) break;
  size_t seen = 0;
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || round_ != seen; });
    if (stopping_) return;
    seen = round_;
    lock.unlock();
    runItems();
    lock.lock();
  }
}

// Takes items until none is left.
void Workers::runItems() {
  std::unique_lock lock(mu_);
  while (fn_ != nullptr && next_ < n_) {
    const size_t i = next_++;
    const auto* fn = fn_;
    lock.unlock();
    (*fn)(i);
    lock.lock();
    if (++finished_ == n_) done_.notify_all();
  }
}

void Workers::ForEach(size_t n, const std::function<void(size_t)>& fn) {
  if (n == 0) return;
  {
    std::lock_guard lock(mu_);
    fn_ = &fn;
    n_ = n;
    next_ = 0;
    finished_ = 0;
    ++round_;
  }
  wake_.notify_all();
  runItems();
  std::unique_lock lock(mu_);
  done_.wait(lock, [&] { return finished_ == n_; });
  fn_ = nullptr;
}

}  // namespace brantel::base
