// Test helpers: fixed times and re-made certificates for altered bundles.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "internal/identity/certificate_internal.h"
#include "internal/identity/identity.h"

namespace brantel::identity::testing {

// 2026-01-02T03:04:05.250Z.
inline WallTime FixedNow() {
  return WallTime(std::chrono::seconds(1767323045)) + std::chrono::milliseconds(250);
}

inline Generated MustGenerate(std::string_view subject = "alice", std::string_view role = "admin",
                              std::chrono::nanoseconds lifetime = std::chrono::nanoseconds(0),
                              OptionalTime now = FixedNow()) {
  auto g = Generate(subject, role, "example-ns", lifetime, now);
  if (!g) ADD_FAILURE() << g.error().Text();
  return g ? std::move(*g) : Generated{};
}

// The certificate fields Generate writes for `b`.
inline internal::CertificateFields FieldsFor(const Bundle& b) {
  internal::CertificateFields f;
  f.common_name = b.SubjectID;
  f.dns_names = {EndpointServerName(b)};
  f.not_before_unix = b.NotBeforeUnix;
  f.not_after_unix = b.NotAfterUnix;
  f.serial.fill(0x42);
  auto core = b.CoreDigest();
  if (core) f.core_digest = Bytes(core->begin(), core->end());
  return f;
}

// A certificate for `b` signed by `secrets`' Ed25519 key, with `edit`
// applied to the fields first.
inline Bytes Certify(const Bundle& b, const Secrets& secrets,
                     const std::function<void(internal::CertificateFields&)>& edit = {}) {
  auto f = FieldsFor(b);
  if (edit) edit(f);
  auto der = internal::CreateEndpointCertificate(f, std::span(secrets.Ed25519).first(32));
  if (!der) ADD_FAILURE() << der.error().Text();
  return der ? *der : Bytes{};
}

// Puts a fresh certificate into both halves.
inline void Recertify(Generated& g) {
  g.bundle.CertificateDER = Certify(g.bundle, g.secrets);
  g.secrets.CertificateDER = g.bundle.CertificateDER;
}

}  // namespace brantel::identity::testing
