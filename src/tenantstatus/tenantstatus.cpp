/*
 * Answers from the cache while the tenant's text is fresh and otherwise runs fetch_ with the
 * caller's context.
 */
#include "tenantstatus/tenantstatus.h"

namespace vostrel::tenantstatus {
Result<std::string> Cache::Status(const Context& ctx, const Uuid& tenant) {
  return cache_.Get(tenant, [&] { return fetch_(ctx, tenant); });
}
}  // namespace vostrel::tenantstatus
