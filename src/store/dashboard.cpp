/*
 * Reads the figures for a platform-wide dashboard, and also rolls up and prunes the playback data.
 * Each method runs one named query and decodes its rows by column position, so a changed select
 * list needs a matching change in the row type. Methods returning a bare int64_t need a query with
 * exactly one column that is not NULL. Windows and limits are bound as int32_t just as the caller
 * gives them. Two local helpers serve the queries that share a key-and-count row shape.
 */
#include "store/queries.h"

namespace vostrel::store {

Result<std::vector<ListAllInvoicesRow>> DashboardQueries::ListAllInvoices(const Context& ctx,
                                                                          const ListAllInvoicesParams& arg) const {
  // The record's fields fill the placeholders in their own order, so reordering them changes what
  // each placeholder receives even though the code still compiles.
  return many<ListAllInvoicesRow>(ctx, q::ListAllInvoices, arg);
}
Result<std::vector<RevenueByMonthRow>> DashboardQueries::RevenueByMonth(const Context& ctx, int32_t months) const {
  // months is a plain int32_t bound as the only placeholder; its range is for the caller or the
  // query text to settle.
  return many<RevenueByMonthRow>(ctx, q::RevenueByMonth, months);
}
Result<std::vector<PayingTenantsByMonthRow>> DashboardQueries::PayingTenantsByMonth(const Context& ctx,
                                                                                    int32_t months) const {
  return many<PayingTenantsByMonthRow>(ctx, q::PayingTenantsByMonth, months);
}
Result<std::vector<InvoiceStatusCountsRow>> DashboardQueries::InvoiceStatusCounts(const Context& ctx) const {
  return many<InvoiceStatusCountsRow>(ctx, q::InvoiceStatusCounts);
}
Result<std::vector<EstimatedEarningsByCurrencyRow>> DashboardQueries::EstimatedEarningsByCurrency(
    const Context& ctx) const {
  return many<EstimatedEarningsByCurrencyRow>(ctx, q::EstimatedEarningsByCurrency);
}
Result<std::vector<EgressByMonthRow>> DashboardQueries::EgressByMonth(const Context& ctx, int32_t months) const {
  return many<EgressByMonthRow>(ctx, q::EgressByMonth, months);
}
Result<int64_t> DashboardQueries::EgressTotal(const Context& ctx, int32_t days) const {
  // The result is a non-optional integer, and decoding NULL into one is an error. An SQL sum over
  // no rows is NULL, so a query that sums has to supply its own zero for an empty period.
  return one<int64_t>(ctx, q::EgressTotal, days);
}
Result<int64_t> DashboardQueries::EgressThisMonth(const Context& ctx) const {
  // Takes no argument, so what counts as this month is decided entirely in the query text.
  return one<int64_t>(ctx, q::EgressThisMonth);
}
Result<PlatformOverviewCountsRow> DashboardQueries::PlatformOverviewCounts(const Context& ctx) const {
  // All the counts come in a single row, and a different number of columns than the record has
  // fields is refused rather than partly filled.
  return one<PlatformOverviewCountsRow>(ctx, q::PlatformOverviewCounts);
}
Result<std::vector<TimeseriesCountRow>> DashboardQueries::TenantSignupsTimeseries(const Context& ctx,
                                                                                  int32_t days) const {
  // Shares the general TimeseriesCountRow, so the query must keep to that type's columns;
  // PlaysTimeseries has a row type of its own.
  return many<TimeseriesCountRow>(ctx, q::TenantSignupsTimeseries, days);
}
Result<std::vector<PlaysTimeseriesRow>> DashboardQueries::PlaysTimeseries(const Context& ctx, int32_t days) const {
  return many<PlaysTimeseriesRow>(ctx, q::PlaysTimeseries, days);
}
Result<std::vector<TopTenantsByPlaysRow>> DashboardQueries::TopTenantsByPlays(
    const Context& ctx, const TopTenantsByPlaysParams& arg) const {
  return many<TopTenantsByPlaysRow>(ctx, q::TopTenantsByPlays, arg);
}
Result<std::vector<TopTenantsByStorageRow>> DashboardQueries::TopTenantsByStorage(const Context& ctx,
                                                                                  int32_t limit) const {
  return many<TopTenantsByStorageRow>(ctx, q::TopTenantsByStorage, limit);
}
Result<std::vector<RevenueByCurrencyRow>> DashboardQueries::RevenueByCurrency(const Context& ctx, int32_t days) const {
  return many<RevenueByCurrencyRow>(ctx, q::RevenueByCurrency, days);
}
Result<int64_t> DashboardQueries::CountPendingInvoices(const Context& ctx) const {
  // A bare count: the query has to return a single column, as a second one would be refused with
  // "2 columns for one value".
  return one<int64_t>(ctx, q::CountPendingInvoices);
}
Result<int64_t> DashboardQueries::CountActiveSubscriptions(const Context& ctx) const {
  return one<int64_t>(ctx, q::CountActiveSubscriptions);
}
Result<std::vector<RecentSignupRow>> DashboardQueries::RecentSignups(const Context& ctx, int32_t limit) const {
  return many<RecentSignupRow>(ctx, q::RecentSignups, limit);
}

namespace {
// The count-by and plays-by families: one fixed text each, read as (key, n).
Result<std::vector<CountByStringRow>> ScanCountByString(const Context& ctx, const Queries& q,
                                                        QueryName<Kind::kMany> name) {
  // The QueryName<Kind::kMany> parameter lets the compiler reject a name of another kind. As a
  // free function it can't use the class's inherited helpers directly, so it goes through the
  // Queries object passed as q.
  return q.many<CountByStringRow>(ctx, name);
}
Result<std::vector<PlaysDimensionRow>> ScanPlaysDimension(const Context& ctx, const Queries& q,
                                                          QueryName<Kind::kMany> name, int32_t days) {
  // Same scheme as ScanCountByString, with days bound as the one placeholder.
  return q.many<PlaysDimensionRow>(ctx, name, days);
}
}  // namespace

Result<std::vector<CountByStringRow>> DashboardQueries::CountTenantsByStatus(const Context& ctx) const {
  // self() supplies the Queries object for the helper. The methods of this family differ only in
  // the query name, so a new breakdown needs just a query with the same two columns.
  return ScanCountByString(ctx, self(), q::CountTenantsByStatus);
}
Result<std::vector<CountByStringRow>> DashboardQueries::CountUsersByRole(const Context& ctx) const {
  return ScanCountByString(ctx, self(), q::CountUsersByRole);
}
Result<std::vector<CountByStringRow>> DashboardQueries::CountAssetsByStatus(const Context& ctx) const {
  return ScanCountByString(ctx, self(), q::CountAssetsByStatus);
}
Result<std::vector<CountByStringRow>> DashboardQueries::CountJobsByStatus(const Context& ctx) const {
  return ScanCountByString(ctx, self(), q::CountJobsByStatus);
}
Result<std::vector<PlaysDimensionRow>> DashboardQueries::PlaysByCountry(const Context& ctx, int32_t days) const {
  // The country or device lands in the same key column, so callers must remember which method
  // produced a PlaysDimensionRow.
  return ScanPlaysDimension(ctx, self(), q::PlaysByCountry, days);
}
Result<std::vector<PlaysDimensionRow>> DashboardQueries::PlaysByDevice(const Context& ctx, int32_t days) const {
  return ScanPlaysDimension(ctx, self(), q::PlaysByDevice, days);
}

Result<int64_t> DashboardQueries::RollupPlaybackEvents(const Context& ctx, int32_t limit) const {
  // This statement does work but answers with a value, so it is read with one rather than
  // execrows: the number is whatever the query selects, not the driver's row count. It must return
  // a value even when there was nothing to roll up.
  return one<int64_t>(ctx, q::RollupPlaybackEvents, limit);
}
// Takes no cutoff, so how much is kept is fixed in the query text, and the caller learns only
// whether the statement succeeded.
Status DashboardQueries::PrunePlaybackRollups(const Context& ctx) const { return exec(ctx, q::PrunePlaybackRollups); }

}  // namespace vostrel::store
