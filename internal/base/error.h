// Error values shared by every package.
//
// An Error is an immutable, cheap-to-copy value: its text, an optional
// wrapped cause, an optional list of joined errors and an optional typed
// payload. Functions that can fail return Result<T> or Status; nothing
// throws across a function boundary.
//
// Identity: two Error values are "the same error" when they share one
// underlying node (copies of one sentinel). Is() walks causes and joins and
// compares by identity; As<T>() finds the first payload of type T.
#pragma once

#include <any>
#include <cerrno>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

namespace brantel::base {

class Error {
 public:
  // A new root error with this text and no cause.
  explicit Error(std::string text);

  const std::string& Text() const { return node_->text; }
  // The wrapped cause, or nullptr.
  const Error* Cause() const { return node_->cause ? &*node_->cause : nullptr; }
  // Errors joined into this one (see Join), empty for most errors.
  const std::vector<Error>& Joined() const { return node_->joined; }

  // Same underlying node: copies of one value compare equal, two errors made
  // separately with the same text do not.
  bool SameAs(const Error& other) const { return node_ == other.node_; }

  // Builds an error whose text is `text` and whose cause is `cause`. The
  // text normally already contains the cause's text (see Wrap).
  static Error WithCause(std::string text, Error cause);

  // An error carrying a typed payload. The payload is found by As<T>. If
  // `cause` is given, Is() sees through to it; a marker that shows its
  // cause's text but hides it from Is() stores the cause inside the payload
  // instead and passes no cause here.
  template <class T>
  static Error WithPayload(std::string text, T payload, const Error* cause = nullptr) {
    Error e(std::move(text));
    auto node = std::make_shared<Node>(*e.node_);
    node->payload = std::move(payload);
    node->payload_type = typeid(T);
    if (cause) node->cause = std::make_shared<Error>(*cause);
    e.node_ = std::move(node);
    return e;
  }

  // The payload of this node only (not of causes), or nullptr.
  template <class T>
  const T* PayloadHere() const {
    if (!node_->payload.has_value() || node_->payload_type != typeid(T)) return nullptr;
    return std::any_cast<T>(&node_->payload);
  }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Error> cause;
    std::vector<Error> joined;
    std::any payload;
    std::type_index payload_type = typeid(void);
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;

  friend Error Join(std::vector<Error> errors);
};

using Status = std::expected<void, Error>;
template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }
inline Status Ok() { return {}; }

// "prefix: cause text", with the cause attached (Go's "%s: %w").
Error Wrap(std::string_view prefix, const Error& cause);

// Joins several errors; the text is their texts separated by newlines.
// Is()/As() search every joined error. Joining one error returns it as is.
Error Join(std::vector<Error> errors);

// Walks the cause chain and every joined error looking for `target`.
bool Is(const Error& err, const Error& target);

// Finds the first payload of type T in the chain (depth first, causes and
// joins), or nullptr.
template <class T>
const T* As(const Error& err) {
  if (const T* p = err.PayloadHere<T>()) return p;
  if (const Error* c = err.Cause())
    if (const T* p = As<T>(*c)) return p;
  for (const Error& j : err.Joined())
    if (const T* p = As<T>(j)) return p;
  return nullptr;
}

// Payload of an operating-system error: keeps the errno so that callers can
// classify "connection reset by peer", "broken pipe" and the like.
struct Errno {
  int code = 0;
};

// An OS error with the usual strerror text, first letter lowercased:
// "op: <strerror>" when op is not empty, else just the strerror text
// ("write: broken pipe", "open x: permission denied"). Resets, broken pipes and refusals stay
// recognisable through ErrnoOf.
Error ErrnoError(int code, std::string_view op = {});
// The errno of the first OS error in the chain, or 0.
int ErrnoOf(const Error& err);

// Sentinels with the conventional texts the command line classifies by word.
const Error& ErrEOF();               // "EOF"
const Error& ErrUnexpectedEOF();     // "unexpected EOF"
const Error& ErrShortWrite();        // "short write"
const Error& ErrClosed();            // "use of closed network connection"
const Error& ErrTimeout();           // "i/o timeout"
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

}  // namespace brantel::base
