#pragma once
// Small encodings the credential code needs (kept local: no JSON library here).
#include <optional>
#include <string>
#include <string_view>

namespace vostrel::auth::detail {
std::string B64URL(std::string_view in);                   // no padding
std::optional<std::string> UnB64URL(std::string_view in);  // strict, no padding
std::string B64Std(std::string_view in);                   // no padding
std::optional<std::string> UnB64Std(std::string_view in);  // strict, no padding
std::string JSONString(std::string_view s);                // quoted, escaped as the API's JSON writer does
bool ConstEq(std::string_view a, std::string_view b);
std::string HMAC(const char* md, std::string_view key, std::string_view data);  // "sha1"/"sha256"/…
std::string SHA256Hex(std::string_view in);
}  // namespace vostrel::auth::detail
