// The dispatcher: the usage text byte for byte, the exit codes, and the
// service commands over a recording manager.
#include <gtest/gtest.h>

#include "clitest.h"
#include "version/version.h"

namespace vostrel {
namespace {

using clitest::FakeSystem;
using clitest::RunCli;

const char* kUsage =
    "vostrel-cli - operations control surface\n"
    "\n"
    "usage: vostrel-cli <command> [args]\n"
    "\n"
    "commands:\n"
    "  version                 print the build version\n"
    "  status                  show the status of all managed services\n"
    "  start   [service]       start a service (or all if omitted)\n"
    "  stop    [service]       stop a service (or all if omitted)\n"
    "  restart [service]       restart a service (or all if omitted)\n"
    "  logs    [service] [--lines N]\n"
    "                          show recent service logs (default 50 lines)\n"
    "  doctor                  run preflight/health checks\n"
    "  install [--db-url U] [--redis-url U] [--domain D] [--dry-run]\n"
    "                          install Vostrel natively (Linux; --dry-run anywhere)\n"
    "  uninstall [--purge] [--admin-db-url U] [--yes] [--dry-run]\n"
    "                          remove services + binaries (keeps data unless --purge)\n"
    "  backup  [--out DIR] [--db-url U] [--dry-run]\n"
    "                          dump the database (pg_dump) + archive storage to a backup dir\n"
    "  restore --from DIR [--db-url U] [--yes] [--dry-run]\n"
    "                          stop services, restore a backup dir (database + storage), migrate, start\n"
    "  update  --bundle B [--manifest M] [--sig S] [--install-dir D] [--pubkey K]\n"
    "                          verify + apply a signed release bundle (rolls back on failure)\n"
    "  rollback [--install-dir D]\n"
    "                          restore the most recent snapshot and restart services\n"
    "  verify-self --file F --sig S --pub P\n"
    "                          verify a raw Ed25519 detached signature over a file\n"
    "                          (--pub: base64 raw key or path to a PEM public key)\n"
    "  platform-admin create --email=E [--password=P] [--name=N] [--db-url=U]\n"
    "                          create a platform (super-admin) account\n"
    "  tenant create --name=N --slug=S --email=E [--password=P] [--db-url=U]\n"
    "                          create a tenant with a verified owner (no verification mail)\n"
    "  totp-reset --email=E [--db-url=U]\n"
    "                        disable 2FA for an account (super-admin OR tenant user)\n"
    "                        - lockout recovery when the authenticator is lost\n"
    "  admin-password-reset --email=E [--password=P] [--db-url=U]\n"
    "                        reset a platform super-admin (owner) login password\n"
    "                        - generates + prints a strong one when --password omitted\n"
    "  storage-ca init [--out-dir D] [--force]\n"
    "                          generate the storage mTLS CA (keep storage-ca.key secret)\n"
    "  storage-node cert --host H[,H2] [--ca-cert C] [--ca-key K] [--out-dir D]\n"
    "                          issue a node server cert + a consumer client cert\n"
    "  migrate-brain --target=IP --target-ssh=root@IP [--mode=dump|replicate] [--domain=D] [--dry-run]\n"
    "                        migrate the API/brain server to a new host (zero/minimal downtime)\n";

TEST(Dispatch, UsageHelpVersionAndUnknownCommands) {
  FakeSystem sys;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  const Case cases[] = {
      {{}, 2, "", kUsage},
      {{"help"}, 0, kUsage, ""},
      {{"--help"}, 0, kUsage, ""},
      {{"-h"}, 0, kUsage, ""},
      {{"HELP"}, 2, "", std::string("unknown command \"HELP\"\n") + kUsage},
      {{"frobnicate", "x"}, 2, "", std::string("unknown command \"frobnicate\"\n") + kUsage},
      {{"version"}, 0, "vostrel-cli " + version::Version() + "\n", ""},
      {{"-v"}, 0, "vostrel-cli " + version::Version() + "\n", ""},
  };
  for (const auto& c : cases) {
    auto r = RunCli(c.args, sys);
    std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.code, c.code) << label;
    EXPECT_EQ(r.out, c.out) << label;
    EXPECT_EQ(r.err, c.err) << label;
  }
  EXPECT_TRUE(sys.calls.empty());
}

// Faults found by trying every command: each a line, none reaches the service manager.
TEST(Dispatch, HelpSlugsCertbotAndLockVersion) {
  FakeSystem sys;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out_has, err_has;  // "" means empty output
  };
  const std::string slugErr = "tenant create: slug must be lowercase a-z0-9- (2-40 chars), got ";
  const Case cases[] = {
      // Commands without flags of their own answer a help request with their usage entry.
      {{"start", "--help"}, 0, "usage: vostrel-cli\n  start   [service]       start a service", ""},
      {{"stop", "-h"}, 0, "  stop    [service]       stop a service", ""},
      {{"restart", "--help"}, 0, "  restart [service]       restart a service", ""},
      {{"status", "--help"}, 0, "  status                  show the status", ""},
      {{"doctor", "--help"}, 0, "  doctor                  run preflight/health checks", ""},
      {{"tenant", "--help"}, 0, "  tenant create --name=N", ""},
      {{"platform-admin", "--help"}, 0, "  platform-admin create --email=E", ""},
      {{"storage-ca", "--help"}, 0, "  storage-ca init", ""},
      {{"storage-node", "--help"}, 0, "  storage-node cert --host", ""},
      {{"start", "--bogus"}, 2, "", "start: unknown flag --bogus\nusage: vostrel-cli\n  start "},
      // Commands with flags print their flag list.
      {{"logs", "--help"}, 2, "", "Usage of logs:"},
      {{"install", "--help"}, 2, "", "Usage of install:"},
      {{"uninstall", "--help"}, 2, "", "Usage of uninstall:"},
      {{"backup", "--help"}, 2, "", "Usage of backup:"},
      {{"update", "--help"}, 2, "", "Usage of update:"},
      {{"rollback", "--help"}, 2, "", "Usage of rollback:"},
      {{"verify-self", "--help"}, 2, "", "Usage of verify-self:"},
      {{"totp-reset", "--help"}, 2, "", "Usage of totp-reset:"},
      {{"admin-password-reset", "--help"}, 2, "", "Usage of admin-password-reset:"},
      {{"migrate-brain", "--help"}, 2, "", "Usage of migrate-brain:"},
      {{"migrate-db", "--help"}, 2, "", "Usage of migrate-db:"},
      {{"tenant", "create", "--help"}, 2, "", "Usage of tenant create:"},
      {{"platform-admin", "create", "--help"}, 2, "", "Usage of platform-admin create:"},
      {{"storage-ca", "init", "--help"}, 2, "", "Usage of storage-ca init:"},
      // The API's slug rule, before any database is touched.
      {{"tenant", "create", "--name", "N", "--slug", "Bad Slug!", "--email", "o@example.com"},
       2,
       "",
       slugErr + "\"Bad Slug!\"\n"},
      {{"tenant", "create", "--name", "N", "--slug", "a", "--email", "o@example.com"}, 2, "", slugErr + "\"a\"\n"},
      {{"tenant", "create", "--name", "N", "--slug", std::string(41, 'a'), "--email", "o@example.com"}, 2, "", slugErr},
      // certbot needs an account e-mail: without one the step is skipped with the reason.
      {{"install", "--dry-run", "--domain", "example.com"},
       0,
       "provision TLS (certbot): skipped (no --tls-email or --owner-email; run certbot by hand)\n",
       ""},
      {{"install", "--dry-run", "--domain", "example.com", "--tls-email", "ops@example.com"},
       0,
       "provision TLS (certbot): certbot --nginx --non-interactive --agree-tos -m ops@example.com ",
       ""},
      // The lock records the version of the programs installed.
      {{"install", "--dry-run"},
       0,
       "write install lock (/etc/vostrel/install.lock) version=" + version::Version() + "\n",
       ""},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    auto r = RunCli(c.args, sys);
    EXPECT_EQ(r.code, c.code) << label << "\n" << r.out << r.err;
    if (c.out_has.empty()) EXPECT_EQ(r.out, "") << label;
    else EXPECT_NE(r.out.find(c.out_has), std::string::npos) << label << "\n" << r.out;
    if (c.err_has.empty()) EXPECT_EQ(r.err, "") << label;
    else EXPECT_NE(r.err.find(c.err_has), std::string::npos) << label << "\n" << r.err;
  }
  EXPECT_TRUE(sys.calls.empty()) << sys.calls.front();
}

TEST(Dispatch, ServiceControlVisitsEveryServiceAndReportsEachFailure) {
  FakeSystem sys;
  auto r = RunCli({"restart"}, sys);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(
      r.out,
      "restart vostrel-api: ok\nrestart vostrel-worker: ok\nrestart vostrel-edge: ok\nrestart vostrel-live: ok\n");
  EXPECT_EQ(sys.calls, (std::vector<std::string>{"restart:vostrel-api", "restart:vostrel-worker",
                                                 "restart:vostrel-edge", "restart:vostrel-live"}));

  // One failing service does not stop the others; the command exits 1.
  sys.calls.clear();
  sys.fail["stop:vostrel-worker"] = "unit not loaded";
  r = RunCli({"stop"}, sys);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "stop vostrel-worker: FAILED: unit not loaded\n");
  EXPECT_EQ(sys.calls.size(), 4u);

  // One service by name; later arguments are ignored.
  sys.calls.clear();
  r = RunCli({"start", "vostrel-edge", "extra"}, sys);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(sys.calls, std::vector<std::string>{"start:vostrel-edge"});

  // A name that is not one of the platform's services never reaches the
  // service manager, whatever the action.
  sys.calls.clear();
  for (const char* action : {"start", "stop", "restart"})
    for (const char* name : {"nginx", "sshd.service", "vostrel-api.service", "../vostrel-api", "vostrel-store"}) {
      r = RunCli({action, name}, sys);
      EXPECT_EQ(r.code, 2) << action << " " << name;
      EXPECT_EQ(r.err, std::string(action) + ": unknown service \"" + name +
                           "\" (one of vostrel-api, vostrel-worker, vostrel-edge, vostrel-live)\n");
      EXPECT_EQ(r.out, "");
    }
  EXPECT_TRUE(sys.calls.empty());
}

TEST(Dispatch, StatusReportsErrorsInlineAndExitsZero) {
  FakeSystem sys;
  sys.state = "failed";
  sys.fail["status:vostrel-edge"] = "dbus timeout";
  auto r = RunCli({"status"}, sys);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "vostrel-api: failed\nvostrel-worker: failed\nvostrel-edge: failed (error: dbus timeout)\n"
            "vostrel-live: failed\n");

  cli::NoopSystem noop;
  r = RunCli({"status"}, noop);
  EXPECT_EQ(r.out.find("vostrel-api: unknown (service control is Linux-only)\n"), 0u);
}

TEST(Dispatch, LogsTakesTheServiceAnywhereAmongItsFlags) {
  FakeSystem sys;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
  };
  const Case cases[] = {
      {{"logs"}, 0, "log of vostrel-api (50)\n"},
      {{"logs", "vostrel-edge", "--lines", "10"}, 0, "log of vostrel-edge (10)\n"},
      {{"logs", "--lines=10", "vostrel-edge"}, 0, "log of vostrel-edge (10)\n"},
      // 100 is taken as the service, and the service name fails as the count.
      {{"logs", "--lines", "100", "vostrel-api"}, 2, ""},
      {{"logs", "--bogus"}, 2, ""},
  };
  for (const auto& c : cases) {
    auto r = RunCli(c.args, sys);
    EXPECT_EQ(r.code, c.code) << testing::PrintToString(c.args);
    EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.args);
  }
  sys.fail["logs:vostrel-api"] = "journal unreadable";
  auto r = RunCli({"logs"}, sys);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "logs vostrel-api: FAILED: journal unreadable\n");
  EXPECT_EQ(r.out, "log of vostrel-api (50)\n");  // what came back is still shown
}

TEST(Dispatch, RestartAllPutsTheAPILastAndStopsAtTheFirstFailure) {
  FakeSystem sys;
  ASSERT_TRUE(cli::RestartAll(sys));
  EXPECT_EQ(sys.calls, (std::vector<std::string>{"restart:vostrel-worker", "restart:vostrel-edge",
                                                 "restart:vostrel-live", "restart:vostrel-api"}));
  sys.calls.clear();
  sys.fail["restart:vostrel-edge"] = "boom";
  auto s = cli::RestartAll(sys);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "restart vostrel-edge: boom");
  EXPECT_EQ(sys.calls.size(), 2u);
}

// A secret given as an argument is readable in the process list: the command
// warns and names the -file form; a URL without a password is no secret.
TEST(Dispatch, SecretsGivenInlineWarn) {
  FakeSystem sys;
  clitest::Scratch dir;
  clitest::WriteFile(dir / "secret", "postgres://admin:s3cret@db.example:5432/vostrel\n", 0600);
  const std::string warn = "on the command line is visible to other users of this host (ps)";
  struct Case {
    std::vector<std::string> args;
    std::string flag;  // the flag warned about; "" none
  } cases[] = {
      {{"backup", "--dry-run", "--db-url", "postgres://admin:s3cret@db.example/vostrel"}, "db-url"},
      {{"backup", "--dry-run", "--db-url=postgres://admin:s3cret@db.example/vostrel"}, "db-url"},
      {{"backup", "--dry-run", "--db-url", "postgres://admin@db.example/vostrel"}, ""},
      {{"backup", "--dry-run", "--db-url-file", dir / "secret"}, ""},
      {{"uninstall", "--dry-run", "--purge", "--admin-db-url", "postgres://postgres:pw@db.example/postgres"},
       "admin-db-url"},
      {{"install", "--dry-run", "--owner-email", "a@example.com", "--owner-password", "hunter22hunter22"},
       "owner-password"},
      {{"migrate-brain", "--mode", "bogus", "--cf-token", "tok"}, "cf-token"},
  };
  for (const auto& c : cases) {
    auto r = RunCli(c.args, sys);
    const std::string label = testing::PrintToString(c.args);
    if (c.flag.empty()) {
      EXPECT_EQ(r.err.find(warn), std::string::npos) << label << "\n" << r.err;
      continue;
    }
    EXPECT_NE(r.err.find("warning: --" + c.flag + " " + warn), std::string::npos) << label << "\n" << r.err;
    EXPECT_NE(r.err.find("use --" + c.flag + "-file PATH (- reads standard input)\n"), std::string::npos) << label;
    EXPECT_EQ(r.out.find("s3cret"), std::string::npos) << label;
  }
}

}  // namespace
}  // namespace vostrel
