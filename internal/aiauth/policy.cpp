#include "internal/aiauth/policy.h"

#include <cerrno>
#include <utility>

#include "internal/aiauth/internal.h"
#include "internal/base/privatefile.h"
#include "internal/codec/json_check.h"
#include "internal/platform/userdirs.h"

namespace brantel::aiauth {
namespace {

const char kUnsafe[] = "AI authorization file has unsafe type, permissions or size";

// The one member of the desktop configuration that this package reads.
struct PolicyDocument {
  Settings AIAuthorization;
  static auto Fields() { return std::tuple{codec::Field("ai_authorization", &PolicyDocument::AIAuthorization)}; }
};

// The strict JSON check, then a lenient decoding of the top-level
// "ai_authorization" member into `out` (other members ignored, member names
// matched ignoring case, a value of the wrong type an error).
base::Status validatePolicyJSON(std::string_view bytes, Settings& out) {
  if (auto st = codec::ValidateJSON(bytes); !st) return st;
  // Member names match ignoring case, as the strict check compares them: a
  // differently cased "ai_authorization" is read, never taken for absent.
  PolicyDocument doc;
  if (auto st = codec::DecodeJSON(bytes, doc, codec::JSONMode::kLenient); !st) return st;
  out = doc.AIAuthorization;
  return base::Ok();
}

}  // namespace

base::Result<std::string> DefaultConfigPath() {
  auto dir = platform::UserConfigDir();
  if (!dir) return base::Fail(dir.error());
  return *dir + "/brantel/desktop/config.json";
}

base::Result<bool> EnforcementEnabled() {
  auto path = DefaultConfigPath();
  if (!path) return base::Fail(path.error());
  return EnforcementAt(*path);
}

base::Result<bool> EnforcementAt(const std::string& path) {
  auto bytes = readPrivate(path, kPolicyFileLimit);
  if (!bytes) {
    if (base::ErrnoOf(bytes.error()) == ENOENT) return false;
    return base::Fail(bytes.error());
  }
  Settings settings;
  if (auto st = validatePolicyJSON(*bytes, settings); !st) return base::Fail(st.error());
  return settings.Enabled;
}

base::Result<std::string> readPrivate(const std::string& path, std::size_t limit) {
  base::PrivateFileOptions options;
  options.max_size = limit;
  auto data = base::ReadPrivateFile(path, options);
  if (!data && base::As<base::PrivateFileRefusal>(data.error())) return base::Fail(kUnsafe);
  return data;
}

}  // namespace brantel::aiauth
