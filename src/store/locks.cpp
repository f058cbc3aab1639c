/*
 * Takes the named lock that RollupPlaybackEvents requires its caller's transaction to hold.
 */
#include "store/queries.h"

namespace vostrel::store {

Status LocksQueries::LockForTx(const Context& ctx, const std::string& name) const {
  return exec(ctx, q::LockForTx, name);
}

}  // namespace vostrel::store
