#include "api/platform/reports.h"

#include "api/guards.h"
#include "api/kit/params.h"
#include "api/kit/reply.h"
#include "store/store.h"

namespace vostrel::api::platform {

using http::Request;
using http::ResponseWriter;
using wire::Json;

namespace {
// Puts the rows under key, or logs the section as omitted (the answer is then
// incomplete and not kept).
template <class T>
void section(Json& out, bool& complete, const logging::Logger& log, const char* key, const char* name,
             const Result<T>& rows) {
  if (rows) {
    out.add(key, Json::Of(*rows));
    return;
  }
  complete = false;
  log.Warn("platform dashboard: section omitted", {{"section", name}, {"err", rows.error().message()}});
}

Json countsJSON(const store::PlatformOverviewCountsRow& c) {
  return Json::Object({{"tenants", c.tenants},
                       {"active_tenants", c.active_tenants},
                       {"users", c.users},
                       {"active_users", c.active_users},
                       {"assets", c.assets},
                       {"jobs", c.jobs},
                       {"storage_bytes", c.storage_bytes}});
}
}  // namespace

int32_t DashboardDays(const Request& r) {
  int64_t d = kit::AtoiDefault(r.Query("days"), 30);
  return static_cast<int32_t>(std::clamp<int64_t>(d, 1, 365));
}

void ReportsGroup::Mount(Routes& routes) {
  const Guards& g = routes.guards();
  auto h = [this](void (ReportsGroup::*m)(ResponseWriter&, Request&)) -> http::Handler {
    return [this, m](ResponseWriter& w, Request& r) { (this->*m)(w, r); };
  };
  routes.Handle("GET /v1/platform/dashboard/overview", {g.Operator()}, h(&ReportsGroup::Overview));
  routes.Handle("GET /v1/platform/reports/content", {g.Operator()}, h(&ReportsGroup::Content));
  routes.Handle("GET /v1/platform/reports/tenants", {g.Operator()}, h(&ReportsGroup::Tenants));
  routes.Handle("GET /v1/platform/reports/plays", {g.Operator()}, h(&ReportsGroup::Plays));
}

void ReportsGroup::Answer(ResponseWriter& w, Request& r, const std::string& key, ReportCache::Read make) {
  // make never fails: a failed section only leaves the answer incomplete.
  auto a = cache_.Get(r.Context(), key, std::move(make));
  if (!a) return kit::WriteError(w, 503, "report unavailable");
  kit::WriteRawJSON(w, 200, a->body);
}

void ReportsGroup::Overview(ResponseWriter& w, Request& r) {
  int32_t days = DashboardDays(r);
  Answer(w, r, "overview/" + std::to_string(days), [this, days](const Context& ctx) -> Result<ReportAnswer> {
    const auto& q = store_->Queries;
    bool complete = true;
    Json out = Json::Object({{"days", static_cast<int64_t>(days)}});
    if (auto c = q.PlatformOverviewCounts(ctx)) {
      out.add("counts", countsJSON(*c));
    } else {
      complete = false;
      log_.Warn("platform dashboard: section omitted", {{"section", "overview counts"}, {"err", c.error().message()}});
    }
    section(out, complete, log_, "tenants_by_status", "tenants by status", q.CountTenantsByStatus(ctx));
    section(out, complete, log_, "users_by_role", "users by role", q.CountUsersByRole(ctx));
    section(out, complete, log_, "assets_by_status", "assets by status", q.CountAssetsByStatus(ctx));
    section(out, complete, log_, "jobs_by_status", "jobs by status", q.CountJobsByStatus(ctx));
    section(out, complete, log_, "signups_timeseries", "signups timeseries", q.TenantSignupsTimeseries(ctx, days));
    section(out, complete, log_, "plays_timeseries", "plays timeseries", q.PlaysTimeseries(ctx, days));
    section(out, complete, log_, "revenue_by_currency", "revenue by currency", q.RevenueByCurrency(ctx, days));
    if (auto n = q.CountPendingInvoices(ctx)) {
      out.add("pending_invoices", *n);
    } else {
      complete = false;
    }
    if (auto n = q.CountActiveSubscriptions(ctx)) {
      out.add("active_subscriptions", *n);
    } else {
      complete = false;
    }
    section(out, complete, log_, "recent_signups", "recent signups", q.RecentSignups(ctx, 10));
    return ReportAnswer{out.Dump(), complete};
  });
}

void ReportsGroup::Content(ResponseWriter& w, Request& r) {
  Answer(w, r, "content", [this](const Context& ctx) -> Result<ReportAnswer> {
    const auto& q = store_->Queries;
    bool complete = true;
    Json out = Json::Object();
    section(out, complete, log_, "assets_by_status", "report assets by status", q.CountAssetsByStatus(ctx));
    section(out, complete, log_, "jobs_by_status", "report jobs by status", q.CountJobsByStatus(ctx));
    if (auto c = q.PlatformOverviewCounts(ctx)) {
      out.add("assets", c->assets);
      out.add("jobs", c->jobs);
      out.add("storage_bytes", c->storage_bytes);
    } else {
      complete = false;
      log_.Warn("platform dashboard: section omitted",
                {{"section", "report content counts"}, {"err", c.error().message()}});
    }
    return ReportAnswer{out.Dump(), complete};
  });
}

void ReportsGroup::Tenants(ResponseWriter& w, Request& r) {
  int32_t days = DashboardDays(r);
  Answer(w, r, "tenants/" + std::to_string(days), [this, days](const Context& ctx) -> Result<ReportAnswer> {
    const auto& q = store_->Queries;
    bool complete = true;
    Json out = Json::Object({{"days", static_cast<int64_t>(days)}});
    section(out, complete, log_, "top_by_storage", "report top tenants by storage", q.TopTenantsByStorage(ctx, 20));
    section(out, complete, log_, "top_by_plays", "report top tenants by plays", q.TopTenantsByPlays(ctx, {days, 20}));
    section(out, complete, log_, "by_status", "report tenants by status", q.CountTenantsByStatus(ctx));
    section(out, complete, log_, "recent_signups", "report recent signups", q.RecentSignups(ctx, 20));
    return ReportAnswer{out.Dump(), complete};
  });
}

void ReportsGroup::Plays(ResponseWriter& w, Request& r) {
  int32_t days = DashboardDays(r);
  Answer(w, r, "plays/" + std::to_string(days), [this, days](const Context& ctx) -> Result<ReportAnswer> {
    const auto& q = store_->Queries;
    bool complete = true;
    Json out = Json::Object({{"days", static_cast<int64_t>(days)}});
    section(out, complete, log_, "timeseries", "report plays timeseries", q.PlaysTimeseries(ctx, days));
    section(out, complete, log_, "by_country", "report plays by country", q.PlaysByCountry(ctx, days));
    section(out, complete, log_, "by_device", "report plays by device", q.PlaysByDevice(ctx, days));
    section(out, complete, log_, "top_tenants", "report top tenants by plays", q.TopTenantsByPlays(ctx, {days, 20}));
    return ReportAnswer{out.Dump(), complete};
  });
}

}  // namespace vostrel::api::platform
