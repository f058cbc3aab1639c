/*
 * Stores the file-store side of an asset: creation, sharing, expiry, and download and view counts,
 * along with analytics per asset and per tenant. Single files are addressed by asset id. Downloads
 * are recorded both as counters on the file and as separate events, and the analytics come in the
 * same shapes for both levels: a summary row, then vectors by country, device and day.
 */
#pragma once
// File-store files and download analytics.
#include "store/family.h"
#include "store/models/store_files.h"

namespace vostrel::store {

class StoreFilesQueries : public Family<StoreFilesQueries> {
 public:
  Result<StoreFile> CreateStoreFile(const Context& ctx, const CreateStoreFileParams& arg) const;
  // Takes a different parameter struct from CreateStoreFile but returns the same StoreFile, so
  // later code need not know which call made the row.
  Result<StoreFile> CreateStoreFileWithKey(const Context& ctx, const CreateStoreFileWithKeyParams& arg) const;
  // The key is the id of the asset, not an id of the file row.
  Result<StoreFile> GetStoreFile(const Context& ctx, Uuid asset_id) const;
  Result<GetStoreAssetRow> GetStoreAsset(const Context& ctx, const GetStoreAssetParams& arg) const;
  Status IncStoreFileDownload(const Context& ctx, Uuid asset_id) const;
  Status IncStoreFileView(const Context& ctx, Uuid asset_id) const;
  // Needs more than the asset id, unlike IncStoreFileDownload, hence the parameter struct.
  Status TouchStoreFileDownload(const Context& ctx, const TouchStoreFileDownloadParams& arg) const;
  Status SetStoreFileShare(const Context& ctx, const SetStoreFileShareParams& arg) const;
  // The listing is a snapshot: a file may change before it is acted on, so StoreReaperQueries
  // offers a lock for each file to take before deleting it.
  Result<std::vector<ListExpiredStoreFilesRow>> ListExpiredStoreFiles(const Context& ctx) const;
  Result<std::vector<ListExpiredStoreFilesForTenantRow>> ListExpiredStoreFilesForTenant(
      const Context& ctx, const ListExpiredStoreFilesForTenantParams& arg) const;
  Status DeleteStoreFile(const Context& ctx, Uuid asset_id) const;
  Result<std::vector<StoreCategoryStatsRow>> StoreCategoryStats(const Context& ctx, Uuid tenant_id) const;
  Result<std::vector<StoreFolderCountsRow>> StoreFolderCounts(const Context& ctx, Uuid tenant_id) const;
  // Adds an event and returns no row; updating the counters on the file is a separate call.
  Status InsertStoreDownloadEvent(const Context& ctx, const InsertStoreDownloadEventParams& arg) const;
  Result<StoreAssetAnalyticsRow> StoreAssetAnalytics(const Context& ctx, const StoreAssetAnalyticsParams& arg) const;
  Result<std::vector<StoreAssetByCountryRow>> StoreAssetByCountry(const Context& ctx,
                                                                  const StoreAssetByCountryParams& arg) const;
  Result<std::vector<StoreAssetByDeviceRow>> StoreAssetByDevice(const Context& ctx,
                                                                const StoreAssetByDeviceParams& arg) const;
  // Its parameter struct also feeds StoreAssetDailyUTC in StoreDailyQueries, so a change to it
  // affects both daily series.
  Result<std::vector<StoreAssetDailyRow>> StoreAssetDaily(const Context& ctx, const StoreAssetDailyParams& arg) const;
  Result<StoreTenantAnalyticsRow> StoreTenantAnalytics(const Context& ctx, const StoreTenantAnalyticsParams& arg) const;
  Result<std::vector<StoreTenantByCountryRow>> StoreTenantByCountry(const Context& ctx,
                                                                    const StoreTenantByCountryParams& arg) const;
  Result<std::vector<StoreTenantByDeviceRow>> StoreTenantByDevice(const Context& ctx,
                                                                  const StoreTenantByDeviceParams& arg) const;
  // StoreTenantDailyUTC takes this same struct but returns a different row type.
  Result<std::vector<StoreTenantDailyRow>> StoreTenantDaily(const Context& ctx,
                                                            const StoreTenantDailyParams& arg) const;
  Result<std::vector<StoreTenantTopFilesRow>> StoreTenantTopFiles(const Context& ctx,
                                                                  const StoreTenantTopFilesParams& arg) const;
};

}  // namespace vostrel::store
