// The storage-migration queue: one claimer per move, the stale-move reaper,
// cancellation, the list cap, and the tenant storage sums.
#include <gtest/gtest.h>

#include "qb_support.h"

namespace vostrel::store_storage_migrations_test {
namespace {

using namespace qb;
using qb::bg;
using store::StorageMigration;

// The queue is platform-wide: each test starts from an empty one.
void clear_queue(db::Querier& q) { sql(q, "DELETE FROM storage_migrations"); }

// A queued move created `ago` (an interval text) before now.
Uuid new_move(const store::Store& st, const std::string& ago = "0 seconds") {
  StorageMigration m = must(Q(st).CreateStorageMigration(bg(), {.asset_id = Uuid::New(),
                                                                .tenant_id = Uuid::New(),
                                                                .src_node_id = Uuid::New(),
                                                                .dst_node_id = Uuid::New(),
                                                                .total_bytes = 1234,
                                                                .files_total = 3}));
  EXPECT_EQ(m.status, "queued");
  EXPECT_FALSE(m.started_at.has_value());
  sql(Q(st).db(), "UPDATE storage_migrations SET created_at = now() - $2::interval WHERE id = $1", m.id, ago);
  return m.id;
}

TEST(StorageMigrations, ConcurrentClaimsTakeOneMoveEachOldestFirst) {
  VOSTREL_TEST_DB(t);
  store::Store st = t->Store();
  clear_queue(*t->Pool());
  Uuid older = new_move(st, "2 minutes");
  Uuid newer = new_move(st, "1 minute");

  // Three movers claim at once, each in its own open transaction.
  PlatformTx a(st, *t->Pool()), b(st, *t->Pool()), c(st, *t->Pool());
  StorageMigration got_a = must(a.q.ClaimNextStorageMigration(bg()));
  StorageMigration got_b = must(b.q.ClaimNextStorageMigration(bg()));
  auto got_c = c.q.ClaimNextStorageMigration(bg());
  EXPECT_EQ(got_a.id, older);
  EXPECT_EQ(got_b.id, newer);
  EXPECT_EQ(got_a.status, "copying");
  EXPECT_TRUE(got_a.started_at.has_value());
  ASSERT_FALSE(got_c);
  EXPECT_TRUE(got_c.error().is(db::kNoRows)) << got_c.error().message();
  must(a.tx.Commit(bg()));
  must(b.tx.Commit(bg()));

  // Claimed moves are not claimed again.
  auto again = Q(st).ClaimNextStorageMigration(bg());
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(db::kNoRows));
}

TEST(StorageMigrations, ReaperMeasuresSilenceFromTheLastProgress) {
  VOSTREL_TEST_DB(t);
  store::Store st = t->Store();
  db::Pool& pool = *t->Pool();
  clear_queue(pool);
  struct Case {
    const char* name;
    const char* status;
    const char* started_ago;   // nullptr: never started
    const char* progress_ago;  // nullptr: no progress column value
    bool reaped;
  };
  const Case cases[] = {
      {"copying, claimed 3h ago, reporting 10 min ago", "copying", "3 hours", "10 minutes", false},
      {"copying, silent since the claim 3h ago", "copying", "3 hours", "3 hours", true},
      {"verifying, silent for 2.5h", "verifying", "3 hours", "150 minutes", true},
      {"copying, claimed before the progress column existed", "copying", "3 hours", nullptr, true},
      {"copying, claimed 1h ago", "copying", "1 hour", "1 hour", false},
      {"queued for a day, never started", "queued", nullptr, nullptr, false},
      {"done long ago", "done", "3 hours", "3 hours", false},
      {"canceled while copying", "canceled", "3 hours", "3 hours", false},
  };
  std::vector<Uuid> ids;
  int64_t want = 0;
  for (const Case& c : cases) {
    Uuid id = new_move(st, "1 day");
    sql(pool,
        "UPDATE storage_migrations SET status = $2, started_at = now() - $3::interval,"
        " progress_at = now() - $4::interval WHERE id = $1",
        id, std::string(c.status), c.started_ago ? std::optional<std::string>(c.started_ago) : std::nullopt,
        c.progress_ago ? std::optional<std::string>(c.progress_ago) : std::nullopt);
    ids.push_back(id);
    want += c.reaped;
  }
  EXPECT_EQ(must(Q(st).ReapStaleStorageMigrations(bg(), 7200)), want);
  for (size_t i = 0; i < ids.size(); ++i) {
    StorageMigration m = must(Q(st).GetStorageMigration(bg(), ids[i]));
    if (cases[i].reaped) {
      EXPECT_EQ(m.status, "failed") << cases[i].name;
      EXPECT_EQ(m.error, "reaped: worker died or stalled") << cases[i].name;
      EXPECT_TRUE(m.finished_at.has_value()) << cases[i].name;
    } else {
      EXPECT_EQ(m.status, cases[i].status) << cases[i].name;
      EXPECT_FALSE(m.finished_at.has_value()) << cases[i].name;
    }
  }
}

TEST(StorageMigrations, ProgressReportsAndPhaseChangesKeepALongMoveAlive) {
  VOSTREL_TEST_DB(t);
  store::Store st = t->Store();
  db::Pool& pool = *t->Pool();
  clear_queue(pool);
  Uuid id = new_move(st);
  ASSERT_EQ(must(Q(st).ClaimNextStorageMigration(bg())).id, id);
  auto age = [&] {  // the move has been running for three hours
    sql(pool,
        "UPDATE storage_migrations SET started_at = now() - interval '3 hours',"
        " progress_at = now() - interval '3 hours' WHERE id = $1",
        id);
  };

  age();
  must(Q(st).SetStorageMigrationProgress(bg(), {.id = id, .files_done = 2}));
  EXPECT_EQ(must(Q(st).ReapStaleStorageMigrations(bg(), 7200)), 0);

  age();
  must(Q(st).SetStorageMigrationStatus(bg(), {.id = id, .status = "verifying", .error = ""}));
  EXPECT_EQ(must(Q(st).ReapStaleStorageMigrations(bg(), 7200)), 0);

  age();  // then it goes silent
  EXPECT_EQ(must(Q(st).ReapStaleStorageMigrations(bg(), 7200)), 1);
  StorageMigration m = must(Q(st).GetStorageMigration(bg(), id));
  EXPECT_EQ(m.status, "failed");
  EXPECT_EQ(m.files_done, 2);
  EXPECT_EQ(m.files_total, 3);
}

TEST(StorageMigrations, CancelOnlyUnfinishedMovesAndFinishStamps) {
  VOSTREL_TEST_DB(t);
  store::Store st = t->Store();
  clear_queue(*t->Pool());
  struct Case {
    const char* from;
    const char* to;
  };
  const Case cases[] = {{"queued", "canceled"}, {"copying", "canceled"}, {"verifying", "canceled"},
                        {"done", "done"},       {"failed", "failed"},    {"canceled", "canceled"}};
  for (const Case& c : cases) {
    Uuid id = new_move(st);
    must(Q(st).SetStorageMigrationStatus(bg(), {.id = id, .status = c.from, .error = "e"}));
    must(Q(st).CancelStorageMigration(bg(), id));
    StorageMigration m = must(Q(st).GetStorageMigration(bg(), id));
    EXPECT_EQ(m.status, c.to) << c.from;
    EXPECT_EQ(m.error, "e") << c.from;
    EXPECT_FALSE(m.finished_at.has_value()) << c.from;
  }
  Uuid id = new_move(st);
  must(Q(st).FinishStorageMigration(bg(), {.id = id, .status = "done"}));
  StorageMigration m = must(Q(st).GetStorageMigration(bg(), id));
  EXPECT_EQ(m.status, "done");
  EXPECT_TRUE(m.finished_at.has_value());
  // A value outside the set fails the check; an unknown id changes nothing.
  EXPECT_EQ(failure(Q(st).SetStorageMigrationStatus(bg(), {.id = id, .status = "moving", .error = ""})).sqlstate(),
            "23514");
  EXPECT_TRUE(Q(st).CancelStorageMigration(bg(), Uuid::New()));
  EXPECT_TRUE(failure(Q(st).GetStorageMigration(bg(), Uuid::New())).is(db::kNoRows));
}

TEST(StorageMigrations, ListIsCappedAndNewestFirst) {
  VOSTREL_TEST_DB(t);
  store::Store st = t->Store();
  db::Pool& pool = *t->Pool();
  clear_queue(pool);
  sql(pool,
      "INSERT INTO storage_migrations (asset_id, tenant_id, src_node_id, dst_node_id, created_at)"
      " SELECT gen_random_uuid(), gen_random_uuid(), gen_random_uuid(), gen_random_uuid(),"
      " now() - make_interval(secs => g) FROM generate_series(1, 205) g");
  auto list = must(Q(st).ListStorageMigrations(bg()));
  ASSERT_EQ(list.size(), 200u);
  for (size_t i = 1; i < list.size(); ++i) EXPECT_GT(list[i - 1].created_at, list[i].created_at);
  // The five oldest are the ones left out.
  EXPECT_EQ(
      scalar<int64_t>(pool, "SELECT count(*) FROM storage_migrations WHERE created_at < $1", list.back().created_at),
      5);
}

TEST(StorageUsage, SumsCountEachByteOnce) {
  VOSTREL_TEST_DB(t);
  store::Store st = t->Store();
  db::Pool& pool = *t->Pool();
  Uuid a = NewTenant(pool, "sums-a"), b = NewTenant(pool, "sums-b"), empty = NewTenant(pool, "sums-empty");

  Uuid video = NewAsset(pool, {.tenant = a, .size = 100});
  Uuid off = NewAsset(pool, {.tenant = a, .size = 50, .enabled = false});
  NewAsset(pool, {.tenant = a, .size = std::nullopt});                            // size not known yet
  NewAsset(pool, {.tenant = a, .size = 1000, .type = "store", .parent = video});  // shares its parent's object
  NewAsset(pool, {.tenant = a, .size = 30, .type = "store"});
  NewAsset(pool, {.tenant = a, .size = 5, .type = "store", .enabled = false});
  NewRendition(pool, a, video, 10);
  NewRendition(pool, a, off, 7);  // a disabled asset's renditions still count
  NewAsset(pool, {.tenant = b, .size = 999999});
  NewRendition(pool, b, NewAsset(pool, {.tenant = b, .size = 1}), 888888);

  struct Case {
    Uuid tenant;
    int64_t storage, store;
  };
  // a, nothing measured: every top-level source, disabled ones too, since
  // their objects stay stored (100 + 50 + 30 + 5) and the renditions (10 +
  // 7); store files 30 + 1000 (derived included)
  const Case cases[] = {{a, 202, 1030}, {empty, 0, 0}};
  for (const Case& c : cases) {
    InTenant(st, c.tenant, [&](store::Queries& q) {
      EXPECT_EQ(must(q.SumTenantStorageBytes(bg(), c.tenant)), c.storage);
      EXPECT_EQ(must(q.SumTenantStoreBytes(bg(), c.tenant)), c.store);
    });
    // Both tables are platform-relaxed: the query's own filter keeps other tenants out.
    EXPECT_EQ(must(Q(st).SumTenantStorageBytes(bg(), c.tenant)), c.storage);
  }
  // A measured prefix replaces its asset's source and rendition sizes; a live
  // session's prefix adds; another tenant's measure adds nothing here.
  Time at = Now();
  InTenant(st, a, [&](store::Queries& q) {
    must(q.RecordStoredPrefix(bg(), {a, "assets", video, 500, at}));
    must(q.RecordStoredPrefix(bg(), {a, "live", Uuid::New(), 40, at}));
  });
  InTenant(st, b, [&](store::Queries& q) { must(q.RecordStoredPrefix(bg(), {b, "assets", video, 7000, at})); });
  EXPECT_EQ(must(Q(st).SumTenantStorageBytes(bg(), a)), 202 - 100 - 10 + 500 + 40);
  InTenant(st, a, [&](store::Queries& q) {
    // A listing that began earlier than the recorded one changes nothing; a later one wins.
    must(q.RecordStoredPrefix(bg(), {a, "assets", video, 1, at - std::chrono::seconds(1)}));
    EXPECT_EQ(must(q.SumTenantStorageBytes(bg(), a)), 632);
    must(q.RecordStoredPrefix(bg(), {a, "assets", video, 600, at + std::chrono::seconds(1)}));
    EXPECT_EQ(must(q.SumTenantStorageBytes(bg(), a)), 732);
    // An emptied prefix is dropped only by a listing no older than the measure.
    must(q.DeleteStoredPrefix(bg(), {a, "assets", video, at}));
    EXPECT_EQ(must(q.SumTenantStorageBytes(bg(), a)), 732);
    must(q.DeleteStoredPrefix(bg(), {a, "assets", video, at + std::chrono::seconds(2)}));
    EXPECT_EQ(must(q.SumTenantStorageBytes(bg(), a)), 202 + 40);
  });
  // Sums larger than 32 bits are exact.
  NewAsset(pool, {.tenant = empty, .size = int64_t{5} << 40});
  NewRendition(pool, empty, NewAsset(pool, {.tenant = empty, .size = 3}), int64_t{7} << 40);
  EXPECT_EQ(must(Q(st).SumTenantStorageBytes(bg(), empty)), (int64_t{12} << 40) + 3);
}

}  // namespace
}  // namespace vostrel::store_storage_migrations_test
