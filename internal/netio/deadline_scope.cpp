#include "internal/netio/deadline_scope.h"

#include <mutex>
#include <unordered_map>

namespace brantel::netio {

// One scope's view of the connection, linked to the scopes around and in
// it. Every field is guarded by the one scope lock.
struct DeadlineScope::Node {
  Conn* conn = nullptr;
  bool read = false, write = false;  // the directions this scope sets
  std::shared_ptr<Node> outer;       // the enclosing scope on conn, or null
  Node* inner = nullptr;             // the scope nested in this one, or null
  // The deadlines in force while this scope is the innermost; nullopt for
  // none (or, for a direction no scope sets, unknown and left alone).
  std::optional<TimePoint> read_at, write_at;
  bool active = true;
};

namespace {

using Node = DeadlineScope::Node;

std::mutex& scopeLock() {
  static std::mutex mu;
  return mu;
}

// The innermost scope of each connection that has one.
std::unordered_map<Conn*, std::shared_ptr<Node>>& innermost() {
  static auto* map = new std::unordered_map<Conn*, std::shared_ptr<Node>>();
  return *map;
}

// A deadline long past (not the zero value, which would clear it).
constexpr TimePoint kPast{Clock::duration(1)};

std::optional<TimePoint> earliest(std::optional<TimePoint> a, std::optional<TimePoint> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// Sets what `node` says for the directions it covers.
Status apply(Conn& conn, const Node& node, std::optional<TimePoint> read_at, std::optional<TimePoint> write_at) {
  const TimePoint r = read_at.value_or(TimePoint{}), w = write_at.value_or(TimePoint{});
  if (node.read && node.write && r == w) return conn.SetDeadline(r);
  if (node.read)
    if (auto s = conn.SetReadDeadline(r); !s) return s;
  if (node.write) return conn.SetWriteDeadline(w);
  return base::Ok();
}

// The context of `node` ended: its directions, in it and in every scope
// nested in it, are due now.
void pullIn(const std::shared_ptr<Node>& node) {
  std::lock_guard lk(scopeLock());
  if (!node->active) return;
  for (Node* n = node.get(); n != nullptr; n = n->inner) {
    if (node->read) n->read_at = kPast;
    if (node->write) n->write_at = kPast;
  }
  (void)apply(*node->conn, *node, kPast, kPast);
}

}  // namespace

DeadlineScope::DeadlineScope(const base::Context& ctx, Conn& conn, std::optional<Clock::duration> step,
                             Direction direction)
    : ctx_(ctx), node_(std::make_shared<Node>()) {
  node_->conn = &conn;
  node_->read = direction != Direction::Write;
  node_->write = direction != Direction::Read;
  std::optional<TimePoint> limit = ctx.Deadline();
  if (step) limit = earliest(limit, Clock::now() + *step);
  {
    std::lock_guard lk(scopeLock());
    std::shared_ptr<Node>& top = innermost()[&conn];
    node_->outer = top;
    if (top) {
      node_->read_at = top->read_at;
      node_->write_at = top->write_at;
      top->inner = node_.get();
    }
    if (node_->read) node_->read_at = earliest(node_->read_at, limit);
    if (node_->write) node_->write_at = earliest(node_->write_at, limit);
    top = node_;
    applied_ = apply(conn, *node_, node_->read_at, node_->write_at);
  }
  // Outside the lock: on a context that has already ended, fn runs here.
  handle_ = base::AfterFunc(ctx, [node = node_] { pullIn(node); });
}

DeadlineScope::~DeadlineScope() {
  handle_.Stop();
  std::lock_guard lk(scopeLock());
  node_->active = false;
  std::shared_ptr<Node> outer = std::move(node_->outer);
  const std::optional<TimePoint> read_at = outer ? outer->read_at : std::nullopt;
  const std::optional<TimePoint> write_at = outer ? outer->write_at : std::nullopt;
  if (outer) {
    outer->inner = nullptr;
    innermost()[node_->conn] = outer;
  } else {
    innermost().erase(node_->conn);
  }
  (void)apply(*node_->conn, *node_, read_at, write_at);
}

}  // namespace brantel::netio
