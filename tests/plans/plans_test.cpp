// Plan limits and quota checks on a real database, as the runtime role.
#include "plans/plans.h"

#include <gtest/gtest.h>

#include <chrono>

#include "store_a/qa_support.h"
#include "wire/json.h"

namespace vostrel::plans_plans_test {
namespace {

using namespace std::chrono;
using qa::bg;
using qa::must;
using store::Queries;

// 1LL keeps the shift and products such as 9 * GiB in 64 bits. 5 * GiB is 5368709120, the free
// plan's storage_bytes.
constexpr int64_t GiB = 1LL << 30;

// Builds a UTC instant with microsecond precision. sys_days counts days from the Unix epoch in
// UTC, so the machine's own time zone plays no part, and omitted arguments mean midnight.
Time at(int y, unsigned m, unsigned d, int h = 0, int min = 0, int s = 0, int us = 0) {
  return time_point_cast<microseconds>(sys_days{year{y} / month{m} / day{d}}) + hours(h) + minutes(min) + seconds(s) +
         microseconds(us);
}

// One tenant with its store and a service whose clock the test sets. FX() fills the first three
// members in declaration order and the rest take their defaults. Keep st ahead of svc, which holds
// its address, and don't copy an Fx: the copy's svc would still point at the first one's st and
// now.
struct Fx {
  testsupport::TestDB* t;
  store::Store st;
  Uuid tenant;
  // The clock of the service under test.
  Time now = at(2026, 3, 15, 12);
  // The lambda reads now on each call, so assigning fx.now later moves the service to another
  // month without rebuilding it.
  plans::Service svc{&st, [this] { return now; }};

  // An upsert: a second call in the same test replaces the tenant's limits and plan name. A quota
  // of 0 means unlimited.
  void quota(const std::string& plan, int64_t ts, int64_t eg, int64_t sb) {
    must(st.queries.UpsertTenantPlan(
        bg(), {.tenant_id = tenant, .plan = plan, .transcode_seconds = ts, .egress_bytes = eg, .storage_bytes = sb}));
  }
  // InsertUsageRecord takes no time, so the row is written first and then moved to the wanted
  // instant. The UPDATE finds it by its age on the database's own clock, not by id, so rows dated
  // earlier must lie outside that last minute or they would be moved as well. Quantities of one
  // metric add up over calls.
  void usage(const std::string& metric, int64_t qty, Time when) {
    qa::InTenant(st, tenant, [&](Queries& q) {
      must(q.InsertUsageRecord(bg(), {.tenant_id = tenant, .metric = metric, .quantity = qty, .ref = "t"}));
      qa::sql(
          q.db(),
          "UPDATE usage_records SET created_at = $2 WHERE tenant_id = $1 AND created_at > now() - interval '1 minute'",
          tenant, when);
    });
  }
  // A parent makes the asset a derived one; nullopt stores NULL. The insert runs inside the
  // tenant's transaction because assets are under row-level security.
  Uuid asset(int64_t size, bool enabled = true, std::optional<Uuid> parent = std::nullopt) {
    Uuid id;
    qa::InTenant(st, tenant, [&](Queries& q) {
      id = qa::scalar<Uuid>(
          q.db(),
          "INSERT INTO assets (tenant_id, size_bytes, enabled, parent_asset_id) VALUES ($1, $2, $3, $4) "
          "RETURNING id",
          tenant, size, enabled, parent);
    });
    return id;
  }
  void rendition(Uuid asset, int64_t bytes) {
    qa::InTenant(st, tenant, [&](Queries& q) {
      qa::sql(q.db(), "INSERT INTO rendition_outputs (asset_id, tenant_id, name, bytes) VALUES ($1, $2, 'r', $3)",
              asset, tenant, bytes);
    });
  }
  // Runs a check inside the tenant's transaction and answers its status.
  template <class F>
  Status check(F&& f) {
    // The check's answer leaves through out while the lambda returns Ok, so a refusal is not taken
    // for a failed transaction. If the transaction itself fails, that error is returned instead.
    Status out;
    auto s = st.WithTenantTx(bg(), tenant, [&](Queries& q) -> Status {
      out = f(q);
      return Ok();
    });
    if (!s) return s;
    return out;
  }
  // The limits are three small, different numbers, so a test can tell which field it got back.
  // Only price, archived state and sort order vary.
  void catalog(const std::string& name, int64_t price, bool archived = false, int32_t sort = 500) {
    must(st.queries.UpsertPlanCatalog(bg(), {.name = name,
                                             .label = name,
                                             .transcode_seconds = 11,
                                             .egress_bytes = 22,
                                             .storage_bytes = 33,
                                             .price_cents = price,
                                             .sort_order = sort,
                                             .archived = archived,
                                             .public_ = true,
                                             .kind = "store"}));
  }
};

// A macro because it declares fx in the test's own scope, built in place. Each use makes a new
// tenant, so no usage or quota rows carry over between tests.
#define FX()          \
  VOSTREL_TEST_DB(t); \
  Fx fx { t, t->Store(), qa::NewTenant(t->Store().queries, "plans") }

// True only for the quota error. A failed query also gives a false Status, and must not pass for a
// refusal.
bool quotaRefused(const Status& s) { return !s && s.error().is(plans::kQuotaExceeded); }

TEST(Plans, MonthStartIsTheUTCMonth) {
  EXPECT_EQ(plans::MonthStart(at(2026, 3, 15, 12, 30)), at(2026, 3, 1));
  EXPECT_EQ(plans::MonthStart(at(2026, 3, 1)), at(2026, 3, 1));
  // The last microsecond of February still belongs to February; the next line does the same across
  // a year's end.
  EXPECT_EQ(plans::MonthStart(at(2026, 2, 28, 23, 59, 59, 999999)), at(2026, 2, 1));
  EXPECT_EQ(plans::MonthStart(at(2027, 1, 1) - microseconds(1)), at(2026, 12, 1));
  EXPECT_EQ(plans::ErrQuotaExceeded().message(), "plans: quota exceeded");
  // Pins field names, their order and the free plan's values: 10737418240 is 10 GiB of egress,
  // 5368709120 is 5 GiB of storage.
  EXPECT_EQ(wire::Marshal(plans::DefaultLimits()),
            "{\"plan\":\"free\",\"transcode_seconds\":3600,\"egress_bytes\":10737418240,\"storage_bytes\":5368709120,"
            "\"price_cents\":0,\"over_cap_mode\":\"\",\"throttle_bytes_per_sec\":0,\"store_expiry_days\":0,"
            "\"hotlink_allowed\":false,\"max_file_size\":0,\"grab_allowed\":false}");
}

TEST(Plans, TenantWithoutQuotaRowGetsFreeLimits) {
  FX();
  auto rep = must(fx.svc.Report(bg(), fx.tenant));
  EXPECT_EQ(rep.limits, plans::DefaultLimits());
  EXPECT_EQ(rep.usage, plans::Usage{});
  EXPECT_EQ(rep.period_start, at(2026, 3, 1));
  // 3600 transcode seconds: 3599 used passes, 3600 refuses.
  fx.usage("transcode_seconds", 3599, fx.now - hours(1));
  EXPECT_TRUE(fx.check([&](Queries& q) { return fx.svc.CheckTranscode(bg(), q, fx.tenant); }));
  fx.usage("transcode_seconds", 1, fx.now - hours(1));
  EXPECT_TRUE(quotaRefused(fx.check([&](Queries& q) { return fx.svc.CheckTranscode(bg(), q, fx.tenant); })));
  // 5 GiB of storage.
  EXPECT_TRUE(fx.check([&](Queries& q) { return fx.svc.CheckStorage(bg(), q, fx.tenant, 5 * GiB); }));
  // Storage counts the bytes about to be added, so landing exactly on the limit passes and one
  // byte more is refused. Transcode looks only at what is already used, so reaching the limit
  // refuses.
  EXPECT_TRUE(quotaRefused(fx.check([&](Queries& q) { return fx.svc.CheckStorage(bg(), q, fx.tenant, 5 * GiB + 1); })));
}

TEST(Plans, ChecksAtTheirLimits) {
  FX();
  fx.quota("pro", 100, 1000, 5 * GiB);
  Uuid a = fx.asset(2 * GiB);
  fx.rendition(a, GiB);
  fx.asset(GiB, /*enabled=*/false);  // disabled: its objects are still stored
  fx.asset(9 * GiB, true, a);        // derived: reuses the parent's objects
  fx.usage("transcode_seconds", 99, fx.now - hours(2));
  fx.usage("egress_bytes", 999, fx.now - hours(2));
  // A metric with no quota of its own must not leak into the transcode or egress sums.
  fx.usage("other_metric", 1 << 20, fx.now - hours(2));

  auto rep = must(fx.svc.Report(bg(), fx.tenant));
  EXPECT_EQ(rep.limits.plan, "pro");
  EXPECT_EQ(rep.limits.price_cents, 0);
  // Storage is 2 GiB for the asset, 1 for its rendition and 1 for the disabled asset: 4 GiB. The
  // derived asset's 9 GiB are left out.
  EXPECT_EQ(rep.usage, (plans::Usage{99, 999, 4 * GiB}));

  auto transcode = [&] { return fx.check([&](Queries& q) { return fx.svc.CheckTranscode(bg(), q, fx.tenant); }); };
  auto egress = [&] { return fx.check([&](Queries& q) { return fx.svc.CheckEgress(bg(), q, fx.tenant); }); };
  auto storage = [&](int64_t add) {
    return fx.check([&](Queries& q) { return fx.svc.CheckStorage(bg(), q, fx.tenant, add); });
  };
  auto store_storage = [&](int64_t add) {
    return fx.check([&](Queries& q) { return fx.svc.CheckStoreStorage(bg(), q, fx.tenant, add); });
  };
  EXPECT_TRUE(transcode());
  EXPECT_TRUE(egress());
  EXPECT_TRUE(storage(GiB));  // fills the quota exactly
  EXPECT_TRUE(quotaRefused(storage(GiB + 1)));
  EXPECT_TRUE(store_storage(GiB));
  EXPECT_TRUE(quotaRefused(store_storage(GiB + 1)));
  // 4 GiB plus INT64_MAX does not fit in 64 bits; a plain sum would turn negative and look far
  // below the quota.
  EXPECT_TRUE(quotaRefused(storage(INT64_MAX)));  // no wrap-around

  fx.usage("transcode_seconds", 1, fx.now - hours(1));
  fx.usage("egress_bytes", 1, fx.now - hours(1));
  // 99 + 1 is 100 and 999 + 1 is 1000, so both now stand exactly at their limits.
  EXPECT_TRUE(quotaRefused(transcode()));
  EXPECT_TRUE(quotaRefused(egress()));

  // All three quotas 0: unlimited whatever the usage.
  fx.quota("unlimited", 0, 0, 0);
  EXPECT_TRUE(transcode());
  EXPECT_TRUE(egress());
  EXPECT_TRUE(storage(INT64_MAX / 2));
}

TEST(Plans, OnlyThisUTCMonthCounts) {
  FX();
  fx.quota("m", 10, 0, 0);
  Time start = at(2026, 3, 1);
  // One microsecond before March, so it counts for February; the same quantity at the start
  // instant itself counts for March.
  fx.usage("transcode_seconds", 10, start - microseconds(1));
  EXPECT_EQ(must(fx.svc.Report(bg(), fx.tenant)).usage.transcode_seconds, 0);
  EXPECT_TRUE(fx.check([&](Queries& q) { return fx.svc.CheckTranscode(bg(), q, fx.tenant); }));
  fx.usage("transcode_seconds", 10, start);
  EXPECT_EQ(must(fx.svc.Report(bg(), fx.tenant)).usage.transcode_seconds, 10);
  EXPECT_TRUE(quotaRefused(fx.check([&](Queries& q) { return fx.svc.CheckTranscode(bg(), q, fx.tenant); })));
  // The same instants read in another session time zone give the same answer.
  auto s = fx.st.WithTenantTx(bg(), fx.tenant, [&](Queries& q) -> Status {
    // SET LOCAL ends with the transaction, so the check has to run in this same one to see the
    // other zone.
    qa::sql(q.db(), "SET LOCAL TimeZone = 'Pacific/Kiritimati'");
    return fx.svc.CheckTranscode(bg(), q, fx.tenant);
  });
  EXPECT_TRUE(quotaRefused(s));
  // Next month starts from zero.
  fx.now = at(2026, 4, 1);
  EXPECT_TRUE(fx.check([&](Queries& q) { return fx.svc.CheckTranscode(bg(), q, fx.tenant); }));
}

TEST(Plans, FileStoreLimitsComeFromTheCatalogue) {
  FX();
  // Catalogue rows are not per tenant, so a random suffix keeps this plan apart from others in the
  // shared table.
  std::string name = "fs-" + Uuid::New().String().substr(0, 8);
  fx.catalog(name, 900);
  // catalog() leaves these file-store fields unset; this second write fills them in for the same
  // name.
  must(fx.st.queries.UpdateStorePlanLimits(bg(), {.name = name,
                                                  .over_cap_mode = "throttle",
                                                  .throttle_bytes_per_sec = 4096,
                                                  .store_expiry_days = 14,
                                                  .hotlink_allowed = true,
                                                  .max_file_size = 777,
                                                  .grab_allowed = true}));
  // The quota row's own figures differ from the catalogue's: the file store uses the catalogue's.
  fx.quota(name, 5000, 0, 0);
  fx.usage("egress_bytes", 21, fx.now - hours(1));
  auto state = [&] {
    plans::TransferState s;
    qa::InTenant(fx.st, fx.tenant, [&](Queries& q) { s = fx.svc.StoreTransferState(bg(), q, fx.tenant); });
    return s;
  };
  auto s1 = state();
  EXPECT_EQ(s1.used, 21);
  EXPECT_EQ(s1.limit, 22);
  EXPECT_FALSE(s1.exceeded);
  EXPECT_EQ(s1.over_cap_mode, "throttle");
  EXPECT_EQ(s1.throttle_bytes_per_sec, 4096);
  fx.usage("egress_bytes", 1, fx.now - hours(1));
  // 21 + 1 is 22, the catalogue's egress limit: reaching it already counts as exceeded.
  EXPECT_TRUE(state().exceeded);
  qa::InTenant(fx.st, fx.tenant, [&](Queries& q) {
    EXPECT_EQ(fx.svc.StoreExpiryDays(bg(), q, fx.tenant), 14);
    auto lim = must(plans::StoreLimitsFor(q, bg(), fx.tenant));
    EXPECT_EQ(lim.price_cents, 900);
    EXPECT_TRUE(lim.hotlink_allowed);
    EXPECT_TRUE(lim.grab_allowed);
    EXPECT_EQ(lim.max_file_size, 777);
    // The checks still use the quota row (0 egress: unlimited).
    EXPECT_TRUE(fx.svc.CheckEgress(bg(), q, fx.tenant));
  });

  // A plan name missing from the catalogue: free file-store limits.
  fx.quota("no-such-plan-" + name, 1, 1, 1);
  auto s2 = state();
  EXPECT_EQ(s2.limit, plans::DefaultLimits().egress_bytes);
  EXPECT_EQ(s2.over_cap_mode, "");
  EXPECT_EQ(s2.throttle_bytes_per_sec, 0);
  qa::InTenant(fx.st, fx.tenant, [&](Queries& q) { EXPECT_EQ(fx.svc.StoreExpiryDays(bg(), q, fx.tenant), 0); });

  // Egress limit 0 in the catalogue: never used up.
  std::string open = name + "-open";
  must(fx.st.queries.UpsertPlanCatalog(bg(), {.name = open, .label = open, .egress_bytes = 0, .kind = "store"}));
  fx.quota(open, 1, 1, 1);
  fx.usage("egress_bytes", 1LL << 40, fx.now - hours(1));
  EXPECT_FALSE(state().exceeded);
}

TEST(Plans, CatalogueFunctions) {
  FX();
  std::string tag = Uuid::New().String().substr(0, 8);
  std::string paid = "paid-" + tag, zero = "zero-" + tag, old = "old-" + tag;
  // Inserted out of sort order (900001 before 900000), so the list checked below can't come out
  // right by insertion order alone.
  fx.catalog(paid, 1500, false, 900001);
  fx.catalog(zero, 0, false, 900000);
  fx.catalog(old, 2500, true, 900002);
  const Queries& q = fx.st.queries;

  auto l = plans::LimitsFor(bg(), q, old);  // archived still answers
  EXPECT_EQ(l.plan, old);
  EXPECT_EQ(l.price_cents, 2500);
  EXPECT_EQ(l.storage_bytes, 33);
  EXPECT_EQ(plans::LimitsFor(bg(), q, "missing-" + tag), plans::DefaultLimits());
  EXPECT_EQ(plans::PriceCentsForCtx(bg(), q, paid), 1500);
  // An archived plan has no price here, although LimitsFor still reports its 2500.
  EXPECT_EQ(plans::PriceCentsForCtx(bg(), q, old), 0);
  EXPECT_EQ(plans::PriceCentsForCtx(bg(), q, "missing-" + tag), 0);

  auto prices = plans::SeedPrices(bg(), q);
  EXPECT_EQ(prices.count(paid), 1u);
  // Plans priced at 0 get no entry, and neither do archived ones.
  EXPECT_EQ(prices.count(zero), 0u);
  EXPECT_EQ(prices.count(old), 0u);

  auto list = plans::PurchasablePlans(bg(), q);
  std::vector<std::string> mine;
  // The list may hold other plans, so only those carrying this test's tag are compared.
  for (auto& p : list)
    if (p.plan.find(tag) != std::string::npos) mine.push_back(p.plan);
  EXPECT_EQ(mine, (std::vector<std::string>{zero, paid}));  // sort order, archived left out

  // A catalogue that cannot be read.
  struct Broken : plans::CatalogReader, plans::CatalogLister {
    Result<store::PlanCatalog> GetPlanCatalog(const Context&, const std::string&) const override {
      return Fail("db down");
    }
    Result<std::vector<store::PlanCatalog>> ListPlanCatalog(const Context&) const override { return Fail("db down"); }
  } broken;
  // A failed read gives the same answers as a missing plan: free limits, price 0, empty lists.
  // Callers get no error to handle.
  EXPECT_EQ(plans::LimitsFor(bg(), broken, paid), plans::DefaultLimits());
  EXPECT_EQ(plans::PriceCentsForCtx(bg(), broken, paid), 0);
  EXPECT_TRUE(plans::SeedPrices(bg(), broken).empty());
  EXPECT_TRUE(plans::PurchasablePlans(bg(), broken).empty());
}

TEST(Plans, DatabaseErrorsPassThroughUnchanged) {
  FX();
  auto [cctx, cancel] = bg().WithCancel();
  // Cancelled before the call, so Report meets a database error, which must stay distinguishable
  // from a quota refusal.
  cancel();
  auto r = fx.svc.Report(cctx, fx.tenant);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().is(plans::kQuotaExceeded));
}

}  // namespace
}  // namespace vostrel::plans_plans_test
#undef FX
