#include "internal/aiauth/policy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/aiauth/standin.h"

namespace brantel::aiauth {
namespace {

using nlohmann::json;

const char kUnsafe[] = "AI authorization file has unsafe type, permissions or size";

const char* kindOf(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean";
    case json::value_t::string: return "string";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    default: return "number";
  }
}

base::Error typeError(const json& v, std::string_view field, std::string_view want) {
  return base::Error(fmt::format("json: cannot decode {} into {} of type {}", kindOf(v), field, want));
}

// The member whose name equals `name`, an exact spelling first, else one that
// differs only in case (the strict check already refused a second such name,
// so there is at most one either way).
const json* member(const json& object, std::string_view name) {
  if (auto it = object.find(name); it != object.end()) return &*it;
  const std::string want = standin::fold(name);
  for (auto it = object.begin(); it != object.end(); ++it)
    if (standin::fold(it.key()) == want) return &*it;
  return nullptr;
}

base::Status decodeSettings(const json& v, Settings& out) {
  if (v.is_null()) return base::Ok();
  if (!v.is_object()) return base::Fail(typeError(v, "ai_authorization", "object"));
  if (const json* enabled = member(v, "enabled"); enabled && !enabled->is_null()) {
    if (!enabled->is_boolean()) return base::Fail(typeError(*enabled, "ai_authorization.enabled", "boolean"));
    out.Enabled = enabled->get<bool>();
  }
  if (const json* hours = member(v, "default_hours"); hours && !hours->is_null()) {
    bool fits = hours->is_number_integer() &&
                (!hours->is_number_unsigned() || hours->get<unsigned long long>() <= LLONG_MAX);
    if (!fits) return base::Fail(typeError(*hours, "ai_authorization.default_hours", "integer"));
    out.DefaultHours = hours->get<long long>();
  }
  return base::Ok();
}

}  // namespace

base::Result<std::string> DefaultConfigPath() {
  auto dir = standin::UserConfigDir();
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

base::Status validatePolicyJSON(std::string_view bytes, Settings& out) {
  if (auto st = standin::ValidateJSON(bytes); !st) return st;
  json doc;
  try {
    doc = json::parse(bytes);
  } catch (const json::exception& e) {
    return base::Fail(e.what());
  }
  if (doc.is_null()) return base::Ok();
  if (!doc.is_object()) return base::Fail(typeError(doc, "the policy file", "object"));
  if (const json* settings = member(doc, "ai_authorization")) return decodeSettings(*settings, out);
  return base::Ok();
}

base::Result<std::string> readPrivate(const std::string& path, std::size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ELOOP) return base::Fail(kUnsafe);
    return base::Fail(base::ErrnoError(errno, "open " + path));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) != 0 ||
      static_cast<unsigned long long>(st.st_size) > limit) {
    ::close(fd);
    return base::Fail(kUnsafe);
  }
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int code = errno;
      ::close(fd);
      return base::Fail(base::ErrnoError(code, "read " + path));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    if (data.size() > limit) {
      ::close(fd);
      return base::Fail(kUnsafe);
    }
  }
  ::close(fd);
  return data;
}

}  // namespace brantel::aiauth
