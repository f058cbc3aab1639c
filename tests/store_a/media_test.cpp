// Assets, folders, jobs, profiles and allow-lists, tracks, the library
// listing and playback analytics, as the runtime role.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>

#include "qa_support.h"

namespace vostrel::qa::store_a_media_test {
namespace {

using namespace store;

// Gives each test two ways to reach the database. pq() returns the store's own Queries, used
// outside any tenant transaction and called the platform path below, while InTenant hands its
// callback a Queries bound to one tenant. Many tests ask the same question both ways, because the
// rows that come back depend on the path as well as on the tenant_id passed.
struct Fx {
  testsupport::TestDB* t;
  store::Store st;
  Queries& pq() { return st.queries; }
};

// Declares two locals, t and fx, so a scope can use it once. The last declaration has no
// semicolon, as the one written after FX() completes it.
#define FX()          \
  VOSTREL_TEST_DB(t); \
  Fx fx { t, t->Store() }

// A stream asset with its video row, inside the tenant's transaction.
Asset streamAsset(Fx& fx, Uuid ten, const std::string& name = "clip") {
  // Declared outside the lambda and filled by reference, so the row can be returned after InTenant
  // ends. The video row reuses a.id, which is why the asset must be created first.
  Asset a;
  InTenant(fx.st, ten, [&](Queries& q) {
    a = must(q.CreateAsset(bg(), {.tenant_id = ten, .name = name}));
    must(q.CreateStreamVideo(bg(), {.asset_id = a.id, .tenant_id = ten, .status = "created", .source_key = "src"}));
  });
  return a;
}

// Moves a row's timestamp into the past, counted from now(). PostgreSQL keeps now() fixed for a
// whole transaction, so rows written together need this to get distinct times. The table and
// column names are pasted into the SQL text and must be plain identifiers from the test itself;
// only id and minutes are bound as parameters.
void ago(db::Querier& q, const std::string& table, Uuid id, int minutes, const std::string& col = "created_at") {
  sql(q, "UPDATE " + table + " SET " + col + " = now() - make_interval(mins => $2::int) WHERE id = $1", id, minutes);
}

// ---- assets ----

TEST(Assets, KindsSumsAndSourceRemoval) {
  FX();
  Uuid ten = NewTenant(fx.pq());
  Asset video = streamAsset(fx, ten);
  InTenant(fx.st, ten, [&](Queries& q) {
    auto file = must(q.CreateStoreAsset(bg(), {.tenant_id = ten, .name = "doc"}));
    EXPECT_EQ(file.asset_type, "store");
    auto listed = must(q.ListAssets(bg(), {.tenant_id = ten, .limit = 10, .offset = 0}));
    ASSERT_EQ(listed.size(), 1u);  // the store asset has no video row
    EXPECT_EQ(listed[0].id, video.id);
    // GetAsset needs a video row, so a store asset gives no rows here even with the right id and
    // tenant. GetAssetAny below finds it and leaves the fields it lacks empty.
    EXPECT_TRUE(isNoRows(q.GetAsset(bg(), {.id = file.id, .tenant_id = ten})));
    auto any = must(q.GetAssetAny(bg(), {.id = file.id, .tenant_id = ten}));
    EXPECT_FALSE(any.status.has_value());
    EXPECT_FALSE(any.content_type.has_value());
  });
  // The sum is the source size plus the bytes of all renditions, with a null size counted as zero:
  // 100 with renditions of 5 and 7 gives 112, and a null size with the same two gives 12.
  struct Case {
    std::optional<int64_t> size;
    std::vector<int64_t> renditions;
    int64_t want;
  } cases[] = {{std::nullopt, {}, 0}, {100, {}, 100}, {std::nullopt, {5, 7}, 12}, {100, {5, 7}, 112}};
  for (const auto& c : cases) {
    // A new asset for each case keeps the renditions of one case out of the next sum.
    Asset a = streamAsset(fx, ten);
    must(fx.pq().SetAssetSize(bg(), {.id = a.id, .size_bytes = c.size}));
    InTenant(fx.st, ten, [&](Queries& q) {
      for (int64_t b : c.renditions)
        must(q.InsertRenditionOutput(
            bg(), {.asset_id = a.id, .tenant_id = ten, .name = "r", .height = 360, .bytes = b, .codec = "h264"}));
    });
    EXPECT_EQ(must(fx.pq().SumAssetBytes(bg(), a.id)), c.want);
  }
  // An id that matches no asset sums to 0 and is not an error.
  EXPECT_EQ(must(fx.pq().SumAssetBytes(bg(), Uuid::New())), 0);

  // Source and rendition are given different sizes, 1000 and 50, so the sum after the removal
  // shows which part went: 50 means that only the source was dropped.
  must(fx.pq().SetAssetSize(bg(), {.id = video.id, .size_bytes = 1000}));
  InTenant(fx.st, ten, [&](Queries& q) {
    must(q.InsertRenditionOutput(
        bg(), {.asset_id = video.id, .tenant_id = ten, .name = "720p", .height = 720, .bytes = 50, .codec = "h264"}));
    must(q.ClearAssetSource(bg(), video.id, ten));
    auto row = must(q.GetAsset(bg(), {.id = video.id, .tenant_id = ten}));
    EXPECT_EQ(row.size_bytes, 0);
    EXPECT_EQ(row.source_key, "");
  });
  // The rendition row survives the removal of the source, so its 50 bytes still count.
  EXPECT_EQ(must(fx.pq().SumAssetBytes(bg(), video.id)), 50);
  // Without a video row the master record is still cleared.
  InTenant(fx.st, ten, [&](Queries& q) {
    auto file = must(q.CreateStoreAsset(bg(), {.tenant_id = ten, .name = "f"}));
    must(q.SetAssetSize(bg(), {.id = file.id, .size_bytes = 9}));
    must(q.ClearAssetSource(bg(), file.id, ten));
    // Read straight from the assets table, because GetAsset returns no rows for an asset without a
    // video row.
    EXPECT_EQ(scalar<int64_t>(q.db(), "SELECT size_bytes FROM assets WHERE id = $1", file.id), 0);
  });
}

TEST(Assets, SlugsAreGloballyUniqueAndResolveWithoutATenant) {
  FX();
  Uuid a = NewTenant(fx.pq()), b = NewTenant(fx.pq());
  Asset x = streamAsset(fx, a), y = streamAsset(fx, b), z = streamAsset(fx, b);
  // Built from the tenant's new id, since a slug must be unique across all tenants and a fixed
  // word could collide with rows that are already there.
  std::string slug = "s" + a.String().substr(0, 8);
  InTenant(fx.st, a, [&](Queries& q) { must(q.SetAssetSlug(bg(), {.id = x.id, .tenant_id = a, .slug = slug})); });
  // TenantCall hands back the result, so the error can be inspected. The call has a transaction to
  // itself because PostgreSQL refuses further statements in a transaction once one has failed.
  auto clash = TenantCall(fx.st, b,
                          [&](Queries& q) { return q.SetAssetSlug(bg(), {.id = y.id, .tenant_id = b, .slug = slug}); });
  // 23505 is PostgreSQL's unique violation. The slug belongs to tenant a and the attempt comes
  // from tenant b, so the constraint spans tenants even though b cannot see the row it collides
  // with.
  EXPECT_EQ(failure(clash).sqlstate(), "23505");
  // Any number of assets may have the empty slug, and it never resolves.
  InTenant(fx.st, b, [&](Queries& q) {
    must(q.SetAssetSlug(bg(), {.id = y.id, .tenant_id = b, .slug = ""}));
    must(q.SetAssetSlug(bg(), {.id = z.id, .tenant_id = b, .slug = ""}));
    EXPECT_TRUE(isNoRows(q.GetAssetBySlug(bg(), b, "")));
    EXPECT_TRUE(isNoRows(q.GetAssetBySlug(bg(), b, slug)));  // another tenant's slug
  });
  // The public lookup takes only the slug and runs on the platform path. It returns the tenant
  // too, which a caller needs before it can open a tenant transaction.
  auto pub = must(fx.pq().GetAssetByPublicSlug(bg(), slug));
  EXPECT_EQ(pub.id, x.id);
  EXPECT_EQ(pub.tenant_id, a);
  EXPECT_EQ(must(fx.pq().GetAssetTenant(bg(), y.id)), b);
  EXPECT_TRUE(isNoRows(fx.pq().GetAssetByPublicSlug(bg(), "")));
  // A tenant transaction does not see another tenant's asset, even by id.
  InTenant(fx.st, a, [&](Queries& q) {
    EXPECT_TRUE(isNoRows(q.GetAssetTenant(bg(), y.id)));
    // Passes b as the tenant_id, which does match the row. The row stays hidden because the
    // transaction belongs to a, so isolation does not depend on the argument being right.
    EXPECT_TRUE(isNoRows(q.GetAssetMaster(bg(), {.id = y.id, .tenant_id = b})));
  });
}

TEST(Assets, DeletingFoldersAndParents) {
  FX();
  Uuid ten = NewTenant(fx.pq());
  Asset filed = streamAsset(fx, ten), parent = streamAsset(fx, ten);
  InTenant(fx.st, ten, [&](Queries& q) {
    // The names are chosen so that alphabetical order differs from both creation order and depth
    // in the tree. Finding "a-mid" first therefore shows that the list is sorted by name.
    auto top = must(q.CreateAssetFolder(bg(), {.tenant_id = ten, .parent_id = std::nullopt, .name = "b-top"}));
    auto mid = must(q.CreateAssetFolder(bg(), {.tenant_id = ten, .parent_id = top.id, .name = "a-mid"}));
    auto leaf = must(q.CreateAssetFolder(bg(), {.tenant_id = ten, .parent_id = mid.id, .name = "c-leaf"}));
    must(q.SetAssetFolder(bg(), {.id = filed.id, .tenant_id = ten, .folder_id = leaf.id}));
    auto names = must(q.ListAssetFolders(bg(), ten));
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[0].name, "a-mid");
    // Deleting the top folder removes the whole chain below it. The asset filed in the leaf, two
    // levels down, is kept and merely loses its folder.
    must(q.DeleteAssetFolder(bg(), {.id = top.id, .tenant_id = ten}));
    EXPECT_TRUE(must(q.ListAssetFolders(bg(), ten)).empty());
    EXPECT_FALSE(must(q.GetAssetOrg(bg(), filed.id, ten)).folder_id.has_value());

    auto child = must(q.CreateDerivedStoreAsset(
        bg(), {.tenant_id = ten, .name = "720p.mp4", .parent_asset_id = parent.id, .slug = "", .size_bytes = 5}));
    auto kids = must(q.ListAssetChildren(bg(), {.tenant_id = ten, .parent_asset_id = parent.id}));
    ASSERT_EQ(kids.size(), 1u);
    EXPECT_EQ(kids[0].id, child.id);
    // Derived assets behave differently from filed ones: the child is deleted together with its
    // parent.
    must(q.DeleteAsset(bg(), {.id = parent.id, .tenant_id = ten}));
    EXPECT_TRUE(isNoRows(q.GetAssetMaster(bg(), {.id = child.id, .tenant_id = ten})));
  });
  // Folders are strict: the platform path sees none.
  InTenant(fx.st, ten, [&](Queries& q) {
    must(q.CreateAssetFolder(bg(), {.tenant_id = ten, .parent_id = std::nullopt, .name = "x"}));
  });
  // The tenant_id is correct and the folder exists, yet the list is empty, because this call runs
  // outside a tenant transaction.
  EXPECT_TRUE(must(fx.pq().ListAssetFolders(bg(), ten)).empty());
}

// ---- jobs ----

TEST(Jobs, TransitionsAreGuardedByStatus) {
  FX();
  Uuid ten = NewTenant(fx.pq());
  Asset a = streamAsset(fx, ten);
  // Inserts the job as queued and then forces the wanted status with plain SQL, so a case can
  // start from any state without passing through the guarded calls under test.
  auto newJob = [&](Queries& q, const std::string& status) {
    auto j = must(q.CreateJob(bg(), {.tenant_id = ten,
                                     .asset_id = a.id,
                                     .type = "transcode",
                                     .status = "queued",
                                     .preset = "default",
                                     .profile_id = std::nullopt,
                                     .audio_track_id = std::nullopt}));
    sql(q.db(), "UPDATE jobs SET status = $2 WHERE id = $1", j.id, status);
    return j.id;
  };
  // A runner's writes (progress, completion, failure, retry) change only a
  // job still under way: a cancel or a takedown is not undone by the worker
  // that was running the job.
  struct Case {
    // One row per starting status. Each after_ field holds the status expected once that single
    // call has been made on a fresh job in the from state; a value equal to from means that the
    // call must leave the status alone.
    std::string from;
    std::string after_progress;  // a late report must not revive a finished job
    std::string after_cancel;
    // True only for failed and canceled. RequeueJob restarts a job that ended without success, so
    // it refuses a completed one as well as one still under way.
    bool requeues;
    // Completion applies to a running job only, so pending and queued stay as they are. Failure
    // applies to all three unfinished states. A retry moves running back to queued and leaves a
    // pending job pending.
    std::string after_complete, after_fail, after_retry;
  } cases[] = {
      {"pending", "running", "canceled", false, "pending", "failed", "pending"},
      {"queued", "running", "canceled", false, "queued", "failed", "queued"},
      {"running", "running", "canceled", false, "completed", "failed", "queued"},
      {"completed", "completed", "completed", false, "completed", "completed", "completed"},
      {"failed", "failed", "failed", true, "failed", "failed", "failed"},
      {"canceled", "canceled", "canceled", true, "canceled", "canceled", "canceled"},
  };
  InTenant(fx.st, ten, [&](Queries& q) {
    for (const auto& c : cases) {
      // Every call below gets a job of its own, since the first one that changed a status would
      // alter the starting point of the next.
      Uuid id = newJob(q, c.from);
      // The call returns the number of rows changed. A worker can tell from a 0 that its job has
      // already ended, for example by a cancel.
      EXPECT_EQ(must(q.SetJobProgress(bg(), {.id = id, .progress = 42, .tenant_id = ten})),
                c.after_progress == "running" ? 1 : 0)
          << c.from;
      auto j = must(q.GetJob(bg(), {.id = id, .tenant_id = ten}));
      EXPECT_EQ(j.status, c.after_progress) << c.from;
      EXPECT_EQ(j.progress, c.after_progress == "running" ? 42 : 0) << c.from;

      Uuid idc = newJob(q, c.from);
      // An unchanged status stands for a refused call here, so the expected row count follows from
      // comparing the two fields: running to completed gives 1, queued to queued gives 0.
      EXPECT_EQ(must(q.CompleteJob(bg(), {.id = idc, .output_key = "k", .tenant_id = ten})),
                c.after_complete == c.from ? 0 : 1)
          << c.from;
      EXPECT_EQ(must(q.GetJob(bg(), {.id = idc, .tenant_id = ten})).status, c.after_complete) << c.from;
      Uuid idf = newJob(q, c.from);
      must(q.FailJob(bg(), {.id = idf, .error = "boom", .tenant_id = ten}));
      auto f = must(q.GetJob(bg(), {.id = idf, .tenant_id = ten}));
      EXPECT_EQ(f.status, c.after_fail) << c.from;
      // The error text must follow the status. A job that was already failed keeps its empty
      // error, which shows that the second failure did not overwrite the row.
      EXPECT_EQ(f.error, c.after_fail == c.from ? "" : "boom") << c.from;
      Uuid idr = newJob(q, c.from);
      must(q.RequeueRunningJob(bg(), {.id = idr, .error = "try 1", .tenant_id = ten}));
      EXPECT_EQ(must(q.GetJob(bg(), {.id = idr, .tenant_id = ten})).status, c.after_retry) << c.from;

      Uuid id2 = newJob(q, c.from);
      must(q.CancelJob(bg(), {.id = id2, .tenant_id = ten}));
      EXPECT_EQ(must(q.GetJob(bg(), {.id = id2, .tenant_id = ten})).status, c.after_cancel) << c.from;

      Uuid id3 = newJob(q, c.from);
      // Sets progress, error and attempts to values other than their defaults, so the checks below
      // can tell a real reset from fields that were empty all along.
      sql(q.db(), "UPDATE jobs SET progress = 70, error = 'boom', attempts = 3 WHERE id = $1", id3);
      auto re = q.RequeueJob(bg(), {.id = id3, .tenant_id = ten});
      EXPECT_EQ(re.has_value(), c.requeues) << c.from;
      if (re) {
        EXPECT_EQ(re->status, "queued");
        EXPECT_EQ(re->progress, 0);
        EXPECT_EQ(re->error, "");
        EXPECT_EQ(re->attempts, 0);
      } else {
        EXPECT_TRUE(isNoRows(re));
        // A refused requeue must leave the row untouched, not just return no rows, so the 70 set
        // above is still there.
        EXPECT_EQ(must(q.GetJob(bg(), {.id = id3, .tenant_id = ten})).progress, 70);
      }
    }
    // Completion sets progress 100 and keeps the error text.
    Uuid id = newJob(q, "running");
    sql(q.db(), "UPDATE jobs SET error = 'retry 1' WHERE id = $1", id);
    must(q.CompleteJob(bg(), {.id = id, .output_key = "t/x/hls/", .tenant_id = ten}));
    auto done = must(q.GetJob(bg(), {.id = id, .tenant_id = ten}));
    EXPECT_EQ(done.progress, 100);
    EXPECT_EQ(done.error, "retry 1");
    EXPECT_EQ(done.output_key, "t/x/hls/");

    // A takedown fails the asset's jobs under way and leaves the others.
    std::map<std::string, Uuid> by;
    for (const char* st : {"queued", "running", "completed", "canceled"}) by[st] = newJob(q, st);
    // At least 2 and not exactly 2, because the loop above left other unfinished jobs on the same
    // asset, and the takedown fails those as well.
    EXPECT_GE(must(q.FailAssetJobs(bg(), {.asset_id = a.id, .tenant_id = ten, .error = "taken down"})), 2);
    for (auto& [from, id] : by) {
      auto row = must(q.GetJob(bg(), {.id = id, .tenant_id = ten}));
      bool under_way = from == "queued" || from == "running";
      // A finished job keeps both its status and its error. The completed job here still reads as
      // completed after the takedown.
      EXPECT_EQ(row.status, under_way ? "failed" : from) << from;
      EXPECT_EQ(row.error == "taken down", under_way) << from;
    }
  });
}

TEST(Jobs, ProfileLinkRenditionsAndKeys) {
  FX();
  Uuid ten = NewTenant(fx.pq());
  Asset a = streamAsset(fx, ten);
  // A null tenant_id makes this a system profile, so it is created on the platform path. The
  // tenant's id in the name keeps it distinct between runs.
  auto prof = must(fx.pq().CreateEncodingProfile(bg(), {.tenant_id = std::nullopt,
                                                        .name = "j" + ten.String(),
                                                        .kind = "ladder",
                                                        .renditions = {"[{\"height\":720}]"},
                                                        .is_default = false,
                                                        .per_title = false}));
  Uuid job;
  InTenant(fx.st, ten, [&](Queries& q) {
    job = must(q.CreateJob(bg(), {.tenant_id = ten,
                                  .asset_id = a.id,
                                  .type = "transcode",
                                  .status = "queued",
                                  .preset = "default",
                                  .profile_id = prof.id,
                                  .audio_track_id = std::nullopt}))
              .id;
    auto jp = must(q.GetJobProfile(bg(), {.id = job, .tenant_id = ten}));
    EXPECT_EQ(jp.kind, "ladder");
    EXPECT_FALSE(jp.per_title);
    // Two transcodes: only the latest renditions stay.
    for (int round = 0; round < 2; ++round) {
      // Each round clears the old rows before it inserts the new ones. Without the delete, both
      // rounds would remain and the list below would hold four rows.
      must(q.DeleteRenditionOutputs(bg(), {.asset_id = a.id, .tenant_id = ten}));
      for (int h : {720, 360})
        must(q.InsertRenditionOutput(bg(), {.asset_id = a.id,
                                            .tenant_id = ten,
                                            .name = std::to_string(round),
                                            .height = h,
                                            .bytes = 1,
                                            .codec = "h264"}));
    }
    auto outs = must(q.ListRenditionOutputs(bg(), {.tenant_id = ten, .asset_id = a.id}));
    ASSERT_EQ(outs.size(), 2u);
    // The rows were inserted as 720 and then 360, so finding 360 first shows an ascending sort by
    // height. The name "1" marks the second round.
    EXPECT_EQ(outs[0].height, 360);
    EXPECT_EQ(outs[0].name, "1");
    must(q.UpsertAssetKey(bg(), {.asset_id = a.id, .tenant_id = ten, .key_hex = "k1", .iv_hex = "i1"}));
    // Moves the creation time to 2001 so that the next upsert can be checked: it must replace the
    // key and the IV but keep the original created_at, and the year read back below must still be
    // 2001.
    sql(q.db(), "UPDATE asset_keys SET created_at = '2001-01-01T00:00:00Z' WHERE asset_id = $1", a.id);
    must(q.UpsertAssetKey(bg(), {.asset_id = a.id, .tenant_id = ten, .key_hex = "k2", .iv_hex = "i2"}));
    auto key = must(q.GetAssetKey(bg(), {.asset_id = a.id, .tenant_id = ten}));
    EXPECT_EQ(key.key_hex, "k2");
    EXPECT_EQ(key.iv_hex, "i2");
    EXPECT_EQ(scalar<int64_t>(q.db(),
                              "SELECT extract(year FROM created_at)::bigint FROM asset_keys WHERE asset_id = $1", a.id),
              2001);
  });
  // Keys are strict; rendition sums are not.
  EXPECT_TRUE(isNoRows(fx.pq().GetAssetKey(bg(), {.asset_id = a.id, .tenant_id = ten})));
  // Two renditions of one byte each and no source size set, so 2. This also confirms that the
  // first round's rows are gone.
  EXPECT_EQ(must(fx.pq().SumAssetBytes(bg(), a.id)), 2);
  // Deleting a profile must not delete the jobs that used it. The job stays with an empty
  // profile_id, and the lookup of its profile then finds nothing.
  must(fx.pq().DeleteSystemProfile(bg(), prof.id));
  InTenant(fx.st, ten, [&](Queries& q) {
    EXPECT_FALSE(must(q.GetJob(bg(), {.id = job, .tenant_id = ten})).profile_id.has_value());
    EXPECT_TRUE(isNoRows(q.GetJobProfile(bg(), {.id = job, .tenant_id = ten})));
  });
}

// ---- profiles and allow-lists ----

TEST(Profiles, VisibilityFollowsTheAllowListAndRewritesAreAtomic) {
  FX();
  Uuid ten = NewTenant(fx.pq()), other = NewTenant(fx.pq());
  // System profiles are shared by all tenants, so this test marks its own with a piece of the
  // tenant's id and can ignore any others in the database.
  std::string tag = ten.String().substr(0, 6);
  auto sys = [&](const std::string& name) {
    return must(fx.pq().CreateEncodingProfile(bg(), {.tenant_id = std::nullopt,
                                                     .name = name + tag,
                                                     .kind = "ladder",
                                                     .renditions = {"[]"},
                                                     .is_default = false,
                                                     .per_title = true}))
        .id;
  };
  Uuid p1 = sys("a"), p2 = sys("b"), p3 = sys("c");
  Uuid own;
  InTenant(fx.st, ten, [&](Queries& q) {
    own = must(q.CreateEncodingProfile(bg(), {.tenant_id = ten,
                                              .name = "mine",
                                              .kind = "passthrough",
                                              .renditions = {"[]"},
                                              .is_default = true,
                                              .per_title = true}))
              .id;
  });
  // Returns the ids in the order the query gives them, so the comparisons below check the sort as
  // well as the contents. Names without this test's tag are skipped.
  auto visible = [&] {
    std::vector<Uuid> ids;
    for (auto& p : must(fx.pq().ListTenantVisibleProfiles(bg(), ten)))
      if (p.name.ends_with(tag)) ids.push_back(p.id);
    return ids;
  };
  EXPECT_EQ(visible(), (std::vector<Uuid>{p1, p2, p3}));  // empty list: all, never the tenant's own
  // The input is out of order and names p1 twice. The duplicate is accepted without an error, and
  // the result follows the listing's order and not the input's.
  must(fx.pq().ReplaceTenantAllowedProfiles(bg(), {.tenant_id = ten, .profile_ids = {p3, p1, p1}}));
  EXPECT_EQ(visible(), (std::vector<Uuid>{p1, p3}));
  must(fx.pq().ReplaceTenantAllowedProfiles(bg(), {.tenant_id = ten, .profile_ids = {p2, p3}}));
  EXPECT_EQ(visible(), (std::vector<Uuid>{p2, p3}));
  // An entry that names no profile fails the whole rewrite: the old list stays.
  auto bad = fx.pq().ReplaceTenantAllowedProfiles(bg(), {.tenant_id = ten, .profile_ids = {p1, Uuid::New()}});
  // 23503 is PostgreSQL's foreign key violation. The rewrite has to remove the old entries and add
  // the new ones as one unit; otherwise the tenant would be left with p1 alone or with an empty
  // list, which means every system profile.
  EXPECT_EQ(failure(bad).sqlstate(), "23503");
  EXPECT_EQ(visible(), (std::vector<Uuid>{p2, p3}));
  // Deleting an allowed profile removes its entry.
  must(fx.pq().DeleteSystemProfile(bg(), p2));
  // The list held p2 and p3, so p3 alone remains.
  EXPECT_EQ(must(fx.pq().ListTenantAllowedProfileIDs(bg(), ten)), std::vector<Uuid>{p3});
  must(fx.pq().DeleteSystemProfile(bg(), p3));
  EXPECT_EQ(visible(), std::vector<Uuid>{p1});  // empty again: every system profile
  must(fx.pq().ReplaceTenantAllowedProfiles(bg(), {.tenant_id = ten, .profile_ids = {p1}}));
  // An empty rewrite is valid and clears the list, which lifts the restriction instead of blocking
  // every profile.
  must(fx.pq().ReplaceTenantAllowedProfiles(bg(), {.tenant_id = ten, .profile_ids = {}}));
  EXPECT_TRUE(must(fx.pq().ListTenantAllowedProfileIDs(bg(), ten)).empty());

  // Tenant listing: system profiles first, then its own; another tenant's stay hidden.
  InTenant(fx.st, ten, [&](Queries& q) {
    auto all = must(q.ListEncodingProfiles(bg(), ten));
    ASSERT_FALSE(all.empty());
    // Checking only the last entry is enough to place the tenant's own profile after the system
    // ones, however many system profiles the database holds.
    EXPECT_EQ(all.back().id, own);
    EXPECT_TRUE(must(q.GetEncodingProfile(bg(), {.id = p1, .tenant_id = ten})).tenant_id == std::nullopt);
    EXPECT_TRUE(isNoRows(q.GetSystemProfile(bg(), own)));
    // A tenant transaction cannot write system profiles.
    auto r = q.UpdateSystemProfile(
        bg(), {.id = p1, .name = "x", .kind = "ladder", .renditions = {"[]"}, .is_default = false, .per_title = true});
    // The refused update shows up as no rows and not as a permission error, so a caller has to
    // treat an empty result as a write that did not happen.
    EXPECT_TRUE(isNoRows(r));
  });
  // The other tenant passes the owner's tenant_id, so the arguments match the row and only the
  // transaction's tenant hides it. The platform path below is refused in the same way.
  InTenant(fx.st, other,
           [&](Queries& q) { EXPECT_TRUE(isNoRows(q.GetEncodingProfile(bg(), {.id = own, .tenant_id = ten}))); });
  EXPECT_TRUE(isNoRows(fx.pq().GetEncodingProfile(bg(), {.id = own, .tenant_id = ten})));
}

TEST(Profiles, CodecListRewriteIsAtomic) {
  FX();
  Uuid ten = NewTenant(fx.pq());
  must(fx.pq().ReplaceTenantAllowedCodecs(bg(), {.tenant_id = ten, .codecs = {"av1", "h264"}}));
  EXPECT_EQ(must(fx.pq().ListTenantAllowedCodecs(bg(), ten)), (std::vector<std::string>{"av1", "h264"}));
  // 23514 is PostgreSQL's check violation, raised because hevc is not an accepted codec. The valid
  // h264 in the same call must not get through either, so the list read next still holds both av1
  // and h264.
  EXPECT_EQ(
      failure(fx.pq().ReplaceTenantAllowedCodecs(bg(), {.tenant_id = ten, .codecs = {"h264", "hevc"}})).sqlstate(),
      "23514");
  EXPECT_EQ(must(fx.pq().ListTenantAllowedCodecs(bg(), ten)), (std::vector<std::string>{"av1", "h264"}));
  must(fx.pq().ReplaceTenantAllowedCodecs(bg(), {.tenant_id = ten, .codecs = {"h264"}}));
  InTenant(fx.st, ten, [&](Queries& q) {
    // The list is written on the platform path but must also be readable inside the tenant's own
    // transaction.
    EXPECT_EQ(must(q.ListTenantAllowedCodecs(bg(), ten)), std::vector<std::string>{"h264"});
  });
  must(fx.pq().SetTenantAllowedCodec(bg(), {.tenant_id = ten, .codec = "h264"}));  // already there
  must(fx.pq().ClearTenantAllowedCodecs(bg(), ten));
  EXPECT_TRUE(must(fx.pq().ListTenantAllowedCodecs(bg(), ten)).empty());
}

// ---- tracks ----

TEST(Tracks, ReprobeReplacesAndReadyFilter) {
  FX();
  Uuid ten = NewTenant(fx.pq());
  Asset a = streamAsset(fx, ten);
  InTenant(fx.st, ten, [&](Queries& q) {
    for (int probe = 0; probe < 2; ++probe) {
      // A new probe first drops the tracks of the last one. The second pass would otherwise insert
      // stream indexes that are already taken and fail, as the duplicate check below shows.
      must(q.DeleteAssetAudioTracks(bg(), {.tenant_id = ten, .asset_id = a.id}));
      // Inserted in reverse, so that finding index 1 first proves the listing sorts by stream
      // index. The title records which probe wrote the row.
      for (int idx : {2, 1})
        must(q.CreateAssetAudioTrack(bg(), {.tenant_id = ten,
                                            .asset_id = a.id,
                                            .stream_index = idx,
                                            .language = "en",
                                            .title = "p" + std::to_string(probe),
                                            .codec = "aac",
                                            .channels = 2}));
    }
    auto probed = must(q.ListAssetAudioTracks(bg(), {.tenant_id = ten, .asset_id = a.id}));
    ASSERT_EQ(probed.size(), 2u);
    EXPECT_EQ(probed[0].stream_index, 1);
    EXPECT_EQ(probed[0].title, "p1");
  });
  // Stream index 1 is already taken on this asset, so the insert must end in a unique violation.
  // It runs in a transaction of its own because the error makes the rest of that transaction
  // unusable.
  auto dup = TenantCall(fx.st, ten, [&](Queries& q) {
    return q.CreateAssetAudioTrack(bg(), {.tenant_id = ten,
                                          .asset_id = a.id,
                                          .stream_index = 1,
                                          .language = "",
                                          .title = "",
                                          .codec = "",
                                          .channels = 0});
  });
  EXPECT_EQ(failure(dup).sqlstate(), "23505");
  std::map<std::string, Uuid> ids;
  InTenant(fx.st, ten, [&](Queries& q) {
    // The status doubles as the language, which gives each of the three tracks a different one,
    // and as the key under which its id is kept for later checks.
    for (const char* st : {"pending", "ready", "failed"}) {
      Uuid id = Uuid::New();
      must(q.CreateUploadedAudioTrack(
          bg(), {.id = id, .tenant_id = ten, .asset_id = a.id, .lang = st, .label = "", .source_key = "k"}));
      must(q.SetUploadedAudioTrackStatus(bg(), {.id = id, .tenant_id = ten, .status = st, .error = ""}));
      ids[st] = id;
    }
    EXPECT_EQ(must(q.ListUploadedAudioTracks(bg(), {.tenant_id = ten, .asset_id = a.id})).size(), 3u);
    // Only a track whose status is ready may be returned here. The pending and failed ones still
    // appear in the full list above.
    auto ready = must(q.ListReadyUploadedAudioTracks(bg(), ten, a.id));
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].id, ids["ready"]);
    Uuid sub = Uuid::New();
    must(q.CreateSubtitle(
        bg(),
        {.id = sub, .tenant_id = ten, .asset_id = a.id, .lang = "es", .label = "Español", .storage_key = "t/k.vtt"}));
    must(q.CreateSubtitle(
        bg(),
        {.id = Uuid::New(), .tenant_id = ten, .asset_id = a.id, .lang = "de", .label = "", .storage_key = "t/d.vtt"}));
    auto subs = must(q.ListSubtitles(bg(), {.tenant_id = ten, .asset_id = a.id}));
    ASSERT_EQ(subs.size(), 2u);
    // The Spanish subtitle was inserted first, so seeing "de" in front shows that the list is
    // sorted by language.
    EXPECT_EQ(subs[0].lang, "de");
  });
  // Strict tables: nothing on the platform path.
  EXPECT_TRUE(must(fx.pq().ListSubtitles(bg(), {.tenant_id = ten, .asset_id = a.id})).empty());
  EXPECT_TRUE(must(fx.pq().ListUploadedAudioTracks(bg(), {.tenant_id = ten, .asset_id = a.id})).empty());
  // Deleting the asset takes every track with it.
  InTenant(fx.st, ten, [&](Queries& q) {
    must(q.DeleteAsset(bg(), {.id = a.id, .tenant_id = ten}));
    EXPECT_TRUE(must(q.ListSubtitles(bg(), {.tenant_id = ten, .asset_id = a.id})).empty());
    EXPECT_TRUE(isNoRows(q.GetUploadedAudioTrack(bg(), {.id = ids["ready"], .tenant_id = ten})));
  });
}

// ---- library ----

TEST(Library, FiltersAndPerRowFacts) {
  FX();
  Uuid ten = NewTenant(fx.pq());
  Asset video = streamAsset(fx, ten, "video");
  Asset disabled = streamAsset(fx, ten, "disabled");
  Uuid folder, expired, live_file, child;
  InTenant(fx.st, ten, [&](Queries& q) {
    folder = must(q.CreateAssetFolder(bg(), {.tenant_id = ten, .parent_id = std::nullopt, .name = "f"})).id;
    auto sub = must(q.CreateAssetFolder(bg(), {.tenant_id = ten, .parent_id = folder, .name = "sub"}));
    must(q.SetAssetFolder(bg(), {.id = video.id, .tenant_id = ten, .folder_id = folder}));
    must(q.SetAssetFolder(bg(), {.id = disabled.id, .tenant_id = ten, .folder_id = sub.id}));
    must(q.SetAssetEnabled(bg(), {.id = disabled.id, .tenant_id = ten, .enabled = false}));
    expired = must(q.CreateStoreAsset(bg(), {.tenant_id = ten, .name = "expired"})).id;
    live_file = must(q.CreateStoreAsset(bg(), {.tenant_id = ten, .name = "file"})).id;
    // Inserts the file rows directly in order to set the expiry and the download count: one file
    // expired an hour ago and the other has an hour left. The tenant is $3 in both rows.
    sql(q.db(),
        "INSERT INTO store_files (asset_id, tenant_id, content_type, download_count, expires_at)"
        " VALUES ($1, $3, 'application/pdf', 4, now() - interval '1 hour'),"
        "        ($2, $3, 'text/plain', 0, now() + interval '1 hour')",
        expired, live_file, ten);
    // A derived asset that every listing below must leave out. It is not backdated with the
    // others, so it would stand out as the newest row if it slipped through.
    child = must(q.CreateDerivedStoreAsset(
                     bg(), {.tenant_id = ten, .name = "d", .parent_asset_id = video.id, .slug = "", .size_bytes = 1}))
                .id;
    must(q.InsertRenditionOutput(
        bg(), {.asset_id = video.id, .tenant_id = ten, .name = "720p", .height = 720, .bytes = 1, .codec = "h264"}));
    // The newest job decides, even while an older one still runs.
    auto j1 = must(q.CreateJob(bg(), {.tenant_id = ten,
                                      .asset_id = video.id,
                                      .type = "transcode",
                                      .status = "queued",
                                      .preset = "default",
                                      .profile_id = std::nullopt,
                                      .audio_track_id = std::nullopt}));
    auto j2 = must(q.CreateJob(bg(), {.tenant_id = ten,
                                      .asset_id = video.id,
                                      .type = "transcode",
                                      .status = "queued",
                                      .preset = "default",
                                      .profile_id = std::nullopt,
                                      .audio_track_id = std::nullopt}));
    must(q.SetJobStatus(bg(), {.id = j1.id, .status = "running", .error = "", .tenant_id = ten}));
    must(q.SetJobStatus(bg(), {.id = j2.id, .status = "failed", .error = "x", .tenant_id = ten}));
    // Both jobs are created in one transaction and could share a timestamp. Moving j1 back ten
    // minutes makes j2 clearly the newest, so its failed status must win over j1's running.
    ago(q.db(), "jobs", j1.id, 10);
    // Counts down through the list: video is 5 minutes old, disabled 4, expired 3 and the live
    // file 2. Newest first, that gives file, expired, disabled, video.
    int m = 5;
    for (Uuid id : {video.id, disabled.id, expired, live_file}) ago(q.db(), "assets", id, m--);
  });
  // Runs one listing in its own tenant transaction and returns just the names in order. An empty
  // type or a missing folder means no filter on that field.
  auto list = [&](const std::string& type, std::optional<Uuid> f, bool active, int limit = 50, int offset = 0) {
    std::vector<std::string> names;
    InTenant(fx.st, ten, [&](Queries& q) {
      for (auto& r : must(q.ListLibrary(bg(), {.tenant_id = ten,
                                              .type_filter = type,
                                              .folder_id = f,
                                              .limit = limit,
                                              .offset = offset,
                                              .active_only = active})))
        names.push_back(r.name);
    });
    return names;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(list("", std::nullopt, false), (V{"file", "expired", "disabled", "video"}));  // never the derived one
  // Active only drops the disabled video and the expired file, two separate reasons for an asset
  // to be inactive.
  EXPECT_EQ(list("", std::nullopt, true), (V{"file", "video"}));
  EXPECT_EQ(list("stream", std::nullopt, false), (V{"disabled", "video"}));
  EXPECT_EQ(list("store", std::nullopt, true), (V{"file"}));
  EXPECT_EQ(list("", folder, false), (V{"video"}));  // not the subfolder's
  // Skips "file" and takes the next two of the four names, so paging follows the same order as the
  // full list.
  EXPECT_EQ(list("", std::nullopt, false, 2, 1), (V{"expired", "disabled"}));

  InTenant(fx.st, ten, [&](Queries& q) {
    auto rows = must(q.ListLibrary(bg(), {.tenant_id = ten,
                                          .type_filter = "",
                                          .folder_id = std::nullopt,
                                          .limit = 50,
                                          .offset = 0,
                                          .active_only = false}));
    std::map<std::string, ListLibraryRow> by;
    // Keyed by name, which works because the names in this test are all different; with a repeated
    // name the later row would replace the earlier one.
    for (auto& r : rows) by[r.name] = r;
    EXPECT_EQ(by["video"].stream_status, "created");
    EXPECT_TRUE(by["video"].has_output);
    // The older job is still running, but the status comes from the newest one.
    EXPECT_EQ(by["video"].last_job_status, "failed");
    // Fields of the other kind stay empty instead of reading zero. A video has no download count,
    // and the expired file further down has no stream status.
    EXPECT_FALSE(by["video"].download_count.has_value());
    EXPECT_FALSE(by["disabled"].has_output);
    EXPECT_FALSE(by["disabled"].last_job_status.has_value());
    EXPECT_EQ(by["expired"].download_count, 4);
    EXPECT_EQ(by["expired"].content_type, "application/pdf");
    EXPECT_FALSE(by["expired"].stream_status.has_value());
  });
}

// ---- analytics ----

struct Beacon {
  int session;
  double position, watched;
  int rebuffers, startup_ms;
  std::string error, country, device;
  int days_ago = 0;
};

void beacons(Fx& fx, Uuid ten, Uuid asset, const std::vector<Beacon>& bs) {
  // Local to the call, so the same number in two calls stands for two different sessions.
  std::map<int, Uuid> sessions;
  InTenant(fx.st, ten, [&](Queries& q) {
    for (const auto& b : bs) {
      if (!sessions.count(b.session)) sessions[b.session] = Uuid::New();
      must(q.InsertPlaybackEvent(bg(), {.tenant_id = ten,
                                        .asset_id = asset,
                                        .session_id = sessions[b.session],
                                        .position = b.position,
                                        .watched = b.watched,
                                        .rebuffers = b.rebuffers,
                                        .startup_ms = b.startup_ms,
                                        .error = b.error,
                                        .country = b.country,
                                        .device = b.device}));
      // Backdates just the row inserted above. It is found as the highest id of its session, which
      // relies on ids growing with each insert.
      if (b.days_ago)
        sql(q.db(),
            "UPDATE playback_events SET created_at = now() - make_interval(days => $2::int)"
            " WHERE id = (SELECT max(id) FROM playback_events WHERE session_id = $1)",
            sessions[b.session], b.days_ago);
    }
  });
}

TEST(Analytics, TotalsRetentionAndBreakdowns) {
  FX();
  Uuid ten = NewTenant(fx.pq());
  Uuid asset = Uuid::New();  // no foreign key: beacons outlive assets
  beacons(fx, ten, asset,
          {
              {1, 12, 10, 0, 800, "", "DE", "desktop"},
              {1, 95, 80, 2, 800, "", "DE", "desktop"},  // cumulative: the maxima count
              {2, 9.9, 9, 1, 0, "", "", "mobile"},       // startup never reported
              {3, 50, 40, 0, 400, "MEDIA_ERR", "FR", ""},
              {4, 100, 100, 5, 100, "", "US", "tv", 40},  // outside a 30-day window
          });
  InTenant(fx.st, ten, [&](Queries& q) {
    auto tot = must(q.AssetAnalytics(bg(), {.tenant_id = ten, .asset_id = asset, .days = 30}));
    // Sessions are counted, not rows: four beacons fall inside the window, but two of them belong
    // to session 1.
    EXPECT_EQ(tot.views, 3);
    // Watched time is cumulative within a session, so session 1 adds its maximum of 80 and not 10
    // + 80.
    EXPECT_DOUBLE_EQ(tot.total_watch_seconds, 80 + 9 + 40);
    EXPECT_DOUBLE_EQ(tot.avg_watch_seconds, (80 + 9 + 40) / 3.0);
    // The highest values per session are 2, 1 and 0, so the average over three sessions is 1.
    EXPECT_DOUBLE_EQ(tot.avg_rebuffers, 1.0);
    // Sessions 1 and 3 reported 800 and 400, which average 600. Counting session 2's zero would
    // give 400 and make startup look faster than it was.
    EXPECT_DOUBLE_EQ(tot.avg_startup_ms, 600);  // the zero stays out of the average
    EXPECT_EQ(tot.error_sessions, 1);
    // The wider window brings in session 4, whose only beacon is 40 days old.
    EXPECT_EQ(must(q.AssetAnalytics(bg(), {.tenant_id = ten, .asset_id = asset, .days = 365})).views, 4);

    // Splits the duration into ten equal buckets and counts, for each, the sessions whose furthest
    // position reached it. With a duration of 100, position 9.9 stays in bucket 0 and position 50
    // just reaches bucket 5.
    auto ret = must(q.AssetRetention(bg(), {.tenant_id = ten, .asset_id = asset, .days = 30, .duration = 100}));
    ASSERT_EQ(ret.size(), 10u);
    // Session 1 reached 95 % (all buckets), 2 reached 9.9 % (bucket 0), 3 reached 50 % (buckets 0-5).
    std::vector<int64_t> want = {3, 2, 2, 2, 2, 2, 1, 1, 1, 1};
    for (int b = 0; b < 10; ++b) {
      EXPECT_EQ(ret[b].bucket, b);
      EXPECT_EQ(ret[b].sessions, want[b]) << b;
    }
    // A duration of 0 must not end in a division by zero. With sessions in the window, the ten
    // buckets still come back, each with a count of 0.
    auto zero = must(q.AssetRetention(bg(), {.tenant_id = ten, .asset_id = asset, .days = 30, .duration = 0}));
    ASSERT_EQ(zero.size(), 10u);
    for (auto& r : zero) EXPECT_EQ(r.sessions, 0);

    auto dev = must(q.AssetAnalyticsByDevice(bg(), {.tenant_id = ten, .asset_id = asset, .days = 30}));
    std::map<std::string, int64_t> devs;
    for (auto& d : dev) devs[d.device] = d.views;
    // Session 3 sent an empty device and is grouped as "unknown". There is no "tv" entry because
    // session 4 lies outside the 30 days.
    EXPECT_EQ(devs, (std::map<std::string, int64_t>{{"desktop", 1}, {"mobile", 1}, {"unknown", 1}}));

    // Nothing in the window: zeros, and empty lists.
    Uuid none = Uuid::New();
    auto empty = must(q.AssetAnalytics(bg(), {.tenant_id = ten, .asset_id = none, .days = 30}));
    EXPECT_EQ(empty.views, 0);
    EXPECT_EQ(empty.avg_startup_ms, 0);
    // An asset without any sessions gets no buckets at all, unlike the zero duration above, so a
    // caller must handle both an empty list and ten zeros.
    EXPECT_TRUE(must(q.AssetRetention(bg(), {.tenant_id = ten, .asset_id = none, .days = 30, .duration = 10})).empty());
    EXPECT_TRUE(must(q.AssetAnalyticsByCountry(bg(), {.tenant_id = ten, .asset_id = none, .days = 30})).empty());
  });

  // Eleven countries: the least viewed is left out; no country groups as "unknown".
  Uuid other = Uuid::New();
  std::vector<Beacon> bs;
  // Each beacon gets a new session number, so one beacon is one view.
  int s = 100;
  // Countries AX to JX get 3 to 12 views: c = 0 runs n from 0 to 2, which makes 3, and c = 9 makes
  // 12. KX is the exception with a single view.
  for (int c = 0; c < 11; ++c)
    for (int n = 0; n <= (c == 10 ? 0 : 2 + c); ++n)
      bs.push_back({s++, 1, 1, 0, 0, "", std::string(1, char('A' + c)) + "X", "tv"});
  for (int n = 0; n < 20; ++n) bs.push_back({s++, 1, 1, 0, 0, "", "", "tv"});
  beacons(fx, ten, other, bs);
  InTenant(fx.st, ten, [&](Queries& q) {
    auto rows = must(q.AssetAnalyticsByCountry(bg(), {.tenant_id = ten, .asset_id = other, .days = 30}));
    // Twelve groups went in, the eleven countries and "unknown", and the listing stops at ten. The
    // two smallest fall away, KX with 1 view and AX with 3.
    ASSERT_EQ(rows.size(), 10u);
    // Beacons without a country form a group like any other. With 20 views it ranks above JX with
    // 12 and takes one of the ten places.
    EXPECT_EQ(rows[0].country, "unknown");
    EXPECT_EQ(rows[0].views, 20);
    for (size_t i = 1; i < rows.size(); ++i) EXPECT_LE(rows[i].views, rows[i - 1].views);
    for (auto& r : rows) EXPECT_NE(r.country, "KX");
  });
}

}  // namespace
}  // namespace vostrel::qa::store_a_media_test
#undef FX
