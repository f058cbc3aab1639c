#pragma once
// Small helpers shared by the job, playback, track, share, analytics and
// stream-key handlers (internal to the server library).
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/uuid.h"
#include "http/request.h"
#include "http/response.h"
#include "wire/json.h"

namespace vostrel::api::media {

// The first JSON value of the body, which must end within limit bytes;
// whatever follows it is ignored.
Result<wire::Json> readJSONBody(http::Request& r, size_t limit);
// The answer as JSON with a trailing newline.
void writeJSON(http::ResponseWriter& w, int status, const wire::Json& v);
// The tenant the authentication put into the request context.
std::optional<Uuid> tenantOf(const http::Request& r);
std::string trimSpace(std::string_view s);
std::string lower(std::string_view s);
std::string upper(std::string_view s);
// Lower-case, runs outside [a-z0-9-] become one "-", leading and trailing "-" dropped.
std::string slugifyAsset(std::string_view s);
// slugifyAsset of the name ("video" when empty), "-", six hex digits of a new UUID.
std::string generatedSlug(std::string_view name);
// A member of an object body: exact key first, then ASCII case-insensitive.
const wire::Json* member(const wire::Json& obj, std::string_view key);
// A text member: nullopt when absent or null; an error when of another type.
Result<std::optional<std::string>> textMember(const wire::Json& obj, std::string_view key);

}  // namespace vostrel::api::media
