#pragma once
// Text of request bodies.
#include <cstddef>
#include <string>
#include <string_view>

#include "base/strings.h"

namespace vostrel::api::kit {

// Bounds of free text, in bytes: names (assets, keys, members, the tenant)
// and public slugs. Folder names keep their own 80.
inline constexpr size_t kMaxNameBytes = 255, kMaxSlugBytes = 64;

// White space trimmed at both ends, Unicode spaces included.
std::string TrimSpace(std::string_view s);
// Unicode lower-casing, rune by rune; bytes that are not UTF-8 become U+FFFD.
std::string ToLower(std::string_view s);
// Unicode upper-casing, the same way.
std::string ToUpper(std::string_view s);

}  // namespace vostrel::api::kit
