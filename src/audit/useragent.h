#pragma once
// The request's User-Agent text travels in the context for the audit log.
#include <string>

#include "base/context.h"

namespace vostrel::audit {
struct UserAgentKey {};
inline Context WithUserAgent(const Context& ctx, std::string ua) { return ctx.WithValue<UserAgentKey>(std::move(ua)); }
inline std::string UserAgentFrom(const Context& ctx) {
  const auto* v = ctx.Value<UserAgentKey, std::string>();
  return v ? *v : std::string();
}
}  // namespace vostrel::audit
