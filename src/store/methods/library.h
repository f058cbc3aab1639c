/*
 * Lists library entries, records playback events and reads analytics for an asset.
 * InsertPlaybackEvent is the one write; the remaining calls read.
 */
#pragma once
// Queries of library.
#include "store/family.h"
#include "store/models/library.h"

namespace vostrel::store {

class LibraryQueries : public Family<LibraryQueries> {
 public:
  Result<std::vector<ListLibraryRow>> ListLibrary(const Context& ctx, const ListLibraryParams& arg) const;
  Status InsertPlaybackEvent(const Context& ctx, const InsertPlaybackEventParams& arg) const;
  // Gives one summary row, while the retention, country and device calls give vectors that may be
  // empty, so a caller handles "no data" differently for the two shapes.
  Result<AssetAnalyticsRow> AssetAnalytics(const Context& ctx, const AssetAnalyticsParams& arg) const;
  Result<std::vector<AssetRetentionRow>> AssetRetention(const Context& ctx, const AssetRetentionParams& arg) const;
  Result<std::vector<AssetAnalyticsByCountryRow>> AssetAnalyticsByCountry(
      const Context& ctx, const AssetAnalyticsByCountryParams& arg) const;
  Result<std::vector<AssetAnalyticsByDeviceRow>> AssetAnalyticsByDevice(const Context& ctx,
                                                                        const AssetAnalyticsByDeviceParams& arg) const;
};

}  // namespace vostrel::store
