/*
 * Implements cancellation contexts as a tree of shared nodes. Each child holds a strong pointer to
 * its parent, while a parent holds only weak pointers to its children and the shared states of its
 * after-functions. Ending a node records its error once under the node's mutex and wakes waiters,
 * then ends its live children and runs the unstopped callbacks outside the lock. A deadline is
 * inherited as the earlier of the parent's and the node's own, and is enforced by a timer on the
 * node's steady clock whose weak owner lets the timer lapse once the node is gone.
 */
#include "internal/base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace brantel::base {

// Shared by the node's callback list and the handle; ran and stopped, read and set under mu, let
// fn run at most once and never after Stop has returned true.
struct AfterFuncState {
  std::mutex mu;
  std::function<void()> fn;
  bool ran = false;
  bool stopped = false;
};

struct Context::Node : std::enable_shared_from_this<Context::Node> {
  std::shared_ptr<Node> parent;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::optional<Error> err;
  std::optional<TimePoint> deadline;  // own deadline, already min'ed with parent's
  const SteadyClock* clock = nullptr;  // nullptr: the system's steady clock
  // Set only by WithValue and compared by address in Value.
  const void* key = nullptr;
  std::shared_ptr<const void> value;
  bool cancelable = false;
  // Weak, so a parent keeps no dropped child alive.
  std::vector<std::weak_ptr<Node>> children;
  std::vector<std::shared_ptr<AfterFuncState>> callbacks;

  void End(const Error& why);
};


void Context::Node::End(const Error& why) {
  std::vector<std::weak_ptr<Node>> kids;
  std::vector<std::shared_ptr<AfterFuncState>> cbs;
  {
    std::lock_guard lk(mu);
    // Only the first error sticks; a later call, such as a cancel after the deadline, changes
    // nothing.
    if (err) return;
    err = why;
    // Both lists are taken out under the lock and used after it, so a child's End or a callback
    // that calls Stop can lock this node again without deadlock.
    kids.swap(children);
    cbs.swap(callbacks);
  }
  cv.notify_all();
  for (auto& w : kids)
    if (auto k = w.lock()) k->End(why);
  for (auto& s : cbs) {
    std::function<void()> fn;
    {
      std::lock_guard lk(s->mu);
      // A Stop that got here first has set stopped, and the callback is skipped.
      if (s->stopped || s->ran) continue;
      s->ran = true;
      fn = std::move(s->fn);
    }
    fn();
  }
}

// Lets the free functions below reach a Context's node and build a Context from a node.
class ContextAccess {
 public:
  static const std::shared_ptr<Context::Node>& NodeOf(const Context& c) { return c.node_; }
  static Context Make(std::shared_ptr<Context::Node> n) { return Context(std::move(n)); }
};

namespace {

const std::shared_ptr<Context::Node>& BackgroundNode() {
  // Heap-allocated and never freed; it has no error, deadline or clock, and nothing here ever ends
  // it.
  static const auto* n = new std::shared_ptr<Context::Node>(std::make_shared<Context::Node>());
  return *n;
}

// Links a new child to its parent. If the parent already ended, the child
// ends at once with the parent's error.
std::shared_ptr<Context::Node> NewChild(const Context& parent) {
  auto child = std::make_shared<Context::Node>();
  const auto& p = ContextAccess::NodeOf(parent);
  child->parent = p;
  // The clock is copied before locking; the deadline and the error are read together under the
  // parent's lock, so they match.
  child->clock = p->clock;
  {
    std::lock_guard lk(p->mu);
    child->deadline = p->deadline;
    if (p->err) {
      // An ended parent gets no link, because the child is born ended and needs no notice.
      child->err = p->err;
    } else {
      // Drop links to children that are gone so long-lived parents stay small.
      std::erase_if(p->children, [](const std::weak_ptr<Context::Node>& w) { return w.expired(); });
      p->children.push_back(child);
    }
  }
  return child;
}

}  // namespace

Context::Context() : node_(BackgroundNode()) {}

Context Background() { return Context(); }

bool Context::Done() const {
  std::lock_guard lk(node_->mu);
  return node_->err.has_value();
}

std::optional<Error> Context::Err() const {
  std::lock_guard lk(node_->mu);
  return node_->err;
}

std::optional<Context::TimePoint> Context::Deadline() const {
  std::lock_guard lk(node_->mu);
  return node_->deadline;
}

// A null clock stands for the system steady clock.
const SteadyClock& Context::Steady() const { return node_->clock ? *node_->clock : SystemSteadyClock(); }

Context::TimePoint Context::Now() const { return node_->clock ? node_->clock->Now() : Clock::now(); }

bool Context::OnSystemClock() const { return node_->clock == nullptr; }

bool Context::Wait() const {
  std::unique_lock lk(node_->mu);
  // Returns only once the context has ended, so the result is always true.
  node_->cv.wait(lk, [&] { return node_->err.has_value(); });
  return true;
}

bool Context::WaitUntil(TimePoint until) const {
  if (node_->clock) {
    // Virtual time passes only when the clock is moved: a child with the
    // limit as its deadline ends then.
    auto [limited, cancel] = WithDeadline(*this, until);
    limited.Wait();
    // cancel ends the helper child and releases it; Done then reports whether this context, not
    // the helper, has ended.
    cancel();
    return Done();
  }
  std::unique_lock lk(node_->mu);
  // On the system clock this is a plain timed wait on the node's condition variable: true when the
  // context ended, false on time-out.
  return node_->cv.wait_until(lk, until, [&] { return node_->err.has_value(); });
}

std::shared_ptr<const void> Context::Value(const void* key) const {
  // Walks nearest first, so an inner WithValue with the same key shadows outer ones.
  for (const Node* n = node_.get(); n; n = n->parent.get())
    if (n->key == key) return n->value;
  return nullptr;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto child = NewChild(parent);
  std::weak_ptr<Context::Node> w = child;
  return {ContextAccess::Make(child), [w] {
            // The cancel function holds only a weak pointer, so it keeps no node alive and does
            // nothing once the node is gone.
            if (auto n = w.lock()) n->End(ErrCanceled());
          }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::TimePoint deadline) {
  auto child = NewChild(parent);
  bool already_ended = false;
  {
    std::lock_guard lk(child->mu);
    // The child keeps the earlier deadline: with a parent deadline at 10s and a requested 15s it
    // stays at 10s, and the parent's own ending then ends the child at 10s, before the 15s timer
    // set below.
    if (!child->deadline || deadline < *child->deadline) child->deadline = deadline;
    already_ended = child->err.has_value();
  }
  std::weak_ptr<Context::Node> w = child;
  if (!already_ended) {
    const SteadyClock& clock = child->clock ? *child->clock : SystemSteadyClock();
    // A deadline already passed ends the child at once, with no timer.
    if (clock.Now() >= deadline)
      child->End(ErrDeadlineExceeded());
    else
      clock.CallAt(deadline, w, [w] {
        // The timer's owner is the same weak pointer, so a freed child makes the timer a no-op.
        if (auto n = w.lock()) n->End(ErrDeadlineExceeded());
      });
  }
  return {ContextAccess::Make(child), [w] {
            if (auto n = w.lock()) n->End(ErrCanceled());
          }};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration timeout) {
  // Measured on the parent's clock, so under a fake clock the time-out is virtual.
  return WithDeadline(parent, parent.Now() + timeout);
}

std::pair<Context, CancelFunc> WithClock(const Context& parent, const SteadyClock& clock) {
  auto child = NewChild(parent);
  {
    std::lock_guard lk(child->mu);
    // The system clock is stored as null, like the background node's, so Steady and OnSystemClock
    // treat both alike.
    child->clock = &clock == &SystemSteadyClock() ? nullptr : &clock;
    // A deadline on another clock means nothing on this one and is dropped; the child still ends
    // when its parent does.
    if (child->clock != ContextAccess::NodeOf(parent)->clock) child->deadline.reset();
  }
  std::weak_ptr<Context::Node> w = child;
  return {ContextAccess::Make(child), [w] {
            if (auto n = w.lock()) n->End(ErrCanceled());
          }};
}

// There is no cancel function, so this child ends only with its parent.
Context WithValue(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  auto child = NewChild(parent);
  child->key = key;
  child->value = std::move(value);
  return ContextAccess::Make(child);
}

bool AfterFuncHandle::Stop() {
  if (!state_) return false;
  {
    std::lock_guard lk(state_->mu);
    if (state_->ran || state_->stopped) return false;
    state_->stopped = true;
    // fn is released at once, so whatever it captured does not wait for the context to end.
    state_->fn = nullptr;
  }
  if (auto n = node_.lock()) {
    std::lock_guard lk(n->mu);
    // Unlinks the state so that a long-lived context does not keep holding it.
    std::erase(n->callbacks, state_);
  }
  return true;
}

AfterFuncHandle AfterFunc(const Context& ctx, std::function<void()> fn) {
  AfterFuncHandle h;
  h.state_ = std::make_shared<AfterFuncState>();
  h.state_->fn = std::move(fn);
  const auto& node = ContextAccess::NodeOf(ctx);
  h.node_ = node;
  bool run_now = false;
  {
    std::lock_guard lk(node->mu);
    // Already ended: fn runs now on this thread instead of being registered.
    if (node->err)
      run_now = true;
    else
      node->callbacks.push_back(h.state_);
  }
  if (run_now) {
    std::function<void()> f;
    {
      std::lock_guard lk(h.state_->mu);
      h.state_->ran = true;
      f = std::move(h.state_->fn);
    }
    f();
  }
  return h;
}

Error ContextErrorOr(const Context& ctx, Error err) {
  // The context's own error takes precedence over err.
  if (auto e = ctx.Err()) return *e;
  // An I/O deadline taken from the context can fire a moment before the
  // timer thread marks the context as ended; a passed deadline counts.
  if (auto d = ctx.Deadline(); d && ctx.Now() >= *d) return ErrDeadlineExceeded();
  return err;
}

}  // namespace brantel::base
