// The silent faults of the test Agent tell when they begin to hold the
// Admin, so that a test on virtual time moves its clock only then.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

namespace brantel::testagent {

// A test's view of a silent fault: Hook() goes into the faults, Wait()
// returns once the Agent holds the Admin (false when `limit` passed first).
class Held {
 public:
  std::function<void(std::string_view)> Hook() const {
    return [s = state_](std::string_view) {
      std::lock_guard lk(s->mu);
      s->held = true;
      s->cv.notify_all();
    };
  }
  bool Wait(std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
    std::unique_lock lk(state_->mu);
    return state_->cv.wait_for(lk, limit, [&] { return state_->held; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool held = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace brantel::testagent
