#include "store/queries.h"

namespace vostrel::store {

Status Queries::LockForTx(const Context& ctx, const std::string& name) const { return exec(ctx, "LockForTx", name); }

}  // namespace vostrel::store
