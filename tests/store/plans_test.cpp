// Tenant plans (one row per tenant, visible per tenant or platform-wide) and
// the catalogue's upsert rules.
#include <gtest/gtest.h>

#include <algorithm>

#include "qb_support.h"

namespace vostrel::store_plans_test {
namespace {

using namespace qb;
using qb::bg;
using store::PlanCatalog;

// Exercises tenant plan rows and the plan catalogue against a test database, through the
// pool-bound queries and through tenant transactions. Pool reads span tenants, while the same
// query inside InTenant sees only that tenant's rows, so an expected count depends on the handle
// it runs on. The first two tests put a fresh UUID in the plan name, which keeps other rows out of
// their results. The last one compares whole lists, so it first cuts the catalogue down to "free".
TEST(TenantPlans, UpsertReplacesAndCountsFollowThePath) {
  VOSTREL_TEST_DB(t);
  store::Store st = t->Store();
  db::Pool& pool = *t->Pool();
  const std::string plan = "pro-" + Uuid::New().String();
  Uuid a = NewTenant(pool, "plan-a"), b = NewTenant(pool, "plan-b"), none = NewTenant(pool, "plan-none");

  EXPECT_TRUE(failure(Q(st).GetTenantPlan(bg(), none)).is(db::kNoRows));
  // Puts a on "free" first, so that the next upsert meets an existing row and has to replace it.
  must(Q(st).UpsertTenantPlan(bg(), {a, "free", 1, 2, 3}));
  auto p = must(Q(st).UpsertTenantPlan(bg(), {a, plan, 3600, 10, 20}));
  EXPECT_EQ(p.plan, plan);
  EXPECT_EQ(p.transcode_seconds, 3600);
  EXPECT_EQ(p.storage_bytes, 20);
  // Gives the plan a second tenant while none stays without a row, which is where the counts of 2,
  // 1 and 0 below come from.
  InTenant(st, b, [&](store::Queries& q) { must(q.UpsertTenantPlan(bg(), {b, plan, 0, 0, 0})); });
  EXPECT_EQ(scalar<int64_t>(pool, "SELECT count(*) FROM tenant_plans WHERE tenant_id = $1", a), 1);

  EXPECT_EQ(must(Q(st).CountTenantsOnPlan(bg(), plan)), 2);
  // The ids are random, so a may sort before or after b; both sides are sorted to leave the
  // query's own order out of the check.
  auto ids = must(Q(st).ListTenantIDsOnPlan(bg(), plan));
  std::sort(ids.begin(), ids.end());
  std::vector<Uuid> want{a, b};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want);
  InTenant(st, a, [&](store::Queries& q) {
    EXPECT_EQ(must(q.CountTenantsOnPlan(bg(), plan)), 1);
    EXPECT_EQ(must(q.ListAllTenantPlans(bg())).size(), 1u);
    EXPECT_TRUE(failure(q.GetTenantPlan(bg(), b)).is(db::kNoRows));
  });
  InTenant(st, none, [&](store::Queries& q) { EXPECT_EQ(must(q.CountTenantsOnPlan(bg(), plan)), 0); });
  // Inside a's transaction a row for b is refused.
  EXPECT_EQ(TenantError(st, a,
                        [&](store::Queries& q) {
                          return q.UpsertTenantPlan(bg(), {none, plan, 0, 0, 0});
                        })
                .sqlstate(),
            "42501");
}

TEST(PlanCatalogTest, UpsertKeepsStoreSettingsAndDefaultsKind) {
  VOSTREL_TEST_DB(t);
  store::Store st = t->Store();
  const std::string name = "cat-" + Uuid::New().String();
  // Values match fields by position, ending in sort, archived, public and kind. The empty kind
  // comes back as "store".
  PlanCatalog p = must(Q(st).UpsertPlanCatalog(bg(), {name, "Label", 1, 2, 3, 999, 5, false, true, ""}));
  EXPECT_EQ(p.kind, "store");
  EXPECT_TRUE(p.public_);
  EXPECT_EQ(p.over_cap_mode, "throttle");
  EXPECT_EQ(p.throttle_bytes_per_sec, 1048576);
  EXPECT_EQ(p.store_expiry_days, 0);
  EXPECT_FALSE(p.hotlink_allowed);
  EXPECT_EQ(p.max_file_size, 0);
  EXPECT_TRUE(p.grab_allowed);
  ASSERT_TRUE(p.created_at.has_value());

  // Each limit here differs from the default checked above, so an upsert that reset one of them
  // would show below.
  PlanCatalog limited = must(Q(st).UpdateStorePlanLimits(bg(), {name, "block", 4096, 30, true, 1 << 20, false}));
  EXPECT_EQ(limited.over_cap_mode, "block");
  PlanCatalog again = must(Q(st).UpsertPlanCatalog(bg(), {name, "Relabel", 7, 8, 9, 1999, 6, true, false, "combo"}));
  EXPECT_EQ(again.label, "Relabel");
  EXPECT_EQ(again.kind, "combo");
  EXPECT_TRUE(again.archived);
  EXPECT_EQ(again.created_at, p.created_at);
  // The file-store settings survive the catalogue upsert.
  EXPECT_EQ(again.over_cap_mode, "block");
  EXPECT_EQ(again.throttle_bytes_per_sec, 4096);
  EXPECT_EQ(again.store_expiry_days, 30);
  EXPECT_TRUE(again.hotlink_allowed);
  EXPECT_EQ(again.max_file_size, 1 << 20);
  EXPECT_FALSE(again.grab_allowed);

  // These calls use the pool handle, not one shared transaction, where the first failure would
  // make PostgreSQL refuse the statements after it.
  EXPECT_EQ(failure(Q(st).UpsertPlanCatalog(bg(), {name, "x", 0, 0, 0, 0, 0, false, false, "video"})).sqlstate(),
            "23514");
  EXPECT_EQ(failure(Q(st).UpdateStorePlanLimits(bg(), {name, "drop", 0, 0, false, 0, true})).sqlstate(), "23514");
  // An unknown name is reported as no rows, unlike a bad value, which fails a check constraint.
  EXPECT_TRUE(
      failure(Q(st).UpdateStorePlanLimits(bg(), {"no-such-plan", "block", 0, 0, false, 0, true})).is(db::kNoRows));
  EXPECT_TRUE(failure(Q(st).GetPlanCatalog(bg(), "no-such-plan")).is(db::kNoRows));
}

TEST(PlanCatalogTest, PublicListAndOrder) {
  VOSTREL_TEST_DB(t);
  store::Store st = t->Store();
  db::Pool& pool = *t->Pool();
  sql(pool, "DELETE FROM plan_catalog WHERE name <> 'free'");
  struct Case {
    const char* name;
    int32_t sort;
    bool archived, is_public;
  };
  // zeta and alpha share sort 1 and go in reversed, so the name must break the tie. beta is
  // unarchived but not public and gamma is public but archived, so each misses the public list for
  // one reason.
  const Case plans[] = {{"zeta", 1, false, true},
                        {"alpha", 1, false, true},
                        {"beta", 0, false, false},
                        {"gamma", 2, true, true},
                        {"delta", 3, false, true}};
  for (const Case& c : plans)
    must(Q(st).UpsertPlanCatalog(bg(), {c.name, c.name, 0, 0, 0, 0, c.sort, c.archived, c.is_public, "stream"}));
  auto names = [](const std::vector<PlanCatalog>& v) {
    std::vector<std::string> out;
    for (auto& p : v) out.push_back(p.name);
    return out;
  };
  // Archived plans stay in this list. "free" falls between beta at 0 and alpha at 1, which under
  // sort-then-name order means its sort is 0.
  EXPECT_EQ(names(must(Q(st).ListPlanCatalog(bg()))),
            (std::vector<std::string>{"beta", "free", "alpha", "zeta", "gamma", "delta"}));
  EXPECT_EQ(names(must(Q(st).ListPublicPlans(bg()))), (std::vector<std::string>{"alpha", "zeta", "delta"}));

  // The seeded free plan is an ordinary catalogue row.
  PlanCatalog free = must(Q(st).GetPlanCatalog(bg(), "free"));
  EXPECT_EQ(free.transcode_seconds, 3600);
  // 10 GiB, and 5 GiB below: both are too large for a 32-bit column or field.
  EXPECT_EQ(free.egress_bytes, 10737418240);
  EXPECT_EQ(free.storage_bytes, 5368709120);

  must(Q(st).SetPlanArchived(bg(), {"alpha", true}));
  EXPECT_EQ(names(must(Q(st).ListPublicPlans(bg()))), (std::vector<std::string>{"zeta", "delta"}));
  // Deleting a plan leaves the tenants on it as they are.
  Uuid a = NewTenant(pool, "on-zeta");
  // The tenant row holds the plan's name and its own limits, so both are still readable once the
  // catalogue row is gone.
  must(Q(st).UpsertTenantPlan(bg(), {a, "zeta", 5, 6, 7}));
  must(Q(st).DeletePlanCatalog(bg(), "zeta"));
  EXPECT_TRUE(failure(Q(st).GetPlanCatalog(bg(), "zeta")).is(db::kNoRows));
  EXPECT_EQ(must(Q(st).GetTenantPlan(bg(), a)).transcode_seconds, 5);
  EXPECT_EQ(must(Q(st).CountTenantsOnPlan(bg(), "zeta")), 1);
}

}  // namespace
}  // namespace vostrel::store_plans_test
