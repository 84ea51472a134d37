/*
 * Runs one challenge-response exchange per question: a random challenge whose first bytes carry a
 * marker goes out, and the echoed response comes back. The three public calls differ only in their
 * marker and in how much of the response they return.
 */
#include "internal/session/diagnostic/diagnostic.h"

#include <openssl/rand.h>

#include <algorithm>

#include "internal/protocol/protocol.h"

namespace brantel::session {
namespace {

std::span<const uint8_t> MarkerBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

// Fills the challenge at random, then lets the marker overwrite its start. With the 15-byte
// multiplex marker, bytes 0–14 are fixed and 15–31 random; an empty marker leaves all 32 random.
Result<DiagnosticResponse> diagnosticQuery(netio::Conn& conn, std::span<const uint8_t> marker) {
  DiagnosticRequest req;
  req.Challenge.resize(kChallengeSize);
  if (RAND_bytes(req.Challenge.data(), int(req.Challenge.size())) != 1) {
    return base::Fail("generate diagnostic challenge: secure random source failed");
  }
  std::copy_n(marker.begin(), std::min(marker.size(), kChallengeSize), req.Challenge.begin());
  if (auto st = protocol::Write(conn, req); !st) return base::Fail(st.error());
  DiagnosticResponse resp;
  if (auto st = protocol::Read(conn, resp); !st) return base::Fail(st.error());
  // Compares whole vectors, so a shorter echo fails just as one flipped bit does.
  if (resp.Challenge != req.Challenge) return base::Fail(std::string(kErrChallengeMismatch));
  return resp;
}

namespace {

// diagnosticQuery with the multiplex marker when `multiplex` is on, else
// with none; the capabilities.
Result<std::vector<std::string>> diagnosticChallenge(netio::Conn& conn, bool multiplex) {
  auto r = diagnosticQuery(conn, multiplex ? MarkerBytes(kMultiplexMarker) : std::span<const uint8_t>{});
  if (!r) return base::Fail(r.error());
  return std::move(r->Capabilities);
}

}  // namespace

Status RunDiagnosticStreamClient(netio::Conn& conn) {
  auto r = diagnosticChallenge(conn, false);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

Result<std::vector<std::string>> DiagnosticCapabilities(netio::Conn& conn) { return diagnosticChallenge(conn, true); }

Result<DiagnosticResponse> DiagnosticTransport(netio::Conn& conn) { return diagnosticQuery(conn, MarkerBytes(kPathMarker)); }

}  // namespace brantel::session
