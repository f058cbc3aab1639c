#pragma once
// The authenticated principal of a request travels in its context: the API's
// user guard puts it there, and every handler or library that acts for the
// caller (uploads, audit) reads it back from the context alone.
#include <optional>

#include "auth/auth.h"
#include "base/context.h"

namespace vostrel::auth {

Context WithClaims(const Context& ctx, Claims c);
// nullopt when no user guard ran for this request.
std::optional<Claims> ClaimsFromContext(const Context& ctx);

}  // namespace vostrel::auth
