// The installer's database SQL run for real: an installation whose objects
// another role owns passes to the administrative role.
#include <gtest/gtest.h>

#include "base/uuid.h"
#include "db/pool.h"
#include "ops/artefacts.h"
#include "support/check.h"
#include "support/testdb.h"

namespace vostrel {
namespace {

const Context& ctx() {
  static const Context c = Context::Background();
  return c;
}

std::string scalar(db::Connection& c, const std::string& sql) {
  db::Row r = c.QueryRow(ctx(), sql);
  if (!r.Err()) return "error: " + r.Err().error().message();
  return std::string(r.rows().Text(0));
}

TEST(ArtefactsSQL, OwnershipPassesEveryObjectButExtensionMembersToTheRole) {
  auto env = testsupport::GetEnv();
  if (!env) GTEST_SKIP() << env.error().message();
  std::string old = "vostrel_old_owner_" + Uuid::New().String().substr(0, 8);
  {
    auto scratch = testsupport::ScratchDB::Create();
    ASSERT_TRUE(scratch) << scratch.error().message();
    auto c = testsupport::must(db::Connection::Open(ctx(), (*scratch)->AdminURL()));
    std::string me = scalar(c, "SELECT current_user");
    // Objects of every kind made by another role, one extension among them.
    ASSERT_OK(c.ExecScript(ctx(), "CREATE ROLE \"" + old + "\" NOLOGIN; GRANT \"" + old +
                                      "\" TO CURRENT_USER;"
                                      "GRANT CREATE ON SCHEMA public TO \"" +
                                      old +
                                      "\";"
                                      "GRANT CREATE ON DATABASE \"" +
                                      (*scratch)->Name() + "\" TO \"" + old +
                                      "\";"
                                      "ALTER DATABASE \"" +
                                      (*scratch)->Name() + "\" OWNER TO \"" + old + "\";"));
    ASSERT_OK(c.ExecScript(ctx(), "SET ROLE \"" + old +
                                      "\";"
                                      "CREATE EXTENSION pgcrypto;"
                                      "CREATE TABLE t (id serial PRIMARY KEY, x int);"
                                      "CREATE TABLE g (id int GENERATED ALWAYS AS IDENTITY);"
                                      "CREATE SEQUENCE s; CREATE VIEW v AS SELECT x FROM t;"
                                      "CREATE MATERIALIZED VIEW m AS SELECT 1 AS one;"
                                      "CREATE FUNCTION f() RETURNS int LANGUAGE sql AS 'SELECT 1';"
                                      "RESET ROLE;"));
    ASSERT_OK(c.ExecScript(ctx(), ops::OwnershipSQL(me)));
    EXPECT_EQ(scalar(c, "SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = current_database()"), me);
    EXPECT_EQ(scalar(c,
                     "SELECT string_agg(relname || ':' || pg_get_userbyid(relowner), ',' ORDER BY relname) "
                     "FROM pg_class WHERE relnamespace = 'public'::regnamespace AND relkind IN ('r','S','v','m')"),
              "g:" + me + ",g_id_seq:" + me + ",m:" + me + ",s:" + me + ",t:" + me + ",t_id_seq:" + me + ",v:" + me);
    EXPECT_EQ(scalar(c, "SELECT pg_get_userbyid(proowner) FROM pg_proc WHERE proname = 'f'"), me);
    // The extension's own functions keep their owner.
    EXPECT_NE(scalar(c, "SELECT pg_get_userbyid(proowner) FROM pg_proc WHERE proname = 'gen_random_bytes'"), me);
    // A second run has nothing left to do.
    ASSERT_OK(c.ExecScript(ctx(), ops::OwnershipSQL(me)));

    // A non-superuser becomes a member of the role it must create a database for.
    ASSERT_OK(c.ExecScript(ctx(), "REVOKE \"" + old + "\" FROM CURRENT_USER"));
    EXPECT_EQ(scalar(c, "SELECT pg_has_role(current_user, '" + old + "', 'MEMBER')::text"), "false");
    ASSERT_OK(c.ExecScript(ctx(), ops::MembershipSQL(old)));
    EXPECT_EQ(scalar(c, "SELECT pg_has_role(current_user, '" + old + "', 'MEMBER')::text"), "true");
  }
  auto c = testsupport::must(db::Connection::Open(ctx(), env->admin_url));
  ASSERT_OK(c.ExecScript(ctx(), "DROP ROLE \"" + old + "\""));
}

}  // namespace
}  // namespace vostrel
