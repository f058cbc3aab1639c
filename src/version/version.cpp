#include "version/version.h"

#ifndef VOSTREL_BUILD_VERSION
#define VOSTREL_BUILD_VERSION ""
#endif

namespace vostrel::version {
namespace {
std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}
}  // namespace

std::string FromBuildText(const std::string& build) {
  auto v = trim(build);
  return v.empty() ? trim("1.0.0") : v;
}

std::string Version() { return FromBuildText(VOSTREL_BUILD_VERSION); }
}  // namespace vostrel::version
