/*
 * Checks a received offer against the expected binding, role and options, and derives the scope
 * string that both sides bind a path to. Offer::Validate checks round, version, bounds and
 * lifetime. It then parses each candidate text and requires each one to be admissible, failing the
 * whole offer on the first bad one. negotiationScope requires the two offers to agree and the
 * signaling session to meet fixed TLS conditions. It then exports 32 bytes of keying material over
 * the marshaled pair.
 */
#include "internal/transport/ice/offer.h"

#include <algorithm>

#include "internal/base/encoding.h"
#include "internal/securechannel/securechannel.h"
#include "internal/transport/ice/internal.h"

namespace brantel::transport::icequic {
namespace {

constexpr size_t kMaxCandidates = 8;
constexpr size_t kMaxCandidateBytes = 512;
constexpr int64_t kMaxOfferLifetimeSeconds = 60;

// 32 hexadecimal characters of either case: 16 bytes.
bool IsHex16(std::string_view s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

bool CredentialOK(std::string_view s, size_t min) {
  // The explicit length 5 keeps the NUL byte in the set of refused characters; without it, the
  // literal would end before the NUL.
  return s.size() >= min && s.size() <= 256 && s.find_first_of(std::string_view(" \r\n\t\0", 5)) == std::string_view::npos;
}

int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

bool CandidateAdmissible(const Candidate& c, const Options& options) {
  // Host-name candidates are refused. IPv6 is admitted only for host candidates. Only host and
  // server-reflexive types, component 1 and ports from 1024 up pass.
  if (!c.address.IsValid() || !c.host_name.empty()) return false;
  const bool family = (c.address.Is4() && c.Network() == "udp4") ||
                      (c.address.Is6() && c.Network() == "udp6" && c.type == CandidateType::kHost);
  return family && allowedCandidateIP(c.address, options) && c.component == 1 && c.port >= 1024 &&
         (c.type == CandidateType::kHost || c.type == CandidateType::kServerReflexive);
}

// What both sides bind the path to: the two offers as exchanged.
struct ScopeRecord {
  Offer Admin;
  Offer Agent;
  static auto Fields() {
    return std::tuple{codec::Field(1, "Admin", &ScopeRecord::Admin), codec::Field(2, "Agent", &ScopeRecord::Agent)};
  }
};

}  // namespace

bool Binding::valid() const { return IsHex16(Admin) && IsHex16(Agent) && IsHex16(Session) && Admin != Agent; }

Result<std::vector<Candidate>> Offer::Validate(const icequic::Binding& expected, std::string_view expected_role,
                                               const Options& options,
                                               std::chrono::system_clock::time_point now) const {
  // Version 3 needs a round of 1..3 equal to options.round; earlier versions need round 0.
  const bool round_ok = Version == 3 ? (Round >= 1 && Round <= 3 && Round == options.round) : Round == 0;
  if (!round_ok) return base::Fail(std::string(kErrRound));

  const int64_t unix_now = UnixSeconds(now);
  // Expires must lie strictly after now and at most 60 seconds ahead. With now at 1000, Expires
  // 1001..1060 passes.
  const bool bounds_ok = expected.valid() && Version >= 1 && Version <= 3 && Version == options.version() &&
                         Binding == expected && Role == expected_role && IsHex16(Generation) &&
                         unix_now < Expires && Expires <= unix_now + kMaxOfferLifetimeSeconds &&
                         !Candidates.empty() && Candidates.size() <= kMaxCandidates && CredentialOK(Ufrag, 4) &&
                         CredentialOK(Password, 22);
  if (!bounds_ok) return base::Fail(std::string(kErrOfferBounds));

  std::vector<Candidate> out;
  for (size_t i = 0; i < Candidates.size(); ++i) {
    const std::string& text = Candidates[i];
    // Duplicates are found by comparing each text with the ones before it, which are at most 8.
    if (text.size() > kMaxCandidateBytes || std::find(Candidates.begin(), Candidates.begin() + i, text) !=
                                                Candidates.begin() + i)
      return base::Fail(std::string(kErrCandidateBounds));
    auto c = ParseCandidate(text);
    if (!c) return base::Fail(base::Wrap("invalid ICE candidate", c.error()));
    if (!CandidateAdmissible(*c, options)) return base::Fail(std::string(kErrCandidateClass));
    out.push_back(*std::move(c));
  }
  return out;
}

Result<std::string> negotiationScope(netio::Conn& signaling, const Offer& admin, const Offer& agent) {
  if (admin.Version != agent.Version || admin.Version < 1 || admin.Version > 3 || admin.Round != agent.Round)
    return base::Fail(std::string(kErrVersionsDisagree));

  auto* source = netio::FacetOf<netio::ConnectionStateSource>(signaling);
  if (!source) return base::Fail(std::string(kErrSignalingSession));
  const netio::ConnectionState state = source->ConnectionState();
  if (!state.handshake_complete || state.version != securechannel::kTLS13 ||
      state.group != securechannel::kX25519MLKEM768 || state.did_resume ||
      state.negotiated_protocol != securechannel::kApplicationProtocol)
    return base::Fail(std::string(kErrSignalingSession));

  // The record carries both offers as exchanged, admin as field 1 and agent as field 2, and serves
  // as the exporter's context.
  auto record = codec::Marshal(ScopeRecord{admin, agent});
  if (!record) return base::Fail(record.error());
  if (!state.export_keying_material) return base::Fail("TLS session has no keying material exporter");
  // The version enters the exporter label, so each version exports under its own label.
  const std::string label = "brantel ICE QUIC path binding v" + std::to_string(admin.Version);
  auto exported = state.export_keying_material(label, *record, 32);
  if (!exported) return base::Fail(exported.error());
  // 32 bytes hex-encode to a 64-character scope.
  if (exported->size() != 32) return base::Fail("keying material exporter returned a wrong length");
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(exported->data()), exported->size()));
}

}  // namespace brantel::transport::icequic
