// A few helper threads for a loop of independent items that is known only
// later: the threads are started ahead, while the caller is still working
// out the items, because starting a thread costs the process a good part of
// a millisecond before it runs (far more on a loaded or virtualised
// machine), which would otherwise eat what the loop saves.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace brantel::base {

class Workers {
 public:
  // Starts `helpers` threads: the first from here, the others from the
  // first, so that the caller pays for one start only.
  explicit Workers(size_t helpers);
  // Stops and joins the helpers.
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Calls fn(i) once for each i in [0, n), on the helpers and on the
  // calling thread, and returns once every call has returned. fn must be
  // safe to call from several threads at once. One ForEach at a time.
  void ForEach(size_t n, const std::function<void(size_t)>& fn);

 private:
  bool start(size_t index);  // false when the thread could not be started
  void helper(size_t index);
  void runItems();

  std::mutex mu_;
  std::condition_variable wake_;  // work posted, or stopping
  std::condition_variable done_;  // an item finished
  const std::function<void(size_t)>* fn_ = nullptr;
  size_t n_ = 0, next_ = 0, finished_ = 0;
  size_t round_ = 0;  // counts ForEach calls, so a helper joins each once
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace brantel::base
