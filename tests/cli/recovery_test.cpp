// Account recovery against a real database: totp-reset refuses to guess
// between tenants, admin-password-reset takes its password from standard
// input and leaves an audit row; migrate-db finds the superuser URL in the
// file only migrating commands read.
#include <gtest/gtest.h>

#include <regex>

#include "auth/auth.h"
#include "cli/common.h"
#include "clitest.h"
#include "ops/platform_admin.h"
#include "ops/seed.h"
#include "support/testdb.h"

namespace vostrel {
namespace {

using clitest::FakeSystem;
using clitest::RunCli;

// Fixture for commands that run against a real database. Rows are seeded through the store, the
// command runs through Cli(), and the outcome is read back through the store. Each test uses its
// own slugs and addresses, so the rows of one do not change the counts another expects.
class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = testsupport::Shared();
    // Without a database the tests are skipped rather than failed, and the reason is shown.
    if (!d) GTEST_SKIP() << d.error().message();
    db_ = *d;
    st_ = std::make_unique<store::Store>(db_->Store());
  }
  // A tenant with an owner whose second factor is on; the user's id.
  Uuid UserWith2FA(const std::string& slug, const std::string& email) {
    auto made = ops::SeedOwner(ctx_, st_.get(), slug, slug, email, "pw-123456789", true);
    // Both the call and the value it carries must be true, so a seed that reports false is also
    // flagged.
    EXPECT_TRUE(made && *made);
    auto t = st_->queries.GetTenantBySlug(ctx_, slug);
    Uuid id;
    // The user is looked up and changed inside a transaction for its tenant, and the id is carried
    // out through the captured variable.
    EXPECT_TRUE(st_->WithTenantTx(ctx_, t->id, [&](store::Queries& q) -> Status {
      VOSTREL_ASSIGN(auto u, q.GetUserByEmail(ctx_, {.tenant_id = t->id, .email = email}));
      id = u.id;
      return q.SetUserTOTP(ctx_, {u.id, t->id, "SECRET", true});
    }));
    // Kept because UserHas2FA gets only a user id but must open a transaction for that user's
    // tenant.
    tenants_[id.String()] = t->id;
    return id;
  }
  // Works only for ids that came from UserWith2FA. For another id the map would insert a default
  // tenant id and the lookup would run under that. If the query fails, the result stays false, but
  // the EXPECT marks the test as failed.
  bool UserHas2FA(const Uuid& user) {
    bool on = false;
    EXPECT_TRUE(st_->WithTenantTx(ctx_, tenants_[user.String()], [&](store::Queries& q) -> Status {
      VOSTREL_ASSIGN(auto row, q.GetUserTOTP(ctx_, user));
      on = row.totp_enabled;
      return Ok();
    }));
    return on;
  }
  // Takes the arguments by value, so adding the database option leaves a caller's case table
  // unchanged.
  clitest::Run Cli(std::vector<std::string> args) {
    args.push_back("--db-url=" + db_->AdminURL());
    return RunCli(args, sys_);
  }

  testsupport::TestDB* db_ = nullptr;
  std::unique_ptr<store::Store> st_;
  Context ctx_ = Context::Background();
  std::map<std::string, Uuid> tenants_;
  FakeSystem sys_;
};

TEST_F(RecoveryTest, TOTPResetRefusesAnAddressSharedByTenantsUnlessOneIsNamed) {
  Uuid a = UserWith2FA("acme-totp", "shared@example.com");
  // The capitals differ on purpose: the command must count both spellings as one address, which
  // gives the 2 in the message below.
  Uuid b = UserWith2FA("globex-totp", "Shared@Example.com");
  ASSERT_TRUE(ops::SeedPlatformAdmin(ctx_, st_.get(), "shared@example.com", "pw-123456789", "Ops"));
  // A platform admin with the same address shows whether a refused or tenant-limited reset touches
  // that account as well.
  auto admin = st_->queries.GetPlatformAdminByEmail(ctx_, "shared@example.com");
  ASSERT_TRUE(st_->queries.SetPlatformAdminTOTP(ctx_, {admin->id, "S", true}));

  auto r = Cli({"totp-reset", "--email", "shared@example.com"});
  // Exit code 1 means the command understood its arguments but could not do the work; code 2,
  // further down, is for wrong usage.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "totp-reset: 2 tenant users have email \"shared@example.com\"; pass --tenant (one of: acme-totp, "
            "globex-totp)\n");
  // Nothing was written: not even the platform admin was reset.
  EXPECT_TRUE(st_->queries.GetPlatformAdminTOTP(ctx_, admin->id)->totp_enabled);
  EXPECT_TRUE(UserHas2FA(a) && UserHas2FA(b));

  // Naming a tenant limits the reset to that tenant's user. The output shows the address as
  // stored, not as typed, and both the other tenant's user and the platform admin keep their
  // second factor.
  r = Cli({"totp-reset", "--email", "shared@example.com", "--tenant", "globex-totp"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "reset 2FA for tenant user: Shared@Example.com (tenant globex-totp)\n");
  EXPECT_TRUE(UserHas2FA(a));
  EXPECT_FALSE(UserHas2FA(b));
  EXPECT_TRUE(st_->queries.GetPlatformAdminTOTP(ctx_, admin->id)->totp_enabled);

  r = Cli({"totp-reset", "--email", "shared@example.com", "--tenant", "initech"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "totp-reset: no user with email \"shared@example.com\" in tenant \"initech\"\n");

  // One user and one platform admin with the address: both are reset.
  Uuid c = UserWith2FA("solo-totp", "solo@example.com");
  ASSERT_TRUE(ops::SeedPlatformAdmin(ctx_, st_.get(), "solo@example.com", "pw-123456789", ""));
  r = Cli({"totp-reset", "--email=solo@example.com"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The order of the lines is part of the check: platform admin first, then tenant user.
  EXPECT_EQ(r.out, "reset 2FA for platform admin: solo@example.com\nreset 2FA for tenant user: solo@example.com\n");
  EXPECT_FALSE(UserHas2FA(c));

  r = Cli({"totp-reset", "--email", "nobody@example.com"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "totp-reset: no account found with email \"nobody@example.com\"\n");
  // An address of blanks counts as missing, so this is a usage error and not a failed lookup.
  r = Cli({"totp-reset", "--email", "   "});
  EXPECT_EQ(r.code, 2);
  // rfind with position 0 matches only at the start, so this checks the beginning of the output
  // and leaves the option list after it free to change.
  EXPECT_EQ(r.err.rfind("totp-reset: --email is required\nUsage of totp-reset:\n", 0), 0u);
}

TEST_F(RecoveryTest, AdminPasswordResetFromStandardInputOrGenerated) {
  ASSERT_TRUE(ops::SeedPlatformAdmin(ctx_, st_.get(), "root@example.com", "old-password-1", "Root"));
  auto admin = st_->queries.GetPlatformAdminByEmail(ctx_, "root@example.com");

  std::istringstream in("new-password-from-stdin\n");
  cli::SetStdInForTest(&in);
  auto r = Cli({"admin-password-reset", "--email", "root@example.com", "--password-file", "-"});
  // Put back before the first ASSERT, which would return from the test and leave the command line
  // pointing at a destroyed local stream.
  cli::SetStdInForTest(nullptr);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "reset password for platform admin: root@example.com\n");
  auto now = st_->queries.GetPlatformAdminByEmail(ctx_, "root@example.com");
  // The hash is checked against the text without its newline, so the line ending read from
  // standard input must not become part of the password.
  EXPECT_TRUE(*auth::VerifyPassword("new-password-from-stdin", now->password_hash));
  auto audit = st_->queries.ListPlatformOwnActions(ctx_, "platform.admin.password_reset", 10, 0);
  ASSERT_TRUE(audit);
  // Exactly one row is expected, so this check has to come before the second reset below, and no
  // other test on the same database may reset an admin password.
  ASSERT_EQ(audit->size(), 1u);
  EXPECT_EQ((*audit)[0].target, "root@example.com");
  EXPECT_EQ((*audit)[0].ip, "cli");
  // Stored as jsonb, which orders keys its own way.
  EXPECT_NE((*audit)[0].metadata.data.find("\"generated\": false"), std::string::npos);
  EXPECT_NE((*audit)[0].metadata.data.find("\"via\": \"cli\""), std::string::npos);

  // With no password option the command makes one up and prints it. The pattern captures 32
  // characters from the URL-safe alphabet, and the captured text must then match the stored hash,
  // so what was printed is what was saved.
  r = Cli({"admin-password-reset", "--email", "root@example.com"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.out, m,
                               std::regex("reset password for platform admin: root@example\\.com\n"
                                          "generated password: ([A-Za-z0-9_-]{32})\n"
                                          "store it securely and change it after logging in\\.\n")));
  EXPECT_TRUE(
      *auth::VerifyPassword(m[1].str(), st_->queries.GetPlatformAdminByEmail(ctx_, "root@example.com")->password_hash));

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const Case cases[] = {
      {{"admin-password-reset", "--email", " "}, 2, "admin-password-reset: --email is required\n"},
      {{"admin-password-reset", "--email", " root@example.com "},
       1,
       "admin-password-reset: no platform admin found with email \" root@example.com \"\n"},
      {{"admin-password-reset", "--email", "root@example.com", "--password", "x", "--password-file", "-"},
       2,
       "admin-password-reset: --password and --password-file are exclusive\n"},
  };
  for (const auto& c : cases) {
    r = Cli(c.args);
    EXPECT_EQ(r.code, c.code) << c.err;
    // (after the warning an inline password gets)
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

// The seed of a fresh installation: a verified owner, no verification link
// waiting for a mail; once only.
TEST_F(RecoveryTest, TenantCreateSeedsAVerifiedOwnerOnce) {
  // Eight characters of a fresh UUID keep the slug unique, so a tenant left by an earlier run does
  // not turn the first create into "already exists".
  const std::string slug = "seeded-" + Uuid::New().String().substr(0, 8);
  const std::string email = slug + "@example.com";
  std::istringstream in("owner-password-1\n");
  cli::SetStdInForTest(&in);
  auto r =
      Cli({"tenant", "create", "--name=Seeded Studio", "--slug=" + slug, "--email=" + email, "--password-file", "-"});
  cli::SetStdInForTest(nullptr);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "tenant created: " + slug + ", owner " + email + "\n");
  auto t = st_->queries.GetTenantBySlug(ctx_, slug);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->name, "Seeded Studio");
  ASSERT_TRUE(st_->WithTenantTx(ctx_, t->id, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(auto u, q.GetUserByEmail(ctx_, {.tenant_id = t->id, .email = email}));
    EXPECT_TRUE(u.email_verified);
    EXPECT_EQ(u.role, "owner");
    EXPECT_TRUE(*auth::VerifyPassword("owner-password-1", u.password_hash));
    return Ok();
  }));
  // The check reports through success or failure: the block raises an exception if a verification
  // row exists for the tenant, which makes the call return an error.
  auto links = db_->Admin("DO $$ BEGIN IF EXISTS (SELECT 1 FROM email_verifications WHERE tenant_id = '" +
                          t->id.String() + "') THEN RAISE EXCEPTION 'a verification link waits'; END IF; END $$");
  EXPECT_TRUE(links) << links.error().message();

  // A repeated create is not an error. It exits with 0 and says that the owner exists, even though
  // a different password is given.
  r = Cli({"tenant", "create", "--name=Seeded Studio", "--slug=" + slug, "--email=" + email, "--password=other-pw-22"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "tenant owner already exists: " + email + " (" + slug + ")\n");

  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"tenant"}, "tenant: missing subcommand (try: create)\n"},
      {{"tenant", "delete"}, "tenant: unknown subcommand \"delete\" (try: create)\n"},
      {{"tenant", "create", "--slug=x", "--email=a@b.c"}, "tenant create: --name, --slug and --email are required\n"},
  };
  for (const auto& c : cases) {
    // Calls RunCli directly, because Cli would append --db-url, which after a bare "tenant" would
    // stand where the subcommand belongs. It also shows that these errors need no database URL.
    r = RunCli(c.args, sys_);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
  }
}

TEST_F(RecoveryTest, MigrateDBReadsTheAdminFileFirst) {
  clitest::Scratch dir;
  clitest::WriteFile(dir / "admin.env", "VOSTREL_ADMIN_DATABASE_URL=" + db_->AdminURL() + "\n", 0600);
  // Nothing is expected to answer at this URL, so the migration can only succeed if the URL from
  // the admin file was chosen.
  clitest::WriteFile(dir / "vostrel.env", "VOSTREL_DATABASE_URL=postgres://nobody:x@127.0.0.1:1/none\n");
  auto r = RunCli({"migrate-db", "--env-file", dir / "vostrel.env", "--admin-env-file", dir / "admin.env"}, sys_);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "schema migrations applied\n");
  // Both options name an absent file and no --db-url is given, so no source for the URL is left
  // and the command stops with the usage code 2.
  r = RunCli({"migrate-db", "--env-file", dir / "none", "--admin-env-file", dir / "none"}, sys_);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "migrate-db: no DB URL (pass --db-url or ensure " + (dir / "none") + " has VOSTREL_DATABASE_URL)\n");
}

}  // namespace
}  // namespace vostrel
