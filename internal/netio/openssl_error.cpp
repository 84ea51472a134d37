/*
 * Drains this thread's OpenSSL error queue into one Error: each entry's reason, or its full error
 * string when no reason is registered, joined with "; ", with any attached text detail in
 * parentheses, and prefixed by `what` when that is non-empty.
 */
#include "internal/netio/openssl_error.h"

#include <openssl/err.h>

namespace brantel::netio {

base::Error OpenSslError(std::string_view what, std::string_view fallback) {
  std::string reasons;
  for (;;) {
    const char* data = nullptr;
    int flags = 0;
    // Removes the oldest entry and returns 0 once the queue is empty, so the loop always leaves
    // the queue empty.
    unsigned long e = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags);
    if (e == 0) break;
    if (!reasons.empty()) reasons += "; ";
    const char* reason = ERR_reason_error_string(e);
    if (reason) {
      reasons += reason;
    } else {
      char buf[256];
      ERR_error_string_n(e, buf, sizeof buf);
      reasons += buf;
    }
    // The detail is appended only when OpenSSL marks it as a text string and it is non-empty.
    if (data && (flags & ERR_TXT_STRING) && *data) reasons.append(" (").append(data).append(")");
  }
  if (reasons.empty()) reasons = fallback;
  if (what.empty()) return base::Error(std::move(reasons));
  std::string text(what);
  text.append(": ").append(reasons);
  return base::Error(std::move(text));
}

void ClearOpenSslErrors() { ERR_clear_error(); }

}  // namespace brantel::netio
