// Stream keys under strict row-level security, session end, content keys.
#include <gtest/gtest.h>

#include "qb_support.h"

namespace vostrel::store_live_test {
namespace {

using namespace qb;
using qb::bg;
using store::LiveStream;
using store::StreamKey;

// Runs stream keys, live streams and content keys through the store's queries against a test
// database. Most steps sit in InTenant callbacks bound to one tenant, so a query can be asked as
// the owner, as another tenant, or through Q(st) with no tenant set. Ids and times are kept in
// locals outside the callbacks, because a later callback checks rows an earlier one wrote. new_key
// supplies the keys: recording off, no profile, and a hash joined from two fresh UUIDs, so callers
// may repeat a prefix or name without repeating the hash.
StreamKey new_key(store::Queries& q, Uuid tenant, const std::string& prefix, const std::string& name = "k") {
  return must(q.CreateStreamKey(bg(), {.tenant_id = tenant,
                                       .name = name,
                                       .key_hash = Uuid::New().String() + Uuid::New().String(),
                                       .key_prefix = prefix,
                                       .record = false,
                                       .profile_id = std::nullopt}));
}

TEST(StreamKeys, PrefixLookupSeesOnlyActiveKeysOfTheTenant) {
  VOSTREL_TEST_DB(t);
  store::Store st = t->Store();
  Uuid a = NewTenant(*t->Pool(), "keys-a"), b = NewTenant(*t->Pool(), "keys-b");
  const std::string prefix = "live_" + Uuid::New().String().substr(0, 8);
  StreamKey a1, a2, b1;
  InTenant(st, a, [&](store::Queries& q) {
    a1 = new_key(q, a, prefix);
    a2 = new_key(q, a, prefix);
  });
  InTenant(st, b, [&](store::Queries& q) { b1 = new_key(q, b, prefix); });

  InTenant(st, a, [&](store::Queries& q) {
    auto keys = must(q.GetStreamKeysByPrefix(bg(), prefix));
    // A failed ASSERT inside this lambda leaves the lambda, not the test; the steps after the
    // callback still run.
    ASSERT_EQ(keys.size(), 2u);  // both of a's keys share the prefix; b's stays hidden
    for (const StreamKey& k : keys) EXPECT_EQ(k.tenant_id, a);
    // Revoking a2 must shrink the same look-up from two rows to one, and the survivor must be a1.
    // The key's id and its tenant are both passed.
    must(q.RevokeStreamKey(bg(), {.id = a2.id, .tenant_id = a}));
    keys = must(q.GetStreamKeysByPrefix(bg(), prefix));
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].id, a1.id);
    EXPECT_TRUE(must(q.IsStreamKeyActive(bg(), a1.id)));
    EXPECT_FALSE(must(q.IsStreamKeyActive(bg(), a2.id)));
    EXPECT_FALSE(must(q.IsStreamKeyActive(bg(), Uuid::New())));  // false, not not-found
    // b1 is active, as the check under b shows further down; it reads as false here because a's
    // scope cannot see the row.
    EXPECT_FALSE(must(q.IsStreamKeyActive(bg(), b1.id)));
    // Revoked keys are still listed.
    EXPECT_EQ(must(q.ListStreamKeys(bg(), {.tenant_id = a, .limit = 10, .offset = 0})).size(), 2u);
    // Another tenant's key cannot be revoked from here.
    must(q.RevokeStreamKey(bg(), {.id = b1.id, .tenant_id = b}));
  });
  // This proves the revoke above had no effect. That call named b's own tenant id, yet ran in a's
  // scope, and must() shows that matching no row is not an error.
  InTenant(st, b, [&](store::Queries& q) { EXPECT_TRUE(must(q.IsStreamKeyActive(bg(), b1.id))); });

  // The runtime role without a tenant sees no stream keys at all.
  EXPECT_TRUE(must(Q(st).GetStreamKeysByPrefix(bg(), prefix)).empty());
  // a1 was not revoked, so false here comes from the missing tenant and not from the key's state.
  EXPECT_FALSE(must(Q(st).IsStreamKeyActive(bg(), a1.id)));
}

TEST(StreamKeys, ListPagesNewestFirstAndSettingsChange) {
  VOSTREL_TEST_DB(t);
  store::Store st = t->Store();
  Uuid a = NewTenant(*t->Pool(), "keys-page");
  InTenant(st, a, [&](store::Queries& q) {
    std::vector<Uuid> ids;
    for (int i = 0; i < 3; ++i) {
      StreamKey k = new_key(q, a, "live_0000000" + std::to_string(i), "key" + std::to_string(i));
      // PostgreSQL's now() is fixed for a whole transaction, so the ages are set by hand: 10, 9
      // and 8 minutes. That makes ids[2] the newest and ids[0] the oldest.
      sql(q.db(), "UPDATE stream_keys SET created_at = now() - make_interval(mins => $2) WHERE id = $1", k.id, 10 - i);
      ids.push_back(k.id);
    }
    struct Case {
      int32_t limit, offset;
      std::vector<Uuid> want;
    };
    // Newest first, the keys run ids[2], ids[1], ids[0]. Limit 2 at offset 0 takes the first two,
    // offset 2 leaves the oldest, and offset 3 starts past the end and gives an empty list, not an
    // error.
    const Case cases[] = {{2, 0, {ids[2], ids[1]}}, {2, 2, {ids[0]}}, {5, 3, {}}};
    for (const Case& c : cases) {
      auto got = must(q.ListStreamKeys(bg(), {.tenant_id = a, .limit = c.limit, .offset = c.offset}));
      std::vector<Uuid> got_ids;
      for (auto& k : got) got_ids.push_back(k.id);
      EXPECT_EQ(got_ids, c.want) << c.limit << "/" << c.offset;
    }

    must(q.SetStreamKeyRecord(bg(), {.id = ids[0], .tenant_id = a, .record = true}));
    must(q.TouchStreamKey(bg(), ids[0]));
    // Offset 2 with limit 1 is the third newest, which is ids[0], the key just changed and
    // touched.
    StreamKey k = must(q.ListStreamKeys(bg(), {.tenant_id = a, .limit = 1, .offset = 2}))[0];
    EXPECT_TRUE(k.record);
    EXPECT_TRUE(k.last_used_at.has_value());
    EXPECT_FALSE(k.profile_id.has_value());
    // A profile set, then cleared (the default live ladder); deleting the
    // profile a key names clears it too.
    Uuid profile =
        scalar<Uuid>(q.db(), "INSERT INTO encoding_profiles (tenant_id, name) VALUES ($1, 'p') RETURNING id", a);
    // Reads the column itself; the optional keeps a NULL profile apart from a set one.
    auto profile_of = [&](Uuid id) {
      return scalar<std::optional<Uuid>>(q.db(), "SELECT profile_id FROM stream_keys WHERE id = $1", id);
    };
    must(q.SetStreamKeyProfile(bg(), {.id = ids[0], .tenant_id = a, .profile_id = profile}));
    EXPECT_EQ(profile_of(ids[0]), profile);
    must(q.SetStreamKeyProfile(bg(), {.id = ids[0], .tenant_id = a, .profile_id = std::nullopt}));
    EXPECT_EQ(profile_of(ids[0]), std::nullopt);
    // A second key carries the profile this time, so the NULL read after the delete cannot come
    // from the explicit clear above.
    must(q.SetStreamKeyProfile(bg(), {.id = ids[1], .tenant_id = a, .profile_id = profile}));
    sql(q.db(), "DELETE FROM encoding_profiles WHERE id = $1", profile);
    EXPECT_EQ(profile_of(ids[1]), std::nullopt);
  });
  // A negative limit is refused by the database; an unknown profile fails its foreign key.
  EXPECT_FALSE(
      TenantError(st, a,
                  [&](store::Queries& q) { return q.ListStreamKeys(bg(), {.tenant_id = a, .limit = -1, .offset = 0}); })
          .sqlstate()
          .empty());
  Uuid any_key = Uuid::New();
  // 23503 is PostgreSQL's foreign_key_violation.
  EXPECT_EQ(TenantError(st, a,
                        [&](store::Queries& q) {
                          // The update needs a real key: if it matched no row, the foreign key
                          // would not be checked and no error would come back.
                          auto keys = must(q.ListStreamKeys(bg(), {.tenant_id = a, .limit = 1, .offset = 0}));
                          return q.SetStreamKeyProfile(bg(), {.id = keys[0].id, .tenant_id = a, .profile_id = any_key});
                        })
                .sqlstate(),
            "23503");
}

TEST(LiveStreams, EndOnceAndContentKeysReplace) {
  VOSTREL_TEST_DB(t);
  store::Store st = t->Store();
  Uuid a = NewTenant(*t->Pool(), "live-a"), b = NewTenant(*t->Pool(), "live-b");
  LiveStream s;
  InTenant(st, a, [&](store::Queries& q) {
    StreamKey k = new_key(q, a, "live_aaaaaaaa");
    s = must(q.CreateLiveStream(bg(), {.tenant_id = a, .stream_key_id = k.id}));
    EXPECT_EQ(s.status, "live");
    EXPECT_FALSE(s.ended_at.has_value());
    EXPECT_FALSE(s.storage_node_id.has_value());
    must(q.UpsertLiveKey(bg(), {s.id, a, std::string(32, 'a'), std::string(32, 'b')}));
    // The same stream and tenant again: both the key and the IV must be replaced, with no conflict
    // error. Each text is 32 hex digits, or 16 bytes.
    must(q.UpsertLiveKey(bg(), {s.id, a, std::string(32, 'c'), std::string(32, 'd')}));
    auto key = must(q.GetLiveKey(bg(), {.stream_id = s.id, .tenant_id = a}));
    EXPECT_EQ(key.key_hex, std::string(32, 'c'));
    EXPECT_EQ(key.iv_hex, std::string(32, 'd'));
    must(q.EndLiveStream(bg(), s.id));
  });
  Time first_end{};
  InTenant(st, a, [&](store::Queries& q) {
    auto list = must(q.ListLiveStreams(bg(), {.tenant_id = a, .limit = 10, .offset = 0}));
    ASSERT_EQ(list.size(), 1u);
    ASSERT_TRUE(list[0].ended_at.has_value());
    EXPECT_EQ(list[0].status, "ended");
    first_end = *list[0].ended_at;
  });
  // The second end runs in a callback of its own. Within one transaction now() does not move, so
  // an overwritten end time could equal the first and go unnoticed.
  InTenant(st, a, [&](store::Queries& q) {
    must(q.EndLiveStream(bg(), s.id));  // a second end keeps the first time
    EXPECT_EQ(*must(q.ListLiveStreams(bg(), {.tenant_id = a, .limit = 10, .offset = 0}))[0].ended_at, first_end);
  });
  // The content key is the tenant's own: another tenant (even naming a's id) finds nothing.
  InTenant(st, b, [&](store::Queries& q) {
    EXPECT_TRUE(failure(q.GetLiveKey(bg(), {.stream_id = s.id, .tenant_id = a})).is(db::kNoRows));
    EXPECT_TRUE(must(q.ListLiveStreams(bg(), {.tenant_id = a, .limit = 10, .offset = 0})).empty());
  });
  // The mirror case: a can see the row, but the tenant id passed is b's, so the query's own filter
  // must reject it.
  InTenant(st, a, [&](store::Queries& q) {
    EXPECT_TRUE(failure(q.GetLiveKey(bg(), {.stream_id = s.id, .tenant_id = b})).is(db::kNoRows));
  });
}

}  // namespace
}  // namespace vostrel::store_live_test
