// Values injected when the build is configured (see build_values.cpp.in).
#pragma once

namespace brantel::buildinfo {

extern const char* const kBuildVersion;
extern const char* const kBuildCommit;
extern const char* const kBuildTime;

}  // namespace brantel::buildinfo
