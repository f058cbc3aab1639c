#pragma once
// What a handler reads off the request: path ids, list windows, the tenant
// and the principal, the client address.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/uuid.h"
#include "http/request.h"
#include "http/response.h"

namespace vostrel::api::kit {

// The path value as a UUID; otherwise answers 400 "invalid id".
std::optional<Uuid> PathID(http::ResponseWriter& w, http::Request& r, const char* name = "id");
// An optional id of a body or query: trimmed UUID text; nothing when blank or malformed.
std::optional<Uuid> OptionalUuid(std::string_view s);
// ?limit= (1..200, default 50) and ?offset= (>= 0).
std::pair<int32_t, int32_t> ListParams(const http::Request& r);
// The tenant the authentication put into the context.
std::optional<Uuid> TenantOf(const http::Request& r);
// The tenant of the request; otherwise answers 401 "no tenant".
std::optional<Uuid> RequestTenant(http::ResponseWriter& w, http::Request& r);
// The peer address; behind a loopback proxy, the last X-Forwarded-For hop.
std::string ClientIP(const http::Request& r);
// The signed-in user (or API key) of the request; nil when none.
Uuid ActorID(const http::Request& r);
// A decimal integer, or def when s is empty or not a whole number.
int64_t AtoiDefault(std::string_view s, int64_t def);

}  // namespace vostrel::api::kit
