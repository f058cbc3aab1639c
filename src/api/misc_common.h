#pragma once
// Small helpers shared by the account handler groups (support, embedding,
// notifications, changelogs, About sections, custom domains).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/uuid.h"
#include "api/kit/audit.h"
#include "api/kit/text.h"
#include "api/server.h"
#include "wire/json.h"
#include "wire/text.h"

namespace vostrel::api::misc {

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

// White space trimmed at both ends, Unicode spaces included.
inline std::string trimSpace(std::string_view s) { return kit::TrimSpace(s); }
// Unicode lower-casing, rune by rune; bytes that are not UTF-8 become U+FFFD.
inline std::string toLower(std::string_view s) { return kit::ToLower(s); }
inline std::optional<Uuid> pathUUID(const Request& r, std::string_view name) { return Uuid::Parse(r.PathValue(name)); }

}  // namespace vostrel::api::misc

namespace vostrel::api::misc {
// The tenant audit record of an action that has succeeded (no-op without a
// logger); never changes the answer.
inline void tenantAudit(const Server& s, Request& r, const std::string& action, const std::string& target,
                        std::optional<wire::Json> metadata) {
  kit::AuditTenant(s.deps().Audit, r, action, target, std::move(metadata));
}
}  // namespace vostrel::api::misc

namespace vostrel::api {
// The embed allow-list as entries (normalised host names, in order, duplicates kept).
std::vector<std::string> parseDomains(std::string_view text);
}  // namespace vostrel::api
