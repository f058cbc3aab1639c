// The database-backed access environment: a tenant's transfer state as its
// catalogue plan and the month's egress make it, kept a while when asked to.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "filestore/access.h"
#include "plans/plans.h"
#include "store_a/qa_support.h"

namespace vostrel {
namespace {

using namespace std::chrono;
using qa::bg;
using qa::must;

TEST(AccessEnv, TransferStateIsKeptForItsTimeOnly) {
  VOSTREL_TEST_DB(t);
  store::Store st = t->Store();
  Uuid tenant = qa::NewTenant(st.queries, "accessenv");
  std::string plan = "ae-" + Uuid::New().String().substr(0, 8);
  must(st.queries.UpsertPlanCatalog(bg(), {.name = plan, .label = plan, .egress_bytes = 100, .kind = "store"}));
  must(st.queries.UpdateStorePlanLimits(bg(), {.name = plan,
                                               .over_cap_mode = "block",
                                               .throttle_bytes_per_sec = 0,
                                               .store_expiry_days = 9,
                                               .hotlink_allowed = false,
                                               .max_file_size = 0,
                                               .grab_allowed = false}));
  must(st.queries.UpsertTenantPlan(
      bg(), {.tenant_id = tenant, .plan = plan, .transcode_seconds = 0, .egress_bytes = 0, .storage_bytes = 0}));
  plans::Service svc(&st);
  const auto keep = seconds(2);
  filestore::StoreAccessEnv fresh(st, &svc), kept(st, &svc, keep);

  auto first = steady_clock::now();
  auto before = kept.TransferOf(bg(), tenant);
  EXPECT_FALSE(before.exceeded);
  EXPECT_EQ(before.over_cap_mode, "block");
  EXPECT_EQ(before.expiry_days, 9) << "the plan's expiry comes with the same read";

  // The month's egress reaches the cap: read afresh at once, kept until its time is up.
  qa::InTenant(st, tenant, [&](store::Queries& q) {
    must(q.InsertUsageRecord(bg(), {.tenant_id = tenant, .metric = "egress_bytes", .quantity = 100, .ref = "x"}));
  });
  EXPECT_TRUE(fresh.TransferOf(bg(), tenant).exceeded);
  bool still_kept = !kept.TransferOf(bg(), tenant).exceeded;
  if (steady_clock::now() - first < keep) {
    EXPECT_TRUE(still_kept) << "kept within its time";
  }
  auto until = steady_clock::now() + seconds(20);
  while (!kept.TransferOf(bg(), tenant).exceeded && steady_clock::now() < until)
    std::this_thread::sleep_for(milliseconds(50));
  EXPECT_TRUE(kept.TransferOf(bg(), tenant).exceeded) << "read again once the kept answer is older than keep";

  // Without plans nothing is ever used up.
  EXPECT_FALSE(filestore::StoreAccessEnv(st, nullptr, keep).TransferOf(bg(), tenant).exceeded);
}

}  // namespace
}  // namespace vostrel
