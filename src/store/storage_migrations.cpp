/*
 * Binds each storage migration operation to its named query and passes the arguments on unchanged;
 * the rules of the state changes are in the SQL, not here. The helper has to match the kind of the
 * query constant: one for a single row, many for a list, exec for a bare status, execrows for a
 * row count. A method returning a count succeeds with 0 as well, so its caller has to look at the
 * number to learn whether a row was touched.
 */
#include "store/queries.h"

namespace vostrel::store {

Result<StorageMigration> StorageMigrationsQueries::CreateStorageMigration(
    const Context& ctx, const CreateStorageMigrationParams& arg) const {
  return one<StorageMigration>(ctx, q::CreateStorageMigration, arg);
}
Result<StorageMigration> StorageMigrationsQueries::GetStorageMigration(const Context& ctx, Uuid id) const {
  return one<StorageMigration>(ctx, q::GetStorageMigration, id);
}
Result<StorageMigration> StorageMigrationsQueries::ClaimNextStorageMigration(const Context& ctx) const {
  return one<StorageMigration>(ctx, q::ClaimNextStorageMigration);
}
// Reports only whether the statement ran. AdvanceStorageMigration takes the same parameters and
// also returns the row count, for callers that need to know whether the change took hold.
Status StorageMigrationsQueries::SetStorageMigrationStatus(const Context& ctx,
                                                           const SetStorageMigrationStatusParams& arg) const {
  return exec(ctx, q::SetStorageMigrationStatus, arg);
}
// TrackStorageMigrationProgress is the counting counterpart with the same parameter type.
Status StorageMigrationsQueries::SetStorageMigrationProgress(const Context& ctx,
                                                             const SetStorageMigrationProgressParams& arg) const {
  return exec(ctx, q::SetStorageMigrationProgress, arg);
}
Status StorageMigrationsQueries::FinishStorageMigration(const Context& ctx,
                                                        const FinishStorageMigrationParams& arg) const {
  return exec(ctx, q::FinishStorageMigration, arg);
}
Result<std::vector<StorageMigration>> StorageMigrationsQueries::ListStorageMigrations(const Context& ctx) const {
  return many<StorageMigration>(ctx, q::ListStorageMigrations);
}
Result<int64_t> StorageMigrationsQueries::CancelStorageMigration(const Context& ctx, Uuid id) const {
  return execrows(ctx, q::CancelStorageMigration, id);
}
Result<int64_t> StorageMigrationsQueries::ReapStaleStorageMigrations(const Context& ctx, double age_seconds) const {
  return execrows(ctx, q::ReapStaleStorageMigrations, age_seconds);
}
// This sum is in the list of store/reads.h and so can be called inside WithTenantRead;
// SumTenantStoreBytes is not in that list and needs a full Queries handle.
Result<int64_t> StorageMigrationsQueries::SumTenantStorageBytes(const Context& ctx, Uuid tenant_id) const {
  return one<int64_t>(ctx, q::SumTenantStorageBytes, tenant_id);
}
Result<int64_t> StorageMigrationsQueries::SumTenantStoreBytes(const Context& ctx, Uuid tenant_id) const {
  return one<int64_t>(ctx, q::SumTenantStoreBytes, tenant_id);
}

Result<int64_t> StorageMigrationsQueries::AdvanceStorageMigration(const Context& ctx,
                                                                  const SetStorageMigrationStatusParams& arg) const {
  return execrows(ctx, q::AdvanceStorageMigration, arg);
}
Result<int64_t> StorageMigrationsQueries::TrackStorageMigrationProgress(
    const Context& ctx, const SetStorageMigrationProgressParams& arg) const {
  return execrows(ctx, q::TrackStorageMigrationProgress, arg);
}
// The view is copied into a string of its own before it is bound as a parameter, so the caller's
// text need not be NUL-terminated.
Result<int64_t> StorageMigrationsQueries::FailActiveStorageMigration(const Context& ctx, Uuid id,
                                                                     std::string_view error) const {
  return execrows(ctx, q::FailActiveStorageMigration, id, std::string(error));
}
Result<int64_t> StorageMigrationsQueries::CompleteStorageMigration(const Context& ctx, Uuid id,
                                                                   double source_delay_seconds) const {
  return execrows(ctx, q::CompleteStorageMigration, id, source_delay_seconds);
}
// Runs a different query from ClaimNextStorageMigration although the signatures are alike, so
// exchanging the two compiles and changes which SQL does the claim.
Result<StorageMigration> StorageMigrationsQueries::ClaimNextStorageMigrationForWorker(const Context& ctx) const {
  return one<StorageMigration>(ctx, q::ClaimNextStorageMigrationForWorker);
}
Result<StorageMigration> StorageMigrationsQueries::ClaimDueMigrationSource(const Context& ctx,
                                                                           double retry_seconds) const {
  return one<StorageMigration>(ctx, q::ClaimDueMigrationSource, retry_seconds);
}
Status StorageMigrationsQueries::MarkMigrationSourceDeleted(const Context& ctx, Uuid id) const {
  return exec(ctx, q::MarkMigrationSourceDeleted, id);
}
// Both nodes are plain Uuids: swapped arguments compile, so keep the order asset, from, to, which
// is also the order in which they are bound.
Result<int64_t> StorageMigrationsQueries::RepointAssetStorageNode(const Context& ctx, Uuid asset_id, Uuid from_node,
                                                                  Uuid to_node) const {
  return execrows(ctx, q::RepointAssetStorageNode, asset_id, from_node, to_node);
}

Result<bool> StorageMigrationsQueries::AssetHasActiveStorageMigration(const Context& ctx, Uuid asset_id) const {
  return one<bool>(ctx, q::AssetHasActiveStorageMigration, asset_id);
}

}  // namespace vostrel::store
