#pragma once
// What the audit log takes from the request's context: the User-Agent text,
// and the operator signed in as a tenant user.
#include <string>

#include "base/context.h"

namespace vostrel::audit {
struct UserAgentKey {};
inline Context WithUserAgent(const Context& ctx, std::string ua) { return ctx.WithValue<UserAgentKey>(std::move(ua)); }
inline std::string UserAgentFrom(const Context& ctx) {
  const auto* v = ctx.Value<UserAgentKey, std::string>();
  return v ? *v : std::string();
}

// The operator behind an impersonation session: every tenant audit row written
// under it names them, so an operator acting as a user is never hidden.
struct ImpersonatorKey {};
inline Context WithImpersonator(const Context& ctx, std::string operator_id) {
  return ctx.WithValue<ImpersonatorKey>(std::move(operator_id));
}
inline std::string ImpersonatorFrom(const Context& ctx) {
  const auto* v = ctx.Value<ImpersonatorKey, std::string>();
  return v ? *v : std::string();
}
}  // namespace vostrel::audit
