/*
 * Converts bytes to hexadecimal and back, and reduces text to slugs byte by byte, independent of
 * the locale.
 */
#include "base/strings.h"

#include "base/uuid.h"

namespace vostrel {

std::string HexLower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, since a negative char would index before the table.
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::optional<std::string> DecodeHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out(hex.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = HexDigit(hex[2 * i]), lo = HexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "7f", hi is 7 and lo is 15, giving 127.
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

std::string Slugify(std::string_view text, bool keep_hyphens) {
  std::string out;
  bool run = false;  // inside a run of replaced characters
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (keep_hyphens && c == '-')) {
      out.push_back(c);
      run = false;
    } else if (!run) {
      out.push_back('-');
      run = true;
    }
  }
  return std::string(Trim(out, "-"));
}

std::string GeneratedAssetSlug(std::string_view name) {
  std::string base = AssetSlug(name);
  // A name such as "!!!" becomes "-" and is trimmed to nothing.
  if (base.empty()) base = "video";
  return base + "-" + Uuid::New().String().substr(0, 6);
}

}  // namespace vostrel
