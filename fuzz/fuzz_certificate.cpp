// Endpoint certificates from arbitrary bytes: the road of the shape that
// Generate writes and the general road through d2i_X509 must agree on every
// input, in their verdicts, their error texts and what they find.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "internal/identity/certificate_internal.h"

namespace {

[[noreturn]] void Die(const char* what) {
  __builtin_printf("fuzz_certificate: %s\n", what);
  std::abort();
}

std::string Text(const brantel::base::Status& s) { return s ? "ok" : s.error().Text(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brantel::identity::internal;
  std::span<const uint8_t> der(data, size);
  const CertificateCheck general = CheckEndpointCertificateThroughX509(der);
  const CertificateCheck used = CheckEndpointCertificateUncached(der);
  if (Text(used.parsed) != Text(general.parsed)) Die("parse verdicts differ");
  if (Text(used.self_signed) != Text(general.self_signed)) Die("self-signature verdicts differ");
  if (general.parsed) {
    const ParsedCertificate &a = used.cert, &b = general.cert;
    if (a.ed25519_key != b.ed25519_key || a.public_key != b.public_key || a.has_core_digest != b.has_core_digest ||
        a.core_digest != b.core_digest || a.common_name != b.common_name || a.dns_names != b.dns_names)
      Die("findings differ");
  }
  if (CheckGeneratedShape(der) && (!general.parsed || !general.self_signed)) Die("the shape's road took a refused certificate");
  return 0;
}
