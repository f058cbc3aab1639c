// install, uninstall, backup and the move plan: printed plans, and the
// executors on a scratch root with a recording service manager and runner.
#include "cli/install.h"

#include <gtest/gtest.h>

#include <regex>

#include "cli/common.h"
#include "cli/executor.h"
#include "clitest.h"
#include "ops/mask.h"
#include "version/version.h"

namespace vostrel {
namespace {

using clitest::FakeSystem;
using clitest::ReadFile;
using clitest::RunCli;
using clitest::ScopedEnv;
using clitest::Scratch;
using clitest::WriteFile;

// Replaces the host runner for one test: records every command, answers 0.
class RecordingRunner {
 public:
  RecordingRunner() : saved_(cli::HostRunner()) {
    cli::HostRunner() = [this](const cli::Command& c) -> Result<cli::CommandResult> {
      std::string line;
      for (const auto& a : c.argv) line += (line.empty() ? "" : " ") + a;
      commands.push_back(line);
      stdins.push_back(c.stdin_data);
      if (fail_prefix.size() && line.starts_with(fail_prefix)) return cli::CommandResult{1, "", "refused\n"};
      return cli::CommandResult{};
    };
  }
  ~RecordingRunner() { cli::HostRunner() = saved_; }
  std::vector<std::string> commands, stdins;
  std::string fail_prefix;

 private:
  cli::CommandRunner saved_;
};

std::vector<std::string> Steps(const std::string& out) {
  std::vector<std::string> s;
  auto at = out.find("-- ordered install steps --\n");
  std::istringstream in(out.substr(at + 28));
  std::string line;
  while (std::getline(in, line)) s.push_back(line);
  return s;
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = std::make_unique<ScopedEnv>("VOSTREL_ROOT", dir_ / "root"); }
  Scratch dir_;
  std::unique_ptr<ScopedEnv> root_;
  FakeSystem sys_;
};

TEST_F(InstallTest, DefaultPlanMasksEverySecret) {
  auto r = RunCli({"install", "--dry-run"}, sys_);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto steps = Steps(r.out);
  ASSERT_EQ(steps.size(), 16u);
  EXPECT_EQ(steps[0], " 1. detect distro family (/etc/os-release)");
  EXPECT_EQ(steps[1], " 2. ensure packages: postgresql redis-server ffmpeg (apt)");
  EXPECT_EQ(steps[2], " 3. init + start postgres/redis: not needed (debian/managed)");
  EXPECT_EQ(steps[10], "11. configure web proxy (nginx): skipped (no --domain)");
  EXPECT_EQ(steps[14], "15. seed platform admin: (no owner-email given; skipped)");
  EXPECT_EQ(steps[15], "16. write install lock (/etc/vostrel/install.lock) version=" + version::Version());
  EXPECT_NE(r.out.find("proxy            : skipped (no --domain)\n"), std::string::npos);
  // No generated secret appears in full, nor more than four of its characters.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("JWT_SECRET      = (.{4})\u2026\\(43 chars\\)\n")));
  EXPECT_NE(r.out.find("VOSTREL_JWT_SECRET=" + m[1].str() + "\u2026(43 chars)\n"), std::string::npos);
  // The key that seals the secret columns is made with the others.
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("SECRET_KEY      = (.{4})\u2026\\(43 chars\\)\n")));
  EXPECT_NE(r.out.find("VOSTREL_SECRET_KEY=" + m[1].str() + "\u2026(43 chars)\n"), std::string::npos);
  EXPECT_NE(r.out.find("VOSTREL_DATABASE_URL=postgres://vostrel_app:***@127.0.0.1:5432/vostrel?sslmode=disable\n"),
            std::string::npos);
  // The administrative URL is kept out of the shared environment file.
  auto env = r.out.substr(r.out.find("-- env file"), r.out.find("-- admin env file") - r.out.find("-- env file"));
  EXPECT_EQ(env.find("ADMIN_DATABASE_URL"), std::string::npos) << env;
  EXPECT_NE(r.out.find("VOSTREL_ADMIN_DATABASE_URL=postgres://vostrel_admin:***@127.0.0.1:5432/vostrel"),
            std::string::npos);
  EXPECT_EQ(r.out.find("postgres://postgres:"), std::string::npos);  // no superuser URL anywhere
  EXPECT_NE(r.out.find("        CREATE ROLE \"vostrel_app\" LOGIN NOSUPERUSER NOBYPASSRLS PASSWORD '***';\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("        CREATE ROLE \"vostrel_admin\" LOGIN NOSUPERUSER BYPASSRLS PASSWORD '***';\n"),
            std::string::npos);
  EXPECT_EQ(steps[12],
            "13. create database \"vostrel\" owned by admin role \"vostrel_admin\" (BYPASSRLS) + app role "
            "\"vostrel_app\" (apt/local peer)");
  EXPECT_TRUE(sys_.calls.empty());
  EXPECT_FALSE(clitest::Exists(dir_ / "root"));  // a dry run writes nothing
}

TEST_F(InstallTest, DomainsManagedModeAndOwner) {
  auto r = RunCli({"install", "--dry-run", "--domain", "video.example.co.uk", "--admin-db-url",
                   "postgres://admin:TOPSECRET@db.internal:6432/postgres?sslmode=require", "--db-url", "ignored",
                   "--owner-email", "ops@example.com"},
                  sys_);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("\u26a0  WARNING: the edge subdomain defaulted to \"edge.video.example.co.uk\" (a second-level "
                       "subdomain).\n"),
            std::string::npos);
  EXPECT_NE(r.err.find("   Recommended: re-run with a SINGLE-level edge, e.g.  --edge-domain edge.co.uk\n"),
            std::string::npos);
  EXPECT_EQ(r.out.find("TOPSECRET"), std::string::npos);
  auto steps = Steps(r.out);
  EXPECT_EQ(steps[1], " 2. ensure packages: ffmpeg (apt)");
  EXPECT_EQ(steps[11],
            "12. provision TLS (certbot): certbot --nginx --non-interactive --agree-tos -m ops@example.com "
            "--redirect -d video.example.co.uk -d edge.video.example.co.uk");
  EXPECT_EQ(steps[12],
            "13. create database \"vostrel\" owned by admin role \"vostrel_admin\" (BYPASSRLS) + app role "
            "\"vostrel_app\" (admin postgres://admin:***@db.internal:6432/postgres?sslmode=require)");
  EXPECT_EQ(steps[14], "15. seed platform admin ops@example.com - password will be generated");
  EXPECT_NE(r.out.find("app DATABASE_URL : postgres://vostrel_app:***@db.internal:6432/vostrel?sslmode=require\n"),
            std::string::npos);
  // The given admin makes the roles only; the administrative role migrates.
  EXPECT_NE(r.out.find("migrations admin : postgres://vostrel_admin:***@db.internal:6432/vostrel?sslmode=require"),
            std::string::npos);
  EXPECT_NE(r.out.find("VOSTREL_ADMIN_DATABASE_URL=postgres://vostrel_admin:***@db.internal:6432/vostrel"),
            std::string::npos);
  EXPECT_NE(r.out.find("VOSTREL_EDGE_BASE_URL=https://edge.video.example.co.uk\n"), std::string::npos);
  EXPECT_NE(r.out.find("    server_name video.example.co.uk;\n"), std::string::npos);

  // Without an e-mail certbot cannot register: the step is skipped with the reason.
  r = RunCli({"install", "--dry-run", "--domain", "example.com", "--no-firewall-enable", "--skip-harden"}, sys_);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.find("-m  --redirect"), std::string::npos);
  EXPECT_NE(r.out.find("certbot          : skipped (no --tls-email or --owner-email; run certbot by hand)\n"),
            std::string::npos);
  steps = Steps(r.out);
  EXPECT_EQ(steps[7], " 8. firewall (ufw): allow ssh + 80, 443, 1935/tcp, 9000/udp (default-deny NOT enabled)");
  EXPECT_EQ(steps[8], " 9. harden OS: skipped (--skip-harden)");

  WriteFile(dir_ / "bad-url", "postgres://a:b%zz@h/d\n", 0600);
  r = RunCli({"install", "--dry-run", "--admin-db-url-file", dir_ / "bad-url"}, sys_);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err.rfind("install: derive app db url: parse admin url: ", 0), 0u) << r.err;

  // A key the bundle could never be checked against stops before anything runs.
  r = RunCli({"install", "--dry-run", "--pubkey", "not-a-key"}, sys_);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err.rfind("install: --pubkey: ", 0), 0u) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(InstallTest, SecondRunReusesTheInstalledSecrets) {
  WriteFile(dir_ / "root/etc/vostrel/vostrel.env",
            "VOSTREL_JWT_SECRET=" + std::string(43, 'J') + "\nVOSTREL_PLAYBACK_KEY=" + std::string(86, 'P') +
                "\nVOSTREL_DATABASE_URL=postgres://vostrel_app:APPPASSWORD1234567890@127.0.0.1:5432/vostrel\n",
            0600);
  WriteFile(dir_ / "root/etc/vostrel/admin.env",
            "VOSTREL_ADMIN_DATABASE_URL=postgres://postgres:PGPASS@127.0.0.1:5432/vostrel\n", 0600);
  auto p = cli::BuildPlan("", "", "redis://r", "", false, {});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->secrets.jwt_secret, std::string(43, 'J'));
  EXPECT_EQ(p->secrets.app_db_password, "APPPASSWORD1234567890");
  EXPECT_EQ(p->secrets.admin_db_password, "PGPASS");
  EXPECT_NE(p->admin_env_file.find("VOSTREL_ADMIN_DATABASE_URL=postgres://vostrel_admin:PGPASS@"), std::string::npos);
  EXPECT_NE(p->env_file.find("VOSTREL_DATABASE_URL=postgres://vostrel_app:APPPASSWORD1234567890@"), std::string::npos);
  // A host installed before the secret key gets one; a host with one keeps
  // it, or every sealed column would become unreadable.
  EXPECT_EQ(p->secrets.secret_key.size(), 43u);
  EXPECT_NE(p->env_file.find("VOSTREL_SECRET_KEY=" + p->secrets.secret_key + "\n"), std::string::npos);
  WriteFile(dir_ / "root/etc/vostrel/vostrel.env",
            "VOSTREL_JWT_SECRET=" + std::string(43, 'J') + "\nVOSTREL_PLAYBACK_KEY=" + std::string(86, 'P') +
                "\nVOSTREL_SECRET_KEY=" + std::string(43, 'S') +
                "\nVOSTREL_DATABASE_URL=postgres://vostrel_app:APPPASSWORD1234567890@127.0.0.1:5432/vostrel\n",
            0600);
  auto again = cli::BuildPlan("", "", "redis://r", "", false, {});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->secrets.secret_key, std::string(43, 'S'));
}

TEST_F(InstallTest, ExecutorWritesTheInstallationUnderTheRoot) {
  RecordingRunner runner;
  std::istringstream secret("owner-pass-from-stdin\n");
  cli::SetStdInForTest(&secret);
  auto r = RunCli({"install", "--skip-packages", "--skip-bundle", "--skip-firewall", "--skip-harden", "--domain",
                   "example.com", "--owner-password-file", "-", "--release-base", "https://rel.example.com",
                   "--admin-db-url", "postgres://admin:pw@127.0.0.1:1/postgres?connect_timeout=1"},
                  sys_);
  cli::SetStdInForTest(nullptr);
  // The database steps fail (nothing listens); everything before them is in place.
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("install: step 13 (database and app role) failed: "), std::string::npos) << r.err;
  std::string root = dir_ / "root";
  EXPECT_EQ(clitest::Mode(root + "/etc/vostrel/vostrel.env"), 0600);
  EXPECT_EQ(clitest::Mode(root + "/etc/vostrel/admin.env"), 0600);
  EXPECT_EQ(ReadFile(root + "/etc/vostrel/vostrel.env").find("ADMIN_DATABASE_URL"), std::string::npos);
  EXPECT_NE(ReadFile(root + "/etc/vostrel/admin.env").find("VOSTREL_ADMIN_DATABASE_URL=postgres://vostrel_admin:"),
            std::string::npos);
  EXPECT_NE(sys_.units["vostrel-live"].find("EnvironmentFile=/etc/vostrel/admin.env\n"), std::string::npos);
  EXPECT_EQ(clitest::Mode(root + "/etc/sudoers.d/vostrel"), 0440);
  EXPECT_NE(ReadFile(root + "/etc/sudoers.d/vostrel")
                .find("--release-base https\\://rel.example.com --install-dir /opt/vostrel\n"),
            std::string::npos);
  EXPECT_NE(ReadFile(root + "/etc/nginx/sites-available/vostrel-edge").find("server_name edge.example.com;"),
            std::string::npos);
  EXPECT_EQ(sys_.units.size(), 4u);
  EXPECT_NE(sys_.units["vostrel-api"].find("NoNewPrivileges=false"), std::string::npos);
  EXPECT_EQ(std::count_if(sys_.calls.begin(), sys_.calls.end(), [](auto& c) { return c.starts_with("enable-now:"); }),
            4);
  EXPECT_FALSE(clitest::Exists(root + "/etc/vostrel/install.lock"));  // not reached
  auto has = [&](const std::string& prefix) {
    return std::any_of(runner.commands.begin(), runner.commands.end(), [&](auto& c) { return c.starts_with(prefix); });
  };
  EXPECT_TRUE(has("visudo -c -q -f " + root + "/etc/sudoers.d/vostrel.new"));
  // The data folders are the service user's, the programs and settings root's.
  EXPECT_TRUE(has("chown vostrel:vostrel " + root + "/var/lib/vostrel " + root + "/var/lib/vostrel/storage " + root +
                  "/var/lib/vostrel/uploads " + root + "/var/log/vostrel"));
  // No e-mail for the certificate account: the TLS step is skipped and says why.
  EXPECT_FALSE(has("certbot"));
  EXPECT_NE(r.out.find("TLS: skipped (no --tls-email or --owner-email; run certbot by hand)\n"), std::string::npos);
  EXPECT_FALSE(has("ufw"));
  EXPECT_FALSE(has("apt-get"));
  // No secret stands in an argument of any command.
  for (const auto& c : runner.commands) {
    EXPECT_EQ(c.find("pw@"), std::string::npos) << c;
    EXPECT_EQ(c.find("owner-pass-from-stdin"), std::string::npos) << c;
  }
}

TEST_F(InstallTest, UninstallAndBackupPlans) {
  auto r = RunCli({"uninstall", "--dry-run"}, sys_);
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("MODE: keep-data (services + binaries removed; data preserved)\n\n"), std::string::npos);
  EXPECT_NE(r.out.find(" 4. PRESERVE data: "), std::string::npos);
  EXPECT_NE(r.out.find(" 5. PRESERVE database vostrel"), std::string::npos);
  EXPECT_EQ(r.out.find(" 6. "), std::string::npos);
  r = RunCli({"uninstall", "--dry-run", "--purge", "--admin-db-url", "postgres://a:SECRETPW@h/d"}, sys_);
  EXPECT_NE(
      r.out.find(
          " 4. DROP database \"vostrel\" + roles \"vostrel_app\", \"vostrel_admin\" (admin postgres://a:***@h/d)\n"),
      std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(" 6. remove system user vostrel\n"), std::string::npos);
  EXPECT_EQ(r.out.find("SECRETPW"), std::string::npos);
  EXPECT_TRUE(sys_.calls.empty());

  WriteFile(dir_ / "env1",
            "DATABASE_URL=postgres://x@h/old\nVOSTREL_DATABASE_URL='postgres://u:PW@db/v'\n"
            "VOSTREL_STORAGE_LOCAL_ROOT='/srv/media'\n");
  WriteFile(dir_ / "env2", "DATABASE_URL=postgres://only@h/v\n");
  WriteFile(dir_ / "admin.env", "VOSTREL_ADMIN_DATABASE_URL=postgres://vostrel_admin:APW@db/v\n");
  // The storage archived: the flag, else the installation's root, else the
  // environment's (a shell with .dev/run/env loaded), else the default.
  struct Case {
    std::vector<std::string> args;
    std::string dump, err, storage, process_root;
  };
  const std::string fallback = "/var/lib/vostrel/storage";
  const Case cases[] = {
      {{"--env-file", dir_ / "env1"}, "pg_dump postgres://u:***@db/v -> db.sql.gz", "", "/srv/media", ""},
      {{"--env-file", dir_ / "env2"}, "pg_dump postgres://only@h/v -> db.sql.gz", "", fallback, ""},
      {{"--env-file", dir_ / "env2"}, "pg_dump postgres://only@h/v -> db.sql.gz", "", "/dev/storage", "/dev/storage"},
      {{"--env-file", dir_ / "env1"}, "pg_dump postgres://u:***@db/v -> db.sql.gz", "", "/srv/media", "/dev/storage"},
      {{"--env-file", dir_ / "env1", "--storage-dir", "/mnt/s"},
       "pg_dump postgres://u:***@db/v -> db.sql.gz",
       "",
       "/mnt/s",
       ""},
      // The administrative URL wins: the runtime role's dump would stop at row-level security.
      {{"--env-file", dir_ / "env1", "--admin-env-file", dir_ / "admin.env"},
       "pg_dump postgres://vostrel_admin:***@db/v -> db.sql.gz",
       "",
       "/srv/media",
       ""},
      {{"--env-file", dir_ / "none"},
       "pg_dump (peer socket) -> db.sql.gz",
       "warning: no DATABASE_URL resolved (pass --db-url or ensure " + (dir_ / "none") + " exists)\n",
       fallback,
       ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"backup", "--dry-run"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    if (c.process_root.empty()) ::unsetenv("VOSTREL_STORAGE_LOCAL_ROOT");
    else ::setenv("VOSTREL_STORAGE_LOCAL_ROOT", c.process_root.c_str(), 1);
    r = RunCli(args, sys_);
    ::unsetenv("VOSTREL_STORAGE_LOCAL_ROOT");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out.rfind("== Vostrel backup plan (dry-run) ==\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("database dump   : " + c.dump + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("storage archive : tar czf storage.tar.gz -C " + c.storage + " .\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(InstallTest, BackupExecutorMakesUniqueFoldersAndKeepsTheURLOutOfArguments) {
  RecordingRunner runner;
  std::vector<std::string> outs;
  for (int i = 0; i < 2; ++i) {
    auto r = RunCli({"backup", "--out", dir_ / "backups", "--db-url",
                     "postgres://u:pw.secret-pw@db:5433/v?sslmode=require", "--storage-dir", dir_ / "storage"},
                    sys_);
    ASSERT_EQ(r.code, 0) << r.err;
    outs.push_back(r.out.substr(r.out.find("backup written: ")));
  }
  EXPECT_NE(outs[0], outs[1]);  // two runs in one second still get folders of their own
  // '.' and '-' never occur in a temporary folder's random name, which these paths carry.
  for (const auto& c : runner.commands) EXPECT_EQ(c.find("pw.secret-pw"), std::string::npos) << c;
  runner.fail_prefix = "pg_dump";
  const auto before = clitest::TreeState(dir_ / "backups");
  auto r = RunCli({"backup", "--out", dir_ / "backups", "--db-url", "postgres://u@db/v"}, sys_);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out.rfind("== Vostrel backup plan ==\n", 0), 0u) << r.out;
  EXPECT_EQ(r.err.rfind("backup: pg_dump: pg_dump: exit status 1: refused\nbackup: nothing written (removed " +
                            (dir_ / "backups/"),
                        0),
            0u)
      << r.err;
  EXPECT_EQ(clitest::TreeState(dir_ / "backups"), before);  // no empty folder, no 0-byte dump
}

// backup and migrate-brain find the installed files under VOSTREL_ROOT, as
// every other command does.
TEST_F(InstallTest, BackupAndMoveReadTheInstalledFilesUnderTheRoot) {
  WriteFile(dir_ / "root/etc/vostrel/vostrel.env",
            "VOSTREL_DATABASE_URL=postgres://vostrel_app:apppw@127.0.0.1:5432/vostrel\n"
            "VOSTREL_EDGE_BASE_URL=http://edge.rooted.example:8081\nVOSTREL_STORAGE_LOCAL_ROOT=/srv/media\n",
            0600);
  WriteFile(dir_ / "root/etc/vostrel/admin.env",
            "VOSTREL_ADMIN_DATABASE_URL=postgres://vostrel_admin:adminpw@127.0.0.1:5432/vostrel\n", 0600);
  auto r = RunCli({"backup", "--dry-run"}, sys_);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("database dump   : pg_dump postgres://vostrel_admin:***@127.0.0.1:5432/vostrel -> db.sql.gz\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("storage archive : tar czf storage.tar.gz -C /srv/media .\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
  // No host is reached: every command the preflight runs fails at once.
  auto saved = cli::HostRunner();
  std::vector<std::string> ran;
  cli::HostRunner() = [&](const cli::Command& c) -> Result<cli::CommandResult> {
    ran.push_back(c.argv[0]);
    return cli::CommandResult{255, "", "unreachable"};
  };
  r = RunCli({"migrate-brain", "--dry-run", "--target", "10.0.0.2", "--target-ssh", "root@10.0.0.2", "--domain",
              "rooted.example"},
             sys_);
  cli::HostRunner() = saved;
  EXPECT_EQ(ran, std::vector<std::string>{"ssh"});
  EXPECT_NE(r.out.find(" --edge-domain 'edge.rooted.example:8081' ;"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("               local storage tar | ssh 'root@10.0.0.2' tar \u2192\n"), std::string::npos)
      << r.out;
  // The preflight reads the rooted files too: it gets as far as ssh.
  EXPECT_EQ(r.err.find("names no database URL"), std::string::npos) << r.err;
}

TEST_F(InstallTest, MovePlanQuotesEveryValue) {
  WriteFile(dir_ / "env", "VOSTREL_EDGE_BASE_URL=https://edge.example.com:8443/\n");
  auto r = RunCli({"migrate-brain", "--dry-run", "--target", "10.0.0.2", "--target-ssh", "root@10.0.0.2", "--domain",
                   "example.com", "--env-file", dir_ / "env", "--release-base", "https://rel.example.com/"},
                  sys_);
  // The plan is printed before the preflight, which cannot pass without the source's database URL.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "migrate-brain: read source settings: " + (dir_ / "env") + " names no database URL\n");
  EXPECT_NE(r.out.find("  2. provision : curl -fsSL 'https://rel.example.com/install.sh' | ssh 'root@10.0.0.2' bash "
                       "-s -- --domain 'example.com' --release-base 'https://rel.example.com' --edge-domain "
                       "'edge.example.com:8443' ; the script is checked against install.sh.sig here first;"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  3. seed      : pg_dump source | gzip | ssh 'root@10.0.0.2' 'gunzip | psql' (streamed "
                       "restore)\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("  5. dns       : flip 'example.com' and 'edge.example.com' (when it points at the source)"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("rsync"), std::string::npos);
  EXPECT_EQ(r.out.find("local storage tar"), std::string::npos) << "no local storage named: none is copied";

  // A hostile value stays one shell word: the provision line, run by a shell
  // with ssh and curl standing in as printers, runs no extra command.
  const std::string evil = "x.com; touch " + (dir_ / "pwned") + " #$(touch " + (dir_ / "pwned2") + ")";
  r = RunCli({"migrate-brain", "--dry-run", "--target", "t", "--target-ssh", "root@h`touch " + (dir_ / "pwned3") + "`",
              "--domain", evil, "--env-file", dir_ / "none"},
             sys_);
  EXPECT_EQ(r.code, 1) << r.err;
  std::string line = r.out.substr(r.out.find("provision : ") + 12);
  line = line.substr(0, line.find(" ; the script"));
  std::string script =
      "ssh() { printf '%s\\n' \"$@\"; }; bash() { cat >/dev/null; printf '%s\\n' \"$@\"; }; "
      "curl() { :; }; " +
      line;
  EXPECT_EQ(std::system(("/bin/sh -c " + ops::ShellQuote(script) + " >/dev/null").c_str()), 0);
  EXPECT_FALSE(clitest::Exists(dir_ / "pwned"));
  EXPECT_FALSE(clitest::Exists(dir_ / "pwned2"));
  EXPECT_FALSE(clitest::Exists(dir_ / "pwned3"));

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"--mode", "Dump", "--target", "t"}, "migrate-brain: invalid --mode \"Dump\" (dump|replicate)\n"},
      {{"--rollback"}, "migrate-brain: --domain is required for --rollback / --decommission-source\n"},
      {{"--domain", "d"}, "migrate-brain: --target and --target-ssh are required\n"},
      {{"--target", "t", "--target-ssh", "s"},
       "migrate-brain: --domain is required (the target install + cutover DNS-flip need it)\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"migrate-brain"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    r = RunCli(args, sys_);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, c.err);
  }
  r = RunCli({"migrate-brain", "--rollback", "--domain", "d", "--dry-run", "--mode", "replicate"}, sys_);
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("pg_basebackup"), std::string::npos);
}

}  // namespace
}  // namespace vostrel
