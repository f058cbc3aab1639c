/*
 * Forwards each call to a shared helper, passing a query constant from q:: and the caller's
 * argument unchanged. The helper sets the shape of the answer: one yields a single row, many a
 * vector of rows, and exec a bare Status. Nothing is checked, cached or combined here, and errors
 * go back to the caller in the Result or Status. Each method issues one query, so work that spans
 * several calls has to be grouped by the caller.
 */
#include "store/queries.h"

namespace vostrel::store {

// The row comes back from the same query, so the caller needs no GetStoreFile afterwards to see
// what was stored.
Result<StoreFile> StoreFilesQueries::CreateStoreFile(const Context& ctx, const CreateStoreFileParams& arg) const {
  return one<StoreFile>(ctx, q::CreateStoreFile, arg);
}
// Shares the StoreFile row type with CreateStoreFile and GetStoreFile, so a change to that struct
// has to fit all three queries.
Result<StoreFile> StoreFilesQueries::CreateStoreFileWithKey(const Context& ctx,
                                                            const CreateStoreFileWithKeyParams& arg) const {
  return one<StoreFile>(ctx, q::CreateStoreFileWithKey, arg);
}
Result<StoreFile> StoreFilesQueries::GetStoreFile(const Context& ctx, Uuid asset_id) const {
  return one<StoreFile>(ctx, q::GetStoreFile, asset_id);
}
// Has a row type of its own, so its result cannot stand in for the StoreFile that GetStoreFile
// returns.
Result<GetStoreAssetRow> StoreFilesQueries::GetStoreAsset(const Context& ctx, const GetStoreAssetParams& arg) const {
  return one<GetStoreAssetRow>(ctx, q::GetStoreAsset, arg);
}
// No count is read into C++ first, so this side has no gap between a read and a write in which
// another request could slip.
Status StoreFilesQueries::IncStoreFileDownload(const Context& ctx, Uuid asset_id) const {
  return exec(ctx, q::IncStoreFileDownload, asset_id);
}
Status StoreFilesQueries::IncStoreFileView(const Context& ctx, Uuid asset_id) const {
  return exec(ctx, q::IncStoreFileView, asset_id);
}
Status StoreFilesQueries::TouchStoreFileDownload(const Context& ctx, const TouchStoreFileDownloadParams& arg) const {
  return exec(ctx, q::TouchStoreFileDownload, arg);
}
Status StoreFilesQueries::SetStoreFileShare(const Context& ctx, const SetStoreFileShareParams& arg) const {
  return exec(ctx, q::SetStoreFileShare, arg);
}
// Nothing but the context is passed in, so the test for expiry and any cap on the number of rows
// live in the query text.
Result<std::vector<ListExpiredStoreFilesRow>> StoreFilesQueries::ListExpiredStoreFiles(const Context& ctx) const {
  return many<ListExpiredStoreFilesRow>(ctx, q::ListExpiredStoreFiles);
}
Result<std::vector<ListExpiredStoreFilesForTenantRow>> StoreFilesQueries::ListExpiredStoreFilesForTenant(
    const Context& ctx, const ListExpiredStoreFilesForTenantParams& arg) const {
  return many<ListExpiredStoreFilesForTenantRow>(ctx, q::ListExpiredStoreFilesForTenant, arg);
}
// Status carries no row count, so the caller cannot learn from it how many rows were deleted.
Status StoreFilesQueries::DeleteStoreFile(const Context& ctx, Uuid asset_id) const {
  return exec(ctx, q::DeleteStoreFile, asset_id);
}
Result<std::vector<StoreCategoryStatsRow>> StoreFilesQueries::StoreCategoryStats(const Context& ctx,
                                                                                 Uuid tenant_id) const {
  return many<StoreCategoryStatsRow>(ctx, q::StoreCategoryStats, tenant_id);
}
Result<std::vector<StoreFolderCountsRow>> StoreFilesQueries::StoreFolderCounts(const Context& ctx,
                                                                               Uuid tenant_id) const {
  return many<StoreFolderCountsRow>(ctx, q::StoreFolderCounts, tenant_id);
}
// Runs separately from IncStoreFileDownload: neither method calls the other, so a caller that
// wants both effects must make both calls.
Status StoreFilesQueries::InsertStoreDownloadEvent(const Context& ctx,
                                                   const InsertStoreDownloadEventParams& arg) const {
  return exec(ctx, q::InsertStoreDownloadEvent, arg);
}
// Comes back as one row, while the country, device and daily methods below return vectors. Each is
// its own query, so rows written between two calls can make their figures differ slightly unless
// the caller ties them to one snapshot.
Result<StoreAssetAnalyticsRow> StoreFilesQueries::StoreAssetAnalytics(const Context& ctx,
                                                                      const StoreAssetAnalyticsParams& arg) const {
  return one<StoreAssetAnalyticsRow>(ctx, q::StoreAssetAnalytics, arg);
}
Result<std::vector<StoreAssetByCountryRow>> StoreFilesQueries::StoreAssetByCountry(
    const Context& ctx, const StoreAssetByCountryParams& arg) const {
  return many<StoreAssetByCountryRow>(ctx, q::StoreAssetByCountry, arg);
}
Result<std::vector<StoreAssetByDeviceRow>> StoreFilesQueries::StoreAssetByDevice(
    const Context& ctx, const StoreAssetByDeviceParams& arg) const {
  return many<StoreAssetByDeviceRow>(ctx, q::StoreAssetByDevice, arg);
}
Result<std::vector<StoreAssetDailyRow>> StoreFilesQueries::StoreAssetDaily(const Context& ctx,
                                                                           const StoreAssetDailyParams& arg) const {
  return many<StoreAssetDailyRow>(ctx, q::StoreAssetDaily, arg);
}
// Repeats the asset group's split into one summary row and three vectors, with separate parameter
// and row types. A change to one group does not carry over to the other.
Result<StoreTenantAnalyticsRow> StoreFilesQueries::StoreTenantAnalytics(const Context& ctx,
                                                                        const StoreTenantAnalyticsParams& arg) const {
  return one<StoreTenantAnalyticsRow>(ctx, q::StoreTenantAnalytics, arg);
}
Result<std::vector<StoreTenantByCountryRow>> StoreFilesQueries::StoreTenantByCountry(
    const Context& ctx, const StoreTenantByCountryParams& arg) const {
  return many<StoreTenantByCountryRow>(ctx, q::StoreTenantByCountry, arg);
}
Result<std::vector<StoreTenantByDeviceRow>> StoreFilesQueries::StoreTenantByDevice(
    const Context& ctx, const StoreTenantByDeviceParams& arg) const {
  return many<StoreTenantByDeviceRow>(ctx, q::StoreTenantByDevice, arg);
}
Result<std::vector<StoreTenantDailyRow>> StoreFilesQueries::StoreTenantDaily(const Context& ctx,
                                                                             const StoreTenantDailyParams& arg) const {
  return many<StoreTenantDailyRow>(ctx, q::StoreTenantDaily, arg);
}
// Rows are passed on in the order and number the query gives; nothing is sorted or trimmed here.
Result<std::vector<StoreTenantTopFilesRow>> StoreFilesQueries::StoreTenantTopFiles(
    const Context& ctx, const StoreTenantTopFilesParams& arg) const {
  return many<StoreTenantTopFilesRow>(ctx, q::StoreTenantTopFiles, arg);
}

}  // namespace vostrel::store
