#include "store/queries.h"

namespace vostrel::store {

Result<std::vector<ListLibraryRow>> Queries::ListLibrary(const Context& ctx, const ListLibraryParams& arg) const {
  return many<ListLibraryRow>(ctx, "ListLibrary", arg);
}
Status Queries::InsertPlaybackEvent(const Context& ctx, const InsertPlaybackEventParams& arg) const {
  return exec(ctx, "InsertPlaybackEvent", arg);
}
Result<AssetAnalyticsRow> Queries::AssetAnalytics(const Context& ctx, const AssetAnalyticsParams& arg) const {
  return one<AssetAnalyticsRow>(ctx, "AssetAnalytics", arg);
}
Result<std::vector<AssetRetentionRow>> Queries::AssetRetention(const Context& ctx, const AssetRetentionParams& arg) const {
  return many<AssetRetentionRow>(ctx, "AssetRetention", arg);
}
Result<std::vector<AssetAnalyticsByCountryRow>> Queries::AssetAnalyticsByCountry(const Context& ctx, const AssetAnalyticsByCountryParams& arg) const {
  return many<AssetAnalyticsByCountryRow>(ctx, "AssetAnalyticsByCountry", arg);
}
Result<std::vector<AssetAnalyticsByDeviceRow>> Queries::AssetAnalyticsByDevice(const Context& ctx, const AssetAnalyticsByDeviceParams& arg) const {
  return many<AssetAnalyticsByDeviceRow>(ctx, "AssetAnalyticsByDevice", arg);
}

}  // namespace vostrel::store
