/*
 * Turns the calling thread's OpenSSL error queue into Error texts. OpenSSLError drains every entry
 * and joins their reasons with "; ", adding each entry's text data in parentheses;
 * OpenSSLFirstError keeps only the first entry in OpenSSL's formatted form and clears the rest;
 * ClearOpenSSLErrors empties the queue before a call whose failure will be read.
 */
#include "internal/base/openssl_error.h"

#include <openssl/err.h>

#include <string>

namespace brantel::base {

Error OpenSSLError(std::string_view what, std::string_view fallback) {
  std::string reasons;
  for (;;) {
    const char* data = nullptr;
    int flags = 0;
    // Each call removes one entry, so the loop ends once the queue returns code 0.
    unsigned long e = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags);
    if (e == 0) break;
    if (!reasons.empty()) reasons += "; ";
    const char* reason = ERR_reason_error_string(e);
    if (reason) {
      reasons += reason;
    } else {
      // Without a reason string, the whole formatted code is used; ERR_error_string_n cuts it to
      // fit the 256-byte buffer.
      char buf[256];
      ERR_error_string_n(e, buf, sizeof buf);
      reasons += buf;
    }
    // Detail is added only when OpenSSL marks it as a text string and it is not empty.
    if (data && (flags & ERR_TXT_STRING) && *data) reasons.append(" (").append(data).append(")");
  }
  if (reasons.empty()) reasons = fallback;
  if (what.empty()) return Error(std::move(reasons));
  std::string text(what);
  text.append(": ").append(reasons);
  return Error(std::move(text));
}

Error OpenSSLFirstError(std::string_view what) {
  const unsigned long code = ERR_get_error();
  // Entries after the first are discarded so they cannot leak into a later error.
  ERR_clear_error();
  std::string text(what);
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  return Error(std::move(text));
}

void ClearOpenSSLErrors() { ERR_clear_error(); }

}  // namespace brantel::base
