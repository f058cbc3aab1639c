#include "store/queries.h"

namespace vostrel::store {

Result<std::vector<ListAllInvoicesRow>> Queries::ListAllInvoices(const Context& ctx, const ListAllInvoicesParams& arg) const {
  return many<ListAllInvoicesRow>(ctx, "ListAllInvoices", arg);
}
Result<std::vector<RevenueByMonthRow>> Queries::RevenueByMonth(const Context& ctx, int32_t months) const {
  return many<RevenueByMonthRow>(ctx, "RevenueByMonth", months);
}
Result<std::vector<PayingTenantsByMonthRow>> Queries::PayingTenantsByMonth(const Context& ctx, int32_t months) const {
  return many<PayingTenantsByMonthRow>(ctx, "PayingTenantsByMonth", months);
}
Result<std::vector<InvoiceStatusCountsRow>> Queries::InvoiceStatusCounts(const Context& ctx) const {
  return many<InvoiceStatusCountsRow>(ctx, "InvoiceStatusCounts");
}
Result<std::vector<EstimatedEarningsByCurrencyRow>> Queries::EstimatedEarningsByCurrency(const Context& ctx) const {
  return many<EstimatedEarningsByCurrencyRow>(ctx, "EstimatedEarningsByCurrency");
}
Result<std::vector<EgressByMonthRow>> Queries::EgressByMonth(const Context& ctx, int32_t months) const {
  return many<EgressByMonthRow>(ctx, "EgressByMonth", months);
}
Result<int64_t> Queries::EgressTotal(const Context& ctx, int32_t days) const {
  return one<int64_t>(ctx, "EgressTotal", days);
}
Result<int64_t> Queries::EgressThisMonth(const Context& ctx) const {
  return one<int64_t>(ctx, "EgressThisMonth");
}
Result<PlatformOverviewCountsRow> Queries::PlatformOverviewCounts(const Context& ctx) const {
  return one<PlatformOverviewCountsRow>(ctx, "PlatformOverviewCounts");
}
Result<std::vector<TimeseriesCountRow>> Queries::TenantSignupsTimeseries(const Context& ctx, int32_t days) const {
  return many<TimeseriesCountRow>(ctx, "TenantSignupsTimeseries", days);
}
Result<std::vector<PlaysTimeseriesRow>> Queries::PlaysTimeseries(const Context& ctx, int32_t days) const {
  return many<PlaysTimeseriesRow>(ctx, "PlaysTimeseries", days);
}
Result<std::vector<TopTenantsByPlaysRow>> Queries::TopTenantsByPlays(const Context& ctx, const TopTenantsByPlaysParams& arg) const {
  return many<TopTenantsByPlaysRow>(ctx, "TopTenantsByPlays", arg);
}
Result<std::vector<TopTenantsByStorageRow>> Queries::TopTenantsByStorage(const Context& ctx, int32_t limit) const {
  return many<TopTenantsByStorageRow>(ctx, "TopTenantsByStorage", limit);
}
Result<std::vector<RevenueByCurrencyRow>> Queries::RevenueByCurrency(const Context& ctx, int32_t days) const {
  return many<RevenueByCurrencyRow>(ctx, "RevenueByCurrency", days);
}
Result<int64_t> Queries::CountPendingInvoices(const Context& ctx) const {
  return one<int64_t>(ctx, "CountPendingInvoices");
}
Result<int64_t> Queries::CountActiveSubscriptions(const Context& ctx) const {
  return one<int64_t>(ctx, "CountActiveSubscriptions");
}
Result<std::vector<RecentSignupRow>> Queries::RecentSignups(const Context& ctx, int32_t limit) const {
  return many<RecentSignupRow>(ctx, "RecentSignups", limit);
}

namespace {
// The count-by and plays-by families: one fixed text each, read as (key, n).
Result<std::vector<CountByStringRow>> scanCountByString(const Context& ctx, const Queries& q, std::string_view name) {
  return q.many<CountByStringRow>(ctx, name);
}
Result<std::vector<PlaysDimensionRow>> scanPlaysDimension(const Context& ctx, const Queries& q, std::string_view name,
                                                          int32_t days) {
  return q.many<PlaysDimensionRow>(ctx, name, days);
}
}  // namespace

Result<std::vector<CountByStringRow>> Queries::CountTenantsByStatus(const Context& ctx) const {
  return scanCountByString(ctx, *this, "CountTenantsByStatus");
}
Result<std::vector<CountByStringRow>> Queries::CountUsersByRole(const Context& ctx) const {
  return scanCountByString(ctx, *this, "CountUsersByRole");
}
Result<std::vector<CountByStringRow>> Queries::CountAssetsByStatus(const Context& ctx) const {
  return scanCountByString(ctx, *this, "CountAssetsByStatus");
}
Result<std::vector<CountByStringRow>> Queries::CountJobsByStatus(const Context& ctx) const {
  return scanCountByString(ctx, *this, "CountJobsByStatus");
}
Result<std::vector<PlaysDimensionRow>> Queries::PlaysByCountry(const Context& ctx, int32_t days) const {
  return scanPlaysDimension(ctx, *this, "PlaysByCountry", days);
}
Result<std::vector<PlaysDimensionRow>> Queries::PlaysByDevice(const Context& ctx, int32_t days) const {
  return scanPlaysDimension(ctx, *this, "PlaysByDevice", days);
}

}  // namespace vostrel::store
