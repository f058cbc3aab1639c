// The direct-mode resolver on a real database, as the runtime role.
#include <gtest/gtest.h>

#include "edge/dbresolver.h"
#include "edge/playable.h"
#include "store_a/qa_support.h"

namespace vostrel::qa {
namespace {

using namespace store;
using edge::DBResolver;

TEST(DBResolver, KeysGroupsSubtitlesUnboundAndQuota) {
  VOSTREL_TEST_DB(t);
  store::Store st = t->Store();
  DBResolver res(&st);
  Uuid ten = NewTenant(st.queries);
  Uuid other = NewTenant(st.queries, "o");
  Asset a;
  Uuid sub = Uuid::New();
  InTenant(st, ten, [&](Queries& q) {
    a = must(q.CreateAsset(bg(), {.tenant_id = ten, .name = "clip"}));
    must(q.CreateStreamVideo(bg(), {.asset_id = a.id, .tenant_id = ten, .status = "ready", .source_key = "src"}));
    must(q.SetStreamVideoProbe(bg(), {a.id, 20.5, 320, 240, "h264", "aac", store::RawJSON{"{}"}}));
    must(q.UpsertAssetKey(bg(), {a.id, ten, "00112233445566778899aabbccddeeff", "ff"}));
    must(q.CreateSubtitle(bg(), {sub, ten, a.id, "en", "English", "t/x/assets/y/subs/" + sub.String() + ".vtt"}));
  });

  EXPECT_EQ(must(res.AssetKeyHex(bg(), a.id, ten)), "00112233445566778899aabbccddeeff");
  // Another tenant's transaction does not see the key.
  EXPECT_FALSE(res.AssetKeyHex(bg(), a.id, other));

  std::vector<edge::SubtitleRef> subs;
  std::vector<edge::AudioGroupRef> audio;
  double duration = 0;
  res.Master(bg(), ten, a.id, subs, audio, duration);
  EXPECT_DOUBLE_EQ(duration, 20.5);
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0].id, sub.String());
  EXPECT_TRUE(audio.empty());

  auto rec = must(res.Subtitle(bg(), ten, sub, a.id));
  EXPECT_EQ(rec.asset_id, a.id);
  EXPECT_EQ(rec.storage_key.substr(rec.storage_key.rfind('/') + 1), sub.String() + ".vtt");
  EXPECT_FALSE(res.Subtitle(bg(), ten, Uuid::New(), a.id));

  // IP-unbound only with the capability.
  EXPECT_FALSE(res.Unbound(bg(), a.id).unbound);
  must(st.queries.SetTenantCapabilities(bg(), {ten, store::RawJSON{"{\"ip_unbound_playback\":true}"}}));
  auto u = res.Unbound(bg(), a.id);
  EXPECT_TRUE(u.unbound);
  EXPECT_EQ(u.tenant_id, ten.String());
  EXPECT_EQ(u.key_hex, "00112233445566778899aabbccddeeff");
  EXPECT_FALSE(res.Unbound(bg(), Uuid::New()).unbound);

  // Egress quota: no plan row is the free plan; reaching the limit exactly is spent; 0 is unlimited.
  EXPECT_FALSE(must(res.EgressSpent(bg(), ten)));
  must(st.queries.UpsertTenantPlan(bg(), {ten, "p", 0, 100, 0}));
  InTenant(st, ten, [&](Queries& q) { must(q.InsertUsageRecord(bg(), {ten, "egress_bytes", 99, a.id.String()})); });
  EXPECT_FALSE(must(res.EgressSpent(bg(), ten)));
  InTenant(st, ten, [&](Queries& q) { must(q.InsertUsageRecord(bg(), {ten, "egress_bytes", 1, a.id.String()})); });
  EXPECT_TRUE(must(res.EgressSpent(bg(), ten)));
  must(st.queries.UpsertTenantPlan(bg(), {ten, "p", 0, 0, 0}));
  EXPECT_FALSE(must(res.EgressSpent(bg(), ten)));

  // No node recorded; keys outside the layout have none either.
  EXPECT_FALSE(res.NodeFor(bg(), "t/" + ten.String() + "/assets/" + a.id.String() + "/hls/master.m3u8"));
  EXPECT_FALSE(res.NodeFor(bg(), "elsewhere/x"));
}

// A segment request does not ask the database for the asset's node each time:
// the answer is kept for the time given, then read again.
TEST(DBResolver, NodeOfAnAssetIsKeptForItsTime) {
  VOSTREL_TEST_DB(t);
  store::Store st = t->Store();
  auto now = std::chrono::steady_clock::now();
  DBResolver res(&st, std::chrono::seconds(30), [&] { return now; });
  Uuid ten = NewTenant(st.queries);
  CreateStorageNodeParams np;
  np.label = "n1";
  np.kind = "agent";
  np.url = "https://n1";
  auto node = must(st.queries.CreateStorageNode(bg(), np));
  must(st.queries.SetStorageNodeServeMode(bg(), {node.id, "cdn", "https://pub", "https://cdn"}));
  Asset a;
  InTenant(st, ten, [&](Queries& q) {
    a = must(q.CreateAsset(bg(), {.tenant_id = ten, .name = "clip"}));
    must(q.SetAssetStorageNode(bg(), {.id = a.id, .storage_node_id = node.id}));
  });
  std::string key = "t/" + ten.String() + "/assets/" + a.id.String() + "/hls/h264/v0/1.m4s";
  auto first = res.NodeFor(bg(), key);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->serve_mode, "cdn");
  EXPECT_EQ(first->cdn_url, "https://cdn");

  must(st.queries.SetStorageNodeServeMode(bg(), {node.id, "proxy", "https://pub", ""}));
  EXPECT_EQ(res.NodeFor(bg(), key)->serve_mode, "cdn");
  // Another tenant naming the same asset in its key is its own lookup (and finds nothing).
  EXPECT_FALSE(res.NodeFor(bg(), "t/" + NewTenant(st.queries, "o").String() + "/assets/" + a.id.String() + "/x"));
  now += std::chrono::seconds(31);
  EXPECT_EQ(res.NodeFor(bg(), key)->serve_mode, "proxy");

  DBResolver uncached(&st, std::chrono::seconds(0));
  must(st.queries.SetStorageNodeServeMode(bg(), {node.id, "token", "https://pub", ""}));
  EXPECT_EQ(uncached.NodeFor(bg(), key)->serve_mode, "token");
  EXPECT_EQ(uncached.NodeFor(bg(), key)->public_url, "https://pub");
}

// The decision's direct source reads the row as the runtime role, in the tenant's transaction.
TEST(DBPlaybackSource, AssetSwitchTakedownAndTenantStatus) {
  VOSTREL_TEST_DB(t);
  store::Store st = t->Store();
  edge::DBPlaybackSource src(&st);
  Uuid ten = NewTenant(st.queries), other = NewTenant(st.queries, "o");
  Asset a;
  InTenant(st, ten, [&](Queries& q) { a = must(q.CreateAsset(bg(), {.tenant_id = ten, .name = "clip"})); });
  auto check = [&](const Uuid& tenant, const Uuid& asset) { return must(src.Check(bg(), {tenant, asset})); };
  EXPECT_TRUE(check(ten, a.id).allowed());
  // Another tenant's transaction does not see the asset; nor is a missing one there.
  EXPECT_EQ(check(other, a.id), (playgate::Verdict{404, "not found"}));
  EXPECT_EQ(check(ten, Uuid::New()), (playgate::Verdict{404, "not found"}));

  const playgate::Verdict off{403, "asset is disabled"};
  InTenant(st, ten, [&](Queries& q) { must(q.SetAssetEnabled(bg(), {a.id, ten, false})); });
  EXPECT_EQ(check(ten, a.id), off);
  InTenant(st, ten, [&](Queries& q) { must(q.SetAssetEnabled(bg(), {a.id, ten, true})); });
  auto td = must(st.queries.CreateDmcaTakedown(bg(), {ten, a.id, "clip", "", "notice"}));
  EXPECT_EQ(check(ten, a.id), off) << "an active takedown refuses even a switched-on asset";
  must(st.queries.RevertDmcaTakedown(bg(), td.id));
  EXPECT_TRUE(check(ten, a.id).allowed());
  must(st.queries.SetTenantStatus(bg(), {ten, "suspended"}));
  EXPECT_EQ(check(ten, a.id), (playgate::Verdict{403, "tenant suspended"}));
  must(st.queries.SetTenantStatus(bg(), {ten, "active"}));
  EXPECT_TRUE(check(ten, a.id).allowed());
}

}  // namespace
}  // namespace vostrel::qa
