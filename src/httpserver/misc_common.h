#pragma once
// Small helpers shared by the account handler groups (support, embedding,
// notifications, changelogs, About sections, custom domains).
#include <utf8proc.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/uuid.h"
#include "httpserver/server.h"
#include "wire/json.h"
#include "wire/text.h"

namespace vostrel::httpserver::misc {

inline constexpr int64_t kBodyCap = 65536;

// Reads the body through `cap` bytes and decodes one JSON value into `out`;
// false for an over-long body or one that does not decode.
template <class T>
bool readBody(Request& r, int64_t cap, T& out) {
  r.SetBodyLimit(cap);
  auto b = r.ReadAll();
  if (!b) return false;
  return wire::DecodeBody(*b, out).has_value();
}

inline void answer(ResponseWriter& w, int status, const wire::Json& j) { writeRawJSON(w, status, j.Dump()); }

inline bool isSpaceRune(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// White space trimmed at both ends, Unicode spaces included.
inline std::string trimSpace(std::string_view s) {
  size_t b = std::string_view::npos, e = 0;
  for (size_t i = 0; i < s.size();) {
    size_t n = 0;
    char32_t c = wire::DecodeRune(s, i, n);
    if (n == 0) n = 1;
    if (!isSpaceRune(c)) {
      if (b == std::string_view::npos) b = i;
      e = i + n;
    }
    i += n;
  }
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, e - b));
}

// Unicode lower-casing, rune by rune; bytes that are not UTF-8 become U+FFFD.
inline std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
      ++i;
      continue;
    }
    size_t n = 0;
    char32_t r = wire::DecodeRune(s, i, n);
    wire::AppendRune(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r))));
    i += n;
  }
  return out;
}

inline std::optional<Uuid> pathUUID(const Request& r, std::string_view name) { return Uuid::Parse(r.PathValue(name)); }

}  // namespace vostrel::httpserver::misc

namespace vostrel::httpserver::misc {
// The tenant audit record of an action that has succeeded (no-op without a
// logger); never changes the answer.
void tenantAudit(const Server& s, Request& r, const std::string& action, const std::string& target,
                 std::optional<wire::Json> metadata);
// The communications-log row of a published notice (no-op without a recorder).
void commsNotice(const Server& s, const std::string& audience, const std::string& title, const std::string& body);
}  // namespace vostrel::httpserver::misc

namespace vostrel::httpserver {
// The embed allow-list as entries (normalised host names, in order, duplicates kept).
std::vector<std::string> parseDomains(std::string_view text);
// The slug of an About section's title or given slug (may be empty).
std::string slugifyAbout(std::string_view text);
// A custom domain as stored, or nullopt when it is not a valid host name.
std::optional<std::string> normalizeCustomDomain(std::string_view sent);
// The host (and port) that CNAME records point to, from the app or edge base URL.
std::string cnameTarget(std::string_view app_base_url, std::string_view edge_base_url);
}  // namespace vostrel::httpserver
