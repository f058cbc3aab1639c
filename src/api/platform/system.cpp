/*
 * Serves the operator's views of the running system and the request that starts an update. Mount
 * binds each route to a member function, which reads from the store, the sampler, the telemetry
 * reader or the update manager and writes one JSON answer. Capacity alone goes through the report
 * cache; its answer is built section by section, so a failed query costs that section and not the
 * whole. The sampler, the reader and the manager may each be null, and the handlers test the
 * pointer before using it.
 */
#include "api/platform/system.h"

#include "api/answers/platform_a.h"
#include "api/guards.h"
#include "api/kit/audit.h"
#include "api/kit/reply.h"
#include "api/platform/common.h"
#include "hostmetrics/hostmetrics.h"
#include "store/store.h"
#include "telemetry/telemetry.h"
#include "update/update.h"
#include "version/version.h"

namespace vostrel::api::platform {

using http::Request;
using http::ResponseWriter;
using wire::Json;

// The current day counts as a whole elapsed day, so the divisor is at least 1. With 300 bytes used
// by 10 April the projection is 300 / 10 * 30 = 900.
MonthProjection ProjectMonth(int64_t used, Time now) {
  using namespace std::chrono;
  year_month_day ymd{floor<days>(now)};
  auto first = sys_days{ymd.year() / ymd.month() / 1};
  // Adding a month to a year and month carries into the next year, so December ends at 1 January
  // and still counts 31 days.
  auto next = sys_days{(ymd.year() / ymd.month() + months{1}) / 1};
  MonthProjection p;
  p.used_so_far = used;
  p.days_elapsed = static_cast<int64_t>(static_cast<unsigned>(ymd.day()));
  p.days_in_month = (next - first).count();
  // Dividing as double keeps the fraction: 10 bytes on day 4 of a 30-day month give 2.5 * 30 = 75,
  // where whole numbers would give 60.
  p.projected = static_cast<int64_t>(static_cast<double>(used) / static_cast<double>(p.days_elapsed) *
                                     static_cast<double>(p.days_in_month));
  return p;
}

void SystemGroup::Mount(Routes& routes) {
  const Guards& g = routes.guards();
  // The handler keeps a bare pointer to this group, so the group must outlive the routes.
  auto h = [this](void (SystemGroup::*m)(ResponseWriter&, Request&)) -> http::Handler {
    return [this, m](ResponseWriter& w, Request& r) { (this->*m)(w, r); };
  };
  routes.Handle("GET /v1/platform/system/capacity", {g.Operator()}, h(&SystemGroup::Capacity));
  routes.Handle("GET /v1/platform/system/host", {g.Operator()}, h(&SystemGroup::Host));
  routes.Handle("GET /v1/platform/system", {g.Operator()}, h(&SystemGroup::Telemetry));
  routes.Handle("GET /v1/platform/system/version", {g.Operator()}, h(&SystemGroup::Version));
  routes.Handle("GET /v1/platform/system/update", {g.Operator()}, h(&SystemGroup::UpdateCheck));
  routes.Handle("GET /v1/platform/system/update/status", {g.Operator()}, h(&SystemGroup::UpdateStatus));
  routes.Handle("POST /v1/platform/system/update/apply", {g.Operator(), Guards::CSRF()}, h(&SystemGroup::UpdateApply));
}

void SystemGroup::Capacity(ResponseWriter& w, Request& r) {
  auto a = cache_.Get(r.Context(), "capacity",
                      [this](const Context& ctx) -> Result<ReportAnswer> { return CapacityAnswer(ctx); });
  // CapacityAnswer reports a failed query through its flag, not as an error, so this covers only a
  // Get that yields no answer at all.
  if (!a) return kit::WriteError(w, 503, "capacity unavailable");
  // The body is JSON text already; encoding it again would send a quoted string.
  kit::WriteRawJSON(w, 200, a->body);
}

// Returns the body with a flag that is false once a section was left out, so the cache can tell a
// partial answer from a full one.
ReportAnswer SystemGroup::CapacityAnswer(const Context& ctx) {
  const auto& q = store_->queries;
  bool complete = true;
  auto omitted = [&](const char* section, const Error& e) {
    complete = false;
    log_.Warn("platform dashboard: section omitted", {{"section", section}, {"err", e.message()}});
  };
  answers::Capacity out;
  answers::CapacityStorage& storage = out.storage;
  if (auto rows = q.ListStorageNodes(ctx)) {
    int64_t total = 0, used = 0, free = 0;
    for (const auto& n : *rows) {
      storage.nodes.push_back({n.label, n.disk_total, n.disk_used, n.disk_free, n.healthy ? "healthy" : "down"});
      total += n.disk_total;
      used += n.disk_used;
      free += n.disk_free;
    }
    if (total == 0 && host_) {
      // No node reports a disk: the figures are the API host's own.
      auto s = host_->Sample(ctx);
      // A sample without a disk total leaves the zeros and parent_local as they are.
      if (s.disk_total != 0) {
        total = static_cast<int64_t>(s.disk_total);
        used = static_cast<int64_t>(s.disk_used);
        free = static_cast<int64_t>(s.disk_total - s.disk_used);
        storage.parent_local = true;
      }
    }
    storage.total_capacity = total;
    storage.total_used = used;
    storage.total_free = free;
  } else {
    omitted("capacity storage nodes", rows.error());
  }
  if (auto c = q.PlatformOverviewCounts(ctx)) {
    storage.stored_media_bytes = c->storage_bytes;
  } else {
    omitted("capacity stored media", c.error());
  }

  answers::CapacityBandwidth& bandwidth = out.bandwidth;
  if (auto n = q.EgressTotal(ctx, 30)) {
    bandwidth.used_30d = *n;
  } else {
    omitted("capacity egress 30d", n.error());
  }
  if (auto rows = q.EgressByMonth(ctx, 12)) {
    for (const auto& m : *rows) bandwidth.by_month.push_back({m.month, m.bytes});
  } else {
    omitted("capacity egress by month", rows.error());
  }
  if (auto n = q.EgressThisMonth(ctx)) {
    auto p = ProjectMonth(*n, now_());
    bandwidth.est_monthly = answers::MonthEstimate{p.used_so_far, p.projected, p.days_elapsed, p.days_in_month};
  } else {
    omitted("capacity egress this month", n.error());
  }
  return {wire::Marshal(out), complete};
}

void SystemGroup::Host(ResponseWriter& w, Request& r) {
  hostmetrics::Host h;
  // With no sampler this time stands in the answer, which is still a 200.
  h.sampled_at = update::kZeroTime;
  if (host_) h = host_->Sample(r.Context());
  kit::WriteJSON(w, 200, h);
}

void SystemGroup::Telemetry(ResponseWriter& w, Request& r) {
  telemetry::Snapshot s;
  if (telemetry_) {
    auto taken = telemetry_->Take(r.Context());
    // A reader that fails is a 503, while having no reader is a 200 with an empty snapshot.
    if (!taken) {
      log_.Warn("telemetry unavailable", {{"err", taken.error().message()}});
      return kit::WriteError(w, 503, "telemetry unavailable");
    }
    s = std::move(*taken);
  } else {
    s.window_min = 0;
  }
  kit::WriteJSON(w, 200, Json::Of(s));
}

void SystemGroup::Version(ResponseWriter& w, Request&) {
  kit::WriteJSON(w, 200, answers::SystemVersion{version::Version(), false, "manual"});
}

void SystemGroup::UpdateCheck(ResponseWriter& w, Request& r) {
  if (!updates_) return kit::WriteError(w, 503, "update not configured");
  std::string err;
  auto st = updates_->Check(r.Context(), &err);
  answers::UpdateCheck out{st.current, st.latest, st.update_available, st.release_base};
  // A failed check is still a 200: the answer then carries the error text and no checked_at.
  if (err.empty()) {
    out.checked_at = std::optional<Time>(st.checked_at);
  } else {
    out.error = err;
  }
  out.apply = updates_->GetApplyStatus();
  kit::WriteJSON(w, 200, out);
}

void SystemGroup::UpdateStatus(ResponseWriter& w, Request&) {
  if (!updates_) return kit::WriteError(w, 503, "update not configured");
  kit::WriteJSON(w, 200, updates_->GetApplyStatus());
}

void SystemGroup::UpdateApply(ResponseWriter& w, Request& r) {
  if (!updates_) return kit::WriteError(w, 503, "update not configured");
  std::string err;
  auto st = updates_->LastStatus(&err);
  // The last known status is enough if it already shows an update; a new check runs only when it
  // does not.
  if (!st.update_available) st = updates_->Check(r.Context(), &err);
  if (!st.update_available) return kit::WriteError(w, 409, "no update available");
  if (auto applied = updates_->Apply(r.Context()); !applied) {
    log_.Warn("update apply failed", {{"err", applied.error().message()}});
    return kit::WriteError(w, 409, "update could not be started");
  }
  // Reached only once Apply has accepted the start. The answer is 202 because the update is under
  // way, not finished.
  kit::AuditPlatform(*store_, log_, r, "system.update.apply", st.latest,
                     Json::Object({{"from", st.current}, {"to", st.latest}}));
  kit::WriteJSON(w, 202, answers::UpdateApplying{"applying", st.latest});
}

}  // namespace vostrel::api::platform
