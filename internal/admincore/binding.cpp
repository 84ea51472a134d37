// The operation binding and the pool key: digests of who talks to whom under
// which settings, over which relay token, relay roots and local networks.
// Both stay inside the broker process and are never stored.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "internal/admincore/client.h"
#include "internal/admincore/internal.h"
#include "internal/admincore/local_trust.h"
#include "internal/admincore/pool_key.h"
#include "internal/base/crypto.h"
#include "internal/base/duration.h"
#include "internal/base/encoding.h"
#include "internal/base/ipaddr.h"
#include "internal/base/jsonwrite.h"
#include "internal/codec/codec.h"

namespace brantel::admincore {

namespace {

std::string sha256Hex(std::string_view bytes) {
  const base::Sha256Digest digest = base::Sha256(bytes);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// floor rounds toward earlier times, so a point 0.5 s before the epoch gives -1, not 0.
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
  // An interface with no flag set gives "0" rather than an empty field.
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

}  // namespace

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

// Loads the local state and the pairing with the configured agent, returning either's error as is.
// Only the window is computed here; whether a time falls inside it is decided by within.
Result<BindingParts> operationBindingParts(const Client& client) {
  auto local = loadLocal(client);
  if (!local) return base::Fail(local.error());
  const admincore::Config config = client.Config();
  auto pairing = local->PairedPeerIdentity("agent", config.AgentSubject, config.AgentInstance);
  if (!pairing) return base::Fail(pairing.error());

  const identity::Bundle& self = local->Data.Local;
  const identity::Bundle& peer = pairing->Peer;
  BindingParts parts;
  parts.secret_ref = local->Data.SecretRef;
  // The window is the overlap of all validities: own bundle 100..900, peer 200..800 and pairing
  // from 150 give 200..800; a pairing NotAfterUnix of 0 sets no end.
  parts.valid_from = std::max({self.NotBeforeUnix, peer.NotBeforeUnix, pairing->NotBeforeUnix});
  parts.valid_until = std::min(self.NotAfterUnix, peer.NotAfterUnix);
  if (pairing->NotAfterUnix != 0) parts.valid_until = std::min(parts.valid_until, pairing->NotAfterUnix);

  // The settings that only choose among paths or bound the idle time enter
  // the pool key on their own, not the binding.
  admincore::Config settings = config;
  settings.P2PSTUN.clear();
  settings.P2PPortPrediction = false;
  settings.TransportMode.clear();
  settings.ConnectionIdleMinutes = 0;

  // The binding changes with any change to the local bundle, the pairing or the remaining
  // settings.
  codec::Json doc = codec::Json::object();
  doc["Local"] = codec::ToJSON(self);
  doc["Pairing"] = codec::ToJSON(*pairing);
  doc["Config"] = codec::ToJSON(settings);
  parts.binding = sha256Hex(base::MarshalJSON(doc));
  return parts;
}

// Half-open window: a time equal to valid_until already counts as expired.
Status BindingParts::within(base::WallClock::TimePoint now) const {
  const int64_t t = unixSeconds(now);
  if (t < valid_from || t >= valid_until) return base::Fail("operation authorization expired");
  return base::Ok();
}

// Checked against the client's own wall clock; the second overload takes any clock.
Result<std::string> Client::OperationBinding() const { return OperationBinding(*clocks_.wall); }

Result<std::string> Client::OperationBinding(const base::WallClock& clock) const {
  auto parts = operationBindingParts(*this);
  if (!parts) return base::Fail(parts.error());
  if (auto ok = parts->within(clock.Now()); !ok) return base::Fail(ok.error());
  return parts->binding;
}

// Feeds the binding, path settings, idle time, relay token and relay CA into one SHA-256 in this
// fixed order, each closed by a zero byte. An idle time of 0 counts as the default, so both give
// the same key; an unset RelayCA adds an empty field.
Result<PoolKeyPrefix> PoolKeyPrefix::Of(const Client& client, const BindingParts& parts) {
  const admincore::Config config = client.Config();
  auto token = node::ReadSecretFile(config.TokenFile);
  if (!token) return base::Fail(token.error());
  std::string ca;
  if (!config.RelayCA.empty()) {
    auto bytes = readRelayCA(config.RelayCA);
    if (!bytes) return base::Fail(bytes.error());
    ca = std::move(*bytes);
  }
  const int idle = config.ConnectionIdleMinutes == 0 ? kDefaultConnectionIdleMinutes : config.ConnectionIdleMinutes;
  const std::string idle_text = base::FormatDuration(std::chrono::minutes(idle));
  const std::string stun = join(config.P2PSTUN, "|");
  const std::string_view texts[] = {
      parts.binding, config.TransportMode, stun, config.P2PPortPrediction ? "true" : "false", idle_text, *token, ca,
  };
  PoolKeyPrefix prefix;
  for (std::string_view text : texts) prefix.add(text);
  // The token's bytes are overwritten once they have been hashed.
  OPENSSL_cleanse(token->data(), token->size());
  return prefix;
}

PoolKeyPrefix::PoolKeyPrefix() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
  EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
}

// Copying the digest state lets Finish extend a copy, so one prefix can be finished against
// several network texts.
PoolKeyPrefix::PoolKeyPrefix(const PoolKeyPrefix& other) : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
  EVP_MD_CTX_copy_ex(ctx_.get(), other.ctx_.get());
}

PoolKeyPrefix& PoolKeyPrefix::operator=(const PoolKeyPrefix& other) {
  if (this != &other) EVP_MD_CTX_copy_ex(ctx_.get(), other.ctx_.get());
  return *this;
}

// The zero byte closes each field, so the fields "ab","c" and "a","bc" hash differently.
void PoolKeyPrefix::add(std::string_view text) {
  EVP_DigestUpdate(ctx_.get(), text.data(), text.size());
  const char zero = 0;
  EVP_DigestUpdate(ctx_.get(), &zero, 1);
}

std::string PoolKeyPrefix::Finish(std::string_view networks) const {
  PoolKeyPrefix last(*this);
  last.add(networks);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(last.ctx_.get(), digest, &n);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), n));
}

Result<std::string> Client::reuseBinding() const { return reuseBinding(*clocks_.wall, {}); }

// The time window is checked before the token file and the interfaces are read, so an expired
// authorization reads neither.
Result<std::string> Client::reuseBinding(const base::WallClock& clock, const InterfaceLister& interfaces) const {
  auto parts = operationBindingParts(*this);
  if (!parts) return base::Fail(parts.error());
  if (auto ok = parts->within(clock.Now()); !ok) return base::Fail(ok.error());
  auto prefix = PoolKeyPrefix::Of(*this, *parts);
  if (!prefix) return base::Fail(prefix.error());
  auto networks = interfacesText(interfaces);
  if (!networks) return base::Fail(networks.error());
  return prefix->Finish(*networks);
}

}  // namespace brantel::admincore
