// backup against a real database with the installed roles: the runtime
// role's dump stops at row-level security and leaves nothing behind; the
// administrative role's dump, restored into a fresh database, holds every
// row of every table, and the storage archive every stored object.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "cli/common.h"
#include "clitest.h"
#include "db/db.h"
#include "ops/seed.h"
#include "support/testdb.h"

namespace vostrel {
namespace backup_test {
namespace {

using clitest::FakeSystem;
using clitest::ReadFile;
using clitest::RunCli;
using clitest::Scratch;
using clitest::TreeState;
using clitest::WriteFile;

// Every table of the schema with its row count and a digest of its rows,
// read as the administrative role (which sees every tenant's rows).
std::map<std::string, std::string> Contents(const std::string& url) {
  std::map<std::string, std::string> out;
  auto ctx = Context::Background();
  auto c = db::Connection::Open(ctx, url);
  EXPECT_TRUE(c) << c.error().message();
  if (!c) return out;
  auto tables = c->Query(ctx, "SELECT tablename FROM pg_tables WHERE schemaname = 'public' ORDER BY 1");
  EXPECT_TRUE(tables) << tables.error().message();
  std::vector<std::string> names;
  while (tables && tables->Next()) names.emplace_back(tables->Text(0));
  for (const auto& t : names) {
    auto row = c->QueryRow(ctx,
                           "SELECT count(*)::text || ' ' || coalesce(md5(string_agg(x::text, ',' ORDER BY "
                           "x::text)), '-') FROM \"" +
                               t + "\" x");
    EXPECT_TRUE(row.Err()) << t << ": " << row.Err().error().message();
    if (row.Err()) out[t] = std::string(row.rows().Text(0));
  }
  return out;
}

std::string Sh(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << cmd << "\n" << out;
  return out;
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& [path, state] : TreeState(dir)) out.push_back(path);
  return out;
}

TEST(Backup, AdminRoleDumpRestoresEveryRowAndObject) {
  VOSTREL_TEST_DB(db);
  auto st = db->Store();
  auto ctx = Context::Background();
  // Rows of two tenants behind row-level security, and stored objects.
  for (auto slug : {"backup-one", "backup-two"}) {
    auto made = ops::SeedOwner(ctx, &st, slug, slug, std::string(slug) + "@example.com", "pw-123456789", true);
    ASSERT_TRUE(made) << made.error().message();
  }
  Scratch dir;
  WriteFile(dir / "storage/t1/a/original.mp4", std::string(70000, 'v'));
  WriteFile(dir / "storage/t2/b/poster.jpg", "jpeg");
  // The files install writes: the runtime URL in the shared one, the administrative one apart.
  WriteFile(dir / "etc/vostrel.env", "VOSTREL_DATABASE_URL=" + db->AppURL() + "\n", 0600);
  WriteFile(dir / "etc/admin.env", "VOSTREL_ADMIN_DATABASE_URL=" + db->AdminURL() + "\n", 0600);
  FakeSystem sys;

  // The runtime role cannot dump across tenants: the run says why and leaves no folder.
  auto r =
      RunCli({"backup", "--out", dir / "backups", "--db-url", db->AppURL(), "--storage-dir", dir / "storage"}, sys);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("backup: pg_dump: pg_dump: exit status 1: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("row-level security"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("backup: nothing written (removed " + (dir / "backups/")), std::string::npos) << r.err;
  EXPECT_TRUE(Entries(dir / "backups").empty());

  // With the installed files, backup picks the administrative role.
  r = RunCli({"backup", "--out", dir / "backups", "--env-file", dir / "etc/vostrel.env", "--admin-env-file",
              dir / "etc/admin.env", "--storage-dir", dir / "storage"},
             sys);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("== Vostrel backup plan ==\n", 0), 0u) << r.out;
  EXPECT_EQ(r.out.find("(dry-run)"), std::string::npos);
  auto at = r.out.find("backup written: ");
  ASSERT_NE(at, std::string::npos) << r.out;
  std::string folder = r.out.substr(at + 16);
  folder.pop_back();
  const auto source = Contents(db->AdminURL());
  ASSERT_GT(source.size(), 10u);
  EXPECT_NE(source.at("tenants").rfind("0 ", 0), 0u);
  EXPECT_NE(source.at("users").rfind("0 ", 0), 0u);

  // Restored by the administrative role into a fresh database: every table, every row.
  auto fresh = testsupport::ScratchDB::Create();
  ASSERT_TRUE(fresh) << fresh.error().message();
  Sh("gunzip -c '" + folder + "/db.sql.gz' | psql -X -q -v ON_ERROR_STOP=1 -o /dev/null '" + (*fresh)->AdminURL() +
     "'");
  EXPECT_EQ(Contents((*fresh)->AdminURL()), source);

  Sh("mkdir -p '" + (dir / "restored") + "' && tar xzf '" + folder + "/storage.tar.gz' -C '" + (dir / "restored") +
     "'");
  EXPECT_EQ(TreeState(dir / "restored"), TreeState(dir / "storage"));
}

// restore with the installed roles: the administrative role owns the
// database but may not create one, so the backup goes back into it. A dump
// that does not load, or a role that does not own the database, changes
// nothing; a good one brings back every row and stored object, with the
// services stopped around it.
TEST(Backup, RestorePutsTheBackupBackIntoTheInstalledDatabase) {
  VOSTREL_TEST_DB(db);
  auto st = db->Store();
  auto ctx = Context::Background();
  auto made = ops::SeedOwner(ctx, &st, "kept", "Kept", "kept@example.com", "pw-123456789", true);
  ASSERT_TRUE(made) << made.error().message();
  Scratch dir;
  WriteFile(dir / "storage/t1/a/original.mp4", std::string(70000, 'v'));
  WriteFile(dir / "storage/t2/b/poster.jpg", "jpeg");
  WriteFile(dir / "etc/vostrel.env",
            "VOSTREL_DATABASE_URL=" + db->AppURL() + "\nVOSTREL_STORAGE_LOCAL_ROOT=" + (dir / "storage") + "\n", 0600);
  WriteFile(dir / "etc/admin.env", "VOSTREL_ADMIN_DATABASE_URL=" + db->AdminURL() + "\n", 0600);
  const std::vector<std::string> files = {"--env-file", dir / "etc/vostrel.env", "--admin-env-file",
                                          dir / "etc/admin.env"};
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.end(), files.begin(), files.end());
    return args;
  };
  FakeSystem sys;
  auto r = RunCli(with({"backup", "--out", dir / "backups"}), sys);
  ASSERT_EQ(r.code, 0) << r.err;
  std::string folder = r.out.substr(r.out.find("backup written: ") + 16);
  folder.pop_back();
  const auto backed = Contents(db->AdminURL());
  const auto stored = TreeState(dir / "storage");

  // Changes after the backup: a new tenant, a renamed one, a file gone and one added.
  ASSERT_TRUE(ops::SeedOwner(ctx, &st, "later", "Later", "later@example.com", "pw-123456789", true));
  ASSERT_TRUE(db->Admin("UPDATE tenants SET name = 'Renamed' WHERE slug = 'kept'"));
  std::remove((dir / "storage/t2/b/poster.jpg").c_str());
  WriteFile(dir / "storage/t3/new.txt", "new");
  const auto changed = Contents(db->AdminURL());
  const auto changed_files = TreeState(dir / "storage");
  ASSERT_NE(changed, backed);

  // The runtime role does not own the database: refused before anything stops.
  r = RunCli({"restore", "--from", folder, "--yes", "--db-url", db->AppURL(), "--storage-dir", dir / "storage"}, sys);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("does not own the database; restore runs as the installed administrative role"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(sys.calls.empty());

  // A dump cut short is refused before anything stops.
  Scratch bad;
  Sh("cp '" + folder + "/storage.tar.gz' '" + bad.path() + "/' && gunzip -c '" + folder +
     "/db.sql.gz' | head -n 40 | gzip > '" + bad.path() + "/db.sql.gz'");
  r = RunCli(with({"restore", "--from", bad.path(), "--yes"}), sys);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("not a whole pg_dump of a database"), std::string::npos) << r.err;
  EXPECT_TRUE(sys.calls.empty());

  // A whole dump that does not load, or loads something that is not this
  // platform's schema, leaves the database and the storage as they were, and
  // the services run again.
  for (const char* body : {"CREATE TABLE tenants (x int;", "CREATE TABLE tenants (x int);"}) {
    sys.calls.clear();
    Sh("printf -- '-- PostgreSQL database dump\\n%s\\n-- PostgreSQL database dump complete\\n' '" + std::string(body) +
       "' | gzip > '" + bad.path() + "/db.sql.gz'");
    r = RunCli(with({"restore", "--from", bad.path(), "--yes"}), sys);
    EXPECT_EQ(r.code, 1) << body;
    EXPECT_NE(r.err.find("restore: load the database dump (the database is unchanged): "), std::string::npos) << r.err;
    EXPECT_EQ(Contents(db->AdminURL()), changed) << body;
    EXPECT_EQ(TreeState(dir / "storage"), changed_files) << body;
    EXPECT_EQ(sys.calls,
              (std::vector<std::string>{"stop:vostrel-api", "stop:vostrel-worker", "stop:vostrel-edge",
                                        "stop:vostrel-live", "restart:vostrel-worker", "restart:vostrel-edge",
                                        "restart:vostrel-live", "restart:vostrel-api"}))
        << body;
  }
  EXPECT_NE(r.err.find("the dump holds no schema_migrations table"), std::string::npos) << r.err;
  // Nothing unpacked is left beside the storage folder.
  for (const auto& e : Entries(dir.path())) EXPECT_EQ(e.find(".restore-"), std::string::npos) << e;

  // Without --yes it asks; anything but yes changes nothing.
  sys.calls.clear();

  std::istringstream no("no\n");
  cli::SetStdInForTest(&no);
  r = RunCli(with({"restore", "--from", folder}), sys);
  cli::SetStdInForTest(nullptr);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("restore: not confirmed; nothing changed"), std::string::npos);
  EXPECT_TRUE(sys.calls.empty());

  // The backup itself: every row and every stored object as backed up.
  r = RunCli(with({"restore", "--from", folder + "/", "--yes"}), sys);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("restore complete.\n"), std::string::npos) << r.out;
  EXPECT_EQ(Contents(db->AdminURL()), backed);
  EXPECT_EQ(TreeState(dir / "storage"), stored);
  EXPECT_EQ(sys.calls.size(), 8u);
  EXPECT_EQ(sys.calls.back(), "restart:vostrel-api");
  // The runtime role keeps its grants on the restored tables.
  auto app = db::Connection::Open(ctx, db->AppURL());
  ASSERT_TRUE(app) << app.error().message();
  for (const char* t : {"tenants", "users", "assets"}) {
    auto row = app->QueryRow(ctx, std::string("SELECT count(*) FROM ") + t);
    EXPECT_TRUE(row.Err()) << t << ": " << row.Err().error().message();
  }
}

}  // namespace
}  // namespace backup_test
}  // namespace vostrel
