// The migration sequence against a real server: a fresh database reaches the
// last version quickly, every down file undoes its up file, the versions from
// 0019 on apply a second time, and data that predates a version survives it.
#include <gtest/gtest.h>

#include <chrono>

#include "db/migrate.h"
#include "schema_util.h"
#include "support/testdb.h"

namespace vostrel::schema_migrations_test {
namespace {

using namespace schematest;
using schematest::bg;
using schematest::Version;
using testsupport::ScratchDB;

// Has to be a macro: GTEST_SKIP and FAIL return from the function they stand in, which must be the
// test body. The result stays in var_r for the rest of the test and var is a reference into it. An
// error of kind kSkip skips the test; others fail it.
#define NEED_SCRATCH(var)                                                                  \
  auto var##_r = ScratchDB::Create();                                                      \
  if (!var##_r) {                                                                          \
    if (var##_r.error().is(testsupport::kSkip)) GTEST_SKIP() << var##_r.error().message(); \
    FAIL() << var##_r.error().message();                                                   \
  }                                                                                        \
  auto& var = *var##_r

db::Connection must_open(const std::string& url) {
  auto c = db::Connection::Open(bg(), url);
  if (!c) ADD_FAILURE() << c.error().message();
  return std::move(*c);
}

// A failed query is recorded together with its SQL and yields "", so the test carries on to its
// other checks.
std::string scalar(db::Querier& q, const std::string& sql) {
  auto v = Scalar(q, sql);
  EXPECT_TRUE(v) << sql << ": " << (v ? "" : v.error().message());
  return v ? *v : "";
}

TEST(Migrations, TreeHasEveryVersionWithBothHalves) {
  const auto& vs = Versions();
  // The 75 versions of the original sequence, then later ones, without gaps.
  ASSERT_GE(vs.size(), 75u);
  for (size_t i = 0; i < vs.size(); ++i) {
    // Version i + 1 at index i rules out gaps, duplicates and a wrong order in one comparison.
    EXPECT_EQ(vs[i].number, static_cast<int64_t>(i + 1));
    ASSERT_FALSE(vs[i].up_path.empty()) << vs[i].number;
    // The comparison below cuts 7 characters from the up path and 9 from the down path, the
    // lengths of ".up.sql" and ".down.sql". What remains, number and name, must be equal.
    ASSERT_FALSE(vs[i].down_path.empty()) << vs[i].number;
    // Both halves share the name.
    EXPECT_EQ(vs[i].up_path.substr(0, vs[i].up_path.size() - 7), vs[i].down_path.substr(0, vs[i].down_path.size() - 9));
  }
}

TEST(Migrations, UpDownUpGivesTheSameSchema) {
  NEED_SCRATCH(s);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(db::Migrate(s->AdminURL())) << "fresh migrate";
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(10));

  db::Connection c = must_open(s->AdminURL());
  // The runner's row holds the last version and no dirty mark; with 75 versions the text is "75
  // false".
  EXPECT_EQ(scalar(c, "SELECT version::text || ' ' || dirty::text FROM schema_migrations"),
            std::to_string(Versions().size()) + " false");
  // The number of tables is fixed here, so a version that adds or drops a table has to change it.
  EXPECT_EQ(
      scalar(c, "SELECT count(*) FROM pg_tables WHERE schemaname = 'public' AND tablename <> 'schema_migrations'"),
      "65");
  auto first = SchemaDump(s->AdminURL());
  ASSERT_TRUE(first) << first.error().message();

  const auto& vs = Versions();
  // Newest first, since a down file expects the schema as its own up file left it.
  for (auto it = vs.rbegin(); it != vs.rend(); ++it) {
    auto st = RunScript(c, it->down);
    ASSERT_TRUE(st) << it->down_path << ": " << st.error().message();
    // The scripts run without the runner, so its row is moved by hand, one version per down file.
    ASSERT_TRUE(c.Exec(bg(), "UPDATE schema_migrations SET version = version - 1"));
  }
  // Nothing of the schema is left but the runner's own table.
  EXPECT_EQ(scalar(c, "SELECT string_agg(tablename, ',') FROM pg_tables WHERE schemaname = 'public'"),
            "schema_migrations");
  // Policies, default privileges and extensions are not tables and would not show in the list
  // above. The pg_class query further down also catches leftover sequences, indexes and views.
  EXPECT_EQ(scalar(c, "SELECT count(*) FROM pg_policies"), "0");
  EXPECT_EQ(scalar(c, "SELECT count(*) FROM pg_default_acl"), "0");
  EXPECT_EQ(scalar(c, "SELECT count(*) FROM pg_extension WHERE extname = 'pgcrypto'"), "0");
  EXPECT_EQ(scalar(c,
                   "SELECT count(*) FROM pg_class WHERE relnamespace = 'public'::regnamespace "
                   "AND relname <> 'schema_migrations' AND relname <> 'schema_migrations_pkey'"),
            "0");
  // The runtime role outlives the downs: it carries the installation's password.
  EXPECT_EQ(scalar(c, "SELECT count(*) FROM pg_roles WHERE rolname = 'vostrel_app'"), "1");
  // The loop has brought the row down to version 0, which is not a version in the tree. Without a
  // row the runner starts from the beginning.
  ASSERT_TRUE(c.Exec(bg(), "DELETE FROM schema_migrations"));

  // Runs in the same database and not in a new one, so anything a down file left behind would
  // clash here or show in the dump.
  ASSERT_TRUE(db::Migrate(s->AdminURL())) << "second migrate";
  auto second = SchemaDump(s->AdminURL());
  ASSERT_TRUE(second) << second.error().message();
  // Compared inside EXPECT_TRUE, so a difference prints the short message and not two whole dumps.
  EXPECT_TRUE(*first == *second) << "schema differs after down and up again";
}

TEST(Migrations, VersionsFrom19RunAgain) {
  NEED_SCRATCH(s);
  ASSERT_TRUE(db::Migrate(s->AdminURL()));
  auto first = SchemaDump(s->AdminURL());
  ASSERT_TRUE(first) << first.error().message();
  db::Connection c = must_open(s->AdminURL());
  for (const Version& v : Versions()) {
    // The promise to run a second time starts at 19; the earlier versions are left out.
    if (v.number < 19) continue;
    // Each script meets the finished schema, not the one it was written for, so it must cope with
    // what later versions have changed.
    auto st = RunScript(c, v.up);
    ASSERT_TRUE(st) << v.up_path << ": " << st.error().message();
  }
  auto again = SchemaDump(s->AdminURL());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(*first == *again) << "running 0019..0075 again changed the schema";
  // A version left dirty is repaired by the runner re-running it whole.
  ASSERT_TRUE(c.Exec(bg(), "UPDATE schema_migrations SET version = 61, dirty = true"));
  // The runner starts again at 61 and goes on to the last version. All of these lie above 19, so
  // the repair depends on the property checked in the loop above.
  auto st = db::Migrate(s->AdminURL());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(scalar(c, "SELECT version::text || ' ' || dirty::text FROM schema_migrations"),
            std::to_string(Versions().size()) + " false");
}

// Rows written before a version that rewrites data: the migrating role owns the
// tables but is no superuser, so forced row-level security must not hide them.
TEST(Migrations, DataMovesSeeEveryTenantsRows) {
  NEED_SCRATCH(s);
  // Stops at version 13, where stream_keys still holds the key in plain text and assets still has
  // the video columns. The rows below must be written in that older shape.
  ASSERT_TRUE(db::Migrate(s->AdminURL(), TreeUpTo(13)));
  db::Connection c = must_open(s->AdminURL());
  const std::string A = "11111111-1111-4111-8111-111111111111", B = "22222222-2222-4222-8222-222222222222";
  const std::string key = "live_0123456789abcdef0123456789abcdef01234567";
  // Both tenants get rows, with old and lasting roles mixed between them. A data move that saw
  // just one tenant would leave the other's rows unconverted.
  auto st =
      RunScript(c, "INSERT INTO tenants (id, name, slug) VALUES ('" + A + "', 'A', 'a'), ('" + B +
                       "', 'B', 'b');"
                       "INSERT INTO users (tenant_id, email, password_hash, role) VALUES"
                       " ('" +
                       A + "', 'admin@a', 'h', 'admin'), ('" + B +
                       "', 'op@b', 'h', 'operator'),"
                       " ('" +
                       B + "', 'owner@b', 'h', 'owner'), ('" + A +
                       "', 'viewer@a', 'h', 'viewer');"
                       "INSERT INTO stream_keys (tenant_id, name, key) VALUES ('" +
                       A + "', 'k', '" + key +
                       "');"
                       "INSERT INTO assets (id, tenant_id, name, status, source_key, duration_secs, width, height,"
                       " video_codec, metadata) VALUES ('33333333-3333-4333-8333-333333333333', '" +
                       B + "', 'v', 'ready', 'src.mp4', 12.5, 640, 360, 'h264', '{\"probe\": 1}');");
  ASSERT_TRUE(st) << st.error().message();
  // Picks up at version 14 and carries the rows through the later ones.
  ASSERT_TRUE(db::Migrate(s->AdminURL()));

  // Read as a superuser would, without policies: the owner lifts FORCE for the check.
  ASSERT_TRUE(RunScript(c,
                        "ALTER TABLE users NO FORCE ROW LEVEL SECURITY; ALTER TABLE stream_keys NO FORCE ROW LEVEL "
                        "SECURITY; ALTER TABLE stream_videos NO FORCE ROW LEVEL SECURITY;"));
  // admin and operator have both become member, while owner and viewer keep their roles. Users
  // from before the change count as verified.
  EXPECT_EQ(
      scalar(c, "SELECT string_agg(email || '=' || role || ':' || email_verified, ',' ORDER BY email) FROM users"),
      "admin@a=member:true,op@b=member:true,owner@b=owner:true,viewer@a=viewer:true");
  // The prefix is the first 13 characters of the key, "live_" and eight more. The hash is the hex
  // SHA-256 of the whole key, so keys handed out earlier still match.
  EXPECT_EQ(scalar(c, "SELECT key_prefix || ' ' || (key_hash = encode(sha256('" + key +
                          "'::bytea), 'hex'))::text FROM stream_keys"),
            "live_01234567 true");
  // The video columns have moved from assets to stream_videos with their values intact, including
  // the JSON.
  EXPECT_EQ(scalar(c,
                   "SELECT concat_ws(' ', status, source_key, duration_secs, width, height, video_codec, "
                   "metadata::text) FROM stream_videos"),
            "ready src.mp4 12.5 640 360 h264 {\"probe\": 1}");
  EXPECT_EQ(scalar(c, "SELECT asset_type FROM assets"), "stream");
  EXPECT_EQ(scalar(c, "SELECT string_agg(capabilities::text, ',' ORDER BY slug) FROM tenants"),
            "{\"live\": false, \"stream\": true, \"autotranscode\": false},"
            "{\"live\": false, \"stream\": true, \"autotranscode\": false}");
  // New users start unverified; the seeded profiles are gone again; one plan and ten About sections.
  ASSERT_TRUE(c.Exec(bg(), "INSERT INTO users (tenant_id, email, password_hash) VALUES ('" + A + "', 'new@a', 'h')"));
  EXPECT_EQ(scalar(c, "SELECT email_verified::text FROM users WHERE email = 'new@a'"), "false");
  // No tenant here refers to a seeded profile, so none is left. The next test covers the opposite
  // case.
  EXPECT_EQ(scalar(c, "SELECT count(*) FROM encoding_profiles"), "0");
  EXPECT_EQ(scalar(c,
                   "SELECT string_agg(name || ' ' || transcode_seconds || ' ' || egress_bytes || ' ' || "
                   "storage_bytes || ' ' || kind, ',') FROM plan_catalog"),
            "free 3600 10737418240 5368709120 store");
  // Positions count from 0, so ten sections end at 9. Adding or reordering a section means
  // changing this text.
  EXPECT_EQ(scalar(c, "SELECT string_agg(position || ':' || slug, ',' ORDER BY position) FROM about_sections"),
            "0:overview,1:assets,2:transcoding,3:live,4:subtitles,5:analytics,6:stream-keys,7:billing,8:workers,"
            "9:updates");
  EXPECT_EQ(scalar(c, "SELECT count(*) FROM about_sections WHERE body = '' OR NOT active"), "0");
}

// A tenant's default profile keeps its seeded system profile through 0040.
TEST(Migrations, SeedRemovalKeepsProfilesInUse) {
  NEED_SCRATCH(s);
  // 39 is the last version before the removal, so the seeded profiles are still there.
  ASSERT_TRUE(db::Migrate(s->AdminURL(), TreeUpTo(39)));
  db::Connection c = must_open(s->AdminURL());
  EXPECT_EQ(scalar(c, "SELECT string_agg(name || ':' || is_default, ',' ORDER BY name) FROM encoding_profiles"),
            "Adaptive (full):true,Low (360p):false,Passthrough:false,Up to 480p:false,Up to 720p:false");
  // The tenant picks a profile that is not marked as default, so its own reference is the one
  // thing that can keep the row.
  ASSERT_TRUE(RunScript(c,
                        "INSERT INTO tenants (name, slug, default_profile_id) SELECT 't', 't', id "
                        "FROM encoding_profiles WHERE name = 'Up to 720p'"));
  ASSERT_TRUE(db::Migrate(s->AdminURL()));
  // The other four are gone, even the one marked as default, because no tenant refers to them.
  EXPECT_EQ(scalar(c, "SELECT string_agg(name || ':' || is_default, ',') FROM encoding_profiles"), "Up to 720p:false");
}

}  // namespace
TEST(Migrations, SupportSenderIsChecked) {
  NEED_SCRATCH(s);
  ASSERT_TRUE(db::Migrate(s->AdminURL()));
  db::Connection c = must_open(s->AdminURL());
  std::string t = "5a1f0c2e-0000-4000-8000-000000000077";
  ASSERT_TRUE(c.Exec(bg(), "INSERT INTO tenants (id, name, slug) VALUES ('" + t + "', 'S', 's-0077')"));
  // The last argument, false, makes the setting last for the session. With true it would end with
  // this statement, since no transaction is open, and the inserts below would run without a
  // tenant.
  ASSERT_TRUE(c.Exec(bg(), "SELECT set_config('app.current_tenant', '" + t + "', false)"));
  // The valid insert comes first: it shows that tenant and setting are in order, so the next
  // refusal can be due to the sender alone.
  EXPECT_TRUE(
      c.Exec(bg(), "INSERT INTO support_messages (tenant_id, sender, body) VALUES ('" + t + "', 'admin', 'hi')"));
  auto bad = c.Exec(bg(), "INSERT INTO support_messages (tenant_id, sender, body) VALUES ('" + t + "', 'robot', 'x')");
  ASSERT_FALSE(bad);
  // 23514 is a check constraint violation. A policy refusal would be 42501, so the code shows
  // which rule stopped the row.
  EXPECT_EQ(bad.error().sqlstate(), "23514");
}

}  // namespace vostrel::schema_migrations_test
#undef NEED_SCRATCH
