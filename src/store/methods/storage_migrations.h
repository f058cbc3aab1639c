/*
 * Runs the queue that moves assets between storage nodes, and sums the bytes a tenant stores. A
 * move is created, claimed, advanced with progress, then completed, failed or canceled; afterwards
 * its source is claimed for deletion and marked deleted. Since a move can be canceled or reaped
 * while a mover works on it, the mover uses the counted writes and stops on 0.
 */
#pragma once
// Storage migrations (the movers' queue) and tenant storage sums.
#include "store/family.h"
#include "store/models/storage_migrations.h"

namespace vostrel::store {

class StorageMigrationsQueries : public Family<StorageMigrationsQueries> {
 public:
  Result<StorageMigration> CreateStorageMigration(const Context& ctx, const CreateStorageMigrationParams& arg) const;
  Result<StorageMigration> GetStorageMigration(const Context& ctx, Uuid id) const;
  Result<StorageMigration> ClaimNextStorageMigration(const Context& ctx) const;
  Status SetStorageMigrationStatus(const Context& ctx, const SetStorageMigrationStatusParams& arg) const;
  Status SetStorageMigrationProgress(const Context& ctx, const SetStorageMigrationProgressParams& arg) const;
  Status FinishStorageMigration(const Context& ctx, const FinishStorageMigrationParams& arg) const;
  Result<std::vector<StorageMigration>> ListStorageMigrations(const Context& ctx) const;
  Result<int64_t> CancelStorageMigration(const Context& ctx, Uuid id) const;
  // The age is in seconds as a double, so fractions are allowed; 90.5 means a minute and a half
  // and half a second.
  Result<int64_t> ReapStaleStorageMigrations(const Context& ctx, double age_seconds) const;
  Result<int64_t> SumTenantStorageBytes(const Context& ctx, Uuid tenant_id) const;
  Result<int64_t> SumTenantStoreBytes(const Context& ctx, Uuid tenant_id) const;
  // The mover's guarded writes (0 rows: the move was canceled or reaped).
  Result<int64_t> AdvanceStorageMigration(const Context& ctx, const SetStorageMigrationStatusParams& arg) const;
  // Shares its parameter struct with SetStorageMigrationProgress, and adds the count that tells
  // the mover its move is still live.
  Result<int64_t> TrackStorageMigrationProgress(const Context& ctx, const SetStorageMigrationProgressParams& arg) const;
  Result<int64_t> FailActiveStorageMigration(const Context& ctx, Uuid id, std::string_view error) const;
  // Carries the delay before the source may be claimed for deletion, in seconds, so that the old
  // copy can outlive the switch for a while.
  Result<int64_t> CompleteStorageMigration(const Context& ctx, Uuid id, double source_delay_seconds) const;
  Result<StorageMigration> ClaimNextStorageMigrationForWorker(const Context& ctx) const;
  Result<StorageMigration> ClaimDueMigrationSource(const Context& ctx, double retry_seconds) const;
  Status MarkMigrationSourceDeleted(const Context& ctx, Uuid id) const;
  // The three ids have one type, so the order asset, old node, new node must be kept by hand;
  // swapping the nodes still compiles.
  Result<int64_t> RepointAssetStorageNode(const Context& ctx, Uuid asset_id, Uuid from_node, Uuid to_node) const;
  Result<bool> AssetHasActiveStorageMigration(const Context& ctx, Uuid asset_id) const;
};

}  // namespace vostrel::store
