#pragma once
// Text of request bodies.
#include <string>
#include <string_view>

namespace vostrel::api::kit {

// White space trimmed at both ends, Unicode spaces included.
std::string TrimSpace(std::string_view s);
// Unicode lower-casing, rune by rune; bytes that are not UTF-8 become U+FFFD.
std::string ToLower(std::string_view s);

}  // namespace vostrel::api::kit
