#include "store/queries.h"

namespace vostrel::store {

Result<StoreFile> Queries::CreateStoreFile(const Context& ctx, const CreateStoreFileParams& arg) const {
  return one<StoreFile>(ctx, "CreateStoreFile", arg);
}
Result<StoreFile> Queries::CreateStoreFileWithKey(const Context& ctx, const CreateStoreFileWithKeyParams& arg) const {
  return one<StoreFile>(ctx, "CreateStoreFileWithKey", arg);
}
Result<StoreFile> Queries::GetStoreFile(const Context& ctx, Uuid asset_id) const {
  return one<StoreFile>(ctx, "GetStoreFile", asset_id);
}
Result<GetStoreAssetRow> Queries::GetStoreAsset(const Context& ctx, const GetStoreAssetParams& arg) const {
  return one<GetStoreAssetRow>(ctx, "GetStoreAsset", arg);
}
Status Queries::IncStoreFileDownload(const Context& ctx, Uuid asset_id) const {
  return exec(ctx, "IncStoreFileDownload", asset_id);
}
Status Queries::IncStoreFileView(const Context& ctx, Uuid asset_id) const {
  return exec(ctx, "IncStoreFileView", asset_id);
}
Status Queries::TouchStoreFileDownload(const Context& ctx, const TouchStoreFileDownloadParams& arg) const {
  return exec(ctx, "TouchStoreFileDownload", arg);
}
Status Queries::SetStoreFileShare(const Context& ctx, const SetStoreFileShareParams& arg) const {
  return exec(ctx, "SetStoreFileShare", arg);
}
Result<std::vector<ListExpiredStoreFilesRow>> Queries::ListExpiredStoreFiles(const Context& ctx) const {
  return many<ListExpiredStoreFilesRow>(ctx, "ListExpiredStoreFiles");
}
Result<std::vector<ListExpiredStoreFilesForTenantRow>> Queries::ListExpiredStoreFilesForTenant(const Context& ctx, const ListExpiredStoreFilesForTenantParams& arg) const {
  return many<ListExpiredStoreFilesForTenantRow>(ctx, "ListExpiredStoreFilesForTenant", arg);
}
Status Queries::DeleteStoreFile(const Context& ctx, Uuid asset_id) const {
  return exec(ctx, "DeleteStoreFile", asset_id);
}
Result<std::vector<StoreCategoryStatsRow>> Queries::StoreCategoryStats(const Context& ctx, Uuid tenant_id) const {
  return many<StoreCategoryStatsRow>(ctx, "StoreCategoryStats", tenant_id);
}
Result<std::vector<StoreFolderCountsRow>> Queries::StoreFolderCounts(const Context& ctx, Uuid tenant_id) const {
  return many<StoreFolderCountsRow>(ctx, "StoreFolderCounts", tenant_id);
}
Status Queries::InsertStoreDownloadEvent(const Context& ctx, const InsertStoreDownloadEventParams& arg) const {
  return exec(ctx, "InsertStoreDownloadEvent", arg);
}
Result<StoreAssetAnalyticsRow> Queries::StoreAssetAnalytics(const Context& ctx, const StoreAssetAnalyticsParams& arg) const {
  return one<StoreAssetAnalyticsRow>(ctx, "StoreAssetAnalytics", arg);
}
Result<std::vector<StoreAssetByCountryRow>> Queries::StoreAssetByCountry(const Context& ctx, const StoreAssetByCountryParams& arg) const {
  return many<StoreAssetByCountryRow>(ctx, "StoreAssetByCountry", arg);
}
Result<std::vector<StoreAssetByDeviceRow>> Queries::StoreAssetByDevice(const Context& ctx, const StoreAssetByDeviceParams& arg) const {
  return many<StoreAssetByDeviceRow>(ctx, "StoreAssetByDevice", arg);
}
Result<std::vector<StoreAssetDailyRow>> Queries::StoreAssetDaily(const Context& ctx, const StoreAssetDailyParams& arg) const {
  return many<StoreAssetDailyRow>(ctx, "StoreAssetDaily", arg);
}
Result<StoreTenantAnalyticsRow> Queries::StoreTenantAnalytics(const Context& ctx, const StoreTenantAnalyticsParams& arg) const {
  return one<StoreTenantAnalyticsRow>(ctx, "StoreTenantAnalytics", arg);
}
Result<std::vector<StoreTenantByCountryRow>> Queries::StoreTenantByCountry(const Context& ctx, const StoreTenantByCountryParams& arg) const {
  return many<StoreTenantByCountryRow>(ctx, "StoreTenantByCountry", arg);
}
Result<std::vector<StoreTenantByDeviceRow>> Queries::StoreTenantByDevice(const Context& ctx, const StoreTenantByDeviceParams& arg) const {
  return many<StoreTenantByDeviceRow>(ctx, "StoreTenantByDevice", arg);
}
Result<std::vector<StoreTenantDailyRow>> Queries::StoreTenantDaily(const Context& ctx, const StoreTenantDailyParams& arg) const {
  return many<StoreTenantDailyRow>(ctx, "StoreTenantDaily", arg);
}
Result<std::vector<StoreTenantTopFilesRow>> Queries::StoreTenantTopFiles(const Context& ctx, const StoreTenantTopFilesParams& arg) const {
  return many<StoreTenantTopFilesRow>(ctx, "StoreTenantTopFiles", arg);
}

}  // namespace vostrel::store
