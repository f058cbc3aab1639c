#pragma once
// Printed plans never show a secret: short secrets appear as stars only,
// long ones with at most their first four characters and their length, and
// connection URLs with "***" for the password.
#include <string>
#include <string_view>

namespace vostrel::ops {

// Below this many bytes a secret shows no character at all.
inline constexpr size_t kMaskShortSecret = 16;
inline constexpr size_t kMaskShownPrefix = 4;

std::string MaskSecret(std::string_view secret);
// "(peer socket)" for an empty URL, "(unparseable url)" for one that does not
// parse, else the URL with its password (when it has one) as "***".
std::string RedactURL(std::string_view url);
// Lines with SECRET, PASSWORD or PLAYBACK_KEY in the key masked, *DATABASE_URL* redacted.
std::string MaskEnvSecrets(std::string_view text);

// One POSIX shell word: the text in single quotes, each ' written as '\''.
std::string ShellQuote(std::string_view s);

}  // namespace vostrel::ops
