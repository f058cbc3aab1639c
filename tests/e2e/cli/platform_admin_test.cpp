// vostrel-cli platform-admin create against a real database: usage errors,
// creation, the idempotent second run and the generated password.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "auth/auth.h"
#include "support/testdb.h"
#include "testproc/testproc.h"

namespace vostrel {
namespace {

// Runs the built vostrel-cli as a child process and compares its exit status, standard output and
// standard error with the expected text, then reads the database to see what a run left behind.
// The tests go through Cli, which hands the three results back together. Bad usage is expected to
// end with status 2, a failed connection or configuration with 1. Within the creation test the
// runs share one database and their order matters: the second relies on the admin the first one
// made.
struct Out {
  int status;
  std::string out, err;
};

// Runs vostrel-cli with args; standard output and standard error apart.
Out Cli(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  static int n = 0;
  // The process id keeps parallel test programs apart and the counter keeps calls within one
  // program apart, so no run reads another's output.
  std::string base = ::testing::TempDir() + "cli_" + std::to_string(getpid()) + "_" + std::to_string(++n);
  // The shell takes the program's path as $0 and args as "$@", so an argument with a space, such
  // as "-name=Ops One", arrives whole. exec puts the program in the shell's place, and the status
  // waited for is its own.
  std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>" + base + ".err",
                                testproc::BinPath("vostrel-cli")};
  argv.insert(argv.end(), args.begin(), args.end());
  // emplace leaves a key that is already there alone, so a URL passed in env by the caller wins
  // over these defaults.
  env.emplace("VOSTREL_ADMIN_DATABASE_URL", "");
  env.emplace("VOSTREL_DATABASE_URL", "");
  env.emplace("VOSTREL_ROOT", ::testing::TempDir() + "no-install");  // never the host's /etc/vostrel
  auto p = testproc::Process::Start(argv, env, base + ".out");
  // The error file is complete only once the process has ended, so the wait comes before the read.
  int st = p.Wait();
  std::ifstream f(base + ".err");
  std::stringstream ss;
  ss << f.rdbuf();
  return {st, p.Log(), ss.str()};
}

TEST(PlatformAdminCreate, UsageErrorsExit2) {
  auto r = Cli({"platform-admin"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "platform-admin: missing subcommand (try: create)\n");
  r = Cli({"platform-admin", "Create"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "platform-admin: unknown subcommand \"Create\" (try: create)\n");
  r = Cli({"platform-admin", "create", "--name=x"});
  EXPECT_EQ(r.status, 2);
  // rfind with position 0 matches only at the start, which makes this a prefix test: the error
  // line and the usage heading must come first, the rest of the flag list is free to change.
  EXPECT_EQ(r.err.rfind("platform-admin create: --email is required\nUsage of platform-admin create:\n", 0), 0u)
      << r.err;
  EXPECT_NE(r.err.find("  -email string\n    \temail address for the platform admin (required)\n"), std::string::npos);
  r = Cli({"platform-admin", "create", "--mail=a@b"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.rfind("flag provided but not defined: -mail\nUsage of platform-admin create:\n", 0), 0u) << r.err;
  r = Cli({"platform-admin", "create", "--email"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.rfind("flag needs an argument: -email\n", 0), 0u) << r.err;
  r = Cli({"platform-admin", "create", "-h"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.rfind("Usage of platform-admin create:\n", 0), 0u) << r.err;
  // r still holds the -h run: help that was asked for also goes to standard error.
  EXPECT_TRUE(r.out.empty());
}

TEST(PlatformAdminCreate, CreatesOnceAndGeneratesPasswords) {
  VOSTREL_TEST_DB(db);
  auto st = db->Store();
  auto ctx = Context::Background();
  // The flags come in three spellings on purpose: value as the next argument, value after "=", and
  // a single dash.
  auto r = Cli({"platform-admin", "create", "--email", "ops@vostrel.test", "--password=s3cret-pass", "-name=Ops One",
                "--db-url=" + db->AdminURL()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "platform admin created: ops@vostrel.test\n");
  auto a = st.queries.GetPlatformAdminByEmail(ctx, "ops@vostrel.test");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->name, "Ops One");
  EXPECT_TRUE(*auth::VerifyPassword("s3cret-pass", a->password_hash));

  // A second run changes nothing, and a generated password is not printed.
  r = Cli({"platform-admin", "create", "--email=ops@vostrel.test", "--db-url=" + db->AdminURL()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "platform admin already exists: ops@vostrel.test\n");
  // This run gave no password, so an overwritten record would show up here as a different hash.
  EXPECT_EQ(st.queries.GetPlatformAdminByEmail(ctx, "ops@vostrel.test")->password_hash, a->password_hash);

  // Without --db-url the administrative URL of the environment is used.
  r = Cli({"platform-admin", "create", "--email=gen@vostrel.test"}, {{"VOSTREL_ADMIN_DATABASE_URL", db->AdminURL()}});
  ASSERT_EQ(r.status, 0) << r.err;
  std::smatch m;
  // regex_match must cover the whole output, so no other line may be printed. The captured 32
  // characters are checked against the stored hash below.
  ASSERT_TRUE(std::regex_match(r.out, m,
                               std::regex("Generated password \\(save it now\\): ([A-Za-z0-9_-]{32})\n"
                                          "platform admin created: gen@vostrel\\.test\n")))
      << r.out;
  auto g = st.queries.GetPlatformAdminByEmail(ctx, "gen@vostrel.test");
  ASSERT_TRUE(g);
  EXPECT_TRUE(*auth::VerifyPassword(m[1].str(), g->password_hash));
  EXPECT_EQ(g->name, "");
}

TEST(PlatformAdminCreate, DatabaseFailuresExit1) {
  // The password from a file, as the docs show it: an inline one is warned about first.
  const std::string pw = ::testing::TempDir() + "cli_pw_" + std::to_string(getpid());
  // The temporary stream is closed at the end of this statement, so the password is on disk before
  // the program starts.
  std::ofstream(pw) << "p\n";
  auto r = Cli({"platform-admin", "create", "--email=x@y", "--password-file=" + pw,
                "--db-url=postgres://nobody@127.0.0.1:1/none?connect_timeout=2"});
  ::unlink(pw.c_str());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("platform-admin create: connect db: ", 0), 0u) << r.err;
  // A configuration that does not load.
  r = Cli({"platform-admin", "create", "--email=x@y"}, {{"VOSTREL_LOG_LEVEL", "INFO"}});
  // No database is reached in this run: the log level "INFO" already stops the configuration from
  // loading.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("platform-admin create: load config: ", 0), 0u) << r.err;
}

}  // namespace
}  // namespace vostrel
