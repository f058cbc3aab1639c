/*
 * Derives the program's version from a macro the build may define.
 */
#include "version/version.h"

#include "base/strings.h"

#ifndef VOSTREL_BUILD_VERSION
#define VOSTREL_BUILD_VERSION ""
#endif

namespace vostrel::version {

std::string FromBuildText(const std::string& build) {
  auto v = TrimSpace(build);
  // A text of nothing but spaces counts as unset.
  return v.empty() ? "1.0.0" : std::string(v);
}

std::string Version() { return FromBuildText(VOSTREL_BUILD_VERSION); }
}  // namespace vostrel::version
