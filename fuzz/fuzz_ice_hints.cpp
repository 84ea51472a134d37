// The endpoint hint file as it may lie on disk: arbitrary bytes read as the
// file, a lookup against them, and a recording over them.
//
// Input: byte 0 picks the binding, observer and endpoint of the lookup and
// the recording (bits 0-5) and whether the file has a mode that makes it
// unusable (bit 6); the rest is the file. What must hold besides not
// crashing: what is read counts (public IPv4 endpoints seen in the last
// 24 hours, each binding and endpoint once, newest first, at most 128); a
// lookup gives at most 4 of them, all at the asked address; a recording
// leaves an unusable file and a private endpoint alone, and otherwise
// writes a file of at most 32768 bytes, at most 4 entries per binding, that
// begins with the new entry, holds only entries read before besides it, and
// reads back to entries that encode to the very bytes written; no temporary
// file stays.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "fuzz/support.h"
#include "internal/admincore/ice_hints.h"
#include "internal/admincore/internal.h"
#include "internal/transport/ice/prediction.h"

namespace {

namespace admincore = brantel::admincore;
namespace codec = brantel::codec;
namespace icequic = brantel::transport::icequic;
namespace fs = std::filesystem;

constexpr const char* kTarget = "fuzz_ice_hints";
[[noreturn]] void Die(const std::string& what) { brantel::fuzz::Die(kTarget, what); }

constexpr int64_t kNow = 1767225600;  // 2026-01-01T00:00:00Z
const std::chrono::system_clock::time_point now{std::chrono::seconds(kNow)};

const std::string kBindings[] = {std::string(64, 'a'), std::string(64, 'b'), std::string(64, 'c'), ""};
const std::string kObservers[] = {std::string(64, 'e'), ""};
const char* const kEndpoints[] = {"203.0.113.9:40000", "198.51.100.4:1024",  "203.0.113.9:50000", "192.168.1.2:40000",
                                  "8.8.8.8:1023",      "203.0.113.10:62000", "1.1.1.1:3478",      "9.9.9.9:65535"};

icequic::AddrPort endpoint(const char* text) {
  const std::string s(text);
  const size_t colon = s.rfind(':');
  return {*icequic::Addr::Parse(s.substr(0, colon)), static_cast<uint16_t>(std::stoi(s.substr(colon + 1)))};
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string key(const admincore::iceHintEntry& e) { return e.Binding + "/" + e.Endpoint; }

void checkRead(const admincore::IceHintRead& r) {
  if (r.entries.size() > 128) Die("more than 128 entries read");
  std::set<std::string> seen;
  for (size_t i = 0; i < r.entries.size(); ++i) {
    const admincore::iceHintEntry& e = r.entries[i];
    if (e.Binding.size() != 64 || (!e.Observer.empty() && e.Observer.size() != 64))
      Die("an entry with a malformed binding or observer counts");
    // The text as the file has it (a port may have leading zeros).
    const size_t colon = e.Endpoint.rfind(':');
    const auto addr = icequic::Addr::Parse(e.Endpoint.substr(0, colon == std::string::npos ? 0 : colon));
    if (!icequic::IsPublicPredictionEndpoint(e.Parsed) || !e.Parsed.addr.Is4() || !addr || *addr != e.Parsed.addr ||
        std::stoul(e.Endpoint.substr(colon + 1)) != e.Parsed.port)
      Die("an entry whose endpoint is not public IPv4 counts: " + e.Endpoint);
    if (e.Seen > kNow || e.Seen <= kNow - 24 * 60 * 60) Die("an entry outside its 24 hours counts");
    if (!seen.insert(key(e)).second) Die("a binding's endpoint counts twice");
    if (i > 0 && r.entries[i - 1].Seen < e.Seen) Die("entries not newest first");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const brantel::fuzz::ScratchDir dir;
  dir.Clear();
  const std::string state = dir.Join("state.json"), path = admincore::iceHintPath(state);
  const std::string content(reinterpret_cast<const char*>(data + 1), size - 1);
  { std::ofstream(path, std::ios::binary) << content; }
  ::chmod(path.c_str(), (data[0] & 0x40) ? 0640 : 0600);
  const std::string& binding = kBindings[data[0] & 3];
  const std::string& observer = kObservers[(data[0] >> 2) & 1];
  const icequic::AddrPort at = endpoint(kEndpoints[(data[0] >> 3) & 7]);

  const admincore::IceHintRead read = admincore::readICEHints(path, now);
  checkRead(read);
  if (data[0] & 0x40 && (read.usable || !read.entries.empty())) Die("a file open to the group was used");

  const auto hints = admincore::loadICEHintsForIP(state, binding, observer, at.addr, now);
  if (hints.size() > 4) Die("more than 4 hints");
  for (const icequic::AddrPort& h : hints) {
    if (h.addr != at.addr) Die("a hint at another address");
    if (std::count(hints.begin(), hints.end(), h) != 1) Die("a hint given twice");
    if (std::none_of(read.entries.begin(), read.entries.end(), [&](const auto& e) { return e.Parsed == h; }))
      Die("a hint that was not read");
  }

  admincore::rememberICEObservation(state, binding, observer, now, at);
  for (const auto& e : fs::directory_iterator(dir.path()))
    if (e.path().string() != path) Die("a recording left a stray file: " + e.path().string());
  const std::optional<std::string> after = readFile(path);
  if (!read.usable || binding.empty() || !icequic::IsPublicPredictionEndpoint(at)) {
    if (after != content) Die("a recording changed a file it must leave alone");
    return 0;
  }
  if (!after || after->size() > 32768) Die("a recording wrote no file or one over 32768 bytes");
  const admincore::IceHintRead again = admincore::readICEHints(path, now);
  checkRead(again);
  const std::string text = at.addr.String() + ":" + std::to_string(at.port);  // the kEndpoints are canonical
  if (!again.usable || again.entries.empty() || again.entries[0].Binding != binding ||
      again.entries[0].Observer != observer || again.entries[0].Endpoint != text || again.entries[0].Seen != kNow)
    Die("a recording does not begin with the new entry");
  std::map<std::string, int> perBinding;
  for (size_t i = 0; i < again.entries.size(); ++i) {
    const auto& e = again.entries[i];
    if (++perBinding[e.Binding] > 4) Die("more than 4 entries for a binding");
    if (i > 0 && std::none_of(read.entries.begin(), read.entries.end(), [&](const auto& r) {
          return key(r) == key(e) && r.Observer == e.Observer && r.Seen == e.Seen;
        }))
      Die("a recording wrote an entry it did not read");
  }
  admincore::iceHintFile file{1, again.entries};
  if (codec::ToJSON(file).dump(-1, ' ', false, codec::Json::error_handler_t::replace) != *after)
    Die("the written file does not read back to itself");
  return 0;
}
