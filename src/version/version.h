#pragma once
#include <string>

namespace vostrel::version {
// The version text fixed at build time, trimmed; "1.0.0" when the build sets none.
std::string Version();
// Exposed for tests: the rule applied to a given build text.
std::string FromBuildText(const std::string& build);
}  // namespace vostrel::version
