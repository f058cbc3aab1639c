// Storage nodes, pins, the platform CA, settings and node pointers, on the
// platform path and in tenant transactions.
#include <algorithm>

#include "qa_support.h"

namespace vostrel::qa::store_a_nodes_test {
namespace {

using namespace store;

// pq() hands out a reference into st, so it must not outlive the fixture. Calls through it run
// outside a tenant transaction; the tenant path goes through InTenant with the same st.
struct Fx {
  testsupport::TestDB* t;
  store::Store st;
  Queries& pq() { return st.queries; }
};

// Leaves both t and fx declared in the test body, so a test can't reuse those names. The last
// declaration has no semicolon; the caller's FX(); supplies it.
#define FX()          \
  VOSTREL_TEST_DB(t); \
  Fx fx { t, t->Store() }

// The three secret fields carry the marker words PRIV, KEY and SECRET, which the sealing test
// searches for in the raw columns. Change a value here and that search has to change with it.
CreateStorageNodeParams node(const std::string& label, const std::string& role = "") {
  return {.label = label,
          .kind = "agent",
          .url = "https://n1:9443",
          .client_cert = "CERT",
          .client_key = "PRIVATE-KEY",
          .ca_cert = "CA",
          .s3_bucket = "",
          .s3_region = "",
          .s3_endpoint = "",
          .s3_access_key = "AK",
          .s3_secret_key = "S3-SECRET",
          .read_token_pub = "pub",
          .read_token_key = "READ-PRIV",
          .role = role};
}

TEST(StorageNodes, CreateDefaultsRolesAndSealedKeys) {
  FX();
  std::string label = "n-" + Uuid::New().String();
  auto n = must(fx.pq().CreateStorageNode(bg(), node(label)));
  // node() passed an empty role, which is stored as combo.
  EXPECT_EQ(n.role, "combo");
  EXPECT_EQ(n.serve_mode, "proxy");
  EXPECT_TRUE(n.accept_writes);
  EXPECT_FALSE(n.healthy);
  EXPECT_FALSE(n.last_health_at.has_value());
  EXPECT_EQ(n.client_key, "PRIVATE-KEY");
  // Reads the columns with plain SQL, past the queries that open sealed values. A column name
  // can't be a bound parameter, so it is joined into the text from this fixed list, while the id
  // stays a parameter.
  for (const char* col : {"client_key", "s3_secret_key", "read_token_key"}) {
    auto stored =
        scalar<std::string>(fx.pq().db(), std::string("SELECT ") + col + " FROM storage_nodes WHERE id = $1", n.id);
    EXPECT_TRUE(stored.find("PRIV") == std::string::npos && stored.find("SECRET") == std::string::npos &&
                stored.find("KEY") == std::string::npos)
        << col << " stored in clear";
  }
  // Both lookups must open all three keys. The label holds a fresh UUID, so the search by label
  // can only find this node.
  for (auto got : {must(fx.pq().GetStorageNode(bg(), n.id)), must(fx.pq().GetStorageNodeByLabel(bg(), label))}) {
    EXPECT_EQ(got.client_key, "PRIVATE-KEY");
    EXPECT_EQ(got.s3_secret_key, "S3-SECRET");
    EXPECT_EQ(got.read_token_key, "READ-PRIV");
  }
  struct Case {
    std::string role;
    bool ok;
  } roles[] = {{"stream", true}, {"store", true}, {"edge", false}};
  for (auto& c : roles) {
    // These labels can repeat from run to run, since nodes may share a label. 23514 is
    // PostgreSQL's check violation: the table's constraint turns edge away, on insert here and on
    // update below.
    auto r = fx.pq().CreateStorageNode(bg(), node("r-" + c.role, c.role));
    EXPECT_EQ(r.has_value(), c.ok) << c.role;
    if (!c.ok) {
      EXPECT_EQ(failure(r).sqlstate(), "23514");
    }
  }
  EXPECT_EQ(failure(fx.pq().SetStorageNodeRole(bg(), {.id = n.id, .role = "edge"})).sqlstate(), "23514");
  EXPECT_EQ(failure(fx.pq().SetStorageNodeServeMode(
                        bg(), {.id = n.id, .serve_mode = "magic", .public_url = "", .cdn_url = ""}))
                .sqlstate(),
            "23514");
  // Serve mode replaces the three columns together.
  must(fx.pq().SetStorageNodeServeMode(
      bg(), {.id = n.id, .serve_mode = "cdn", .public_url = "https://p", .cdn_url = "https://cdn"}));
  must(fx.pq().SetStorageNodeServeMode(bg(),
                                       {.id = n.id, .serve_mode = "token", .public_url = "https://p", .cdn_url = ""}));
  auto after = must(fx.pq().GetStorageNode(bg(), n.id));
  EXPECT_EQ(after.cdn_url, "");
  EXPECT_EQ(after.serve_mode, "token");
  must(fx.pq().UpdateStorageNodeHealth(
      bg(), {.id = n.id, .healthy = true, .disk_total = 100, .disk_used = 40, .disk_free = 60}));
  after = must(fx.pq().GetStorageNode(bg(), n.id));
  EXPECT_TRUE(after.healthy);
  // The time was absent after creation and is no parameter of the health update, so the update
  // itself sets it.
  EXPECT_TRUE(after.last_health_at.has_value());
  EXPECT_EQ(after.disk_free, 60);
}

TEST(StorageNodes, SharedLabelsListTogetherInLabelOrder) {
  FX();
  // The list covers all nodes in the database, so the tag picks out this test's three. They are
  // created in the order b, a, b, so that creation order can't pass for label order.
  std::string tag = Uuid::New().String().substr(0, 8);
  auto b1 = must(fx.pq().CreateStorageNode(bg(), node("b" + tag)));
  auto a = must(fx.pq().CreateStorageNode(bg(), node("a" + tag)));
  auto b2 = must(fx.pq().CreateStorageNode(bg(), node("b" + tag)));
  std::vector<Uuid> mine;
  for (auto& n : must(fx.pq().ListStorageNodes(bg())))
    if (n.label.ends_with(tag)) mine.push_back(n.id);
  ASSERT_EQ(mine.size(), 3u);
  EXPECT_EQ(mine[0], a.id);
  // The two b nodes tie on their label and may come in either order, hence the comparison as a
  // set.
  EXPECT_EQ(std::set<Uuid>(mine.begin() + 1, mine.end()), (std::set<Uuid>{b1.id, b2.id}));
  auto one = must(fx.pq().GetStorageNodeByLabel(bg(), "b" + tag));
  EXPECT_TRUE(one.id == b1.id || one.id == b2.id);
}

TEST(StorageNodes, PinsPointersAndDeletion) {
  FX();
  Uuid ten = NewTenant(fx.pq());
  auto n1 = must(fx.pq().CreateStorageNode(bg(), node("p1")));
  auto n2 = must(fx.pq().CreateStorageNode(bg(), node("p2")));
  EXPECT_TRUE(isNoRows(fx.pq().GetTenantPin(bg(), ten)));
  must(fx.pq().SetTenantPin(bg(), {.tenant_id = ten, .storage_node_id = n1.id}));
  // A second pin replaces the first instead of failing as a duplicate: a tenant has one pin at
  // most.
  must(fx.pq().SetTenantPin(bg(), {.tenant_id = ten, .storage_node_id = n2.id}));
  EXPECT_EQ(must(fx.pq().GetTenantPin(bg(), ten)).storage_node_id, n2.id);
  // 23503 is PostgreSQL's foreign key violation, here for a node that doesn't exist. The failed
  // call leaves the pin on n2, which is why deleting n2 is refused next until the pin is gone.
  EXPECT_EQ(failure(fx.pq().SetTenantPin(bg(), {.tenant_id = ten, .storage_node_id = Uuid::New()})).sqlstate(),
            "23503");
  EXPECT_EQ(failure(fx.pq().DeleteStorageNode(bg(), n2.id)).sqlstate(), "23503");
  must(fx.pq().DeleteTenantPin(bg(), ten));
  must(fx.pq().DeleteStorageNode(bg(), n2.id));
  EXPECT_TRUE(isNoRows(fx.pq().GetStorageNode(bg(), n2.id)));

  Uuid asset;
  // The asset is created and placed in a tenant transaction; its id is carried out by reference
  // because the platform queries after the block look for it.
  InTenant(fx.st, ten, [&](Queries& q) {
    asset = must(q.CreateAsset(bg(), {.tenant_id = ten, .name = "a"})).id;
    // On the primary backend: a value that is absent, not the not-found result.
    auto none = q.GetAssetStorageNode(bg(), asset);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
    must(q.SetAssetStorageNode(bg(), {.id = asset, .storage_node_id = n1.id}));
    EXPECT_EQ(must(q.GetAssetStorageNode(bg(), asset)), n1.id);
    // An unknown asset gives the not-found result, so callers can tell it from an asset that has
    // no node.
    EXPECT_TRUE(isNoRows(q.GetAssetStorageNode(bg(), Uuid::New())));
  });
  // One is exact because n1 was made by this test and only this asset was placed on it.
  EXPECT_EQ(must(fx.pq().ListAssetIDsByStorageNode(bg(), n1.id)).size(), 1u);
  EXPECT_EQ(must(fx.pq().ListAssetIDsByTenantOnNode(bg(), {.tenant_id = ten, .storage_node_id = n1.id})),
            std::vector<Uuid>{asset});
  // The tenant's pin was deleted above, so what holds n1 now is the asset's own reference to it.
  EXPECT_EQ(failure(fx.pq().DeleteStorageNode(bg(), n1.id)).sqlstate(), "23503");
  // Deleting the tenant removes its pin.
  must(fx.pq().SetTenantPin(bg(), {.tenant_id = ten, .storage_node_id = n1.id}));
  must(fx.t->Admin("DELETE FROM tenants WHERE id = '" + ten.String() + "'"));
  EXPECT_TRUE(isNoRows(fx.pq().GetTenantPin(bg(), ten)));
}

TEST(PlatformCA, FirstStoredCAWinsAndItsKeyIsSealed) {
  FX();
  // The table is shared and keeps its first CA, so with one already stored the writes below would
  // change nothing and the test could not see its own values.
  if (auto existing = fx.pq().GetPlatformCA(bg()); existing) GTEST_SKIP() << "a CA is stored already";
  EXPECT_TRUE(isNoRows(fx.pq().GetPlatformCA(bg())));
  must(fx.pq().SetPlatformCA(bg(), {.cert = "CERT-1", .key = "EC-KEY-1"}));
  // The second write succeeds but has no effect. Certificate and key both stay from the first
  // call, so they remain a matching pair.
  must(fx.pq().SetPlatformCA(bg(), {.cert = "CERT-2", .key = "EC-KEY-2"}));
  auto ca = must(fx.pq().GetPlatformCA(bg()));
  EXPECT_EQ(ca.id, 1);
  EXPECT_EQ(ca.cert, "CERT-1");
  EXPECT_EQ(ca.key, "EC-KEY-1");
  // Reads the column as stored, without opening it; npos means the clear text is not in it.
  EXPECT_EQ(scalar<std::string>(fx.pq().db(), "SELECT key FROM platform_ca").find("EC-KEY"), std::string::npos);
  // A store with another key cannot read it back.
  auto wrong = store::New(fx.t->Pool(), {.secret_key = "BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc"});
  ASSERT_TRUE(wrong) << wrong.error().message();
  // Building a store with a different key works; the mismatch shows only when the sealed value is
  // read.
  EXPECT_TRUE(failure(wrong->queries.GetPlatformCA(bg())).is(store::kSecretUnreadable));
}

TEST(Settings, MissingEmptyAndLastWriterWins) {
  FX();
  // A fresh key per run guarantees that the first read finds nothing.
  std::string key = "test_setting_" + Uuid::New().String();
  EXPECT_TRUE(isNoRows(fx.pq().GetSetting(bg(), key)));
  must(fx.pq().SetSetting(bg(), {.key = key, .value = ""}));
  // A setting stored as empty text is found and returned as such, unlike a missing one, which
  // gives the not-found result.
  EXPECT_EQ(must(fx.pq().GetSetting(bg(), key)), "");
  must(fx.pq().SetSetting(bg(), {.key = key, .value = "{\"enabled\":true}"}));
  Uuid ten = NewTenant(fx.pq());
  // No row-level security: a tenant transaction reads the same row.
  InTenant(fx.st, ten, [&](Queries& q) { EXPECT_EQ(must(q.GetSetting(bg(), key)), "{\"enabled\":true}"); });
}

}  // namespace
}  // namespace vostrel::qa::store_a_nodes_test
#undef FX
