/*
 * Records playback beacons and reports on the playback of one asset. Beacon cleans a small JSON
 * body into one event row, adds a country taken from the headers and a device class from the user
 * agent, and answers 204 whether or not the row was stored. AssetAnalytics gathers totals,
 * retention, countries and devices in one tenant read and joins them into a single answer.
 * DetectCountry, DeviceClass and AnalyticsDays work on their argument alone and touch no store.
 */
#include "api/tenant/analytics.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "api/analytics_rules.h"
#include "api/answers/tenant.h"
#include "api/guards.h"
#include "api/kit/body.h"
#include "api/kit/params.h"
#include "api/kit/reply.h"
#include "api/kit/text.h"
#include "store/queries.h"
#include "store/store.h"

namespace vostrel::api {

using http::Request;
using http::ResponseWriter;
using wire::Json;

namespace {

// Handed to the body parser as its limit for a beacon: 16 KiB.
constexpr size_t kBeaconLimit = 16384;

// A missing or non-numeric member counts as 0, so one odd field does not cost the whole beacon.
double Number(const Json* v) { return v && v->is_number() ? v->as_double() : 0; }
int32_t Int32(const Json* v) {
  if (!v || !v->is_number()) return 0;
  auto i = v->as_int();
  // A number outside 32 bits becomes 0 and is not clamped: 3000000000 gives 0.
  if (!i || *i > INT32_MAX || *i < INT32_MIN) return 0;
  return static_cast<int32_t>(*i);
}

}  // namespace

// Tries the headers in the listed order and returns the first usable two-letter code, or "" when
// none has one.
std::string DetectCountry(const http::Request& r) {
  for (const char* h : {"CF-IPCountry", "X-Country", "X-Geo-Country", "X-Geo-Country-Code", "X-AppEngine-Country",
                        "Fly-Client-Country"}) {
    std::string v = kit::ToUpper(kit::TrimSpace(r.Header().Get(h)));
    // Keeps the country part of longer values: "us-ca", upper-cased above, becomes "US".
    if (v.size() > 2) v.resize(2);
    // Cloudflare sends XX for an unknown country and T1 for Tor. Neither names a country, so the
    // next header gets its turn.
    if (v.size() != 2 || v == "XX" || v == "T1") continue;
    if (v[0] < 'A' || v[0] > 'Z' || v[1] < 'A' || v[1] > 'Z') continue;
    return v;
  }
  return "";
}

// The TV markers are tried before the mobile ones, so an agent naming both "Android" and
// "Smart-TV" is a tv. An agent without any marker counts as desktop, and only an empty one as
// unknown.
std::string DeviceClass(std::string_view ua) {
  std::string s = kit::ToLower(ua);
  if (s.empty()) return "unknown";
  for (const char* t : {"smart-tv", "smarttv", "appletv", "crkey", "roku", "tizen", "web0s"})
    if (s.find(t) != std::string::npos) return "tv";
  for (const char* m : {"mobile", "android", "iphone", "ipad"})
    if (s.find(m) != std::string::npos) return "mobile";
  return "desktop";
}

// A value outside 1 to 365 gives the default instead of the nearest bound: days=400 means 30, not
// 365.
int AnalyticsDays(const http::Request& r) {
  if (!r.HasQuery("days")) return 30;
  // Kept in 64 bits until the range check, so the narrowing below cannot change the value.
  int64_t d = kit::AtoiDefault(r.Query("days"), 30);
  return d >= 1 && d <= 365 ? static_cast<int>(d) : 30;
}

void AnalyticsGroup::Mount(Routes& routes) {
  const Guards& g = routes.guards();
  routes.Handle("POST /v1/data/beacon", {g.User()}, [this](ResponseWriter& w, Request& r) { Beacon(w, r); });
  routes.Handle("GET /v1/assets/{id}/analytics", {g.User()},
                [this](ResponseWriter& w, Request& r) { AssetAnalytics(w, r); });
}

void AnalyticsGroup::Beacon(ResponseWriter& w, Request& r) {
  // Every beacon is answered 204: the player has nothing to do with a refusal.
  auto done = [&] { w.WriteHeader(204); };
  // TenantOf is not given the writer and so sends nothing, which leaves this handler free to
  // answer 204.
  auto tenant = kit::TenantOf(r);
  if (!tenant) return done();
  auto body = kit::ParseLeadingValue(r, kBeaconLimit);
  if (!body || !body->is_object()) return done();
  // TextMember can be empty on two levels: an empty outer result drops the beacon, while an empty
  // inner value is read as "".
  auto asset_text = kit::TextMember(*body, "asset_id");
  auto session_text = kit::TextMember(*body, "session_id");
  auto err_text = kit::TextMember(*body, "error");
  if (!asset_text || !session_text || !err_text) return done();
  auto asset = Uuid::Parse(asset_text->value_or(""));
  auto session = Uuid::Parse(session_text->value_or(""));
  if (!asset || !session) return done();
  store::InsertPlaybackEventParams ev;
  ev.tenant_id = *tenant;
  ev.asset_id = *asset;
  ev.session_id = *session;
  // Negative input is raised to 0, and with 0.0 as the first argument a NaN gives 0 as well.
  ev.position = std::max(0.0, Number(kit::Member(*body, "position")));
  ev.watched = std::max(0.0, Number(kit::Member(*body, "watched")));
  ev.rebuffers = std::max<int32_t>(0, Int32(kit::Member(*body, "rebuffers")));
  ev.startup_ms = Int32(kit::Member(*body, "startup_ms"));
  ev.error = err_text->value_or("");
  // Longer error text is cut to its first 64 bytes, not refused.
  if (ev.error.size() > 64) ev.error.resize(64);
  ev.country = DetectCountry(r);
  ev.device = DeviceClass(r.Header().Get("User-Agent"));
  auto st = store_->WithTenantTx(r.Context(), *tenant,
                                 [&](store::Queries& q) { return q.InsertPlaybackEvent(r.Context(), ev); });
  // A failed insert shows only in the log.
  if (!st)
    log_.Warn("playback beacon not recorded",
              {{"tenant", tenant->String()}, {"asset_id", asset->String()}, {"err", st.error().message()}});
  done();
}

void AnalyticsGroup::AssetAnalytics(ResponseWriter& w, Request& r) {
  auto tenant = kit::TenantOf(r);
  if (!tenant) return kit::WriteError(w, 401, "no tenant");
  auto id = Uuid::Parse(r.PathValue("id"));
  if (!id) return kit::WriteError(w, 400, "invalid id");
  int32_t days = AnalyticsDays(r);
  const Context& ctx = r.Context();
  store::AssetAnalyticsRow totals;
  std::vector<store::AssetRetentionRow> ret;
  std::vector<store::AssetAnalyticsByCountryRow> countries;
  std::vector<store::AssetAnalyticsByDeviceRow> devices;
  auto s = store_->WithTenantRead(ctx, *tenant, [&](store::ReadQueries& q) -> Status {
    // Read first so that an asset this query does not find ends the work before the four
    // statistics queries; it also supplies the duration for retention.
    VOSTREL_ASSIGN(auto a, q.GetAsset(ctx, {*id, *tenant}));
    double duration = a.duration_secs.value_or(0);
    VOSTREL_ASSIGN(totals, q.AssetAnalytics(ctx, {*tenant, *id, days}));
    VOSTREL_ASSIGN(ret, q.AssetRetention(ctx, {*tenant, *id, days, duration}));
    VOSTREL_ASSIGN(countries, q.AssetAnalyticsByCountry(ctx, {*tenant, *id, days}));
    VOSTREL_ASSIGN(devices, q.AssetAnalyticsByDevice(ctx, {*tenant, *id, days}));
    return Ok();
  });
  // Any failure inside the read, a statistics query included, ends up as this 404.
  if (!s) return kit::WriteError(w, 404, "asset not found");
  // Starts with ten zeros, so the answer has ten entries even where the query returned no row for
  // a bucket.
  std::vector<int64_t> retention(10, 0);
  for (const auto& row : ret)
    if (row.bucket >= 0 && row.bucket <= 9) retention[static_cast<size_t>(row.bucket)] = row.sessions;
  // Share of views that reached bucket 9: 12 sessions of 48 views give 25.0. Without views it is
  // 0, which avoids dividing by zero.
  double completion =
      totals.views > 0 ? static_cast<double>(retention[9]) * 100.0 / static_cast<double>(totals.views) : 0;
  // Moves the retention list away, so completion has to be computed before this.
  answers::AssetAnalytics out{.days = days,
                              .views = totals.views,
                              .total_watch_seconds = totals.total_watch_seconds,
                              .avg_watch_seconds = totals.avg_watch_seconds,
                              .avg_rebuffers = totals.avg_rebuffers,
                              .avg_startup_ms = totals.avg_startup_ms,
                              .error_sessions = totals.error_sessions,
                              .completion_pct = completion,
                              .retention = std::move(retention)};
  for (const auto& c : countries) out.by_country.push_back({c.country, c.views});
  for (const auto& d : devices) out.by_device.push_back({d.device, d.views});
  kit::WriteJSON(w, 200, out);
}

}  // namespace vostrel::api
