#include "store/queries.h"

namespace vostrel::store {

Result<StorageMigration> Queries::CreateStorageMigration(const Context& ctx, const CreateStorageMigrationParams& arg) const {
  return one<StorageMigration>(ctx, "CreateStorageMigration", arg);
}
Result<StorageMigration> Queries::GetStorageMigration(const Context& ctx, Uuid id) const {
  return one<StorageMigration>(ctx, "GetStorageMigration", id);
}
Result<StorageMigration> Queries::ClaimNextStorageMigration(const Context& ctx) const {
  return one<StorageMigration>(ctx, "ClaimNextStorageMigration");
}
Status Queries::SetStorageMigrationStatus(const Context& ctx, const SetStorageMigrationStatusParams& arg) const {
  return exec(ctx, "SetStorageMigrationStatus", arg);
}
Status Queries::SetStorageMigrationProgress(const Context& ctx, const SetStorageMigrationProgressParams& arg) const {
  return exec(ctx, "SetStorageMigrationProgress", arg);
}
Status Queries::FinishStorageMigration(const Context& ctx, const FinishStorageMigrationParams& arg) const {
  return exec(ctx, "FinishStorageMigration", arg);
}
Result<std::vector<StorageMigration>> Queries::ListStorageMigrations(const Context& ctx) const {
  return many<StorageMigration>(ctx, "ListStorageMigrations");
}
Status Queries::CancelStorageMigration(const Context& ctx, Uuid id) const {
  return exec(ctx, "CancelStorageMigration", id);
}
Result<int64_t> Queries::ReapStaleStorageMigrations(const Context& ctx, double age_seconds) const {
  return execrows(ctx, "ReapStaleStorageMigrations", age_seconds);
}
Result<int64_t> Queries::SumTenantStorageBytes(const Context& ctx, Uuid tenant_id) const {
  return one<int64_t>(ctx, "SumTenantStorageBytes", tenant_id);
}
Result<int64_t> Queries::SumTenantStoreBytes(const Context& ctx, Uuid tenant_id) const {
  return one<int64_t>(ctx, "SumTenantStoreBytes", tenant_id);
}

Result<int64_t> Queries::AdvanceStorageMigration(const Context& ctx, const SetStorageMigrationStatusParams& arg) const {
  return execrows(ctx, "AdvanceStorageMigration", arg);
}
Result<int64_t> Queries::TrackStorageMigrationProgress(const Context& ctx,
                                                       const SetStorageMigrationProgressParams& arg) const {
  return execrows(ctx, "TrackStorageMigrationProgress", arg);
}
Result<int64_t> Queries::FailActiveStorageMigration(const Context& ctx, Uuid id, std::string_view error) const {
  return execrows(ctx, "FailActiveStorageMigration", id, std::string(error));
}
Result<int64_t> Queries::CompleteStorageMigration(const Context& ctx, Uuid id, double source_delay_seconds) const {
  return execrows(ctx, "CompleteStorageMigration", id, source_delay_seconds);
}
Result<StorageMigration> Queries::ClaimNextStorageMigrationForWorker(const Context& ctx) const {
  return one<StorageMigration>(ctx, "ClaimNextStorageMigrationForWorker");
}
Result<StorageMigration> Queries::ClaimDueMigrationSource(const Context& ctx, double retry_seconds) const {
  return one<StorageMigration>(ctx, "ClaimDueMigrationSource", retry_seconds);
}
Status Queries::MarkMigrationSourceDeleted(const Context& ctx, Uuid id) const {
  return exec(ctx, "MarkMigrationSourceDeleted", id);
}
Result<int64_t> Queries::RepointAssetStorageNode(const Context& ctx, Uuid asset_id, Uuid from_node,
                                                 Uuid to_node) const {
  return execrows(ctx, "RepointAssetStorageNode", asset_id, from_node, to_node);
}

Result<bool> Queries::AssetHasActiveStorageMigration(const Context& ctx, Uuid asset_id) const {
  return one<bool>(ctx, "AssetHasActiveStorageMigration", asset_id);
}

}  // namespace vostrel::store
