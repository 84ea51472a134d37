// The operation binding and the pool key: digests of who talks to whom under
// which settings, over which relay token, relay roots and local networks.
// Both stay inside the broker process and are never stored.
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "internal/admincore/client.h"
#include "internal/base/duration.h"
#include "internal/base/encoding.h"
#include "internal/base/ipaddr.h"
#include "internal/base/jsonwrite.h"
#include "internal/codec/codec.h"

namespace brantel::admincore {

namespace {

std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

int64_t unixSeconds(base::WallClock::TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// The set flags by name, in the order the interface flags are numbered.
std::string flagsText(const platform::Interface& iface) {
  std::vector<std::string> names;
  if (iface.up) names.emplace_back("up");
  if (iface.broadcast) names.emplace_back("broadcast");
  if (iface.loopback) names.emplace_back("loopback");
  if (iface.pointtopoint) names.emplace_back("pointtopoint");
  if (iface.multicast) names.emplace_back("multicast");
  if (iface.running) names.emplace_back("running");
  if (names.empty()) return "0";
  return join(names, "|");
}

std::string prefixText(const platform::InterfacePrefix& p) {
  std::string ip;
  if (p.is4) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", p.addr[0], p.addr[1], p.addr[2], p.addr[3]);
    ip = buf;
  } else {
    ip = base::FormatIPv6(p.addr);
  }
  return ip + "/" + std::to_string(p.bits);
}

// "name:flags:address/bits" for every address of every interface that is
// up, sorted bytewise and joined with "|".
Result<std::string> interfacesText(const InterfaceLister& lister) {
  auto list = lister ? lister() : platform::Interfaces();
  if (!list) return base::Fail(list.error());
  std::vector<std::string> texts;
  for (const platform::Interface& iface : *list) {
    if (!iface.up) continue;
    const std::string head = iface.name + ":" + flagsText(iface) + ":";
    for (const platform::InterfacePrefix& p : iface.prefixes) texts.push_back(head + prefixText(p));
  }
  std::sort(texts.begin(), texts.end());
  return join(texts, "|");
}

}  // namespace

Result<std::string> Client::OperationBinding() const { return OperationBinding(*clocks_.wall); }

Result<std::string> Client::OperationBinding(const base::WallClock& clock) const {
  auto local = load();
  if (!local) return base::Fail(local.error());
  auto pairing = local->PairedPeerIdentity("agent", config_.AgentSubject, config_.AgentInstance);
  if (!pairing) return base::Fail(pairing.error());

  const int64_t now = unixSeconds(clock.Now());
  const identity::Bundle& self = local->Data.Local;
  const identity::Bundle& peer = pairing->Peer;
  const bool within = self.NotBeforeUnix <= now && now < self.NotAfterUnix && peer.NotBeforeUnix <= now &&
                      now < peer.NotAfterUnix && pairing->NotBeforeUnix <= now &&
                      (pairing->NotAfterUnix == 0 || now < pairing->NotAfterUnix);
  if (!within) return base::Fail("operation authorization expired");

  // The settings that only choose among paths or bound the idle time enter
  // the pool key on their own, not the binding.
  admincore::Config settings = config_;
  settings.P2PSTUN.clear();
  settings.P2PPortPrediction = false;
  settings.TransportMode.clear();
  settings.ConnectionIdleMinutes = 0;

  codec::Json doc = codec::Json::object();
  doc["Local"] = codec::ToJSON(self);
  doc["Pairing"] = codec::ToJSON(*pairing);
  doc["Config"] = codec::ToJSON(settings);
  return sha256Hex(base::MarshalJSON(doc));
}

Result<std::string> Client::reuseBinding() const { return reuseBinding(*clocks_.wall, {}); }

Result<std::string> Client::reuseBinding(const base::WallClock& clock, const InterfaceLister& interfaces) const {
  auto binding = OperationBinding(clock);
  if (!binding) return base::Fail(binding.error());
  auto token = node::ReadSecretFile(config_.TokenFile);
  if (!token) return base::Fail(token.error());
  std::string ca;
  if (!config_.RelayCA.empty()) {
    auto bytes = readRelayCA(config_.RelayCA);
    if (!bytes) return base::Fail(bytes.error());
    ca = std::move(*bytes);
  }
  auto networks = interfacesText(interfaces);
  if (!networks) return base::Fail(networks.error());

  const int idle = config_.ConnectionIdleMinutes == 0 ? kDefaultConnectionIdleMinutes : config_.ConnectionIdleMinutes;
  const std::string parts[] = {
      *binding,
      config_.TransportMode,
      join(config_.P2PSTUN, "|"),
      config_.P2PPortPrediction ? "true" : "false",
      base::FormatDuration(std::chrono::minutes(idle)),
      *token,
      ca,
      *networks,
  };
  std::string input;
  for (const std::string& part : parts) {
    input += part;
    input.push_back('\0');
  }
  return sha256Hex(input);
}

}  // namespace brantel::admincore
