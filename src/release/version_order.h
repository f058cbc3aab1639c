#pragma once
// Release version order: an optional leading "v", the text cut at the first
// "-" or "+", parts split on "."; numeric parts compare as numbers, others as
// bytes, and a missing part (the empty text) sorts first, so 1.2 < 1.2.0.
#include <string>
#include <string_view>
#include <vector>

namespace vostrel::release {
std::vector<std::string> SplitVersion(std::string_view v);
// -1, 0 or 1.
int CompareVersions(std::string_view a, std::string_view b);
}  // namespace vostrel::release
