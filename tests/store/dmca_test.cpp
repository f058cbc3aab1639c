// Takedowns revert once; reports list open ones first; the tenant's view.
#include <gtest/gtest.h>

#include <algorithm>

#include "qb_support.h"

namespace vostrel::store_dmca_test {
namespace {

using namespace qb;
using qb::bg;

TEST(Dmca, TakedownsRevertOnceAndTenantsSeeTheirOwn) {
  VOSTREL_TEST_DB(t);
  store::Store st = t->Store();
  db::Pool& pool = *t->Pool();
  Uuid a = NewTenant(pool, "dmca-a"), b = NewTenant(pool, "dmca-b");
  // No asset row is made for this id: a takedown may name an asset that does not exist, while its
  // tenant must exist.
  Uuid asset = Uuid::New();
  auto d1 = must(Q(st).CreateDmcaTakedown(bg(), {a, asset, "clip", "Rights Co", "notice 1"}));
  // A takedown of another tenant, which must not show up in the first tenant's list below.
  must(Q(st).CreateDmcaTakedown(bg(), {b, Uuid::New(), "other", "X", "y"}));
  EXPECT_EQ(d1.status, "active");
  EXPECT_EQ(must(Q(st).CountActiveDmcaByAsset(bg(), asset)), 1);
  // One active takedown an asset: a second waits for the first's revert.
  EXPECT_EQ(failure(Q(st).CreateDmcaTakedown(bg(), {a, asset, "clip", "Rights Co", "again"})).sqlstate(), "23505");

  // Returns the number of takedowns changed: 1, then 0 for a repeat, which also leaves the first
  // reverted_at as it was. An unknown id gives 0 too, so 0 does not tell the two apart.
  EXPECT_EQ(must(Q(st).RevertDmcaTakedown(bg(), d1.id)), 1);
  auto reverted = must(Q(st).GetDmcaTakedown(bg(), d1.id));
  ASSERT_TRUE(reverted.reverted_at.has_value());
  EXPECT_EQ(must(Q(st).RevertDmcaTakedown(bg(), d1.id)), 0);
  EXPECT_EQ(must(Q(st).GetDmcaTakedown(bg(), d1.id)).reverted_at, reverted.reverted_at);
  EXPECT_EQ(must(Q(st).RevertDmcaTakedown(bg(), Uuid::New())), 0);
  EXPECT_EQ(must(Q(st).CountActiveDmcaByAsset(bg(), asset)), 0);
  // The revert ends the hold on the asset, so a new takedown is accepted and the active count is 1
  // again, not 2.
  auto d2 = must(Q(st).CreateDmcaTakedown(bg(), {a, asset, "clip", "Rights Co", "notice 2"}));
  EXPECT_EQ(must(Q(st).CountActiveDmcaByAsset(bg(), asset)), 1);
  EXPECT_TRUE(failure(Q(st).GetDmcaTakedown(bg(), Uuid::New())).is(db::kNoRows));
  // 23503 is a foreign key violation: the tenant does not exist.
  EXPECT_EQ(failure(Q(st).CreateDmcaTakedown(bg(), {Uuid::New(), Uuid::New(), "", "", ""})).sqlstate(), "23503");

  // Moves the first takedown back a day, so that newest first has one clear answer.
  sql(pool, "UPDATE dmca_takedowns SET created_at = now() - interval '1 day' WHERE id = $1", d1.id);
  auto mine = must(Q(st).ListDmcaTakedownsByTenant(bg(), {.tenant_id = a, .limit = 200, .offset = 0}));
  ASSERT_EQ(mine.size(), 2u);  // reverted ones included, newest first
  EXPECT_EQ(mine[0].reason, "notice 2");
  EXPECT_EQ(mine[1].status, "reverted");
  EXPECT_EQ(must(Q(st).ListDmcaTakedownsByTenant(bg(), {.tenant_id = a, .limit = 1, .offset = 1}))[0].reason,
            "notice 1");

  // The list covers every tenant and the database may hold other takedowns, so the row is looked
  // up by id and not by position.
  bool found = false;
  for (auto& r : must(Q(st).ListDmcaTakedowns(bg(), 500, 0)))
    if (r.id == d2.id) {
      found = true;
      EXPECT_EQ(r.tenant_name, "dmca-a");
      EXPECT_EQ(r.complainant, "Rights Co");
    }
  EXPECT_TRUE(found);
  // A negative offset is a failure, not an empty list.
  EXPECT_FALSE(Q(st).ListDmcaTakedowns(bg(), 10, -1));
}

TEST(Dmca, ReportsOpenFirstAndHandledStamps) {
  VOSTREL_TEST_DB(t);
  store::Store st = t->Store();
  db::Pool& pool = *t->Pool();
  // The checks on size and position below need a table that holds just these four reports.
  sql(pool, "DELETE FROM dmca_reports");
  Uuid a = NewTenant(pool, "report-a");
  auto open_old = must(Q(st).CreateDmcaReport(bg(), {Uuid::New(), a, "f", "r1", "why", "198.51.100.1"}));
  auto dismissed_new = must(Q(st).CreateDmcaReport(bg(), {Uuid::New(), a, "f", "r2", "why", ""}));
  // Unlike a takedown, a report is accepted for a tenant that does not exist, or for none at all.
  auto unknown_tenant = must(Q(st).CreateDmcaReport(bg(), {Uuid::New(), Uuid::New(), "f", "r3", "", ""}));
  auto no_tenant = must(Q(st).CreateDmcaReport(bg(), {Uuid::New(), std::nullopt, "f", "r4", "", ""}));
  EXPECT_EQ(open_old.status, "open");
  // The oldest report stays open and the newest gets dismissed, so an order by age alone would
  // fail the checks. The two others get the same time, which is why either may come first.
  sql(pool, "UPDATE dmca_reports SET created_at = now() - interval '400 days' WHERE id = $1", open_old.id);
  sql(pool, "UPDATE dmca_reports SET created_at = now() - interval '2 days' WHERE id IN ($1, $2)", unknown_tenant.id,
      no_tenant.id);

  EXPECT_EQ(must(Q(st).MarkDmcaReportHandled(bg(), {dismissed_new.id, "dismissed"})), 1);
  // Dismissing again still finds the report and moves its time.
  sql(pool, "UPDATE dmca_reports SET handled_at = now() - interval '1 hour' WHERE id = $1", dismissed_new.id);
  // Read back from the database, so the new stamp is compared with a time from the same clock. The
  // hour's shift makes a stamp that did not move show up.
  Time before = scalar<Time>(pool, "SELECT handled_at FROM dmca_reports WHERE id = $1", dismissed_new.id);
  EXPECT_EQ(must(Q(st).MarkDmcaReportHandled(bg(), {dismissed_new.id, "dismissed"})), 1);
  // An unknown report gives 0. A status outside the permitted set is an error instead, the check
  // violation 23514.
  EXPECT_EQ(must(Q(st).MarkDmcaReportHandled(bg(), {Uuid::New(), "dismissed"})), 0);
  EXPECT_EQ(failure(Q(st).MarkDmcaReportHandled(bg(), {dismissed_new.id, "ignored"})).sqlstate(), "23514");

  auto list = must(Q(st).ListDmcaReports(bg(), {.limit = 10, .offset = 0}));
  ASSERT_EQ(list.size(), 4u);
  // Open reports first (newest first among them), then the dismissed one of today.
  EXPECT_TRUE(list[0].id == unknown_tenant.id || list[0].id == no_tenant.id);
  EXPECT_TRUE(list[1].id == unknown_tenant.id || list[1].id == no_tenant.id);
  // Open but 400 days old, it still comes before the dismissed report made in this test.
  EXPECT_EQ(list[2].id, open_old.id);
  EXPECT_EQ(list[3].id, dismissed_new.id);
  EXPECT_EQ(list[3].status, "dismissed");
  ASSERT_TRUE(list[3].handled_at.has_value());
  EXPECT_GT(*list[3].handled_at, before);
  // The tenant's name where the tenant is known, else empty.
  for (auto& r : list) EXPECT_EQ(r.tenant_name, (r.id == open_old.id || r.id == dismissed_new.id) ? "report-a" : "");
  EXPECT_EQ(list[2].reporter_ip, "198.51.100.1");
  // With one row a page, offset 3 is the last of the four, so paging follows the same order as the
  // full list.
  EXPECT_EQ(must(Q(st).ListDmcaReports(bg(), {.limit = 1, .offset = 3}))[0].id, dismissed_new.id);
}

}  // namespace
}  // namespace vostrel::store_dmca_test
