// Dashboard, reports and the System views through the real server: windows,
// sections on an almost empty platform, capacity falling back to the host's
// disk, the host sample, the update routes with a fake release host, and the
// plays report following the background roll-up.
#include <chrono>
#include <thread>

#include "api/platform/system.h"
#include "e2e/operator/platform_fixture.h"
#include "testproc/tinyserver.h"

using namespace vostrel;
using platformtest::PlatformAPI;
using wire::Json;

// The fake release host has to outlive the API program: it starts first, because its address goes
// into the program's environment, and is deleted last.
class ReportsSystem : public PlatformAPI {
 protected:
  static void SetUpTestSuite() {
    // Only /latest.txt exists, with the body "0.0.1" and a newline; other targets get an empty
    // 404. Content-Length is computed from the body, 6 bytes for the version line, so it stays
    // right if the version text changes.
    rel_ = new testproc::TinyServer([](const std::string& target, const std::string&) {
      std::string body = target == "/latest.txt" ? "0.0.1\n" : "";
      int status = target == "/latest.txt" ? 200 : 404;
      return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\nConnection: close\r\n\r\n" + body;
    });
    StartAPI({{"VOSTREL_RELEASE_BASE", rel_->base()}});
  }
  // This static method hides the base class's one, so the base teardown must be called by hand,
  // and before the host it may still be using goes away.
  static void TearDownTestSuite() {
    PlatformAPI::TearDownTestSuite();
    delete rel_;
  }
  static inline testproc::TinyServer* rel_ = nullptr;
};

// A window is held to between 1 and 365 days: 0 and -3 become 1, 400 becomes 365. A missing or
// non-numeric value falls back to 30 instead of being refused.
TEST_F(ReportsSystem, DashboardWindowsAndSections) {
  struct Case {
    const char* q;
    int64_t days;
  } cases[] = {{"", 30}, {"?days=0", 1}, {"?days=-3", 1}, {"?days=400", 365}, {"?days=abc", 30}, {"?days=7", 7}};
  for (const auto& c : cases) {
    auto r = op_->call("GET", std::string("/v1/platform/dashboard/overview") + c.q);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json.get("days")->as_int(), c.days) << c.q;
  }
  auto o = op_->call("GET", "/v1/platform/dashboard/overview");
  // These checks ask only that a section is present, whatever its value, because other tests may
  // have left rows in the database.
  for (const char* k :
       {"counts", "tenants_by_status", "users_by_role", "assets_by_status", "jobs_by_status", "signups_timeseries",
        "plays_timeseries", "revenue_by_currency", "pending_invoices", "active_subscriptions", "recent_signups"})
    EXPECT_TRUE(o.json.get(k)) << k << " missing: " << o.body;
  EXPECT_TRUE(o.json.get("plays_timeseries")->is_array());
  auto content = op_->call("GET", "/v1/platform/reports/content");
  for (const char* k : {"assets_by_status", "jobs_by_status", "assets", "jobs", "storage_bytes"})
    EXPECT_TRUE(content.json.get(k)) << k;
  auto tenants = op_->call("GET", "/v1/platform/reports/tenants?days=3");
  for (const char* k : {"days", "top_by_storage", "top_by_plays", "by_status", "recent_signups"})
    EXPECT_TRUE(tenants.json.get(k)) << k;
  auto plays = op_->call("GET", "/v1/platform/reports/plays");
  for (const char* k : {"days", "timeseries", "by_country", "by_device", "top_tenants"})
    EXPECT_TRUE(plays.json.get(k)) << k;
}

// The plays report reads roll-ups that the server's background pass keeps:
// events recorded through SQL (as a beacon would) show in the report once
// rolled up, and so do later events of the same session. Every poll asks
// another window, so no kept answer hides the change.
TEST_F(ReportsSystem, PlaysReportFollowsTheRollupOfNewEvents) {
  // The tenant id doubles as its slug, which keeps the slug unique when the database is shared or
  // the test runs again.
  Uuid tenant = Uuid::New(), session = Uuid::New();
  ASSERT_TRUE(db_->Admin("INSERT INTO tenants (id, name, slug) VALUES ('" + tenant.String() + "', 'Rolled', '" +
                         tenant.String() + "')"));
  // Records one event with a fresh asset id; ago is a Postgres interval such as "3 days". A failed
  // ASSERT inside a lambda returns from the lambda only, so the test is marked failed but its
  // caller carries on.
  auto beacon = [&](const Uuid& s, int watched, const char* ago) {
    ASSERT_TRUE(
        db_->Admin("INSERT INTO playback_events (tenant_id, asset_id, session_id, watched, country, device, created_at)"
                   " VALUES ('" +
                   tenant.String() + "', '" + Uuid::New().String() + "', '" + s.String() + "', " +
                   std::to_string(watched) + ", 'NZ', 'tv', now() - interval '" + ago + "')"));
  };
  // Captured by reference and lowered before each request, so the first poll asks for 365 days and
  // the second call of seen continues where the first stopped. Two calls of 100 polls reach 166 at
  // the lowest, above the loop's floor of 100 and far wider than the oldest event's 3 days.
  int days = 366;
  // Whether the tenant's entry and the NZ plays reach plays (and watch) within a bound.
  auto seen = [&](int64_t plays, double watch) {
    // With a 100 ms pause after each miss, a call waits at least 10 seconds before it gives up.
    for (int i = 0; i < 100 && days > 100; ++i) {
      auto r = op_->call("GET", "/v1/platform/reports/plays?days=" + std::to_string(--days));
      EXPECT_EQ(r.status, 200) << r.body;
      const Json* top = r.json.get("top_tenants");
      const Json* countries = r.json.get("by_country");
      if (!top || !countries) return false;
      bool tenant_ok = false, nz_ok = false;
      // Plays and watch time must match exactly, in one and the same row for this tenant.
      for (const Json& t : top->items())
        tenant_ok |= t.get("tenant_id")->as_string() == tenant.String() && t.get("plays")->as_int() == plays &&
                     t.get("watch_seconds")->as_double() == watch;
      // This row is matched by country alone, with no tenant, so another test recording plays from
      // NZ in the same database would upset the count.
      for (const Json& c : countries->items())
        nz_ok |= c.get("key")->as_string() == "NZ" && c.get("plays")->as_int() == plays;
      if (tenant_ok && nz_ok) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  };
  beacon(session, 30, "3 days");
  beacon(session, 60, "2 days");
  // Two events of one session on different days count as one play with 60 seconds watched, not 90:
  // watched is a running figure, not an amount to add up. Waiting here also makes sure the first
  // roll-up is done before the later events arrive.
  EXPECT_TRUE(seen(1, 60));
  // After that roll-up: the session goes on today, and a second one starts.
  beacon(session, 90, "1 second");
  beacon(Uuid::New(), 5, "1 second");
  // The first session now stands at 90 and the new one at 5, giving 2 plays and 95 seconds. Adding
  // up the four events would give 185.
  EXPECT_TRUE(seen(2, 95));
}

TEST_F(ReportsSystem, CapacityHostTelemetryAndVersion) {
  // With no storage nodes left, the node list must be empty while the total is still above zero
  // and parent_local is set.
  ASSERT_TRUE(db_->Admin("DELETE FROM storage_nodes"));
  auto cap = op_->call("GET", "/v1/platform/system/capacity");
  ASSERT_EQ(cap.status, 200) << cap.body;
  const Json* s = cap.json.get("storage");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->get("parent_local") && s->get("parent_local")->as_bool()) << cap.body;
  // A value that is not an integer reads as 0 here and fails the check.
  EXPECT_GT(s->get("total_capacity")->as_int().value_or(0), 0);
  EXPECT_EQ(s->get("nodes")->items().size(), 0u);
  EXPECT_TRUE(cap.json.get("bandwidth")->get("est_monthly"));

  auto host = op_->call("GET", "/v1/platform/system/host");
  ASSERT_EQ(host.status, 200);
  // Ties this test to running on a Linux host.
  EXPECT_EQ(host.str("os"), "linux");
  EXPECT_GT(host.json.get("cpu_cores")->as_int().value_or(0), 0);
  EXPECT_GT(host.json.get("mem_total")->as_int().value_or(0), 0);

  EXPECT_EQ(op_->call("GET", "/v1/platform/system").status, 200);
  auto v = op_->call("GET", "/v1/platform/system/version");
  EXPECT_FALSE(v.json.get("update_available")->as_bool());
  EXPECT_EQ(v.str("channel"), "manual");
}

TEST_F(ReportsSystem, UpdateRoutesAgainstAFakeReleaseHost) {
  // Nothing has been applied yet, so both times are the zero time, sent in full rather than left
  // out. The comparison covers the whole body, including key order and the final newline.
  auto idle = op_->call("GET", "/v1/platform/system/update/status");
  EXPECT_EQ(idle.body,
            "{\"state\":\"idle\",\"started_at\":\"0001-01-01T00:00:00Z\",\"finished_at\":\"0001-01-01T00:00:00Z\"}\n");
  // The version arrives without the newline the host sends after it, and 0.0.1 does not count as
  // newer than the running program.
  auto check = op_->call("GET", "/v1/platform/system/update");
  ASSERT_EQ(check.status, 200) << check.body;
  EXPECT_EQ(check.str("latest"), "0.0.1");
  EXPECT_FALSE(check.json.get("update_available")->as_bool());
  EXPECT_TRUE(check.json.get("checked_at"));
  EXPECT_EQ(check.json.get("apply")->get("state")->as_string(), "idle");
  // A refused apply must not start a run, which is why the state is read once more afterwards and
  // has to be idle still.
  auto apply = op_->call("POST", "/v1/platform/system/update/apply");
  EXPECT_EQ(apply.status, 409);
  EXPECT_EQ(apply.err(), "no update available");
  EXPECT_EQ(op_->call("GET", "/v1/platform/system/update/status").json.get("state")->as_string(), "idle");
}

// Calls the projection directly, so it needs neither the server nor the database.
TEST(MonthProjection, ProjectsFromTheDaysSoFar) {
  using namespace std::chrono;
  // Five in the morning puts the time inside a day that has begun but not ended. That day counts
  // as a full one: on the 10th, 1000 over 10 days gives 100 a day, and 3000 for 30 days.
  auto at = [](int y, unsigned m, unsigned d) { return Time{sys_days{year{y} / month{m} / day{d}} + hours{5}}; };
  auto p = api::platform::ProjectMonth(1000, at(2026, 9, 10));  // 30-day month
  EXPECT_EQ(p.projected, 3000);
  EXPECT_EQ(p.days_in_month, 30);
  auto q = api::platform::ProjectMonth(100, at(2026, 1, 3));  // 31-day month
  // 100 * 31 / 3 is 1033.3, cut to 1033. Rounding the daily rate to 33 first would give 1023.
  EXPECT_EQ(q.projected, 1033);
  EXPECT_EQ(q.days_elapsed, 3);
  // 2028 is a leap year, so February has 29 days; zero usage on the first of the month is accepted
  // as input.
  EXPECT_EQ(api::platform::ProjectMonth(0, at(2028, 2, 1)).days_in_month, 29);
}
