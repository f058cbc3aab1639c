/*
 * Records usage amounts for a fresh tenant and reads the sum back inside a transaction for that
 * tenant. Zero and negative amounts report success but add nothing, so 1000, 0 and -5 give 1000. A
 * failed insert must show up both in the result and in the captured log.
 */
#include "usage/usage.h"

#include <gtest/gtest.h>

#include "support/testdb.h"

using namespace vostrel;

TEST(Usage, RecordsPositiveQuantitiesInTheTenantsTransaction) {
  VOSTREL_TEST_DB(db);
  auto ctx = Context::Background();
  auto store = db->Store();
  Uuid t = Uuid::New();
  ASSERT_TRUE(db->Admin("INSERT INTO tenants (id, name, slug) VALUES ('" + t.String() + "', 'U', 'u-" +
                        t.String().substr(0, 8) + "')"));
  auto out = std::make_shared<logging::StringOutput>();
  usage::Recorder rec(&store, logging::Logger(logging::Level::kInfo, logging::Format::kJson, out));
  ASSERT_TRUE(rec.Record(ctx, t, "egress_bytes", 1000, "asset-1"));
  ASSERT_TRUE(rec.Record(ctx, t, "egress_bytes", 0, "nothing"));
  ASSERT_TRUE(rec.Record(ctx, t, "egress_bytes", -5, "nothing"));
  // Starting at -1 separates a query that did not run from a sum of zero.
  int64_t total = -1;
  ASSERT_TRUE(store.WithTenantTx(ctx, t, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(auto rows, q.SumUsageSince(ctx, {t, Time{}}));
    total = 0;
    for (auto& r : rows) total += r.total;
    return Ok();
  }));
  EXPECT_EQ(total, 1000);
  // A failed insert (no such tenant) is logged and returned.
  EXPECT_FALSE(rec.Record(ctx, Uuid::New(), "egress_bytes", 1, "x"));
  EXPECT_NE(out->Text().find("\"msg\":\"usage record failed\""), std::string::npos);
  // With no store, recording does nothing and still succeeds.
  EXPECT_TRUE(usage::Recorder(nullptr, std::nullopt).Record(ctx, t, "egress_bytes", 5, "x"));
}
