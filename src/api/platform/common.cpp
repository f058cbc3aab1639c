#include "api/platform/common.h"

#include "api/answers/platform_a.h"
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
answers::PlatformUser PlatformUserView(const store::PlatformUserRow& u) {
  return {u.id,     u.tenant_id,      u.tenant_name,  u.tenant_slug,  u.email,        u.name,      u.role,
          u.status, u.email_verified, u.last_seen_at, u.last_seen_ip, u.last_seen_ua, u.created_at};
}
}  // namespace vostrel::api::platform
