/*
 * Raises two EVP errors, the first with detail data, and checks the text each formatter builds and
 * that each leaves the thread's queue empty.
 */
#include "internal/base/openssl_error.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>

namespace brantel::base {
namespace {

// The queue holds "unsupported algorithm" with the detail "first detail", then "bad decrypt" with
// no detail.
void RaiseTwo() {
  ERR_raise_data(ERR_LIB_EVP, EVP_R_UNSUPPORTED_ALGORITHM, "%s", "first detail");
  ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);
}

TEST(OpenSSLErrorText, EveryReasonWithItsDetailAndTheQueueLeftEmpty) {
  RaiseTwo();
  EXPECT_EQ(OpenSSLError("decrypt").Text(), "decrypt: unsupported algorithm (first detail); bad decrypt");
  EXPECT_EQ(ERR_peek_error(), 0u);
  // The first call drained the queue, so this one falls back to "failed" and the next to the given
  // "closed".
  EXPECT_EQ(OpenSSLError("decrypt").Text(), "decrypt: failed");
  EXPECT_EQ(OpenSSLError("decrypt", "closed").Text(), "decrypt: closed");
  RaiseTwo();
  EXPECT_EQ(OpenSSLError("").Text(), "unsupported algorithm (first detail); bad decrypt");
}

TEST(OpenSSLErrorText, TheFirstEntryInOpenSSLsOwnFormAndTheRestDropped) {
  RaiseTwo();
  const std::string text = OpenSSLFirstError("load key").Text();
  // rfind at position 0 checks only the prefix, since the numeric code in OpenSSL's form is not
  // pinned.
  EXPECT_EQ(text.rfind("load key: error:", 0), 0u) << text;
  EXPECT_NE(text.find("unsupported algorithm"), std::string::npos) << text;
  EXPECT_EQ(text.find("bad decrypt"), std::string::npos) << text;
  EXPECT_EQ(ERR_peek_error(), 0u);
  // The previous call emptied the queue, so only the given text remains.
  EXPECT_EQ(OpenSSLFirstError("load key").Text(), "load key");
}

}  // namespace
}  // namespace brantel::base
