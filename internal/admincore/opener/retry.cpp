#include "internal/admincore/opener/retry.h"

#include <cerrno>
#include <functional>

namespace brantel::admincore {

namespace {

// Visits every error of the chain (causes and joined errors) until `pred`
// holds for one.
bool anyInChain(const Error& err, const std::function<bool(const Error&)>& pred) {
  if (pred(err)) return true;
  if (const Error* cause = err.Cause())
    if (anyInChain(*cause, pred)) return true;
  for (const Error& joined : err.Joined())
    if (anyInChain(joined, pred)) return true;
  return false;
}

bool errnoHere(const Error& e, int code) {
  const base::Errno* p = e.PayloadHere<base::Errno>();
  return p && p->code == code;
}

// A network time-out: an I/O deadline, the deadline of a context (which
// network code reports as a time-out too) or the OS's own.
bool networkTimeout(const Error& err) {
  return anyInChain(err, [](const Error& e) {
    return e.SameAs(base::ErrTimeout()) || e.SameAs(base::ErrDeadlineExceeded()) || errnoHere(e, ETIMEDOUT);
  });
}

}  // namespace

Error newDirectDialError(const Error& err, const std::optional<Error>& context_err) {
  return Error::WithPayload(err.Text(), directDialError{err}, context_err ? &*context_err : nullptr);
}
Error newRelayDialError(const Error& err, const std::optional<Error>& context_err) {
  return Error::WithPayload(err.Text(), relayDialError{err}, context_err ? &*context_err : nullptr);
}

Error markDialError(const Error& err) { return Error::WithPayload(err.Text(), DialOpError{}, &err); }

bool retryableOpenError(const Error& err) {
  if (anyInChain(err, [](const Error& e) {
        return e.SameAs(base::ErrEOF()) || e.SameAs(base::ErrUnexpectedEOF()) || e.SameAs(base::ErrClosed()) ||
               errnoHere(e, ECONNRESET) || errnoHere(e, EPIPE);
      }))
    return true;
  return networkTimeout(err);
}

bool relayNetworkUnavailable(const Error& err) {
  if (anyInChain(err, [](const Error& e) { return e.PayloadHere<DialOpError>() != nullptr; })) return true;
  return networkTimeout(err);
}

bool waitForRetry(const base::Context& ctx, std::chrono::nanoseconds d) { return !ctx.WaitFor(d); }

}  // namespace brantel::admincore
