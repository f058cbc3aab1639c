/*
 * Makes settings printable: MaskEnvSecrets splits environment text into lines and hands each
 * sensitive value to MaskSecret or RedactURL, chosen by its key.
 */
#include "ops/mask.h"

#include "ops/url.h"

namespace vostrel::ops {

// Sizes are in bytes: 15 give 15 stars, while 43 show the first four and "(43 chars)".
std::string MaskSecret(std::string_view secret) {
  if (secret.size() < kMaskShortSecret) return std::string(secret.size(), '*');
  return std::string(secret.substr(0, kMaskShownPrefix)) + "\u2026(" + std::to_string(secret.size()) + " chars)";
}

std::string RedactURL(std::string_view url) {
  if (url.empty()) return "(peer socket)";
  auto u = ParseURL(url);
  if (!u) return "(unparseable url)";
  if (!u->has_user || !u->has_password) return u->String();
  return u->Redacted();
}

// Keys are matched by substring, so a new secret setting is masked only if its name contains one
// of these words. Blank lines are dropped, and the last line gains a newline if it had none.
std::string MaskEnvSecrets(std::string_view text) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    std::string line(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    start = nl == std::string_view::npos ? text.size() : nl + 1;
    if (line.empty()) continue;
    if (auto eq = line.find('='); eq != std::string::npos) {
      std::string key = line.substr(0, eq), value = line.substr(eq + 1);
      if (key.find("SECRET") != std::string::npos || key.find("PASSWORD") != std::string::npos ||
          key.find("PLAYBACK_KEY") != std::string::npos) {
        line = key + "=" + MaskSecret(value);
      } else if (key.find("DATABASE_URL") != std::string::npos) {
        line = key + "=" + RedactURL(value);
      }
    }
    out += line + "\n";
  }
  return out;
}

std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // No escape works inside single quotes, so the quote is closed, an escaped one added and a new
    // quote opened: it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += "'";
  return out;
}

}  // namespace vostrel::ops
