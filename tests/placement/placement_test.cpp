// Which node takes a new object: the strategies over candidate nodes, and the
// Assigner with its database inputs.
#include "placement/placement.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "support/testdb.h"

namespace vostrel {
namespace {
using placement::Candidate;

Uuid U(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", i);
  return *Uuid::Parse(buf);
}

TEST(ChooseNode, Strategies) {
  constexpr uint64_t GB = 1000ull * 1000 * 1000;
  std::vector<Candidate> two = {{U(1), true, true, 100 * GB, ""}, {U(2), true, true, 200 * GB, ""}};
  EXPECT_EQ(placement::ChooseNode(two, "least_full", std::nullopt, nullptr), U(2));
  EXPECT_EQ(placement::ChooseNode(two, "", std::nullopt, nullptr), U(2));
  EXPECT_EQ(placement::ChooseNode(two, "ROUND_ROBIN", std::nullopt, nullptr), U(2));  // case-sensitive: least-full
  EXPECT_EQ(placement::ChooseNode(two, "first_available", std::nullopt, nullptr), U(1));
  std::vector<Candidate> equal = {{U(1), true, true, 5, ""}, {U(2), true, true, 5, ""}};
  EXPECT_EQ(placement::ChooseNode(equal, "least_full", std::nullopt, nullptr), U(1));
  // Free space compares unsigned: the top bit set is a lot of space, not a negative number.
  std::vector<Candidate> big = {{U(1), true, true, 10, ""}, {U(2), true, true, 1ull << 63, ""}};
  EXPECT_EQ(placement::ChooseNode(big, "least_full", std::nullopt, nullptr), U(2));

  // Only healthy nodes that accept writes count; none of them: nothing.
  std::vector<Candidate> mixed = {
      {U(1), false, true, 900, ""}, {U(2), true, false, 800, ""}, {U(3), true, true, 10, ""}};
  EXPECT_EQ(placement::ChooseNode(mixed, "least_full", std::nullopt, nullptr), U(3));
  EXPECT_EQ(placement::ChooseNode(mixed, "least_full", U(1), nullptr), U(3));  // pinned to an unhealthy node
  EXPECT_FALSE(placement::ChooseNode({mixed[0], mixed[1]}, "least_full", std::nullopt, nullptr));
  EXPECT_FALSE(placement::ChooseNode({}, "first_available", std::nullopt, nullptr));

  std::vector<Candidate> three = {{U(1), true, true, 1, ""}, {U(2), true, true, 2, ""}, {U(3), true, true, 3, ""}};
  for (auto strat : {"least_full", "round_robin", "first_available"})
    EXPECT_EQ(placement::ChooseNode(three, strat, U(2), nullptr), U(2)) << strat;
  placement::RoundRobin st;
  std::vector<Uuid> got;
  for (int i = 0; i < 4; ++i) got.push_back(*placement::ChooseNode(three, "round_robin", std::nullopt, &st));
  EXPECT_EQ(got, (std::vector<Uuid>{U(1), U(2), U(3), U(1)}));
  EXPECT_EQ(placement::ChooseNode(three, "round_robin", std::nullopt, nullptr), U(1));
}

class Placement : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = testsupport::Shared();
    if (!r) {
      if (r.error().is(testsupport::kSkip)) GTEST_SKIP() << r.error().message();
      FAIL() << r.error().message();
    }
    db_ = *r;
    st_ = db_->Store();
    // Each test places among its own nodes only.
    // Assets and live streams force row-level security: unpoint them tenant by tenant.
    auto st = db_->Admin(
        "BEGIN; DO $$ DECLARE t uuid; BEGIN FOR t IN SELECT id FROM tenants LOOP "
        "PERFORM set_config('app.current_tenant', t::text, true); "
        "UPDATE assets SET storage_node_id = NULL; UPDATE live_streams SET storage_node_id = NULL; "
        "END LOOP; END $$; DELETE FROM tenant_storage_pin; DELETE FROM storage_nodes; "
        "DELETE FROM platform_settings WHERE key = 'storage_placement_strategy'; COMMIT");
    ASSERT_TRUE(st) << st.error().message();
    tenant_ = Uuid::New();
    ASSERT_TRUE(db_->Admin("INSERT INTO tenants (id, name, slug) VALUES ('" + tenant_.String() + "', 'p', 'p-" +
                           tenant_.String() + "')"));
  }
  // grants: the node has a public URL and a read-token key, so remote workers
  // and edges can be granted scoped access (what new videos need).
  Uuid Node(const std::string& label, const std::string& role, bool healthy, int64_t free, bool writes = true,
            bool grants = true) {
    store::CreateStorageNodeParams p;
    p.label = label;
    p.kind = "agent";
    p.role = role;
    if (grants) p.read_token_key = "k";
    auto n = st_.queries.CreateStorageNode(Context::Background(), p);
    EXPECT_TRUE(n) << n.error().message();
    if (grants) {
      EXPECT_TRUE(st_.queries.SetStorageNodePublicURL(Context::Background(), {n->id, "https://" + label + ".test"}));
    }
    EXPECT_TRUE(st_.queries.UpdateStorageNodeHealth(Context::Background(), {n->id, healthy, free * 2, free, free}));
    EXPECT_TRUE(st_.queries.SetStorageNodeAcceptWrites(Context::Background(), {n->id, writes}));
    return n->id;
  }
  void Strategy(const std::string& s) {
    ASSERT_TRUE(st_.queries.SetSetting(Context::Background(), {"storage_placement_strategy", s}));
  }
  void Pin(const Uuid& node) { ASSERT_TRUE(st_.queries.SetTenantPin(Context::Background(), {tenant_, node})); }
  std::optional<Uuid> Choose(placement::Assigner& a, const std::string& role) {
    return a.ChooseFor(Context::Background(), st_.queries, role, tenant_);
  }

  testsupport::TestDB* db_ = nullptr;
  store::Store st_;
  Uuid tenant_;
};

TEST_F(Placement, StrategyPinAndOrderComeFromTheDatabase) {
  placement::Assigner a;
  EXPECT_FALSE(Choose(a, "stream"));  // no nodes at all
  auto b = Node("b", "combo", true, 100), c = Node("c", "combo", true, 100);
  auto d = Node("d", "combo", false, 900);
  EXPECT_EQ(Choose(a, "stream"), b);    // equal free space: the label that sorts first
  auto big = Node("a", "", true, 200);  // no role given: "combo", which matches every request
  EXPECT_EQ(Choose(a, "stream"), big);
  Strategy("first_available");
  EXPECT_EQ(Choose(a, "stream"), big);
  Strategy("round_robin");
  std::vector<std::optional<Uuid>> got;
  // One counter for every role and tenant.
  for (auto role : {"stream", "store", "stream", ""}) got.push_back(Choose(a, role));
  EXPECT_EQ(got, (std::vector<std::optional<Uuid>>{big, b, c, big}));
  Strategy("Round_Robin");
  EXPECT_EQ(Choose(a, "stream"), big);  // least-full
  Pin(c);
  for (auto s : {"least_full", "round_robin", "first_available"}) {
    Strategy(s);
    EXPECT_EQ(Choose(a, "stream"), c) << s;
  }
  Pin(d);  // unhealthy: the strategy decides
  Strategy("least_full");
  EXPECT_EQ(Choose(a, "stream"), big);
  // Negative stored free space reads as none.
  ASSERT_TRUE(db_->Admin("UPDATE storage_nodes SET disk_free = -5"));
  EXPECT_EQ(Choose(a, "stream"), big);  // all equal at 0: the first by label
}

TEST_F(Placement, RolesPreferMatchingNodesAndFallBackToAll) {
  placement::Assigner a;
  auto stream = Node("s1", "stream", true, 500);
  EXPECT_EQ(Choose(a, "store"), stream);  // no store or combo node: the fallback over all
  auto combo = Node("s2", "combo", true, 10);
  EXPECT_EQ(Choose(a, "store"), combo);
  EXPECT_EQ(Choose(a, "stream"), stream);
  auto store_sick = Node("s3", "store", false, 900);
  (void)store_sick;
  ASSERT_TRUE(db_->Admin("UPDATE storage_nodes SET role = 'stream' WHERE id = '" + combo.String() + "'"));
  // The only store node is unhealthy: all nodes, where a pin of another role is honoured.
  Pin(combo);
  EXPECT_EQ(Choose(a, "store"), combo);
  ASSERT_TRUE(st_.queries.DeleteTenantPin(Context::Background(), tenant_));
  EXPECT_EQ(Choose(a, "store"), stream);
  // A node that refuses writes is never chosen, whatever its health.
  ASSERT_TRUE(db_->Admin("UPDATE storage_nodes SET accept_writes = false"));
  EXPECT_FALSE(Choose(a, "stream"));
  // A node remote workers cannot be granted takes files, never videos.
  auto plain = Node("s4", "combo", true, 100, true, false);
  EXPECT_EQ(Choose(a, "store"), plain);
  EXPECT_FALSE(Choose(a, "stream"));
  Pin(plain);
  EXPECT_FALSE(Choose(a, "stream"));
}

TEST_F(Placement, TheParentNodeMeansThePrimaryBackendAndObeysParentWrites) {
  placement::Assigner a;
  auto parent = Node("__parent__", "combo", true, 900);
  auto remote = Node("r", "combo", true, 100);
  // Chosen by the strategy, the parent answers "no node": the object goes to
  // the primary backend, where the ingest's own parent-writes check applies.
  EXPECT_FALSE(Choose(a, "stream"));
  bool allowed = false;
  int asked = 0;
  a.SetParentWrites([&](const Context&) {
    ++asked;
    return allowed;
  });
  EXPECT_EQ(Choose(a, "stream"), remote);
  EXPECT_EQ(asked, 1);
  Pin(parent);
  EXPECT_EQ(Choose(a, "stream"), remote);  // the pin cannot override the switch
  allowed = true;
  EXPECT_FALSE(Choose(a, "stream"));
  // Only the exact label is the parent.
  auto other = Node("__Parent__", "combo", true, 5000);
  ASSERT_TRUE(st_.queries.DeleteTenantPin(Context::Background(), tenant_));
  EXPECT_EQ(Choose(a, "stream"), other);
  // The parent alone with writes off: nowhere to place.
  ASSERT_TRUE(db_->Admin("UPDATE storage_nodes SET accept_writes = false WHERE label <> '__parent__'"));
  allowed = false;
  EXPECT_FALSE(Choose(a, "stream"));
}

}  // namespace
}  // namespace vostrel
