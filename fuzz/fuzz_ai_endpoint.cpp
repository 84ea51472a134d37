// The companion application's answers to the AI endpoint client: the HTTP
// reply to the one POST, read from arbitrary bytes, and the JSON of the
// answer and of the endpoint file, decoded strictly.
//
// Input: byte 0 picks what the rest is (bit 0: the endpoint file's JSON,
// else the HTTP reply), the body limit (bit 1: 4096 bytes, else the real
// one) and the size of the reads (bits 2-7). What must hold besides not
// crashing: a body that was read is within the limit; a decoded answer is
// written back (MarshalResponse) as strict JSON that decodes to an answer
// written back the same; a decoded endpoint file keeps its two texts
// through its JSON form.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fuzz/support.h"
#include "internal/aiauth/endpoint.h"
#include "internal/aiauth/endpoint_http_internal.h"
#include "internal/aiauth/internal.h"
#include "internal/base/utf8.h"
#include "internal/codec/json_check.h"

namespace {

namespace aiauth = brantel::aiauth;
namespace codec = brantel::codec;
using brantel::fuzz::ScriptedConn;

constexpr const char* kTarget = "fuzz_ai_endpoint";
[[noreturn]] void Die(const std::string& what) { brantel::fuzz::Die(kTarget, what); }

void answer(std::string_view body) {
  aiauth::Response r;
  if (!aiauth::StrictJSON(body, r)) return;
  const std::string once = aiauth::MarshalResponse(r);
  if (!codec::ValidateJSON(once)) Die("a written answer is not strict JSON: " + once);
  aiauth::Response back;
  if (auto st = aiauth::StrictJSON(once, back); !st) Die("a written answer does not decode: " + st.error().Text());
  if (aiauth::MarshalResponse(back) != once) Die("a written answer changes when read and written again");
}

void endpointFile(std::string_view text) {
  aiauth::Endpoint ep;
  if (!aiauth::StrictJSON(text, ep)) return;
  aiauth::Endpoint back;
  const std::string json = codec::ToJSON(ep).dump(-1, ' ', false, codec::Json::error_handler_t::replace);
  if (brantel::base::ValidUTF8(ep.Network) && brantel::base::ValidUTF8(ep.Address) &&
      (!aiauth::StrictJSON(json, back) || back.Network != ep.Network || back.Address != ep.Address))
    Die("an endpoint file does not keep its texts");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> rest(data + 1, size - 1);
  if (data[0] & 1) {
    endpointFile(std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()));
    return 0;
  }
  const size_t limit = (data[0] & 2) ? 4096 : aiauth::kMessageLimit;
  const size_t chunk = (data[0] >> 2) == 0 ? 1 : static_cast<size_t>(data[0] >> 2) * 67;
  ScriptedConn conn(rest, chunk);
  auto reply = aiauth::postJSON(conn, conn, "pellicor.local", "/v1/call", R"({"code":"c","request":{}})", limit);
  const auto written = conn.Written();
  if (!std::string_view(reinterpret_cast<const char*>(written.data()), written.size())
           .starts_with("POST /v1/call HTTP/1.1\r\n"))
    Die("the request is not the POST");
  if (!reply) return 0;
  if (reply->body.size() > limit) Die("a body past the limit was read");
  answer(reply->body);
  return 0;
}
