/*
 * Builds the operator dashboard and the content, tenants and plays reports as JSON, one query per
 * section. Each handler gives Answer a cache key and a function that runs the queries; Answer
 * takes the body from the cache, which calls the function when it needs a new one. A failed query
 * clears the complete flag but does not stop the other sections, so the operator still gets what
 * could be read, while the cache keeps only whole answers.
 */
#include "api/platform/reports.h"

#include "api/answers/platform_b.h"
#include "api/guards.h"
#include "api/kit/params.h"
#include "api/kit/reply.h"
#include "store/store.h"

namespace vostrel::api::platform {

using http::Request;
using http::ResponseWriter;

namespace {
// Fills the section with the rows, or logs it as omitted (the answer is then
// incomplete and not kept).
template <class Section, class T>
void FillSection(Section& out, bool& complete, const logging::Logger& log, const char* name,
                 const Result<std::vector<T>>& rows) {
  // The row type is read off the section itself, an optional holding a vector, so callers name no
  // types. Success leaves the flag alone, because an earlier section may have cleared it.
  if (rows) {
    using Row = typename decltype(out.value)::value_type::value_type;
    out = answers::FromRows<Row>(*rows);
    return;
  }
  // The flag only ever goes from true to false: one failed section marks the whole answer.
  complete = false;
  log.Warn("platform dashboard: section omitted", {{"section", name}, {"err", rows.error().message()}});
}
}  // namespace

int32_t DashboardDays(const Request& r) {
  // Clamped in 64 bits before the cast, so a huge number cannot wrap round: 0 gives 1 and
  // 5000000000 gives 365.
  int64_t d = kit::AtoiDefault(r.Query("days"), 30);
  return static_cast<int32_t>(std::clamp<int64_t>(d, 1, 365));
}

void ReportsGroup::Mount(Routes& routes) {
  const Guards& g = routes.guards();
  auto h = [this](void (ReportsGroup::*m)(ResponseWriter&, Request&)) -> http::Handler {
    return [this, m](ResponseWriter& w, Request& r) { (this->*m)(w, r); };
  };
  // All four are guarded reads that change nothing, hence no CSRF guard.
  routes.Handle("GET /v1/platform/dashboard/overview", {g.Operator()}, h(&ReportsGroup::Overview));
  routes.Handle("GET /v1/platform/reports/content", {g.Operator()}, h(&ReportsGroup::Content));
  routes.Handle("GET /v1/platform/reports/tenants", {g.Operator()}, h(&ReportsGroup::Tenants));
  routes.Handle("GET /v1/platform/reports/plays", {g.Operator()}, h(&ReportsGroup::Plays));
}

void ReportsGroup::Answer(ResponseWriter& w, Request& r, const std::string& key, ReportCache::Read make) {
  // make never fails: a failed section only leaves the answer incomplete.
  auto a = cache_.Get(r.Context(), key, std::move(make));
  // A failed section does not lead here, as that still yields a body and a 200; this is for the
  // cache returning no answer at all.
  if (!a) return kit::WriteError(w, 503, "report unavailable");
  kit::WriteRawJSON(w, 200, a->body);
}

void ReportsGroup::Overview(ResponseWriter& w, Request& r) {
  int32_t days = DashboardDays(r);
  // The key uses the clamped number, so days=400 and days=365 share the entry overview/365. The
  // queries use the ctx passed in, not the request's, because a background refresh can outlive the
  // request.
  Answer(w, r, "overview/" + std::to_string(days), [this, days](const Context& ctx) -> Result<ReportAnswer> {
    const auto& q = store_->queries;
    bool complete = true;
    answers::Dashboard out{.days = days};
    // A single row, not a list, so it is handled here and not by FillSection.
    if (auto c = q.PlatformOverviewCounts(ctx)) {
      out.counts = answers::FromRow<answers::OverviewCounts>(*c);
    } else {
      complete = false;
      log_.Warn("platform dashboard: section omitted", {{"section", "overview counts"}, {"err", c.error().message()}});
    }
    // The name passed along is used only in the log line.
    FillSection(out.tenants_by_status, complete, log_, "tenants by status", q.CountTenantsByStatus(ctx));
    FillSection(out.users_by_role, complete, log_, "users by role", q.CountUsersByRole(ctx));
    FillSection(out.assets_by_status, complete, log_, "assets by status", q.CountAssetsByStatus(ctx));
    FillSection(out.jobs_by_status, complete, log_, "jobs by status", q.CountJobsByStatus(ctx));
    FillSection(out.signups_timeseries, complete, log_, "signups timeseries", q.TenantSignupsTimeseries(ctx, days));
    FillSection(out.plays_timeseries, complete, log_, "plays timeseries", q.PlaysTimeseries(ctx, days));
    FillSection(out.revenue_by_currency, complete, log_, "revenue by currency", q.RevenueByCurrency(ctx, days));
    // Plain numbers with no section wrapper: on failure the field keeps its initial value and the
    // answer is marked incomplete.
    if (auto n = q.CountPendingInvoices(ctx)) {
      out.pending_invoices = *n;
    } else {
      complete = false;
    }
    if (auto n = q.CountActiveSubscriptions(ctx)) {
      out.active_subscriptions = *n;
    } else {
      complete = false;
    }
    // The dashboard shows 10 signups; the tenants report lists 20 from the same query.
    FillSection(out.recent_signups, complete, log_, "recent signups", q.RecentSignups(ctx, 10));
    // The flag travels with the body because the cache's keep rule decides by it.
    return ReportAnswer{wire::Marshal(out), complete};
  });
}

void ReportsGroup::Content(ResponseWriter& w, Request& r) {
  // None of these queries takes a number of days, so one fixed key is enough.
  Answer(w, r, "content", [this](const Context& ctx) -> Result<ReportAnswer> {
    const auto& q = store_->queries;
    bool complete = true;
    answers::ContentReport out;
    FillSection(out.assets_by_status, complete, log_, "report assets by status", q.CountAssetsByStatus(ctx));
    FillSection(out.jobs_by_status, complete, log_, "report jobs by status", q.CountJobsByStatus(ctx));
    // Takes three figures from the same counts query as the dashboard; if it fails, all three are
    // left unset together.
    if (auto c = q.PlatformOverviewCounts(ctx)) {
      out.assets = c->assets;
      out.jobs = c->jobs;
      out.storage_bytes = c->storage_bytes;
    } else {
      complete = false;
      log_.Warn("platform dashboard: section omitted",
                {{"section", "report content counts"}, {"err", c.error().message()}});
    }
    return ReportAnswer{wire::Marshal(out), complete};
  });
}

void ReportsGroup::Tenants(ResponseWriter& w, Request& r) {
  int32_t days = DashboardDays(r);
  Answer(w, r, "tenants/" + std::to_string(days), [this, days](const Context& ctx) -> Result<ReportAnswer> {
    const auto& q = store_->queries;
    bool complete = true;
    answers::TenantsReport out{.days = days};
    FillSection(out.top_by_storage, complete, log_, "report top tenants by storage", q.TopTenantsByStorage(ctx, 20));
    // The window applies here but not to the storage ranking above, which ignores days.
    FillSection(out.top_by_plays, complete, log_, "report top tenants by plays", q.TopTenantsByPlays(ctx, {days, 20}));
    FillSection(out.by_status, complete, log_, "report tenants by status", q.CountTenantsByStatus(ctx));
    FillSection(out.recent_signups, complete, log_, "report recent signups", q.RecentSignups(ctx, 20));
    return ReportAnswer{wire::Marshal(out), complete};
  });
}

void ReportsGroup::Plays(ResponseWriter& w, Request& r) {
  int32_t days = DashboardDays(r);
  Answer(w, r, "plays/" + std::to_string(days), [this, days](const Context& ctx) -> Result<ReportAnswer> {
    const auto& q = store_->queries;
    bool complete = true;
    answers::PlaysReport out{.days = days};
    FillSection(out.timeseries, complete, log_, "report plays timeseries", q.PlaysTimeseries(ctx, days));
    FillSection(out.by_country, complete, log_, "report plays by country", q.PlaysByCountry(ctx, days));
    FillSection(out.by_device, complete, log_, "report plays by device", q.PlaysByDevice(ctx, days));
    // The same query and limit as in the tenants report, but kept under another key, so the two
    // pages can differ for a few seconds.
    FillSection(out.top_tenants, complete, log_, "report top tenants by plays", q.TopTenantsByPlays(ctx, {days, 20}));
    return ReportAnswer{wire::Marshal(out), complete};
  });
}

}  // namespace vostrel::api::platform
