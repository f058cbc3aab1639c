// Installation-wide figures on the platform path. Each test runs in one
// rolled-back transaction that starts from an empty installation, so the
// figures are exact; months and days follow the session's time zone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <ostream>
#include <set>

#include "qb_support.h"

namespace vostrel::store_dashboard_test {
namespace {

using namespace qb;
using qb::bg;

// A platform transaction on an installation emptied for this test only.
struct Empty : PlatformTx {
  // The base opens the transaction before this body runs, so the delete belongs to it and is
  // undone with it.
  Empty(const store::Store& st, db::Pool& pool) : PlatformTx(st, pool) {
    sql(tx, "DELETE FROM tenants");  // every tenant row of every table goes with it
  }
  // The third argument, true, limits the setting to this transaction. set_config is used because
  // SET takes no bind parameters.
  void zone(const std::string& z) { sql(tx, "SELECT set_config('TimeZone', $1, true)", z); }
};

// created and paid are SQL expressions pasted into the statement, so that they can use now(); the
// other values are bound. Without paid the column gets a literal NULL.
Uuid invoice(db::Querier& q, Uuid tenant, const char* status, int64_t cents, const char* currency,
             const std::string& created, std::optional<std::string> paid = std::nullopt) {
  return scalar<Uuid>(
      q,
      "INSERT INTO invoices (tenant_id, plan, amount_cents, currency, gateway, status, created_at, paid_at)"
      " VALUES ($1, 'pro', $2, $3, 'stripe', $4, " +
          created + ", " + paid.value_or("NULL") + ") RETURNING id",
      tenant, cents, std::string(currency), std::string(status));
}

// SQL for "some time in the current month before now", "k months before it".
const std::string kThisMonth = "date_trunc('month', now()) + (now() - date_trunc('month', now())) / 2";
// Counts from the first of the month: months_ago(1, "20 days") is midnight on the 21st of last
// month. Keep plus under 28 days, or the time can slip into the next month when the month is
// February.
std::string months_ago(int k, const char* plus = "5 days") {
  return "date_trunc('month', now()) - interval '" + std::to_string(k) + " months' + interval '" + plus + "'";
}

TEST(PlatformDashboard, OverviewAndCountsBy) {
  VOSTREL_TEST_DB(t);
  store::Store st = t->Store();
  Empty e(st, *t->Pool());
  auto zero = must(e.q.PlatformOverviewCounts(bg()));
  // An empty installation gives zeros, the storage sum included, while the grouped counts give no
  // rows at all.
  EXPECT_EQ(std::tie(zero.tenants, zero.active_tenants, zero.users, zero.active_users, zero.assets, zero.jobs,
                     zero.storage_bytes),
            std::make_tuple(0, 0, 0, 0, 0, 0, 0));
  EXPECT_TRUE(must(e.q.CountTenantsByStatus(bg())).empty());

  // Four tenants: one active, two suspended, one deleted. The different counts make the order by
  // count visible.
  Uuid a = NewTenant(e.tx, "ov-a"), b = NewTenant(e.tx, "ov-b", "suspended");
  NewTenant(e.tx, "ov-c", "deleted");
  NewTenant(e.tx, "ov-d", "suspended");
  struct User {
    Uuid tenant;
    const char* role;
    // Empty means never seen: now() minus a NULL interval is NULL.
    std::optional<std::string> seen_ago;
  };
  int n = 0;
  for (const User& u : {User{a, "owner", "1 day"}, User{a, "viewer", "8 days"}, User{b, "viewer", std::nullopt}})
    sql(e.tx,
        "INSERT INTO users (tenant_id, email, password_hash, role, last_seen_at)"
        " VALUES ($1, $2, 'x', $3, now() - $4::interval)",
        u.tenant, "u" + std::to_string(n++) + "@example.com", std::string(u.role), u.seen_ago);
  Uuid v1 = NewAsset(e.tx, {.tenant = a, .size = 10});
  Uuid v2 = NewAsset(e.tx, {.tenant = b, .size = std::nullopt});
  NewRendition(e.tx, a, v1, 5);
  for (auto [asset, tenant, status] : {std::tuple{v1, a, "ready"}, std::tuple{v2, b, "failed"}})
    sql(e.tx, "INSERT INTO stream_videos (asset_id, tenant_id, status) VALUES ($1, $2, $3)", asset, tenant,
        std::string(status));
  for (const char* s : {"completed", "completed", "failed"})
    sql(e.tx, "INSERT INTO jobs (tenant_id, asset_id, status) VALUES ($1, $2, $3)", a, v1, std::string(s));

  auto c = must(e.q.PlatformOverviewCounts(bg()));
  // tenants is 3 because the deleted one is left out. active_users is 1: the user seen a day ago
  // counts, the one seen 8 days ago and the one never seen do not. storage_bytes is 10 + 5 = 15,
  // the rendition included and the unknown size taken as nothing.
  EXPECT_EQ(std::tie(c.tenants, c.active_tenants, c.users, c.active_users, c.assets, c.jobs, c.storage_bytes),
            std::make_tuple(3, 1, 3, 1, 2, 3, 15));

  auto tenants = must(e.q.CountTenantsByStatus(bg()));
  // Unlike the overview, this grouping has a row for deleted tenants too: suspended 2, active 1,
  // deleted 1. The last two tie, so only the first row is checked.
  ASSERT_EQ(tenants.size(), 3u);
  EXPECT_EQ(tenants[0].key, "suspended");  // largest count first
  EXPECT_EQ(tenants[0].count, 2);
  auto roles = must(e.q.CountUsersByRole(bg()));
  ASSERT_EQ(roles.size(), 2u);
  EXPECT_EQ(roles[0].key, "viewer");
  auto videos = must(e.q.CountAssetsByStatus(bg()));
  // "ready" and "failed" have one video each, so their order is left open.
  EXPECT_EQ(videos.size(), 2u);
  auto jobs = must(e.q.CountJobsByStatus(bg()));
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].key, "completed");
  EXPECT_EQ(jobs[0].count, 2);
}

TEST(PlatformBilling, RevenueByCreationMonthEarningsByPaymentTime) {
  VOSTREL_TEST_DB(t);
  store::Store st = t->Store();
  Empty e(st, *t->Pool());
  Uuid a = NewTenant(e.tx, "rev-a"), b = NewTenant(e.tx, "rev-b");
  const std::string paid_recently = "now() - interval '1 hour'";
  invoice(e.tx, a, "paid", 100, "USD", kThisMonth, paid_recently);
  invoice(e.tx, b, "paid", 50, "USD", kThisMonth, paid_recently);
  invoice(e.tx, a, "pending", 70, "USD", kThisMonth);
  invoice(e.tx, a, "paid", 30, "EUR", kThisMonth, paid_recently);
  // The row that tells the two views apart: revenue by month puts it in last month, earnings by
  // payment time count it as recent.
  invoice(e.tx, b, "paid", 200, "USD", months_ago(1, "20 days"), paid_recently);  // created last month, paid now
  invoice(e.tx, a, "failed", 10, "GBP", months_ago(2));
  invoice(e.tx, a, "paid", 999, "USD", months_ago(3), "now() - interval '40 days'");

  // Gives the number of distinct months and the rows without their dates, since the dates depend
  // on the day the test runs. The order of the rows is kept.
  auto months = [&](int32_t n) {
    std::vector<std::tuple<std::string, int64_t, int64_t>> out;
    std::set<Time> distinct;
    for (auto& r : must(e.q.RevenueByMonth(bg(), n))) {
      distinct.insert(r.month);
      out.emplace_back(r.currency, r.paid_cents, r.paid_count);
    }
    return std::make_pair(distinct.size(), out);
  };
  using Rows = std::vector<std::tuple<std::string, int64_t, int64_t>>;
  // The argument counts calendar months including the current one, so 0 gives nothing and 1 gives
  // this month alone: USD 100 + 50 = 150 from two invoices, without the pending 70. Within a month
  // the currencies come in alphabetical order.
  EXPECT_EQ(months(0).second, Rows{});
  EXPECT_EQ(months(1), std::make_pair(size_t{1}, Rows{{"EUR", 30, 1}, {"USD", 150, 2}}));
  // Oldest month first; a month with only a failed invoice gives 0 and 0.
  EXPECT_EQ(months(3),
            std::make_pair(size_t{3}, Rows{{"GBP", 0, 0}, {"USD", 200, 1}, {"EUR", 30, 1}, {"USD", 150, 2}}));

  // Last month only the second tenant has a paid invoice. This month both have, and the first
  // counts once although it paid in USD and in EUR.
  auto paying = must(e.q.PayingTenantsByMonth(bg(), 3));
  ASSERT_EQ(paying.size(), 2u);  // no row for the month without a paid invoice
  EXPECT_EQ(paying[0].tenants, 1);
  EXPECT_EQ(paying[1].tenants, 2);
  EXPECT_LT(paying[0].month, paying[1].month);

  auto earnings = must(e.q.EstimatedEarningsByCurrency(bg()));
  ASSERT_EQ(earnings.size(), 2u);
  EXPECT_EQ(earnings[0].currency, "USD");
  EXPECT_EQ(earnings[0].cents, 350);  // by payment time: last month's invoice counts, the 40-day-old one not
  EXPECT_EQ(earnings[1].cents, 30);
  // Also by payment time: the 999 was created well over 60 days ago but paid 40 days ago, so it is
  // in. 100 + 50 + 200 + 999 = 1349 from four invoices.
  auto rev = must(e.q.RevenueByCurrency(bg(), 60));
  ASSERT_FALSE(rev.empty());
  EXPECT_EQ(rev[0].cents, 1349);
  EXPECT_EQ(rev[0].count, 4);

  std::map<std::string, std::pair<int64_t, int64_t>> status;
  // The cents are added across currencies here: paid is 100 + 50 + 30 + 200 + 999 = 1379.
  for (auto& r : must(e.q.InvoiceStatusCounts(bg()))) status[r.status] = {r.count, r.cents};
  EXPECT_EQ(status, (std::map<std::string, std::pair<int64_t, int64_t>>{
                        {"failed", {1, 10}}, {"paid", {5, 1379}}, {"pending", {1, 70}}}));
  EXPECT_EQ(must(e.q.CountPendingInvoices(bg())), 1);

  // Seven invoices exist, newest first, so offset 6 leaves one: the oldest by creation, the 999.
  auto page = must(e.q.ListAllInvoices(bg(), {.limit = 2, .offset = 0}));
  ASSERT_EQ(page.size(), 2u);
  EXPECT_GE(page[0].created_at, page[1].created_at);
  EXPECT_EQ(must(e.q.ListAllInvoices(bg(), {.limit = 10, .offset = 6})).size(), 1u);
  EXPECT_EQ(must(e.q.ListAllInvoices(bg(), {.limit = 10, .offset = 6}))[0].amount_cents, 999);
  // A negative limit is a failure, not an empty page. Keep it last: an error from the server
  // aborts the PostgreSQL transaction, and later queries in it would fail too.
  EXPECT_FALSE(e.q.ListAllInvoices(bg(), {.limit = -1, .offset = 0}));
}

TEST(PlatformBilling, MonthsFollowTheSessionTimeZone) {
  VOSTREL_TEST_DB(t);
  store::Store st = t->Store();
  Empty e(st, *t->Pool());
  Uuid a = NewTenant(e.tx, "tz-a");
  // 00:30 UTC on the first of a month two months back, and ten days later.
  const std::string first = "(date_trunc('month', now() AT TIME ZONE 'UTC') - interval '2 months') AT TIME ZONE 'UTC'";
  // Both rows of a table share a month in UTC, but the first lies so close to its start that a
  // zone behind UTC moves it into the month before. The invoices have the same payment time, so a
  // second month can come only from the creation time.
  for (const char* plus : {"30 minutes", "10 days"}) {
    invoice(e.tx, a, "paid", 1, "USD", first + " + interval '" + plus + "'", "now()");
    sql(e.tx,
        "INSERT INTO usage_records (tenant_id, metric, quantity, created_at) VALUES ($1, 'egress_bytes', 1, " + first +
            " + $2::interval)",
        a, std::string(plus));
  }
  struct Case {
    const char* zone;
    size_t months;
  };
  // 00:30 UTC on the first is still the evening before in New York, so the rows fall into two
  // months there. In Tokyo it is 09:30 on the same day, and they stay in one.
  for (const Case& c : {Case{"UTC", 1}, Case{"America/New_York", 2}, Case{"Asia/Tokyo", 1}}) {
    // The rows stay as they are; only the session's zone changes, within the same transaction, and
    // the reports group them anew.
    e.zone(c.zone);
    EXPECT_EQ(must(e.q.RevenueByMonth(bg(), 12)).size(), c.months) << c.zone;
    EXPECT_EQ(must(e.q.PayingTenantsByMonth(bg(), 12)).size(), c.months) << c.zone;
    EXPECT_EQ(must(e.q.EgressByMonth(bg(), 12)).size(), c.months) << c.zone;
  }
}

TEST(PlatformBilling, EgressWindows) {
  VOSTREL_TEST_DB(t);
  store::Store st = t->Store();
  Empty e(st, *t->Pool());
  Uuid a = NewTenant(e.tx, "eg-a"), b = NewTenant(e.tx, "eg-b");
  // at is an SQL expression pasted into the statement; the rest is bound.
  auto add = [&](Uuid tenant, const char* metric, int64_t n, const std::string& at) {
    sql(e.tx, "INSERT INTO usage_records (tenant_id, metric, quantity, created_at) VALUES ($1, $2, $3, " + at + ")",
        tenant, std::string(metric), n);
  };
  add(a, "egress_bytes", 100, "now() - interval '1 hour'");
  add(b, "egress_bytes", 10, "now() - interval '3 days'");
  // Another metric inside every window but the empty one: if it leaked into a sum, the totals
  // below would be off by 5000.
  add(a, "transcode_seconds", 5000, "now() - interval '1 hour'");
  add(a, "egress_bytes", 1, "now() - interval '20 days'");
  // 3 << 40 does not fit in 32 bits, so the sum must be 64 bits wide all the way. The second of
  // last month is at least 27 days back, outside the 21-day window.
  add(b, "egress_bytes", int64_t{3} << 40, months_ago(1, "1 day"));
  // The windows are rolling days: none for 0, then 100, then 100 + 10 with the row of 3 days ago,
  // then one more with the row of 20 days ago.
  EXPECT_EQ(must(e.q.EgressTotal(bg(), 0)), 0);
  EXPECT_EQ(must(e.q.EgressTotal(bg(), 1)), 100);
  EXPECT_EQ(must(e.q.EgressTotal(bg(), 7)), 110);
  EXPECT_EQ(must(e.q.EgressTotal(bg(), 21)), 111);
  // Whether the rows of 3 and 20 days ago belong to the current month depends on the date of the
  // run, so the expected value is read from the rows.
  int64_t this_month =
      scalar<int64_t>(e.tx,
                      "SELECT coalesce(sum(quantity), 0)::bigint FROM usage_records WHERE metric = 'egress_bytes'"
                      " AND created_at >= date_trunc('month', now())");
  EXPECT_EQ(must(e.q.EgressThisMonth(bg())), this_month);
  // Two months hold every egress row whatever the date, but how the rows split between them
  // varies. So the test checks the sum and not the single months.
  auto by_month = must(e.q.EgressByMonth(bg(), 2));
  ASSERT_FALSE(by_month.empty());
  int64_t total = 0;
  for (auto& r : by_month) total += r.bytes;
  EXPECT_EQ(total, (int64_t{3} << 40) + 111);
}

TEST(PlatformDashboard, PlaysSessionsAndRankings) {
  VOSTREL_TEST_DB(t);
  store::Store st = t->Store();
  Empty e(st, *t->Pool());
  Uuid a = NewTenant(e.tx, "plays-a"), b = NewTenant(e.tx, "plays-b");
  NewTenant(e.tx, "plays-idle");
  // watched is the running total of the session, not the time since its last event, so readers
  // take the largest value of a session instead of adding up.
  auto beacon = [&](Uuid tenant, Uuid session, double watched, const std::string& country, const std::string& device,
                    const std::string& ago = "1 hour") {
    sql(e.tx,
        "INSERT INTO playback_events (tenant_id, asset_id, session_id, watched, country, device, created_at)"
        " VALUES ($1, $2, $3, $4, $5, $6, now() - $7::interval)",
        tenant, Uuid::New(), session, watched, country, device, ago);
  };
  Uuid s1 = Uuid::New(), s2 = Uuid::New(), s3 = Uuid::New();
  // One session that counts as 60 seconds, not as 15 + 30 + 45 + 60 = 150.
  for (double w : {15.0, 30.0, 45.0, 60.0}) beacon(a, s1, w, "DE", "desktop");
  beacon(a, s2, 10, "", "", "2 days");         // also counts, without country or device
  beacon(a, s2, 12, "FR", "mobile", "1 day");  // the same session on a second day
  beacon(b, s3, 500, "DE", "tv");
  beacon(b, Uuid::New(), 9999, "DE", "tv", "40 days");  // outside the window
  // Returns the number of events taken in: four of s1, two of s2, one of s3 and the 40-day-old
  // one. The age of an event does not keep it out of the roll-up.
  EXPECT_EQ(must(e.q.RollupPlaybackEvents(bg(), 1000)), 8);

  // Ranked by plays, not by time watched: the first tenant leads with 2 plays and 72 seconds over
  // 1 play and 500 seconds. A tenant without plays is absent.
  auto top = must(e.q.TopTenantsByPlays(bg(), {.days = 30, .limit = 10}));
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(top[0].tenant_id, a);
  EXPECT_EQ(top[0].plays, 2);
  EXPECT_DOUBLE_EQ(top[0].watch_seconds, 72);  // 60 (largest of s1) + 12 (largest of s2)
  EXPECT_EQ(top[1].tenant_name, "plays-b");
  EXPECT_DOUBLE_EQ(top[1].watch_seconds, 500);
  EXPECT_EQ(must(e.q.TopTenantsByPlays(bg(), {.days = 30, .limit = 1})).size(), 1u);
  EXPECT_TRUE(must(e.q.TopTenantsByPlays(bg(), {.days = 30, .limit = 0})).empty());

  int64_t plays = 0;
  auto days = must(e.q.PlaysTimeseries(bg(), 30));
  for (auto& d : days) plays += d.plays;
  EXPECT_EQ(plays, 4);  // s2 counts once on each of its two days

  std::map<std::string, int64_t> countries, devices;
  for (auto& r : must(e.q.PlaysByCountry(bg(), 30))) countries[r.key] = r.plays;
  for (auto& r : must(e.q.PlaysByDevice(bg(), 30))) devices[r.key] = r.plays;
  // "DE" counts s1 and s3 once each, however many events they sent. The event of s2 without a
  // country adds no row with an empty key.
  EXPECT_EQ(countries, (std::map<std::string, int64_t>{{"DE", 2}, {"FR", 1}}));
  EXPECT_EQ(devices, (std::map<std::string, int64_t>{{"desktop", 1}, {"mobile", 1}, {"tv", 1}}));

  // 21 further countries, "AX" to "UX", make 23 with "DE" and "FR". The report stops at 20, and
  // "DE" stays first with two plays against one.
  for (int i = 0; i < 21; ++i) beacon(b, Uuid::New(), 1, std::string{char('A' + i), 'X'}, "desktop");
  must(e.q.RollupPlaybackEvents(bg(), 1000));
  EXPECT_EQ(must(e.q.PlaysByCountry(bg(), 30)).size(), 20u);
  EXPECT_EQ(must(e.q.PlaysByCountry(bg(), 30))[0].key, "DE");
}

// The content figures add up tenant_counts, which triggers keep: after
// inserts, updates that move sizes, statuses and tenants, and deletes (also a
// tenant's cascading one) they equal counts over the rows themselves.
TEST(PlatformDashboard, CountsFollowEveryWrite) {
  VOSTREL_TEST_DB(t);
  store::Store st = t->Store();
  Empty e(st, *t->Pool());
  Uuid a = NewTenant(e.tx, "cnt-a"), b = NewTenant(e.tx, "cnt-b"), gone = NewTenant(e.tx, "cnt-gone");
  // One line of text from the rows themselves: assets, bytes, jobs, asset statuses, job statuses,
  // source bytes by tenant. In PostgreSQL + binds tighter than ||, so the two byte sums are added
  // before they are joined to the text. Rendition bytes are in the overall sum but not in the list
  // by tenant.
  auto raw = [&] {
    return scalar<std::string>(
        e.tx,
        "SELECT (SELECT count(*) FROM assets) || ' ' ||"
        " (SELECT coalesce(sum(size_bytes), 0) FROM assets) + (SELECT coalesce(sum(bytes), 0) FROM rendition_outputs)"
        " || ' ' || (SELECT count(*) FROM jobs) || ' ' ||"
        " coalesce((SELECT string_agg(status || '=' || n, ',' ORDER BY status) FROM"
        "  (SELECT status, count(*) AS n FROM stream_videos GROUP BY 1) v), '') || ' ' ||"
        " coalesce((SELECT string_agg(status || '=' || n, ',' ORDER BY status) FROM"
        "  (SELECT status, count(*) AS n FROM jobs GROUP BY 1) j), '') || ' ' ||"
        " coalesce((SELECT string_agg(tenant_id || '=' || b, ',' ORDER BY tenant_id) FROM"
        "  (SELECT tenant_id, coalesce(sum(size_bytes), 0) AS b FROM assets GROUP BY 1) s), '')");
  };
  // The same text built from the reports. Separators and order must match raw() exactly, or the
  // comparison fails for its format alone.
  auto report = [&] {
    auto c = must(e.q.PlatformOverviewCounts(bg()));
    auto by = [](std::vector<store::CountByStringRow> rows) {
      // The reports come ordered by count; sorting by key gives the order that raw() uses.
      std::sort(rows.begin(), rows.end(), [](auto& x, auto& y) { return x.key < y.key; });
      std::string out;
      for (auto& r : rows) out += (out.empty() ? "" : ",") + r.key + "=" + std::to_string(r.count);
      return out;
    };
    // The limit is far above the three tenants here, so the ranking is not cut short.
    auto top = must(e.q.TopTenantsByStorage(bg(), 100));
    // PostgreSQL orders uuids by their bytes, which is also the order of their lowercase hex text.
    std::sort(top.begin(), top.end(), [](auto& x, auto& y) { return x.tenant_id.String() < y.tenant_id.String(); });
    std::string tops;
    for (auto& r : top) tops += (tops.empty() ? "" : ",") + r.tenant_id.String() + "=" + std::to_string(r.bytes);
    return std::to_string(c.assets) + " " + std::to_string(c.storage_bytes) + " " + std::to_string(c.jobs) + " " +
           by(must(e.q.CountAssetsByStatus(bg()))) + " " + by(must(e.q.CountJobsByStatus(bg()))) + " " + tops;
  };
  // With no content both are "0 0 0" followed by three empty fields, which checks the zero case
  // and the format together.
  EXPECT_EQ(report(), raw());
  Uuid v1 = NewAsset(e.tx, {.tenant = a, .size = 100});
  Uuid v2 = NewAsset(e.tx, {.tenant = a, .size = std::nullopt});
  Uuid v3 = NewAsset(e.tx, {.tenant = b, .size = 7});
  Uuid v4 = NewAsset(e.tx, {.tenant = gone, .size = 1000});
  NewRendition(e.tx, a, v1, 50);
  NewRendition(e.tx, gone, v4, 500);
  for (auto [asset, tenant] : {std::pair{v1, a}, std::pair{v2, a}, std::pair{v3, b}, std::pair{v4, gone}}) {
    sql(e.tx, "INSERT INTO stream_videos (asset_id, tenant_id, status) VALUES ($1, $2, 'probing')", asset, tenant);
    sql(e.tx, "INSERT INTO jobs (tenant_id, asset_id, status) VALUES ($1, $2, 'queued')", tenant, asset);
  }
  // Four assets with 100 + 7 + 1000 source bytes and 50 + 500 rendition bytes, so the line begins
  // "4 1657 4 probing=4 queued=4".
  EXPECT_EQ(report(), raw());
  // The steps build on one another and must keep their order. At the end two assets are left with
  // 250 + 3 source bytes and 50 rendition bytes, 303 in all.
  struct Step {
    const char* what;
    std::string sql;
  } steps[] = {
      {"a size changes", "UPDATE assets SET size_bytes = 250 WHERE id = '" + v1.String() + "'"},
      {"a size appears", "UPDATE assets SET size_bytes = 3 WHERE id = '" + v2.String() + "'"},
      {"statuses move", "UPDATE stream_videos SET status = 'ready' WHERE tenant_id = '" + a.String() + "'"},
      {"jobs finish", "UPDATE jobs SET status = 'completed' WHERE tenant_id <> '" + b.String() + "'"},
      {"a write that changes no count", "UPDATE assets SET name = 'renamed'"},
      {"an asset goes", "DELETE FROM assets WHERE id = '" + v3.String() + "'"},
      {"a tenant goes", "DELETE FROM tenants WHERE id = '" + gone.String() + "'"},
  };
  // Compared after each step, so a wrong count is reported with the write that caused it and
  // cannot be evened out by a later one.
  for (const Step& s : steps) {
    sql(e.tx, s.sql);
    EXPECT_EQ(report(), raw()) << s.what;
  }
  EXPECT_EQ(must(e.q.TopTenantsByStorage(bg(), 10)).size(), 1u);  // b has no assets left
}

// The plays reports read roll-ups; these are their definitions over the raw
// events (distinct sessions with an event in the rolling window), each
// answer as one text so a difference shows whole.
struct RawPlays {
  // Each is a list of key=value items joined by commas and sorted by key. In tenants the value is
  // plays, a slash and the seconds watched, such as 2/72.000.
  std::string series, tenants, countries, devices;
  bool operator==(const RawPlays&) const = default;
};
// GoogleTest prints both sides of a failed comparison through this operator.
std::ostream& operator<<(std::ostream& o, const RawPlays& r) {
  return o << "series " << r.series << "\ntenants " << r.tenants << "\ncountries " << r.countries << "\ndevices "
           << r.devices;
}

// days is bound as $1 in each of the four queries. The fragment in begins and ends with a space
// because it is joined directly to the text around it.
RawPlays rawPlays(db::Querier& q, int32_t days) {
  const std::string in = " FROM playback_events WHERE created_at >= now() - make_interval(days => $1) ";
  // string_agg over no rows is NULL; coalesce turns it into the empty text that reportPlays gives
  // for no rows.
  auto text = [&](const std::string& sql) {
    return scalar<std::string>(q, "SELECT coalesce((" + sql + "), '')", days);
  };
  // The definitions: a session counts once on each day it has an event, and once for each country
  // or device it was seen with. By tenant it counts once for the whole window, with its largest
  // watched value inside the window.
  return {
      text("SELECT string_agg(extract(epoch FROM day)::bigint || '=' || n, ',' ORDER BY day) FROM ("
           "SELECT date_trunc('day', created_at) AS day, count(DISTINCT session_id) AS n" +
           in + "GROUP BY 1) x"),
      text("SELECT string_agg(tenant_id || '=' || n || '/' || round(w::numeric, 3), ',' ORDER BY tenant_id) FROM ("
           "SELECT tenant_id, count(*) AS n, sum(w) AS w FROM (SELECT tenant_id, session_id, max(watched) AS w" +
           in + "GROUP BY 1, 2) s GROUP BY 1) x"),
      text("SELECT string_agg(country || '=' || n, ',' ORDER BY country) FROM ("
           "SELECT country, count(DISTINCT session_id) AS n" +
           in + "AND country <> '' GROUP BY 1) x"),
      text("SELECT string_agg(device || '=' || n, ',' ORDER BY device) FROM ("
           "SELECT device, count(DISTINCT session_id) AS n" +
           in + "AND device <> '' GROUP BY 1) x"),
  };
}

// Must write every item exactly as rawPlays does: days as epoch seconds, three decimals for the
// time watched, lists sorted by key.
RawPlays reportPlays(const store::Queries& q, int32_t days) {
  RawPlays r;
  auto add = [](std::string& to, const std::string& item) { to += (to.empty() ? "" : ",") + item; };
  for (auto& d : must(q.PlaysTimeseries(bg(), days)))
    add(r.series, std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d.day.time_since_epoch()).count()) +
                      "=" + std::to_string(d.plays));
  // The limit is far above the number of tenants in use, as a shortened ranking could not equal
  // the raw events.
  auto top = must(q.TopTenantsByPlays(bg(), {.days = days, .limit = 1000}));
  std::sort(top.begin(), top.end(), [](auto& a, auto& b) { return a.tenant_id.String() < b.tenant_id.String(); });
  for (auto& t : top) {
    char w[64];
    // Keeps trailing zeros as round(..., 3) does on a numeric, so 72 is written 72.000 on both
    // sides.
    std::snprintf(w, sizeof w, "%.3f", t.watch_seconds);
    add(r.tenants, t.tenant_id.String() + "=" + std::to_string(t.plays) + "/" + w);
  }
  // PlaysByCountry returns at most 20 rows, so this comparison holds only for events with no more
  // countries than that; the data below has three.
  for (auto [to, rows] : {std::pair{&r.countries, must(q.PlaysByCountry(bg(), days))},
                          std::pair{&r.devices, must(q.PlaysByDevice(bg(), days))}}) {
    std::sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.key < b.key; });
    for (auto& k : rows) add(*to, k.key + "=" + std::to_string(k.plays));
  }
  return r;
}

TEST(PlatformDashboard, PlaysRollupsMatchTheEventsBeforeAndAfterLaterEvents) {
  VOSTREL_TEST_DB(t);
  store::Store st = t->Store();
  Empty e(st, *t->Pool());
  std::vector<Uuid> tenants;
  for (int i = 0; i < 4; ++i) tenants.push_back(NewTenant(e.tx, "rollup-" + std::to_string(i)));
  // Sessions of 1 to 4 events, a few hours apart (so some cross midnight and
  // the start of a window), over 12 days; watched grows within a session, and
  // a session may change country or device, or have neither.
  const char* countries[] = {"DE", "US", "", "FR"};
  const char* devices[] = {"desktop", "mobile", "tv", ""};
  std::vector<std::pair<Uuid, Uuid>> sessions;  // tenant, session
  // k picks the country and, at a third of the pace, the device, so they do not change in step: k
  // = 7 gives countries[3], "FR", and devices[2], "tv".
  auto beacon = [&](Uuid tenant, Uuid session, double watched, int k, double hours_ago) {
    sql(e.tx,
        "INSERT INTO playback_events (tenant_id, asset_id, session_id, watched, country, device, created_at)"
        " VALUES ($1, $2, $3, $4, $5, $6, now() - make_interval(secs => $7))",
        tenant, Uuid::New(), session, watched, std::string(countries[k % 4]), std::string(devices[(k / 3) % 4]),
        hours_ago * 3600);
  };
  for (int s = 0; s < 60; ++s) {
    // Sessions go to the first three tenants in turn; the fourth stays without events until after
    // the roll-up.
    Uuid tenant = tenants[static_cast<size_t>(s % 3)], session = Uuid::New();
    sessions.emplace_back(tenant, session);
    // The remainder of s * 4.7 by 288 hours, plus 2: session 59 starts 2 + 277.3 = 279.3 hours
    // ago. Later events of a session lie nearer to now but still in the past: session 3 starts
    // 16.1 hours ago and its fourth event is 5.6 hours ago.
    double start = 2 + (s * 4.7) - int(s * 4.7 / 288) * 288;  // hours ago, within 12 days
    int events = 1 + s % 4;
    // watched grows by 10 with each event: session 3 sends 13, 23, 33 and 43. The third event uses
    // the next k, so it has another country, and a fourth one goes back to the first.
    for (int i = 0; i < events; ++i) beacon(tenant, session, 10.0 * (i + 1) + s, s + (i == 2 ? 1 : 0), start - i * 3.5);
  }
  // Two roll-ups of a few events each, then the rest: sessions span batches.
  EXPECT_EQ(must(e.q.RollupPlaybackEvents(bg(), 7)), 7);
  // Each call goes on where the last one stopped, so the second batch of 7 holds other events. A
  // call that finds nothing new returns 0.
  EXPECT_EQ(must(e.q.RollupPlaybackEvents(bg(), 7)), 7);
  must(e.q.RollupPlaybackEvents(bg(), 100000));
  EXPECT_EQ(must(e.q.RollupPlaybackEvents(bg(), 100000)), 0);
  // The 30-day window holds every event. The shorter ones begin in the middle of a day and can cut
  // a session in two, where a sum over whole days would go wrong.
  for (int32_t days : {1, 2, 5, 30}) EXPECT_EQ(reportPlays(e.q, days), rawPlays(e.tx, days)) << days << " days";

  // Events after the roll-up: known sessions seen again (now, in another
  // country, watched further), a new session of the fourth tenant. Until
  // the next roll-up the whole days do not have them yet; after it, all do.
  for (size_t i = 0; i < sessions.size(); i += 5)
    beacon(sessions[i].first, sessions[i].second, 500 + double(i), int(i) + 1, 0.01);
  beacon(tenants[3], Uuid::New(), 42, 0, 0.02);
  // Shows that the late events do change the answer; otherwise the equality after the next roll-up
  // would prove nothing.
  EXPECT_NE(reportPlays(e.q, 30), rawPlays(e.tx, 30));
  // Every fifth of the 60 sessions gives 12 events, and the new session gives one more.
  EXPECT_EQ(must(e.q.RollupPlaybackEvents(bg(), 100000)), 13);
  for (int32_t days : {1, 2, 5, 30}) EXPECT_EQ(reportPlays(e.q, days), rawPlays(e.tx, days)) << days << " days";

  // Pruning drops only what no window reaches.
  beacon(tenants[0], Uuid::New(), 1, 0, 400 * 24);
  must(e.q.RollupPlaybackEvents(bg(), 100000));
  // Taken after the 400-day-old event is rolled up and before pruning, so a difference can come
  // only from the pruning.
  auto before = reportPlays(e.q, 365);
  must(e.q.PrunePlaybackRollups(bg()));
  EXPECT_EQ(reportPlays(e.q, 365), before);
  EXPECT_EQ(reportPlays(e.q, 30), rawPlays(e.tx, 30));
  // The session of 400 days ago must be gone. The limit lies two days beyond the 365-day window
  // compared above.
  EXPECT_EQ(scalar<int64_t>(e.tx, "SELECT count(*) FROM playback_sessions WHERE last_at < now() - interval '367 days'"),
            0);
}

TEST(PlatformDashboard, StorageRankingAndSignups) {
  VOSTREL_TEST_DB(t);
  store::Store st = t->Store();
  Empty e(st, *t->Pool());
  Uuid big = NewTenant(e.tx, "big"), small = NewTenant(e.tx, "small");
  NewTenant(e.tx, "no-assets");
  NewAsset(e.tx, {.tenant = big, .size = 700});
  NewAsset(e.tx, {.tenant = big, .size = 300});
  NewAsset(e.tx, {.tenant = small, .size = std::nullopt});
  NewAsset(e.tx, {.tenant = small, .size = 5});
  // 700 + 300 = 1000 for the first tenant. An unknown size adds nothing, so the second has 5.
  auto top = must(e.q.TopTenantsByStorage(bg(), 10));
  ASSERT_EQ(top.size(), 2u);  // the tenant without assets is absent
  EXPECT_EQ(top[0].tenant_id, big);
  EXPECT_EQ(top[0].bytes, 1000);
  EXPECT_EQ(top[1].bytes, 5);
  EXPECT_TRUE(must(e.q.TopTenantsByStorage(bg(), 0)).empty());

  // Moves one signup out of both the newest two and the 7-day window. The other two were created
  // in this same transaction, so their order is left open.
  sql(e.tx, "UPDATE tenants SET created_at = now() - interval '10 days' WHERE id = $1", big);
  auto recent = must(e.q.RecentSignups(bg(), 2));
  ASSERT_EQ(recent.size(), 2u);
  for (auto& r : recent) EXPECT_NE(r.tenant_name, "big");
  int64_t week = 0;
  for (auto& d : must(e.q.TenantSignupsTimeseries(bg(), 7))) week += d.count;
  EXPECT_EQ(week, 2);
  EXPECT_EQ(must(e.q.CountActiveSubscriptions(bg())), 0);
  // The count goes from 0 to 1 with the active row; before it, no tenant had a subscription.
  sql(e.tx, "INSERT INTO subscriptions (tenant_id, plan, gateway, status) VALUES ($1, 'pro', 'stripe', 'active')", big);
  EXPECT_EQ(must(e.q.CountActiveSubscriptions(bg())), 1);
}

}  // namespace
}  // namespace vostrel::store_dashboard_test
