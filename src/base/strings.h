#pragma once
// Text helpers every package shares: trimming, hexadecimal, slugs.
#include <optional>
#include <string>
#include <string_view>

namespace vostrel {

// s without the characters of `chars` at both ends; a view into s.
constexpr std::string_view Trim(std::string_view s, std::string_view chars) {
  auto b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(chars) - b + 1);
}

// ASCII white space (space, tab, line feed, vertical tab, form feed, carriage
// return) trimmed at both ends. Request text that may hold Unicode spaces goes
// through api::kit::TrimSpace instead.
constexpr std::string_view TrimSpace(std::string_view s) { return Trim(s, " \t\n\v\f\r"); }

// HTTP's optional white space (space and tab) trimmed at both ends.
constexpr std::string_view TrimOws(std::string_view s) { return Trim(s, " \t"); }

// s without its trailing slashes: a base URL or path that a "/…" is appended to.
constexpr std::string_view TrimSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Lower-case hexadecimal of bytes, two digits a byte.
std::string HexLower(std::string_view bytes);
// The value of one hexadecimal digit (either case); -1 for any other character.
constexpr int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// The bytes of a hexadecimal text (either case); nothing for an odd length or
// a character that is not a digit.
std::optional<std::string> DecodeHex(std::string_view hex);

// A slug: ASCII lower-cased, each run of characters outside a-z and 0-9 (and
// "-" when keep_hyphens) replaced by one "-", then "-" trimmed from both ends.
// Leading and trailing white space thus never shows. Hyphens kept means
// existing ones stay as they are ("a - b" gives "a---b").
std::string Slugify(std::string_view text, bool keep_hyphens);
// The one slug rule of assets, wherever an asset is named: Slugify keeping hyphens.
inline std::string AssetSlug(std::string_view name) { return Slugify(name, true); }
// AssetSlug(name) ("video" when empty), "-", then six hexadecimal digits of a new UUID.
std::string GeneratedAssetSlug(std::string_view name);

}  // namespace vostrel
