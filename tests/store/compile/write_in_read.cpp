// A write inside a tenant read must not compile: check.sh compiles this file
// twice, with READ (a read: compiles) and without (a write: refused as out of
// reach of the read handle).
#include "store/store.h"

namespace vostrel {
Status InRead(const store::Store& st, const Context& ctx, Uuid tenant) {
  return st.WithTenantRead(ctx, tenant, [&](store::ReadQueries& q) -> Status {
#ifdef READ
    VOSTREL_TRY(q.ListAssetFolders(ctx, tenant));
#else
    VOSTREL_TRY(q.CreateAssetFolder(ctx, {}));
#endif
    return Ok();
  });
}
}  // namespace vostrel
