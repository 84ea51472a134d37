// A scope guard: runs a callable when the scope that made it ends, however
// it ends (a return, an error result, an exception).
#pragma once

#include <utility>

namespace brantel::base {

// `base::Defer close([&] { (void)conn.Close(); });` Guards end in the
// reverse order of their making, as locals do. The callable must not throw:
// it runs in a destructor.
template <typename F>
class [[nodiscard]] Defer {
 public:
  explicit Defer(F f) : f_(std::move(f)) {}
  ~Defer() { f_(); }
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;

 private:
  F f_;
};

}  // namespace brantel::base
