/*
 * Predicts ports on the other side's public server-reflexive address and keeps a short history of
 * this side's mappings. Eligible candidates are udp4, server-reflexive, component 1, at port 1024
 * or above, on a public address. Sorted by address text then port, the first eligible candidate
 * gives the target. predictedRemoteCandidatesWithHints emits ports around hinted ports on that
 * target first, then ports at growing offsets around each eligible candidate's port. It skips
 * offered or already emitted endpoints and stops at its caps. mappingHistory::observeAndMerge ages
 * out old observations under its mutex, records this round's mappings newest first, and appends
 * remembered ones.
 */
#include "internal/transport/ice/prediction.h"

#include <algorithm>
#include <set>

#include "internal/transport/ice/internal.h"
#include "internal/transport/ice/path.h"

namespace brantel::transport::icequic {
namespace {

// The prefixes of the prediction checks, parsed at their first use rather
// than at every start of the executable.
struct PredictionNets {
  Addr kThisNet = *Addr::Parse("0.0.0.0");
  Addr kPrivate10 = *Addr::Parse("10.0.0.0");
  Addr kPrivate172 = *Addr::Parse("172.16.0.0");
  Addr kPrivate192 = *Addr::Parse("192.168.0.0");
  Addr kBenchmark = *Addr::Parse("198.18.0.0");
  Addr kSharedSpace = *Addr::Parse("100.64.0.0");
};
const PredictionNets& predictionNetsOnce() {
  // A function-local static is built once, on first use, even when first calls race.
  static const PredictionNets nets;
  return nets;
}

bool Eligible(const Candidate& c) {
  return c.address.IsValid() && c.type == CandidateType::kServerReflexive && c.Network() == "udp4" &&
         c.component == 1 && c.port >= 1024 && predictionPublicIP(c.address);
}

// The eligible candidates by address text, then port.
std::vector<const Candidate*> SortedEligible(const std::vector<Candidate>& remote) {
  std::vector<const Candidate*> out;
  for (const Candidate& c : remote) {
    if (Eligible(c)) out.push_back(&c);
  }
  // The pointers run in the order of `remote`, which breaks ties.
  std::sort(out.begin(), out.end(), [](const Candidate* a, const Candidate* b) {
    const std::string at = a->address.String(), bt = b->address.String();
    if (at != bt) return at < bt;
    if (a->port != b->port) return a->port < b->port;
    return a < b;
  });
  return out;
}

// Builds the predictions of one target, skipping what is known.
class Predictor {
 public:
  Predictor(const Addr& target, std::set<AddrPort> known) : target_(target), known_(std::move(known)) {}

  // The port is taken as int so that offsets below 1024 or above 65535 are rejected before
  // narrowing; for example 1025 minus 2 gives 1023, which is skipped. A base without a related
  // address emits nothing, and each emitted endpoint joins known_, so overlapping offsets yield it
  // once.
  void Emit(const Candidate& base, int port) {
    if (port < 1024 || port > 65535 || out_.size() >= kMaxPredictions) return;
    const AddrPort at{target_, static_cast<uint16_t>(port)};
    if (known_.count(at) != 0 || !base.related) return;
    Candidate c;
    c.foundation = "prediction-" + base.foundation;
    c.component = 1;
    c.transport = "udp";
    // The lowest priority, so the agent checks the offered candidates before these.
    c.priority = 1;
    c.address = target_;
    c.port = at.port;
    c.type = CandidateType::kServerReflexive;
    c.related = base.related;
    known_.insert(at);
    out_.push_back(std::move(c));
  }

  size_t Size() const { return out_.size(); }
  std::vector<Candidate> Take() { return std::move(out_); }

 private:
  const Addr target_;
  std::set<AddrPort> known_;
  std::vector<Candidate> out_;
};

}  // namespace

bool predictionPublicIP(const Addr& ip) {
  const PredictionNets& n = predictionNetsOnce();
  // Public here means IPv4 global unicast outside the private, loopback, link-local, 0/8,
  // 198.18/15 and 100.64/10 ranges.
  return ip.Is4() && ip.IsGlobalUnicast() && !ip.InPrefix(n.kPrivate10, 8) && !ip.InPrefix(n.kPrivate172, 12) &&
         !ip.InPrefix(n.kPrivate192, 16) && !ip.IsLoopback() && !ip.IsLinkLocalUnicast() && !ip.InPrefix(n.kThisNet, 8) &&
         !ip.InPrefix(n.kBenchmark, 15) && !ip.InPrefix(n.kSharedSpace, 10);
}

bool IsPublicPredictionEndpoint(const AddrPort& endpoint) {
  return endpoint.addr.IsValid() && endpoint.port >= 1024 && predictionPublicIP(endpoint.addr);
}

std::optional<std::string> mappedCandidateKey(std::string_view candidate) {
  auto c = ParseCandidate(candidate);
  // Gives no key for unparsable text or for a candidate that is not server-reflexive, lacks a
  // related address or has an invalid address.
  if (!c || c->type != CandidateType::kServerReflexive || !c->related || !c->address.IsValid()) return std::nullopt;
  return c->Network() + "/" + c->address.String() + ":" + std::to_string(c->port) + "/" +
         c->related->addr.String() + ":" + std::to_string(c->related->port);
}

std::vector<std::string> mappingHistory::observeAndMerge(const std::vector<std::string>& candidates,
                                                         std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mu_);
  // Drops observations aged kMappingTTL or more, and those stamped after now.
  std::erase_if(observations_, [&](const mappingObservation& o) {
    const auto age = now - o.seen;
    return age < std::chrono::steady_clock::duration::zero() || age >= kMappingTTL;
  });
  std::set<std::string> met;
  for (const std::string& text : candidates) {
    auto key = mappedCandidateKey(text);
    // A mapping repeated within this list is recorded once.
    if (!key || !met.insert(*key).second) continue;
    std::erase_if(observations_, [&](const mappingObservation& o) { return o.key == *key; });
    // A re-observed mapping moves to the front with the new time; the front is newest and the tail
    // is trimmed to kMappingHistorySize.
    observations_.insert(observations_.begin(), mappingObservation{*key, text, now});
    if (observations_.size() > kMappingHistorySize) observations_.resize(kMappingHistorySize);
  }
  // All current candidates are kept; remembered mappings not among them are appended, newest
  // first, only while the total is below kMappingHistorySize.
  std::vector<std::string> out = candidates;
  for (const mappingObservation& o : observations_) {
    if (out.size() >= kMappingHistorySize) break;
    if (!met.insert(o.key).second) continue;
    out.push_back(o.candidate);
  }
  return out;
}

std::optional<Addr> predictionTarget(const std::vector<Candidate>& remote) {
  const auto sorted = SortedEligible(remote);
  if (sorted.empty()) return std::nullopt;
  return sorted.front()->address;
}

std::vector<Candidate> predictedRemoteCandidatesWithHints(const std::vector<Candidate>& remote,
                                                          const std::vector<AddrPort>& hints) {
  // Every offered endpoint starts out known, so no prediction repeats one.
  std::set<AddrPort> known;
  for (const Candidate& c : remote) {
    if (c.address.IsValid()) known.insert(Normalize(AddrPort{c.address, c.port}));
  }
  const auto sorted = SortedEligible(remote);
  if (sorted.empty()) return {};
  const Candidate& base = *sorted.front();
  const Addr target = base.address;
  const std::string target_text = target.String();
  Predictor p(target, std::move(known));

  std::vector<uint16_t> hint_ports;
  // Keeps at most kMaxPredictionHints distinct ports from public hints whose address text equals
  // the target's.
  for (const AddrPort& h : hints) {
    if (hint_ports.size() >= kMaxPredictionHints) break;
    if (!IsPublicPredictionEndpoint(h) || h.addr.String() != target_text) continue;
    if (std::find(hint_ports.begin(), hint_ports.end(), h.port) != hint_ports.end()) continue;
    hint_ports.push_back(h.port);
  }
  // Offset 0 emits the hinted port itself; its second Emit is dropped as known. A hint at 40000
  // gives 40000, 39999, 40001 and so on, up to kMaxHintPredictions.
  for (int m = 0; m <= kHintOffsets && p.Size() < kMaxHintPredictions; ++m) {
    for (uint16_t port : hint_ports) {
      if (p.Size() < kMaxHintPredictions) p.Emit(base, int(port) - m);
      if (p.Size() < kMaxHintPredictions) p.Emit(base, int(port) + m);
    }
  }
  // Then from offset 1 around each eligible candidate's own port on the target; Emit itself
  // enforces kMaxPredictions within the inner loop.
  for (int m = 1; m <= kPortOffsets && p.Size() < kMaxPredictions; ++m) {
    for (const Candidate* c : sorted) {
      if (c->address != target) continue;
      p.Emit(*c, int(c->port) - m);
      p.Emit(*c, int(c->port) + m);
    }
  }
  return p.Take();
}

}  // namespace brantel::transport::icequic
