/*
 * Answers the tenant's usage report: a total per metric and a series per day and metric. The
 * window is either an explicit from/to pair or the last so many days, and that choice decides
 * which pair of queries runs and which fields the answer repeats. Totals and series are read in
 * one tenant read over the same window.
 */
#include "api/tenant/usage.h"

#include <chrono>
#include <cstdio>

#include "api/answers/tenant.h"
#include "api/guards.h"
#include "api/kit/params.h"
#include "api/kit/reply.h"
#include "store/store.h"
#include "wire/times.h"

namespace vostrel::api {

namespace {
// Rounds down to the start of the day, also for times before 1970, and prints it as "2024-03-05".
std::string DayText(Time t) {
  auto d = std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(t));
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", int(d.year()), unsigned(d.month()), unsigned(d.day()));
  return buf;
}
}  // namespace

void UsageGroup::Mount(Routes& routes) {
  const Guards& g = routes.guards();
  routes.Handle("GET /v1/usage", {g.User()}, [this](http::ResponseWriter& w, http::Request& r) { Usage(w, r); });
}

void UsageGroup::Usage(http::ResponseWriter& w, http::Request& r) {
  auto tenant = kit::RequestTenant(w, r);
  if (!tenant) return;
  const Context& ctx = r.Context();
  std::optional<Time> from, to;
  // The pair counts only when both bounds are present and parse; otherwise both stay unset and
  // "days" decides. They are set together, so testing "from" alone is enough further down.
  if (std::string f = r.Query("from"), t = r.Query("to"); !f.empty() && !t.empty()) {
    auto pf = wire::ParseRFC3339(f), pt = wire::ParseRFC3339(t);
    if (pf && pt) from = *pf, to = *pt;
  }
  // Zero and negative values become 30, and 1000 becomes 365.
  int64_t days = kit::AtoiDefault(r.Query("days"), 30);
  if (days <= 0) days = 30;
  if (days > 365) days = 365;
  // A rolling window, not whole calendar days: with days=7 at 15:00 it starts at 15:00 seven days
  // earlier, so the first day of the series is partial.
  Time start = Now() - std::chrono::hours(24 * days);

  answers::UsageReport out;
  auto st = store_->WithTenantRead(ctx, *tenant, [&](store::ReadQueries& q) -> Status {
    if (from) {
      // Both bounds count for the totals as for the series.
      VOSTREL_ASSIGN(auto sums, q.SumUsageBetween(ctx, {.tenant_id = *tenant, .from = *from, .to = *to}));
      for (const auto& s : sums) out.totals[s.metric] = s.total;
      VOSTREL_ASSIGN(auto rows, q.DailyUsageBetween(ctx, {.tenant_id = *tenant, .from = *from, .to = *to}));
      for (const auto& d : rows) out.daily.push_back({DayText(d.day), d.metric, d.total});
    } else {
      VOSTREL_ASSIGN(auto sums, q.SumUsageSince(ctx, {.tenant_id = *tenant, .created_at = start}));
      for (const auto& s : sums) out.totals[s.metric] = s.total;
      VOSTREL_ASSIGN(auto rows, q.DailyUsageSince(ctx, {.tenant_id = *tenant, .created_at = start}));
      for (const auto& d : rows) out.daily.push_back({DayText(d.day), d.metric, d.total});
    }
    return Ok();
  });
  if (!st) return kit::WriteError(w, 500, "usage query failed");
  // The days reported are those used after the limits above, not the raw parameter.
  if (from) {
    out.from = wire::FormatRFC3339(*from);
    out.to = wire::FormatRFC3339(*to);
  } else {
    out.days = days;
  }
  kit::WriteJSON(w, 200, out);
}

}  // namespace vostrel::api
