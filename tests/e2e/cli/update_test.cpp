// update against real signed releases of this tree's programs (built by
// scripts/release), served by a release host of our own on loopback, with a
// real database and a stand-in API health endpoint.
#include "cli/update.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>

#include "cli/clitest.h"
#include "db/migrate.h"
#include "db/pool.h"
#include "support/testdb.h"
#include "support/timing.h"
#include "testproc/testproc.h"
#include "testproc/tinyserver.h"

namespace vostrel::embed {
// Builds signed releases once per test suite, then drives the update, rollback and migrate-db
// commands in process against a scratch install directory and checks files, output, service
// restarts and schema version. UpdateTest supplies the releases, a fake system that records
// service calls and a health endpoint that can be told to fail; SchemaTest adds databases at an
// older schema. Each release carries a notes.txt with its own text, by which the tests tell which
// one is installed. Steps inside a test build on each other, so their order matters.
const Tree& migrations();
}

namespace vostrel {
namespace {

using clitest::FakeSystem;
using clitest::ReadFile;
using clitest::RunCli;
using clitest::ScopedEnv;
using clitest::Scratch;
using clitest::TreeState;
using clitest::WriteFile;

// Collects standard output up to end of file and only then closes the pipe, which yields the exit
// status. A failing command marks the test as failed but still returns what it printed.
std::string Sh(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int rc = ::pclose(p);
  EXPECT_EQ(rc, 0) << cmd << "\n" << out;
  return out;
}

// The three files of a release share one stem: "/vostrel-9.0.0-linux-amd64" under dir gives the
// .tar.gz, .manifest.json and .sig names. Keeping them separate lets a test pair one release's
// bundle with another's manifest.
struct Rel {
  std::string dir, stem;
  std::string bundle() const { return stem + ".tar.gz"; }
  std::string manifest() const { return stem + ".manifest.json"; }
  std::string sig() const { return stem + ".sig"; }
};

// The static members are made once per suite and only read by the tests; the others are new for
// each test. SchemaTest inherits the suite setup, so the releases and keys are built again for it.
class UpdateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    work_ = new Scratch();
    std::string bin = testproc::BinPath("vostrel-release");
    // The folder of the test build serves twice: the release tool is run from it, and the bundles
    // are filled from it, so an installed program can be compared byte for byte with the built
    // one.
    bin = bin.substr(0, bin.rfind('/'));
    // keygen writes the secret key to the file and prints the public one. The trailing newline is
    // cut off because pub_ is later passed as a command-line argument.
    pub_ = Sh(bin + "/vostrel-release keygen --secret-out '" + (*work_ / "key") + "'");
    while (!pub_.empty() && pub_.back() == '\n') pub_.pop_back();
    other_pub_ = Sh(bin + "/vostrel-release keygen --secret-out '" + (*work_ / "key2") + "'");
    auto build = [&](const std::string& name, const std::string& version, const std::string& programs,
                     const std::string& notes, const std::string& key) {
      // Each release gets its own extra folder and output folder by name. Four of them have
      // version 9.1.0 and thus the same file names, which would otherwise collide.
      std::string extra = *work_ / ("extra-" + name);
      WriteFile(extra + "/share/vostrel/notes.txt", notes);
      std::string out = *work_ / name;
      Sh(std::string(std::getenv("VOSTREL_SOURCE_DIR")) + "/scripts/release --key '" + (*work_ / key) + "' --version " +
         version + " --out '" + out + "' --bin-dir '" + bin + "' --programs '" + programs + "' --extra '" + extra +
         "' --level 1");
      return Rel{out, out + "/vostrel-" + version + "-linux-amd64"};
    };
    r1_ = build("r1", "9.0.0", "vostrel-cli packager", "one", "key");
    r2_ = build("r2", "9.1.0", "vostrel-cli packager", "two", "key");
    // "tw0" is as long as "two", so the file differs from r2's in content but not in size, and
    // only the hash gives it away.
    tampered_ = build("t", "9.1.0", "vostrel-cli packager", "tw0", "key");
    // Same content as r2 but signed with the second key, while Update passes the public half of
    // the first.
    foreign_ = build("w", "9.1.0", "vostrel-cli packager", "two", "key2");
    // Leaves out packager, which r2's manifest lists.
    partial_ = build("m", "9.1.0", "vostrel-cli", "two", "key");
  }
  static void TearDownTestSuite() { delete work_; }

  void SetUp() override {
    // Only a path at this point; the first update of a test fills it.
    inst_ = dir_ / "opt/vostrel";
    // The mode matters: a test checks that the file is still 0600 after the update has added keys
    // to it.
    WriteFile(dir_ / "root/etc/vostrel/vostrel.env", "VOSTREL_LOG_LEVEL=info\n", 0600);
    env_.emplace_back("VOSTREL_ROOT", dir_ / "root");
    env_.emplace_back("TMPDIR", dir_.path());
    health_ = std::make_unique<testproc::TinyServer>([this](const std::string& target, const std::string&) {
      if (target != "/healthz") return testproc::HttpAnswer(404, "");
      // The first health_failures_ calls get 503 and later ones 200. With 3 failures, calls 1 to 3
      // fail and call 4 passes.
      return testproc::HttpAnswer(++health_calls_ > health_failures_ ? 200 : 503, "ok");
    });
    // The port is the server's own choice, so the update learns from this address where to send
    // its health check.
    env_.emplace_back("VOSTREL_HTTP_ADDR", "127.0.0.1:" + std::to_string(health_->port()));
  }

  // The roles of an installed host: the runtime role in VOSTREL_DATABASE_URL,
  // the administrative one (which runs the migrations) beside it.
  void UseDatabase(const std::string& admin_url, const std::string& app_url) {
    env_.emplace_back("VOSTREL_ADMIN_DATABASE_URL", admin_url);
    env_.emplace_back("VOSTREL_DATABASE_URL", app_url);
  }

  clitest::Run Update(const std::vector<std::string>& extra) {
    // The health bound is stretched for slow machines and divided as a whole number: a count of
    // 3000 passes "3". What the test adds comes after these defaults, so a case can give --pubkey
    // a second time.
    std::vector<std::string> args{"update",
                                  "--install-dir",
                                  inst_,
                                  "--pubkey",
                                  pub_,
                                  "--health-timeout",
                                  std::to_string(testsupport::Scaled(std::chrono::seconds(3)).count() / 1000)};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunCli(args, sys_);
  }
  // Takes the release three times so that bundle, manifest and signature can come from different
  // ones; a proper local update passes the same release for all three.
  clitest::Run Local(const Rel& bundle, const Rel& manifest, const Rel& sig, std::vector<std::string> extra = {}) {
    extra.insert(extra.end(), {"--bundle", bundle.bundle(), "--manifest", manifest.manifest(), "--sig", sig.sig()});
    return Update(extra);
  }

  // A release host serving one release folder, as the update manager's host does.
  std::unique_ptr<testproc::TinyServer> Host(const Rel& r) {
    // The folder is captured by value, so the server does not depend on the Rel it was made from.
    // Besides the bundle files it serves latest.txt, from which the update learns the version to
    // fetch.
    return std::make_unique<testproc::TinyServer>([dir = r.dir](const std::string& target, const std::string&) {
      std::string path = dir + target;
      if (target.find("..") != std::string::npos || !clitest::Exists(path)) return testproc::HttpAnswer(404, "");
      return testproc::HttpAnswer(200, ReadFile(path));
    });
  }

  static inline Scratch* work_ = nullptr;
  static inline std::string pub_, other_pub_;
  static inline Rel r1_, r2_, tampered_, foreign_, partial_;
  Scratch dir_;
  std::string inst_;
  // A deque builds each entry in place and never moves the earlier ones when it grows, so the
  // scoped variables stay where they were made.
  std::deque<ScopedEnv> env_;
  FakeSystem sys_;
  std::unique_ptr<testproc::TinyServer> health_;
  std::atomic<int> health_calls_{0};
  int health_failures_ = 0;
};

// One sequence on one install directory: 9.0.0, then 9.1.0 from the host, two refusals, a forced
// downgrade and a rollback. Each step starts from what the one before left.
TEST_F(UpdateTest, NewerReleaseFromTheHostIsAppliedAndTheSameVersionRefused) {
  VOSTREL_TEST_DB(db);
  UseDatabase(db->AdminURL(), db->AppURL());
  // The bundle alone: the manifest and signature beside it under the names scripts/release writes.
  auto r = Update({"--bundle", r1_.bundle()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ReadFile(inst_ + "/share/vostrel/notes.txt"), "one");
  // The environment file gained the automatic-update keys, and the services a second restart.
  EXPECT_EQ(ReadFile(dir_ / "root/etc/vostrel/vostrel.env"),
            "VOSTREL_LOG_LEVEL=info\nVOSTREL_AUTO_UPDATE_CHECK=true\nVOSTREL_AUTO_UPDATE=false\n"
            "VOSTREL_RELEASE_BASE=" +
                cli::DefaultReleaseBase() + "\n");
  EXPECT_EQ(clitest::Mode(dir_ / "root/etc/vostrel/vostrel.env"), 0600);
  EXPECT_NE(r.out.find("env: added VOSTREL_AUTO_UPDATE_CHECK, VOSTREL_AUTO_UPDATE, VOSTREL_RELEASE_BASE (restart to "
                       "apply auto-update)\n"),
            std::string::npos);
  EXPECT_EQ(std::count(sys_.calls.begin(), sys_.calls.end(), "restart:vostrel-api"), 2);

  // The API's update manager passes exactly these arguments; the health
  // check is retried until the restarted API answers.
  sys_.calls.clear();
  // The first update already called the endpoint, so the counter restarts here; otherwise the
  // three failures would not line up with this run.
  health_calls_ = 0;
  health_failures_ = 3;
  auto host = Host(r2_);
  // The doubled slash at the end must not reach the download address, which is expected below with
  // a single one.
  r = Update({"--release-base", host->base() + "//"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("    latest version 9.1.0; downloading " + host->base() + "/vostrel-9.1.0-linux-amd64.tar.gz\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("update applied: version 9.1.0 (linux/amd64)\ninstall dir: " + inst_ + "\nsnapshots:  " + inst_ +
                       "/var/backups\n"),
            std::string::npos)
      << r.out;
  // Three answers of 503 and the one of 200 that ends the wait.
  EXPECT_EQ(health_calls_, 4);
  EXPECT_EQ(ReadFile(inst_ + "/share/vostrel/notes.txt"), "two");
  EXPECT_EQ(ReadFile(inst_ + "/bin/vostrel-cli"), ReadFile(testproc::BinPath("vostrel-cli")));
  EXPECT_EQ(clitest::Mode(inst_ + "/bin/packager"), 0755);
  // Nothing more to add to the environment file: one restart only.
  EXPECT_EQ(r.out.find("env: added"), std::string::npos);
  EXPECT_EQ(std::count(sys_.calls.begin(), sys_.calls.end(), "restart:vostrel-api"), 1);

  // Taken once and compared after both refusals, so neither the equal nor the older version may
  // have touched a file.
  const auto before = TreeState(inst_);
  r = Update({"--release-base", host->base()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "update failed: release: version 9.1.0 is already installed (use --force to reinstall)\n");
  // Older releases are refused too, unless asked.
  r = Local(r1_, r1_, r1_);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "update failed: release: version 9.0.0 is older than the installed 9.1.0 (use --allow-downgrade)\n");
  EXPECT_EQ(TreeState(inst_), before);
  // The health counter is not reset here: it stands at 4, past the 3 failures, so this check
  // passes on its first call.
  r = Local(r1_, r1_, r1_, {"--allow-downgrade"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ReadFile(inst_ + "/share/vostrel/notes.txt"), "one");

  // rollback puts back the newest snapshot: the 9.1.0 files the downgrade replaced.
  r = RunCli({"rollback", "--install-dir", inst_}, sys_);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ReadFile(inst_ + "/share/vostrel/notes.txt"), "two");
  EXPECT_EQ(r.out.rfind("rolled back from snapshot ", 0), 0u);
  EXPECT_NE(r.out.find("  restored bin/vostrel-cli\n"), std::string::npos);
  EXPECT_NE(r.out.find("services restarted.\n"), std::string::npos);
}

// rollback puts the record back with the files, so the rolled-back release
// can be applied again; the snapshot stays for a second rollback.
TEST_F(UpdateTest, UpdateAfterRollbackReappliesTheRelease) {
  VOSTREL_TEST_DB(db);
  UseDatabase(db->AdminURL(), db->AppURL());
  ASSERT_EQ(Local(r1_, r1_, r1_).code, 0);
  auto r = Local(r2_, r2_, r2_);
  ASSERT_EQ(r.code, 0) << r.err;
  r = RunCli({"rollback", "--install-dir", inst_}, sys_);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ReadFile(inst_ + "/share/vostrel/notes.txt"), "one");
  // This manifest is the record of what is installed. Were it still at 9.1.0, the next update
  // would be refused as already installed, since it does not pass --force.
  EXPECT_NE(ReadFile(inst_ + "/var/release/manifest.json").find("\"9.0.0\""), std::string::npos);
  // The rollback must not use up the snapshot it restored from.
  EXPECT_FALSE(TreeState(inst_ + "/var/backups").empty());
  r = Local(r2_, r2_, r2_);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ReadFile(inst_ + "/share/vostrel/notes.txt"), "two");
  EXPECT_NE(r.out.find("update applied: version 9.1.0 (linux/amd64)\n"), std::string::npos) << r.out;
}

TEST_F(UpdateTest, TamperedForeignAndIncompleteReleasesChangeNothing) {
  VOSTREL_TEST_DB(db);
  UseDatabase(db->AdminURL(), db->AppURL());
  ASSERT_EQ(Local(r1_, r1_, r1_).code, 0);
  const auto before = TreeState(inst_);
  // Drops the restarts of the first install, so that the check at the end sees only calls made by
  // the refused updates.
  sys_.calls.clear();
  struct Case {
    const char* what;
    clitest::Run run;
    std::string err;
  };
  // The six updates run in order while this array is filled, before the loop starts. The first and
  // third pair a wrong bundle with r2's manifest and signature, so the signature holds and the
  // file hashes must catch the difference; the second is consistent in itself and fails on its
  // key.
  Case cases[] = {
      {"tampered bundle", Local(tampered_, r2_, r2_),
       "update failed: release: file hash mismatch: share/vostrel/notes.txt: have "},
      {"signed by another key", Local(foreign_, foreign_, foreign_),
       "update failed: release: signature verification failed\n"},
      {"missing files", Local(partial_, r2_, r2_),
       "update failed: release: file hash mismatch: bin/packager: missing from the bundle\n"},
      {"bad key", Local(r2_, r2_, r2_, {"--pubkey", "c2hvcnQ="}),
       "update: --pubkey is not a valid base64 Ed25519 public key\n"},
      {"nothing to apply", Update({}), "update: --bundle or --release-base is required\n"},
      {"release host down", Update({"--release-base", "http://127.0.0.1:1"}), "update: download: fetch latest.txt: "},
  };
  for (const auto& c : cases) {
    EXPECT_NE(c.run.code, 0) << c.what;
    // Only the start is compared, because some messages go on with details that vary, such as the
    // hash found or the connection error.
    EXPECT_EQ(c.run.err.rfind(c.err, 0), 0u) << c.what << ": " << c.run.err;
    EXPECT_EQ(TreeState(inst_), before) << c.what;
  }
  // A refused update must be turned down before any service is touched.
  EXPECT_TRUE(sys_.calls.empty());
}

// Adds a database that can be set to an older schema, together with helpers that look at it
// directly instead of through the command under test.
class SchemaTest : public UpdateTest {
 protected:
  // A database at schema version 10, as an older installation would have it.
  std::unique_ptr<testsupport::ScratchDB> AtVersion10() {
    auto s = testsupport::ScratchDB::Create();
    if (!s) return nullptr;
    auto all = db::LoadMigrations(embed::migrations());
    // Keeps just the first ten migrations, so running all of these up stops at version 10 and
    // leaves the later ones for the update.
    std::vector<db::Migration> first(all->begin(), all->begin() + 10);
    auto m = db::Migrator::Open(first, db::RunnerURL((*s)->AdminURL()));
    EXPECT_TRUE(m && m->Up());
    return std::move(*s);
  }
  // Gives the version as text: "none" if it can't be read or none is recorded, and " dirty" added
  // after a migration that broke off, as in "11 dirty".
  std::string Version(const std::string& url) {
    auto v = db::CurrentSchemaVersion(url);
    if (!v || !v->version) return "none";
    return std::to_string(*v->version) + (v->dirty ? " dirty" : "");
  }
  Status SQL(const std::string& url, const std::string& sql) {
    VOSTREL_ASSIGN(auto c, db::Connection::Open(Context::Background(), url));
    return c.ExecScript(Context::Background(), sql);
  }
  bool HasTable(const std::string& url, const std::string& name) {
    auto c = db::Connection::Open(Context::Background(), url);
    // to_regclass returns null for an unknown name instead of raising an error, so a missing table
    // gives false and not a failed query.
    auto r = c->QueryRow(Context::Background(), "SELECT to_regclass('" + name + "') IS NOT NULL");
    return r.Err() && r.rows().Text(0) == "t";
  }
};

// A failed update puts the programs back but never runs down migrations:
// they stay readable by the previous release's programs.
TEST_F(SchemaTest, AFailedUpdateRollsBackProgramsButNotTheSchema) {
  if (!testsupport::GetEnv()) GTEST_SKIP() << "test services not configured";
  auto scratch = AtVersion10();
  ASSERT_TRUE(scratch);
  UseDatabase(scratch->AdminURL(), scratch->AppURL());
  // Read from the embedded migrations, so the test needs no change when one is added.
  const std::string newest = std::to_string(db::LoadMigrations(embed::migrations())->back().version);
  ASSERT_EQ(Local(r1_, r1_, r1_).code, 0);  // v10 to the newest
  ASSERT_EQ(Version(scratch->AdminURL()), newest);
  // The first install has brought the schema to the newest version. Going back to 10 gives the
  // next update migrations to run before its health check fails.
  ASSERT_EQ(RunCli({"migrate-db", "--db-url", scratch->AdminURL(), "--down-to", "10"}, sys_).code, 0);

  // Migrations that ran, followed by a health check that never passes: the files go back, the schema stays.
  const auto before = TreeState(inst_, {"var/backups"});
  // 1 << 20 is 1,048,576 failures, far more than the health bound leaves time for, so the check
  // cannot pass.
  health_failures_ = 1 << 20;
  auto r = Local(r2_, r2_, r2_);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("update failed: release: healthcheck failed, rolled back: healthcheck http://127.0.0.1:"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(TreeState(inst_, {"var/backups"}), before);
  EXPECT_EQ(Version(scratch->AdminURL()), newest);
  // A table that comes with a migration after version 10: the version number alone would not show
  // that the schema itself was kept.
  EXPECT_TRUE(HasTable(scratch->AdminURL(), "tenant_plans"));
  // The count includes the one call of the first install, so more than 3 means at least three
  // tries by the failed update.
  EXPECT_GT(health_calls_, 3);  // retried within the bound, not once

  // A migration that fails: the files go back, and the schema is left for the operator, not run down.
  ASSERT_EQ(RunCli({"migrate-db", "--db-url", scratch->AdminURL(), "--down-to", "10"}, sys_).code, 0);
  // Migration 11 creates a table of this name, so having it there already makes that migration
  // fail.
  ASSERT_TRUE(SQL(scratch->AdminURL(), "CREATE TABLE tenant_plans (x int)"));
  // The endpoint is healthy again, which leaves the migration as the only cause of failure.
  health_failures_ = 0;
  r = Local(r2_, r2_, r2_);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("update failed: release: migrate failed, rolled back: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("relation \"tenant_plans\" already exists"), std::string::npos) << r.err;
  EXPECT_EQ(TreeState(inst_, {"var/backups"}), before);
  // The failed migration stays recorded as version 11 and dirty; the rollback of the files does
  // not set it back to 10.
  EXPECT_EQ(Version(scratch->AdminURL()), "11 dirty");
}

}  // namespace
}  // namespace vostrel
