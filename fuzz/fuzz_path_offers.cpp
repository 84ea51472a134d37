// The Agent's offers of a better path, decoded strictly from arbitrary
// bytes: the direct-TCP offer of the diagnostic answer and the ICE offer of
// the path-selection session.
//
// Input: byte 0 picks the offer (bit 0: ICE, else direct TCP) and, for ICE,
// whether loopback candidates are admitted (bit 1); the rest is the offer's
// CBOR document. An offer that decodes encodes again to the bytes it came
// from (support.h says which spellings the decoders read as one) and is
// checked against the instances, binding and role it names itself, at a
// moment inside its lifetime. What must hold besides not crashing: an
// admitted direct-TCP offer has a literal private or loopback address with
// a port, the same one that the general address parser reads; an admitted
// ICE offer gives exactly its own candidates, parsed, each of component 1,
// a port of 1024 or more, a host or server-reflexive address; neither is
// admitted for another instance or role.
#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "fuzz/support.h"
#include "internal/base/ipaddr.h"
#include "internal/transport/directtcp/offer.h"
#include "internal/transport/ice/offer.h"

namespace {

namespace base = brantel::base;
namespace codec = brantel::codec;
namespace directtcp = brantel::transport::directtcp;
namespace icequic = brantel::transport::icequic;
using std::chrono::seconds;
using std::chrono::system_clock;

constexpr const char* kTarget = "fuzz_path_offers";
[[noreturn]] void Die(const std::string& what) { brantel::fuzz::Die(kTarget, what); }

void direct(std::span<const uint8_t> doc) {
  directtcp::Offer offer;
  if (!codec::Unmarshal(doc, offer)) return;
  brantel::fuzz::CheckRoundTrip(kTarget, "direct-TCP offer", doc, offer);
  auto address = directtcp::Address(offer.Address);
  if (address) {
    auto general = base::ParseAddrPort(offer.Address);
    if (!general || general->is4 != address->is4 || general->port != address->port || general->ip != address->ip ||
        !general->zone.empty() || address->port == 0)
      Die("the direct-TCP address check and the address parser disagree on " + offer.Address);
  }
  if (offer.ExpiresUnix < INT64_MIN + 30) return;
  const system_clock::time_point now{seconds(offer.ExpiresUnix - 30)};
  if (offer.Validate(offer.AgentInstance, offer.AdminInstance, now) && !address)
    Die("a direct-TCP offer without a usable address passes");
  if (offer.Validate(offer.AgentInstance + "x", offer.AdminInstance, now) ||
      offer.Validate(offer.AgentInstance, offer.AdminInstance + "x", now))
    Die("a direct-TCP offer for another instance passes");
}

void ice(std::span<const uint8_t> doc, bool loopback) {
  icequic::Offer offer;
  if (!codec::Unmarshal(doc, offer)) return;
  brantel::fuzz::CheckRoundTrip(kTarget, "ICE offer", doc, offer);
  icequic::Options options;
  options.Version = offer.Version;
  options.round = offer.Round;
  options.IncludeLoopback = loopback;
  if (offer.Expires < INT64_MIN + 30) return;
  const system_clock::time_point now{seconds(offer.Expires - 30)};
  auto admitted = offer.Validate(offer.Binding, offer.Role, options, now);
  if (offer.Validate(offer.Binding, offer.Role + "x", options, now)) Die("an ICE offer of another role passes");
  if (!admitted) return;
  if (!offer.Binding.valid() || admitted->size() != offer.Candidates.size())
    Die("an admitted ICE offer is not its own candidates");
  for (size_t i = 0; i < admitted->size(); ++i) {
    const icequic::Candidate& c = (*admitted)[i];
    auto parsed = icequic::ParseCandidate(offer.Candidates[i]);
    if (!parsed || *parsed != c) Die("an admitted candidate is not the text's");
    if (c.component != 1 || c.port < 1024 || !c.address.IsValid() ||
        (c.type != icequic::CandidateType::kHost && c.type != icequic::CandidateType::kServerReflexive))
      Die("an admitted candidate outside the path's bounds: " + offer.Candidates[i]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> doc(data + 1, size - 1);
  if (data[0] & 1)
    ice(doc, data[0] & 2);
  else
    direct(doc);
  return 0;
}
