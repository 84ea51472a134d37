// The records of the file transfer, terminal, privileged action and TCP
// forward protocols, decoded strictly from arbitrary bytes, and the two
// one-answer exchanges (a privileged action, a forward's opening) against
// an Agent whose bytes come from the input.
//
// Input: byte 0 picks the record or the exchange; the rest is the document,
// or the Agent's stream. A record that decodes encodes again to the bytes
// it came from (support.h says which spellings the decoders read as one)
// and passes or fails its own check without crashing. A privileged action
// succeeds only with the Agent's answer to this very request within the
// output bound; a forward whose opening the Agent accepted hands every
// later byte of the Agent to the local side and nothing else.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "fuzz/support.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/filetransfer/internal.h"
#include "internal/filetransfer/messages.h"
#include "internal/privileged/internal.h"
#include "internal/privileged/privileged.h"
#include "internal/terminal/internal.h"
#include "internal/terminal/messages.h"
#include "internal/tunnel/tunnel.h"

namespace {

namespace base = brantel::base;
namespace codec = brantel::codec;
namespace ft = brantel::filetransfer;
namespace privileged = brantel::privileged;
namespace terminal = brantel::terminal;
namespace tunnel = brantel::tunnel;
using brantel::fuzz::Frames;
using brantel::fuzz::ScriptedConn;

constexpr const char* kTarget = "fuzz_stream_records";
[[noreturn]] void Die(const std::string& what) { brantel::fuzz::Die(kTarget, what); }

// Decodes `doc` as T and, when it decodes, checks the round trip and runs
// `check` on the record.
template <class T, class Check>
void record(const char* what, std::span<const uint8_t> doc, Check check,
            std::span<const codec::ArrayLimit> limits = {}) {
  T v{};
  if (!codec::UnmarshalWithLimits(doc, v, limits)) return;
  brantel::fuzz::CheckRoundTrip(kTarget, what, doc, v, limits);
  check(v);
}

constexpr auto none = [](const auto&) {};

constexpr std::array<codec::ArrayLimit, 1> kListingLimit{{{6, ft::kMaxEntries}}};

void privilegedCall(std::span<const uint8_t> agent) {
  const base::FakeWallClock wall;
  privileged::Request req;
  req.Version = privileged::kVersion;
  req.RequestID = "0123456789abcdef0123456789abcdef";
  req.Action = privileged::kActionServiceStatus;
  req.Resource = "ssh.service";
  req.ExpiresAtUnix = std::chrono::duration_cast<std::chrono::seconds>(wall.Now().time_since_epoch()).count() + 60;
  req.Nonce.assign(privileged::kNonceSize, 7);
  auto conn = std::make_shared<ScriptedConn>(agent, 997);
  auto [resp, st] = privileged::Call(base::Background(), conn, req, wall);
  const auto out = Frames(conn->Written());
  if (out.size() != 1 || out[0] != codec::Marshal(req).value_or(codec::Bytes{}))
    Die("privileged action sent other than its request");
  const bool refused = !st && base::As<privileged::RemoteError>(st.error()) != nullptr;
  if (!st && !refused) return;
  if (resp.Version != privileged::kVersion || resp.RequestID != req.RequestID || resp.OK != bool(st) ||
      resp.Stdout.size() + resp.Stderr.size() > privileged::kMaxOutput)
    Die("privileged action took an answer that is not to its request or over the output bound");
}

void forward(std::span<const uint8_t> agent) {
  auto local = std::make_shared<ScriptedConn>(std::span<const uint8_t>{}, 1);
  auto secure = std::make_shared<ScriptedConn>(agent, 1499);
  auto outcome = tunnel::Client(base::Background(), local, secure, "req-1", "10.0.0.7:8080");
  const auto sent = Frames(secure->Written());
  if (sent.empty()) Die("forward sent no request");
  const auto in = Frames(agent);
  tunnel::Response resp;
  const bool opened = !in.empty() && codec::Unmarshal(in[0], resp) && resp.Version == tunnel::kVersion && resp.OK;
  const auto toLocal = local->Written();
  if (!opened) {
    if (outcome.Result || !toLocal.empty()) Die("forward bridged without the Agent's acceptance");
    return;
  }
  const size_t rest = agent.size() - brantel::protocol::kHeaderSize - in[0].size();
  if (outcome.Sent != 0 || outcome.Received != static_cast<int64_t>(rest) || toLocal.size() != rest ||
      !std::equal(toLocal.begin(), toLocal.end(), agent.end() - static_cast<ptrdiff_t>(rest)))
    Die("forward did not hand the Agent's bytes to the local side as they came");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> doc(data + 1, size - 1);
  switch (data[0] % 15) {
    case 0:
      record<ft::Request>("file Request", doc, [](const ft::Request& r) { (void)ft::validateRequest(r); });
      break;
    case 1:
      record<ft::Response>("file Response", doc, none);
      break;
    case 2:
      record<ft::Chunk>("file Chunk", doc, none);
      break;
    case 3:
      record<ft::Finish>("file Finish", doc, none);
      break;
    case 4:
      record<ft::Result>(
          "file Result", doc,
          [](const ft::Result& r) {
            for (const ft::Entry& e : r.Entries) (void)ft::validateEntry(e);
          },
          kListingLimit);
      break;
    case 5:
      record<ft::Entry>("file Entry", doc, [](const ft::Entry& e) {
        if (ft::validateEntry(e) &&
            (e.Name.empty() || e.Name.size() > ft::kMaxEntryName || e.Name == "." || e.Name == ".." ||
             e.Name.find_first_of(std::string("/\r\n\0", 4)) != std::string::npos || e.Size < 0 || e.Mode > 07777 ||
             (!e.Hash.empty() && e.Kind != "file")))
          Die("an invalid entry passes the entry check");
      });
      break;
    case 6:
      record<terminal::OpenRequest>("terminal OpenRequest", doc,
                                    [](const terminal::OpenRequest& r) { (void)terminal::validateOpenRequest(r); });
      break;
    case 7:
      record<terminal::OpenResponse>("terminal OpenResponse", doc, none);
      break;
    case 8:
      record<terminal::Message>("terminal Message", doc, [](const terminal::Message& m) {
        if (terminal::validateServerMessage(m) &&
            (m.Type == terminal::kTypeOutput || m.Type == terminal::kTypeStderr) &&
            (m.Data.empty() || m.Data.size() > terminal::kMaxOutputChunk))
          Die("an output message past its bounds passes the check");
      });
      break;
    case 9:
      record<privileged::Request>("privileged Request", doc, [](const privileged::Request& r) {
        (void)privileged::ValidateRequest(base::FakeWallClock().Now(), r);
      });
      break;
    case 10:
      record<privileged::Response>("privileged Response", doc, none);
      break;
    case 11:
      record<tunnel::Request>("tunnel Request", doc, [](const tunnel::Request& r) {
        if (tunnel::validateRequest(r) && !tunnel::exactTarget(r.Target))
          Die("a forward request without an exact target passes the check");
      });
      break;
    case 12:
      record<tunnel::Response>("tunnel Response", doc, none);
      break;
    case 13:
      privilegedCall(doc);
      break;
    default:
      forward(doc);
      break;
  }
  return 0;
}
