/*
 * Stores claims under a key type no other file can name, so they are set and read through these
 * two functions.
 */
#include "auth/context.h"

namespace vostrel::auth {

namespace {
struct ClaimsKey {};
}  // namespace

Context WithClaims(const Context& ctx, Claims c) { return ctx.WithValue<ClaimsKey>(std::move(c)); }

std::optional<Claims> ClaimsFromContext(const Context& ctx) {
  const auto* c = ctx.Value<ClaimsKey, Claims>();
  if (!c) return std::nullopt;
  return *c;
}

}  // namespace vostrel::auth
