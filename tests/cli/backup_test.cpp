// backup against a real database with the installed roles: the runtime
// role's dump stops at row-level security and leaves nothing behind; the
// administrative role's dump, restored into a fresh database, holds every
// row of every table, and the storage archive every stored object.
#include <gtest/gtest.h>

#include <cstdio>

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

}  // namespace
}  // namespace backup_test
}  // namespace vostrel
