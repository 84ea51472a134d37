#include "internal/netio/deadline_scope.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace brantel::netio {

namespace scope_detail {

// The scopes of one connection and the deadlines still to be set on it.
// Every field but `users` is guarded by `mu`; `users` by the registry lock.
// Neither lock is ever held while the connection is called, so a connection
// may end contexts (and so run pull-ins) from inside SetDeadline, and a
// thread holding a connection's own lock may end a context whose scope is on
// any connection.
struct ConnScopes {
  explicit ConnScopes(Conn& c) : conn(&c) {}
  Conn* const conn;
  int users = 0;
  std::mutex mu;
  std::condition_variable idle;
  std::vector<DeadlineScope::Node*> stack;  // outermost first
  // A value per direction not yet set on the connection; TimePoint{} for
  // none. Whoever changes what is in force stores it here and then sets it.
  std::optional<TimePoint> pending_read, pending_write;
  // One thread at a time sets the pending values; the others leave theirs
  // to it (or wait for it, see setPending).
  bool setting = false;
  std::thread::id setter;
};

}  // namespace scope_detail

using scope_detail::ConnScopes;

// One scope's view of the connection. Guarded by its ConnScopes' lock.
struct DeadlineScope::Node {
  std::shared_ptr<ConnScopes> scopes;
  bool read = false, write = false;  // the directions this scope sets
  // The deadlines in force while this scope is the innermost; nullopt for
  // none (or, for a direction no scope sets, unknown and left alone).
  std::optional<TimePoint> read_at, write_at;
  bool active = true;
};

namespace {

using Node = DeadlineScope::Node;

std::mutex& registryLock() {
  static std::mutex mu;
  return mu;
}

// The scope record of each connection that has a scope.
std::unordered_map<Conn*, std::shared_ptr<ConnScopes>>& registry() {
  static auto* map = new std::unordered_map<Conn*, std::shared_ptr<ConnScopes>>();
  return *map;
}

std::shared_ptr<ConnScopes> acquire(Conn& conn) {
  std::lock_guard lk(registryLock());
  std::shared_ptr<ConnScopes>& s = registry()[&conn];
  if (!s) s = std::make_shared<ConnScopes>(conn);
  ++s->users;
  return s;
}

void release(const std::shared_ptr<ConnScopes>& s) {
  std::lock_guard lk(registryLock());
  if (--s->users > 0) return;
  if (auto it = registry().find(s->conn); it != registry().end() && it->second == s) registry().erase(it);
}

// A deadline long past (not the zero value, which would clear it).
constexpr TimePoint kPast{Clock::duration(1)};

std::optional<TimePoint> earliest(std::optional<TimePoint> a, std::optional<TimePoint> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

Status setOn(Conn& conn, std::optional<TimePoint> read_at, std::optional<TimePoint> write_at) {
  if (read_at && write_at && *read_at == *write_at) return conn.SetDeadline(*read_at);
  Status first = base::Ok();
  if (read_at) first = conn.SetReadDeadline(*read_at);
  if (write_at)
    if (auto s = conn.SetWriteDeadline(*write_at); !s && first) first = s;
  return first;
}

// Sets the pending deadlines on the connection, with `lk` (on s.mu) let go
// around each call, until nothing is pending; the first failure is returned.
// When another thread is setting them already: a pull-in leaves its value to
// that thread and returns at once (it may run inside that thread's call, or
// under locks that call needs); a scope entered or left waits for it, so the
// deadline is in force and the connection no longer touched on its behalf
// when the scope's constructor or destructor returns.
Status setPending(ConnScopes& s, std::unique_lock<std::mutex>& lk, bool wait) {
  if (s.setting) {
    if (!wait || s.setter == std::this_thread::get_id()) return base::Ok();
    s.idle.wait(lk, [&] { return !s.setting; });
  }
  s.setting = true;
  s.setter = std::this_thread::get_id();
  Status first = base::Ok();
  while (s.pending_read || s.pending_write) {
    const auto read_at = std::exchange(s.pending_read, std::nullopt);
    const auto write_at = std::exchange(s.pending_write, std::nullopt);
    lk.unlock();
    Status st = setOn(*s.conn, read_at, write_at);
    lk.lock();
    if (!st && first) first = st;
  }
  s.setting = false;
  s.setter = {};
  s.idle.notify_all();
  return first;
}

// The context of `node` ended: its directions, in it and in every scope
// nested in it, are due now.
void pullIn(const std::shared_ptr<Node>& node) {
  ConnScopes& s = *node->scopes;
  std::unique_lock lk(s.mu);
  if (!node->active) return;
  for (auto it = std::find(s.stack.begin(), s.stack.end(), node.get()); it != s.stack.end(); ++it) {
    if (node->read) (*it)->read_at = kPast;
    if (node->write) (*it)->write_at = kPast;
  }
  if (node->read) s.pending_read = kPast;
  if (node->write) s.pending_write = kPast;
  (void)setPending(s, lk, false);
}

}  // namespace

DeadlineScope::DeadlineScope(const base::Context& ctx, Conn& conn, std::optional<Clock::duration> step,
                             Direction direction)
    : ctx_(ctx), node_(std::make_shared<Node>()) {
  node_->scopes = acquire(conn);
  node_->read = direction != Direction::Write;
  node_->write = direction != Direction::Read;
  std::optional<TimePoint> limit = ConnDeadline(ctx);
  const base::Context* ends = &ctx;
  if (step) {
    if (ctx.OnSystemClock()) {
      limit = earliest(limit, Clock::now() + *step);
    } else {
      step_ctx_ = base::WithTimeout(ctx, *step);
      ends = &step_ctx_->first;
    }
  }
  {
    ConnScopes& s = *node_->scopes;
    std::unique_lock lk(s.mu);
    if (!s.stack.empty()) {
      node_->read_at = s.stack.back()->read_at;
      node_->write_at = s.stack.back()->write_at;
    }
    if (node_->read) {
      node_->read_at = earliest(node_->read_at, limit);
      s.pending_read = node_->read_at.value_or(TimePoint{});
    }
    if (node_->write) {
      node_->write_at = earliest(node_->write_at, limit);
      s.pending_write = node_->write_at.value_or(TimePoint{});
    }
    s.stack.push_back(node_.get());
    applied_ = setPending(s, lk, true);
  }
  // On a context that has already ended, fn runs here.
  handle_ = base::AfterFunc(*ends, [node = node_] { pullIn(node); });
}

DeadlineScope::~DeadlineScope() {
  handle_.Stop();
  if (step_ctx_) step_ctx_->second();
  ConnScopes& s = *node_->scopes;
  {
    std::unique_lock lk(s.mu);
    node_->active = false;
    const auto it = std::find(s.stack.begin(), s.stack.end(), node_.get());
    const bool innermost = it != s.stack.end() && it + 1 == s.stack.end();
    if (it != s.stack.end()) s.stack.erase(it);
    if (innermost) {
      const Node* outer = s.stack.empty() ? nullptr : s.stack.back();
      if (node_->read) s.pending_read = outer ? outer->read_at.value_or(TimePoint{}) : TimePoint{};
      if (node_->write) s.pending_write = outer ? outer->write_at.value_or(TimePoint{}) : TimePoint{};
    }
    (void)setPending(s, lk, true);
  }
  release(node_->scopes);
}

}  // namespace brantel::netio
