// The move's source side against a real database: the preflight reads the
// schema state and size, the cutover switches maintenance on (as the API
// decodes it) and waits for a running job, and the rollback switches it off.
// The target stays a stand-in behind the command runner.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cli/move.h"
#include "clitest.h"
#include "db/db.h"
#include "movetest.h"
#include "ops/seed.h"
#include "settingcache/settingcache.h"
#include "support/testdb.h"

namespace vostrel::cli::hostmove {
namespace {

using clitest::Scratch;
using clitest::WriteFile;

std::string AdminValue(testsupport::TestDB* db, const std::string& sql) {
  auto ctx = Context::Background();
  auto c = db::Connection::Open(ctx, db->AdminURL());
  EXPECT_TRUE(c) << c.error().message();
  if (!c) return "";
  auto row = c->QueryRow(ctx, sql);
  if (!row.Err()) return "";
  return std::string(row.rows().Text(0));
}

TEST(MoveDB, CutoverHoldsMaintenanceWhileAJobRunsAndRollbackLiftsIt) {
  VOSTREL_TEST_DB(db);
  auto st = db->Store();
  auto ctx = Context::Background();
  ASSERT_TRUE(ops::SeedOwner(ctx, &st, "Move", "move-src", "move@example.com", "pw-123456789", true));
  for (const char* sql : {"INSERT INTO assets (tenant_id, name) SELECT id, 'a' FROM tenants WHERE slug = 'move-src'",
                          "INSERT INTO stream_videos (asset_id, tenant_id, status) SELECT id, tenant_id, 'ready' FROM "
                          "assets WHERE name = 'a'",
                          "INSERT INTO jobs (tenant_id, asset_id, status) SELECT tenant_id, id, 'running' FROM assets "
                          "WHERE name = 'a'"}) {
    auto made = db->Admin(sql);
    ASSERT_TRUE(made) << made.error().message();
  }
  Scratch dir;
  WriteFile(dir / "etc/vostrel.env",
            "VOSTREL_DATABASE_URL=" + db->AppURL() + "\nVOSTREL_REDIS_URL=" + db->RedisURL() +
                "\nVOSTREL_JWT_SECRET=s\nVOSTREL_PLAYBACK_KEY=k\n",
            0600);
  WriteFile(dir / "etc/admin.env", "VOSTREL_ADMIN_DATABASE_URL=" + db->AdminURL() + "\n", 0600);
  Stand release([](const Stand::Seen& r) -> std::pair<int, std::string> {
    if (r.target == "/latest.txt") return {200, version::Version()};
    return {404, ""};
  });
  Options o;
  o.target = "127.0.0.1", o.target_ssh = "root@target", o.mode = "dump", o.domain = "v.example.com";
  o.release_base = release.base(), o.state_file = dir / "move.state", o.env_file = dir / "etc/vostrel.env";
  FakeHosts hosts;
  hosts.real = {"psql"};

  // The verify phase's pick of an asset to play is that one.
  std::string want = AdminValue(db, "SELECT id::text || ' ' || tenant_id::text || ' -' FROM assets WHERE name = 'a'");
  std::string sql = kReadyAssetSQL;
  sql.pop_back();
  EXPECT_EQ(AdminValue(db, sql), want);

  // The preflight's figures come from the database itself.
  o.dry_run = true;
  std::ostringstream out, err;
  ASSERT_EQ(hostmove::Run(o, out, err), 0) << err.str();
  long long size = std::stoll(AdminValue(db, "SELECT pg_database_size(current_database())::text"));
  EXPECT_NE(out.str().find("the data needs "), std::string::npos) << out.str();
  long long need = std::stoll(out.str().substr(out.str().find("the data needs ") + 15));
  EXPECT_GE(need, size);
  EXPECT_LE(need, size + size / 5 + (1 << 20));

  // Seeded by hand: the state says the first three phases are done.
  State s;
  s.target = o.target, s.target_ssh = o.target_ssh, s.mode = o.mode, s.domain = o.domain;
  s.done = {"preflight", "provision", "seed"};
  ASSERT_TRUE(SaveState(o.state_file, s));
  o.dry_run = false;
  o.until = "cutover";
  std::atomic<bool> seen_on{false};
  std::thread finisher([&] {
    // While maintenance is on the move waits; the job ending lets it go on.
    for (int i = 0; i < 400 && !seen_on; ++i) {
      auto v = AdminValue(db, "SELECT value FROM platform_settings WHERE key = 'platform.maintenance'");
      if (settingcache::DecodeMaintenance(v).enabled) seen_on = true;
      else std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    auto done = db->Admin("UPDATE jobs SET status = 'completed'");
    EXPECT_TRUE(done) << done.error().message();
  });
  std::ostringstream out2, err2;
  int code = hostmove::Run(o, out2, err2);
  finisher.join();
  ASSERT_EQ(code, 0) << out2.str() << err2.str();
  EXPECT_TRUE(seen_on);
  auto on = settingcache::DecodeMaintenance(
      AdminValue(db, "SELECT value FROM platform_settings WHERE key = 'platform.maintenance'"));
  EXPECT_TRUE(on.enabled);
  EXPECT_FALSE(on.message.empty());

  std::ostringstream out3, err3;
  ASSERT_EQ(Rollback(o, out3, err3), 0) << err3.str();
  EXPECT_FALSE(settingcache::DecodeMaintenance(
                   AdminValue(db, "SELECT value FROM platform_settings WHERE key = 'platform.maintenance'"))
                   .enabled);
}

}  // namespace
}  // namespace vostrel::cli::hostmove
