#include "store/queries.h"

namespace vostrel::sqlcgen {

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

}  // namespace vostrel::sqlcgen
