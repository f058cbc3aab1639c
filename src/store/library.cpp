/*
 * Reads the library listing and the playback analytics, and writes the playback events. The reads
 * decode into row types of their own, so a change to a query's columns must be matched in its row
 * struct.
 */
#include "store/queries.h"

namespace vostrel::store {

Result<std::vector<ListLibraryRow>> LibraryQueries::ListLibrary(const Context& ctx,
                                                                const ListLibraryParams& arg) const {
  return many<ListLibraryRow>(ctx, q::ListLibrary, arg);
}
// Returns a Status alone, so the caller gets neither an id nor a row count for the event.
Status LibraryQueries::InsertPlaybackEvent(const Context& ctx, const InsertPlaybackEventParams& arg) const {
  return exec(ctx, q::InsertPlaybackEvent, arg);
}
// The totals come back as a single record through one(), while the retention, country and device
// breakdowns use many() and may be empty vectors.
Result<AssetAnalyticsRow> LibraryQueries::AssetAnalytics(const Context& ctx, const AssetAnalyticsParams& arg) const {
  return one<AssetAnalyticsRow>(ctx, q::AssetAnalytics, arg);
}
Result<std::vector<AssetRetentionRow>> LibraryQueries::AssetRetention(const Context& ctx,
                                                                      const AssetRetentionParams& arg) const {
  return many<AssetRetentionRow>(ctx, q::AssetRetention, arg);
}
Result<std::vector<AssetAnalyticsByCountryRow>> LibraryQueries::AssetAnalyticsByCountry(
    const Context& ctx, const AssetAnalyticsByCountryParams& arg) const {
  return many<AssetAnalyticsByCountryRow>(ctx, q::AssetAnalyticsByCountry, arg);
}
Result<std::vector<AssetAnalyticsByDeviceRow>> LibraryQueries::AssetAnalyticsByDevice(
    const Context& ctx, const AssetAnalyticsByDeviceParams& arg) const {
  return many<AssetAnalyticsByDeviceRow>(ctx, q::AssetAnalyticsByDevice, arg);
}

}  // namespace vostrel::store
