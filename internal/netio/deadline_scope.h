// Deadlines as scopes: a step of I/O narrows a connection's deadline for as
// long as it runs, and gives the previous one back when it ends.
//
// A DeadlineScope applies the earliest of: the deadline its enclosing scope
// on the same connection applied, the context's deadline, and now + the
// step limit. So a scope never widens what an outer layer set. When its
// context ends, the scope pulls the deadline into the past at once, so a
// blocked read or write returns without waiting (use Report to turn that
// failure into the context's error). On exit it restores the deadline of
// the enclosing scope, or none when there is none.
//
// Scopes on one connection nest like blocks: the innermost is destroyed
// first, on the thread that made it. Each connection keeps its scopes under
// a lock of its own, and that lock is never held while the connection is
// called: what a change puts in force is recorded first and set after, by
// one thread at a time, until nothing is left to set. So no end of a context
// can be undone by a scope being entered or left at the same moment, a
// connection may end a context from inside SetDeadline, and a context may
// end under any lock a connection's SetDeadline takes. When a constructor or
// destructor returns, its deadline is in force and no pull-in on another
// thread is still setting the connection on its behalf. A deadline set on
// the connection directly (SetDeadline) is not seen by scopes and is
// replaced when one ends; set deadlines through scopes.
#pragma once

#include <memory>
#include <optional>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/netio/conn.h"

namespace brantel::netio {

class DeadlineScope {
 public:
  enum class Direction { Both, Read, Write };

  // Applies the deadline (without a step limit: the context's deadline and
  // the enclosing scope's only) to the given direction(s).
  DeadlineScope(const base::Context& ctx, Conn& conn, std::optional<Clock::duration> step = std::nullopt,
                Direction direction = Direction::Both);
  ~DeadlineScope();
  DeadlineScope(const DeadlineScope&) = delete;
  DeadlineScope& operator=(const DeadlineScope&) = delete;

  // The connection's answer to setting the deadline on entry (a closed
  // connection refuses it); later I/O would fail the same way.
  const Status& Applied() const { return applied_; }
  // The context's error when it has ended, else `err` itself.
  Error Report(const Error& err) const { return base::ContextErrorOr(ctx_, err); }

  struct Node;

 private:
  base::Context ctx_;
  // On another clock: the context that ends at the step limit.
  std::optional<std::pair<base::Context, base::CancelFunc>> step_ctx_;
  std::shared_ptr<Node> node_;
  base::AfterFuncHandle handle_;
  Status applied_;
};

}  // namespace brantel::netio
