#pragma once
// Pieces shared by the tenant account handler groups (profile, account and
// keys, team, webhooks): JSON bodies and answers, guard wrappers and the
// tenant audit record. Included by their .cpp files only.
#include <optional>
#include <string>

#include "base/fields.h"
#include "base/uuid.h"
#include "api/server.h"
#include "wire/json.h"

namespace vostrel::api::acct {

inline constexpr int64_t kBodyCap = 64 * 1024;

// Reads the body through the cap and decodes its first JSON value into out
// (unknown keys ignored, missing keys left empty). False on any failure, an
// empty body and a body over the cap included.
template <class T>
bool decodeBody(Request& r, T& out, int64_t cap = kBodyCap) {
  r.SetBodyLimit(cap);
  auto body = r.ReadAll();
  if (!body) return false;
  return wire::DecodeBody(*body, out).has_value();
}

template <class T>
void writeJSON(ResponseWriter& w, int status, const T& v) {
  writeRawJSON(w, status, wire::Marshal(v));
}

inline void writeNoContent(ResponseWriter& w) { w.WriteHeader(204); }

// The guards of the route table as middleware values.
inline Middleware auth(Server& s) {
  return [&s](Handler n) { return s.authMiddleware(std::move(n)); };
}
inline Middleware csrf() {
  return [](Handler n) { return Server::csrfMiddleware(std::move(n)); };
}
inline Middleware session() {
  return [](Handler n) { return requireSessionMiddleware(std::move(n)); };
}

// One tenant audit row for a change that succeeded; nothing without a logger.
void audit(const Server& s, Request& r, const Uuid& tenant, std::string_view action, std::string_view target,
           std::optional<wire::Json> metadata = std::nullopt);

// The two-factor bodies, the same for tenant users and operators.
struct totpCodeRequest {
  std::string code;
  VOSTREL_FIELDS(code)
};
struct totpStatusResponse {
  bool enabled = false;
  VOSTREL_FIELDS(enabled)
};
struct totpEnrollResponse {
  std::string secret;
  std::string uri;
  VOSTREL_FIELDS(secret, uri)
};

}  // namespace vostrel::api::acct
