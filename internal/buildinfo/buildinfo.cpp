/*
 * Gathers what the executable was built with and prints it. Current combines the values set when
 * the build was configured with the compiler, operating system and architecture read from
 * predefined macros. Write renders them either as one key=value line or as one JSON record whose
 * keys keep the order they were set in. It then reports whether the stream took the line.
 */
#include "internal/buildinfo/buildinfo.h"

#include <cerrno>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/jsonwrite.h"
#include "internal/buildinfo/build_values.h"

namespace brantel::buildinfo {
namespace {

std::string toolchain() {
#if defined(__clang__)
  return fmt::format("clang{}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  return fmt::format("gcc{}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
  return "unknown";
#endif
}

constexpr const char* targetOS() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "unknown";
#endif
}

// Architecture words in the usual short forms.
constexpr const char* targetArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

}  // namespace

Info Current(std::string_view component) {
  return Info{std::string(component), kBuildVersion, kBuildCommit, kBuildTime,
              toolchain(),          targetOS(),    targetArch()};
}

base::Status Write(std::ostream& out, std::string_view component, bool json) {
  const Info info = Current(component);
  std::string line;
  if (json) {
    // ordered_json keeps insertion order, which fixes the key order of the record.
    nlohmann::ordered_json record;
    record["component"] = info.Component;
    record["version"] = info.Version;
    record["commit"] = info.Commit;
    record["built_at"] = info.BuiltAt;
    record["toolchain"] = info.Toolchain;
    record["os"] = info.OS;
    record["arch"] = info.Arch;
    line = base::EncodeJSONLine(record, {.escape_html = false});
  } else {
    line = fmt::format("{} version={} commit={} built_at={} toolchain={} target={}/{}\n", info.Component,
                       info.Version, info.Commit, info.BuiltAt, info.Toolchain, info.OS, info.Arch);
  }
  // errno is cleared first, so a nonzero value after a failed write can be taken as its cause. A
  // stream can fail without setting errno, and that case gets the generic message below.
  errno = 0;
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
  out.flush();
  if (out) return base::Ok();
  int code = errno;
  // Clearing the state flags leaves the stream usable for the caller's next write.
  out.clear();
  if (code != 0) return base::Fail(base::ErrnoError(code, "write version report"));
  return base::Fail("write version report: failed");
}

}  // namespace brantel::buildinfo
