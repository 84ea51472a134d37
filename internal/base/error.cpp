#include "internal/base/error.h"

#include <cstring>

namespace brantel::base {

Error::Error(std::string text) : node_(std::make_shared<Node>(Node{std::move(text), nullptr, {}, {}, typeid(void)})) {}

Error Error::WithCause(std::string text, Error cause) {
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  node->cause = std::make_shared<Error>(std::move(cause));
  return Error(std::shared_ptr<const Node>(std::move(node)));
}

Error Wrap(std::string_view prefix, const Error& cause) {
  std::string text;
  text.reserve(prefix.size() + 2 + cause.Text().size());
  text.append(prefix).append(": ").append(cause.Text());
  return Error::WithCause(std::move(text), cause);
}

Error Join(std::vector<Error> errors) {
  if (errors.size() == 1) return errors.front();
  auto node = std::make_shared<Error::Node>();
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i) node->text.push_back('\n');
    node->text += errors[i].Text();
  }
  node->joined = std::move(errors);
  return Error(std::shared_ptr<const Error::Node>(std::move(node)));
}

bool Is(const Error& err, const Error& target) {
  if (err.SameAs(target)) return true;
  if (const Error* c = err.Cause())
    if (Is(*c, target)) return true;
  for (const Error& j : err.Joined())
    if (Is(j, target)) return true;
  return false;
}

Error ErrnoError(int code, std::string_view op) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* msg = strerror_r(code, buf, sizeof buf);
  std::string text;
  if (!op.empty()) text.append(op).append(": ");
  // Lowercase like the conventional texts ("broken pipe", "permission
  // denied") that callers and classifiers match; keep acronyms ("RPC ...").
  std::string m(msg);
  if (m.size() >= 2 && m[0] >= 'A' && m[0] <= 'Z' && !(m[1] >= 'A' && m[1] <= 'Z')) m[0] = static_cast<char>(m[0] - 'A' + 'a');
  text += m;
  return Error::WithPayload(std::move(text), Errno{code});
}

int ErrnoOf(const Error& err) {
  const Errno* e = As<Errno>(err);
  return e ? e->code : 0;
}

// Never destroyed: a thread that still runs while the process exits (one
// blocked on standard input, say) may meet a sentinel after static
// destructors have started.
#define BRANTEL_SENTINEL(name, text)          \
  const Error& name() {                       \
    static const Error* e = new Error{text};  \
    return *e;                                \
  }

BRANTEL_SENTINEL(ErrEOF, "EOF")
BRANTEL_SENTINEL(ErrUnexpectedEOF, "unexpected EOF")
BRANTEL_SENTINEL(ErrShortWrite, "short write")
BRANTEL_SENTINEL(ErrClosed, "use of closed network connection")
BRANTEL_SENTINEL(ErrTimeout, "i/o timeout")
BRANTEL_SENTINEL(ErrCanceled, "context canceled")
BRANTEL_SENTINEL(ErrDeadlineExceeded, "context deadline exceeded")

#undef BRANTEL_SENTINEL

}  // namespace brantel::base
