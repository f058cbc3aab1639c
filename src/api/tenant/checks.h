#pragma once
// What tenant routes check before they act: the tenant's capability flags
// (through the capability cache), the live gate and the storage quota.
// Free functions over the services a group holds, so that no group reaches
// into another or into the server.
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "http/request.h"
#include "http/response.h"

namespace vostrel::settingcache {
class TenantCache;
}
namespace vostrel::plans {
class Service;
}
namespace vostrel::store {
class Queries;
}

namespace vostrel::api {

// The tenant's capability text; nullopt without a cache or on a failed read.
std::optional<std::string> TenantCaps(settingcache::TenantCache* caps, const Context& ctx, const Uuid& tenant);
// Whether the tenant has the flag (never without a cache).
bool TenantHasCap(settingcache::TenantCache* caps, const Context& ctx, const Uuid& tenant, std::string_view flag);
// The live routes' gate: false after writing the refusal (401 "unauthorized"
// without a tenant, 403 "live_not_enabled" without "live"); open without a cache.
bool RequireLive(settingcache::TenantCache* caps, http::ResponseWriter& w, http::Request& r);
// Room in the tenant's storage quota for add more bytes (no check without a plans service).
Status CheckStorageQuota(plans::Service* plans, const Context& ctx, const store::Queries& q, const Uuid& tenant,
                         int64_t add);

}  // namespace vostrel::api
