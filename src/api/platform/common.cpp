#include "api/platform/common.h"

#include "api/kit/params.h"
#include "api/server.h"
#include "store/store.h"

namespace vostrel::api::platform {

std::pair<int32_t, int32_t> Window(const http::Request& r, int32_t def, int32_t max) {
  int64_t limit = kit::AtoiDefault(r.Query("limit"), def);
  int64_t offset = kit::AtoiDefault(r.Query("offset"), 0);
  if (limit < 1 || limit > max) limit = def;
  if (offset < 0) offset = 0;
  if (offset > INT32_MAX) offset = INT32_MAX;
  return {static_cast<int32_t>(limit), static_cast<int32_t>(offset)};
}

}  // namespace vostrel::api::platform

namespace vostrel::api::platform {
wire::Json PlatformUserJSON(const store::PlatformUserRow& u) {
  return wire::Json::Object({{"id", u.id.String()},
                             {"tenant_id", u.tenant_id.String()},
                             {"tenant_name", u.tenant_name},
                             {"tenant_slug", u.tenant_slug},
                             {"email", u.email},
                             {"name", u.name},
                             {"role", u.role},
                             {"status", u.status},
                             {"email_verified", u.email_verified},
                             {"last_seen_at", u.last_seen_at ? wire::Json(*u.last_seen_at) : wire::Json()},
                             {"last_seen_ip", u.last_seen_ip},
                             {"last_seen_ua", u.last_seen_ua},
                             {"created_at", u.created_at ? wire::Json(*u.created_at) : wire::Json()}});
}
}  // namespace vostrel::api::platform
