// ICE candidate texts as the other side's offer carries them. A candidate
// that parses is written back (String, as our own offers write them) to a
// text that parses to the same candidate, its addresses in their
// comparable form.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/transport/ice/candidate.h"
#include "internal/transport/ice/path.h"

namespace icequic = brantel::transport::icequic;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto c = icequic::ParseCandidate(text);
  if (!c) return 0;
  if (c->transport != "udp" || c->component < 1 || c->component > 256 || c->priority == 0) std::abort();
  if (c->address.IsValid() == !c->host_name.empty()) std::abort();
  (void)c->Network();

  icequic::Candidate want = *c;
  if (want.address.IsValid()) want.address = icequic::Normalize(want.Endpoint()).addr;
  if (want.related) want.related = icequic::Normalize(*want.related);
  auto back = icequic::ParseCandidate(c->String());
  if (!back || *back != want) std::abort();
  return 0;
}
