// The expiry reaper against the database and a local backend: what it
// removes, what it leaves for the next pass, and a file whose expiry was
// pushed forward after the listing.
#include "filestore/reaper.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "store/qb_support.h"
#include "store/queries.h"

namespace vostrel::filestore_reaper_test {
namespace {
using namespace qb;
using qb::bg;

// A local backend whose deletes of keys holding "poison" fail.
class Flaky : public storage::Backend {
 public:
  // Shares ownership of the wrapped backend; apart from Delete, the methods hand their arguments
  // straight on to it.
  explicit Flaky(storage::BackendPtr in) : in_(std::move(in)) {}
  // The test clears this between two passes, so the same objects that refused to go can be deleted
  // on the retry.
  bool fail = true;
  Status Delete(const Context& c, std::string_view k) override {
    // The refusal comes before the inner backend is called, so the object really is still stored
    // afterwards.
    if (fail && k.find("poison") != std::string_view::npos) return Fail("delete refused");
    return in_->Delete(c, k);
  }
  Result<storage::ReaderPtr> Get(const Context& c, std::string_view k) override { return in_->Get(c, k); }
  Result<storage::ReaderPtr> GetRange(const Context& c, std::string_view k, int64_t o, int64_t l) override {
    return in_->GetRange(c, k, o, l);
  }
  Result<std::vector<std::string>> List(const Context& c, std::string_view p) override { return in_->List(c, p); }
  Result<std::string> PresignGet(const Context& c, std::string_view k, std::chrono::seconds l) override {
    return in_->PresignGet(c, k, l);
  }
  Status Put(const Context& c, std::string_view k, storage::Reader& b, int64_t s, std::string_view t) override {
    return in_->Put(c, k, b, s, t);
  }
  Result<storage::ObjectInfo> Stat(const Context& c, std::string_view k) override { return in_->Stat(c, k); }

 private:
  storage::BackendPtr in_;
};

// Test fixture tying database, store and backend together. The backend is shared with the reaper's
// resolver, so a change to its fail flag reaches the reaper at once. Set be and tenant before
// calling File, which uses both; the directory is removed by the test, not by a destructor.
struct World {
  testsupport::TestDB* t;
  store::Store st;
  std::shared_ptr<Flaky> be;
  Uuid tenant;
  std::filesystem::path dir;

  // Creates the asset row first, then its store file row, then one three-byte object per name
  // under the asset's own prefix. The returned id is what the checks below take.
  Uuid File(const std::string& expiry_sql, std::vector<std::string> objects) {
    Uuid a = NewAsset(*t->Pool(), {.tenant = tenant, .name = "f", .size = 3, .type = "store"});
    must(Q(st).CreateStoreFile(bg(), {a, tenant, "text/plain", "f.txt"}));
    // An empty expression leaves the expiry as CreateStoreFile set it, which serves for the file
    // that never expires. Otherwise the text is spliced into the SQL as an expression, so now() is
    // the database's clock and not the test's.
    if (!expiry_sql.empty())
      sql(*t->Pool(), "UPDATE store_files SET expires_at = " + expiry_sql + " WHERE asset_id = $1", a);
    for (const auto& o : objects) {
      // Each object needs a new reader, because a Put reads the old one to its end. The 3 passed
      // as the size must match "abc".
      storage::StringReader r("abc");
      must(be->Put(bg(), "t/" + tenant.String() + "/assets/" + a.String() + "/" + o, r, 3, ""));
    }
    return a;
  }
  bool RowExists(const Uuid& a) {
    return scalar<int64_t>(*t->Pool(), "SELECT count(*) FROM assets WHERE id = $1", a) == 1;
  }
  // The slash at the end of the prefix keeps the listing to this asset's objects.
  size_t Objects(const Uuid& a) {
    return must(be->List(bg(), "t/" + tenant.String() + "/assets/" + a.String() + "/")).size();
  }
  int64_t Audits(const Uuid& a) {
    return scalar<int64_t>(*t->Pool(),
                           "SELECT count(*) FROM platform_audit_events WHERE action = 'store.expire' AND target = $1",
                           a.String());
  }
};

TEST(Reaper, RemovesExpiredFilesAndLeavesFailuresForTheNextPass) {
  VOSTREL_TEST_DB(t);
  World w{t, t->Store(), nullptr, {}, {}};
  w.dir = std::filesystem::temp_directory_path() / ("reaper-" + Uuid::New().String());
  w.be = std::make_shared<Flaky>(must(storage::NewLocal(w.dir.string())));
  w.tenant = NewTenant(*t->Pool(), "reaper");
  // The resolver ignores its ids and hands out the same backend for each file. It captures w by
  // reference, so w has to outlive the reaper; declaring w first sees to that.
  filestore::Reaper reaper(
      w.st,
      [&](const Context&, const Uuid&, const Uuid&) -> Result<storage::BackendPtr> {
        return storage::BackendPtr(w.be);
      },
      *logging::Discard());

  Uuid gone = w.File("now() - interval '1 minute'", {"file", "thumb.jpg"});
  // One of its two objects can be deleted and the other can't, so this file tests a removal that
  // stops partway.
  Uuid stuck = w.File("now() - interval '1 minute'", {"file", "poison"});
  Uuid live = w.File("now() + interval '1 day'", {"file"});
  Uuid never = w.File("", {"file"});

  reaper.Pass(bg());
  EXPECT_FALSE(w.RowExists(gone));
  EXPECT_EQ(w.Objects(gone), 0u) << "every object under the prefix, not only file";
  EXPECT_EQ(w.Audits(gone), 1);
  // The row has to outlive a failed object delete: without it the next pass would have nothing to
  // find the leftover object by. The audit event is held back too, so it marks finished removals
  // only.
  EXPECT_TRUE(w.RowExists(stuck));
  EXPECT_EQ(w.Audits(stuck), 0);
  EXPECT_TRUE(w.RowExists(live));
  EXPECT_TRUE(w.RowExists(never));

  // The same reaper runs again, which shows that an earlier failure doesn't bar a file from being
  // retried.
  w.be->fail = false;
  reaper.Pass(bg());
  EXPECT_FALSE(w.RowExists(stuck));
  EXPECT_EQ(w.Objects(stuck), 0u);
  // One event after two passes: the failed attempt left none behind.
  EXPECT_EQ(w.Audits(stuck), 1);
  EXPECT_TRUE(w.RowExists(live));
  EXPECT_EQ(w.Objects(live), 1u);
  std::filesystem::remove_all(w.dir);
}

TEST(Reaper, KeepsAFileWhoseExpiryWasExtendedAfterTheListing) {
  VOSTREL_TEST_DB(t);
  World w{t, t->Store(), nullptr, {}, {}};
  w.dir = std::filesystem::temp_directory_path() / ("reaper-" + Uuid::New().String());
  w.be = std::make_shared<Flaky>(must(storage::NewLocal(w.dir.string())));
  w.tenant = NewTenant(*t->Pool(), "reaper-extend");
  filestore::Reaper reaper(
      w.st,
      [&](const Context&, const Uuid&, const Uuid&) -> Result<storage::BackendPtr> {
        return storage::BackendPtr(w.be);
      },
      *logging::Discard());

  Uuid f = w.File("now() - interval '1 minute'", {"file"});
  auto listed = must(Q(w.st).ListExpiredStoreFiles(bg()));
  // The listing takes no tenant, so other rows may be in it and the id is searched for. This has
  // to be an ASSERT: were the file not listed as expired, the refusal below would prove nothing.
  ASSERT_TRUE(std::any_of(listed.begin(), listed.end(), [&](auto& r) { return r.asset_id == f; }));
  // A download moves the expiry forward between the listing and the delete.
  must(w.st.WithTenantTx(bg(), w.tenant, [&](store::Queries& q) -> Status {
    // Moves the expiry from a minute ago to a day ahead, so the listing taken above is now out of
    // date.
    return q.TouchStoreFileDownload(bg(), {.asset_id = f, .expires_at = Now() + std::chrono::hours(24)});
  }));
  // ReapOne is called with the id from the stale listing and has to judge by the expiry now in the
  // database.
  EXPECT_FALSE(reaper.ReapOne(bg(), f, w.tenant));
  EXPECT_TRUE(w.RowExists(f));
  // The object count matters as much as the row: objects can't be rolled back, so the expiry has
  // to be settled before the first delete.
  EXPECT_EQ(w.Objects(f), 1u);
  EXPECT_EQ(w.Audits(f), 0);

  // No backend: skipped, rows kept.
  filestore::Reaper none(
      w.st,
      [](const Context&, const Uuid&, const Uuid&) -> Result<storage::BackendPtr> { return storage::BackendPtr{}; },
      *logging::Discard());
  // This file is expired, so the missing backend is the one reason left to keep it. The resolver
  // reports success with a null pointer, which is a different case from returning an error.
  Uuid g = w.File("now() - interval '1 minute'", {"file"});
  EXPECT_FALSE(none.ReapOne(bg(), g, w.tenant));
  EXPECT_TRUE(w.RowExists(g));
  std::filesystem::remove_all(w.dir);
}

}  // namespace
}  // namespace vostrel::filestore_reaper_test
