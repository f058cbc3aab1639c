// Usage sums per tenant and metric, daily series in the session's time zone.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <tuple>

#include "qb_support.h"

namespace vostrel::store_usage_test {
namespace {

using namespace qb;
using qb::bg;

// A row at `at` plus an interval text.
void record(db::Querier& q, Uuid tenant, const std::string& metric, int64_t n, Time at, const std::string& plus) {
  sql(q,
      "INSERT INTO usage_records (tenant_id, metric, quantity, created_at) VALUES ($1, $2, $3, $4::timestamptz + "
      "$5::interval)",
      tenant, metric, n, at, plus);
}

TEST(Usage, SumsSinceABoundPerMetricAndTenant) {
  VOSTREL_TEST_DB(t);
  store::Store st = t->Store();
  db::Pool& pool = *t->Pool();
  Uuid a = NewTenant(pool, "usage-a"), b = NewTenant(pool, "usage-b"), quiet = NewTenant(pool, "usage-quiet");
  const Time bound = scalar<Time>(pool, "SELECT date_trunc('second', now()) - interval '10 days'");
  record(pool, a, "transcode_seconds", 30, bound, "0");  // exactly at the bound
  record(pool, a, "transcode_seconds", 12, bound, "1 day");
  record(pool, a, "egress_bytes", 1000, bound, "2 days");
  record(pool, a, "egress_bytes", 7, bound, "-1 microsecond");  // just before it
  record(pool, b, "egress_bytes", 555, bound, "1 day");
  std::map<std::string, int64_t> got;
  InTenant(st, a, [&](store::Queries& q) {
    must(q.InsertUsageRecord(bg(), {a, "egress_bytes", 1, "job-1"}));
    for (auto& r : must(q.SumUsageSince(bg(), {a, bound}))) got[r.metric] = r.total;
  });
  EXPECT_EQ(got, (std::map<std::string, int64_t>{{"transcode_seconds", 42}, {"egress_bytes", 1001}}));
  // On the platform path the query's own filter keeps other tenants out.
  got.clear();
  for (auto& r : must(Q(st).SumUsageSince(bg(), {a, bound}))) got[r.metric] = r.total;
  EXPECT_EQ(got["egress_bytes"], 1001);
  EXPECT_TRUE(must(Q(st).SumUsageSince(bg(), {quiet, bound})).empty());
  // Inside b's transaction a row for a is refused.
  EXPECT_EQ(TenantError(st, b,
                        [&](store::Queries& q) {
                          return q.InsertUsageRecord(bg(), {a, "egress_bytes", 1, ""});
                        })
                .sqlstate(),
            "42501");
}

TEST(Usage, DailySeriesBucketInTheSessionZoneWithInclusiveBounds) {
  VOSTREL_TEST_DB(t);
  store::Store st = t->Store();
  db::Pool& pool = *t->Pool();
  Uuid a = NewTenant(pool, "usage-days");
  // m: a UTC midnight five days ago. Events at m-1h, m+1h (two metrics), m+1d.
  const Time m =
      scalar<Time>(pool, "SELECT (date_trunc('day', now() AT TIME ZONE 'UTC') - interval '5 days') AT TIME ZONE 'UTC'");
  auto at = [&](const char* offset, const char* metric, int64_t n) {
    sql(pool,
        "INSERT INTO usage_records (tenant_id, metric, quantity, created_at) VALUES ($1, $2, $3, $4::timestamptz + "
        "$5::interval)",
        a, std::string(metric), n, m, std::string(offset));
  };
  at("-1 hour", "egress_bytes", 1);
  at("1 hour", "egress_bytes", 2);
  at("1 hour", "transcode_seconds", 3);
  at("1 day", "egress_bytes", 4);

  using Key = std::tuple<Time, std::string>;
  struct Case {
    const char* zone;
    std::map<Key, int64_t> want;
  };
  using namespace std::chrono;
  const Case cases[] = {
      {"UTC",
       {{{m - days(1), "egress_bytes"}, 1},
        {{m, "egress_bytes"}, 2},
        {{m, "transcode_seconds"}, 3},
        {{m + days(1), "egress_bytes"}, 4}}},
      // UTC-5: days start at the zone's own midnight, 05:00 UTC.
      {"Etc/GMT+5",
       {{{m - days(1) + hours(5), "egress_bytes"}, 3},
        {{m - days(1) + hours(5), "transcode_seconds"}, 3},
        {{m + hours(5), "egress_bytes"}, 4}}},
  };
  for (const Case& c : cases) {
    PlatformTx tx(st, pool);
    sql(tx.tx, "SELECT set_config('TimeZone', $1, true)", std::string(c.zone));
    std::map<Key, int64_t> since, between;
    Time prev = Time::min();
    for (auto& r : must(tx.q.DailyUsageSince(bg(), {a, m - hours(1)}))) {
      EXPECT_GE(r.day, prev) << c.zone;  // ordered by day
      prev = r.day;
      since[{r.day, r.metric}] = r.total;
    }
    EXPECT_EQ(since, c.want) << c.zone;
    for (auto& r : must(tx.q.DailyUsageBetween(bg(), {a, m - hours(1), m + days(1)})))
      between[{r.day, r.metric}] = r.total;
    EXPECT_EQ(between, c.want) << c.zone << ": both bounds are included";
  }
  // Bounds that leave out the first and last events.
  std::map<std::string, int64_t> mid;
  for (auto& r : must(Q(st).DailyUsageBetween(bg(), {a, m, m + hours(23)}))) mid[r.metric] += r.total;
  EXPECT_EQ(mid, (std::map<std::string, int64_t>{{"egress_bytes", 2}, {"transcode_seconds", 3}}));
}

// The re-count's work list: assets never measured (derived ones have no
// objects of their own), then measures older than the bound; the live
// program's lists of running and of unmeasured ended sessions. Other tests
// share the database, so the lists are checked for what they hold.
TEST(StoredPrefixes, DueListsNameWhatIsUnmeasuredOrOld) {
  VOSTREL_TEST_DB(t);
  store::Store st = t->Store();
  db::Pool& pool = *t->Pool();
  Uuid tenant = NewTenant(pool, "stored");
  Uuid never = NewAsset(pool, {.tenant = tenant, .size = 5});
  Uuid derived = NewAsset(pool, {.tenant = tenant, .size = 5, .type = "store", .parent = never});
  Uuid fresh = NewAsset(pool, {.tenant = tenant}), old = NewAsset(pool, {.tenant = tenant});
  const Time now = Now();
  InTenant(st, tenant, [&](store::Queries& q) {
    must(q.RecordStoredPrefix(bg(), {tenant, "assets", fresh, 1, now}));
    must(q.RecordStoredPrefix(bg(), {tenant, "assets", old, 1, now - std::chrono::hours(30)}));
  });
  std::set<std::pair<std::string, Uuid>> due;
  for (auto& r : must(Q(st).ListStoredPrefixesDue(bg(), {10000, now - std::chrono::hours(24)}))) {
    if (r.tenant_id == tenant) due.insert({r.kind, r.owner_id});
  }
  EXPECT_EQ(due, (std::set<std::pair<std::string, Uuid>>{{"assets", never}, {"assets", old}}));
  EXPECT_FALSE(due.contains({"assets", derived}));

  // Sessions are tenant-strict: written and read in the tenant's transaction
  // (the live program reads them with the administrative role).
  std::map<std::string, Uuid> sessions;
  std::set<Uuid> running, unmeasured;
  InTenant(st, tenant, [&](store::Queries& q) {
    Uuid key = scalar<Uuid>(q.db(), "INSERT INTO stream_keys (tenant_id, key_hash) VALUES ($1, $2) RETURNING id",
                            tenant, Uuid::New().String());
    for (auto [name, node, status] :
         {std::tuple{"running", "node-a", "live"}, std::tuple{"elsewhere", "node-b", "live"},
          std::tuple{"ended", "node-a", "ended"}, std::tuple{"measured", "node-a", "ended"}})
      sessions[name] =
          scalar<Uuid>(q.db(),
                       "INSERT INTO live_streams (tenant_id, stream_key_id, status, ingest_node, ended_at)"
                       " VALUES ($1, $2, $3, $4, CASE WHEN $3 = 'live' THEN NULL ELSE now() END) RETURNING id",
                       tenant, key, std::string(status), std::string(node));
    must(q.RecordStoredPrefix(bg(), {tenant, "live", sessions["measured"], 9, Now() + std::chrono::seconds(1)}));
    for (auto& r : must(q.ListRunningLivePrefixes(bg(), "node-a"))) running.insert(r.owner_id);
    for (auto& r : must(q.ListUnmeasuredLivePrefixes(bg(), 10000))) {
      EXPECT_EQ(r.kind, "live");
      unmeasured.insert(r.owner_id);
    }
  });
  EXPECT_EQ(running, std::set<Uuid>{sessions["running"]});
  EXPECT_EQ(unmeasured, std::set<Uuid>{sessions["ended"]});
}

}  // namespace
}  // namespace vostrel::store_usage_test
