/*
 * Carries out the install, uninstall and backup plans on the host, through external programs,
 * direct file operations and SQL. Programs go through RunCommand, which turns a non-zero exit into
 * an error, and the plans stop at the first step that fails. Install runs numbered steps whose
 * order matters: files and units first, then the database, its schema and the first account, and
 * at last a restart of the services. Install and uninstall do not undo finished steps, whereas a
 * failed backup removes its own folder. PGEnv and HostRunner are the parts other commands can use
 * too.
 */
#include "cli/executor.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>

#include "auth/auth.h"
#include "base/context.h"
#include "base/strings.h"
#include "cli/cli.h"
#include "cli/common.h"
#include "cli/install.h"
#include "cli/update.h"
#include "db/db.h"
#include "db/migrate.h"
#include "db/pool.h"
#include "ops/artefacts.h"
#include "ops/envfile.h"
#include "ops/host.h"
#include "ops/platform_admin.h"
#include "ops/url.h"
#include "proc/proc.h"
#include "release/updater.h"
#include "store/store.h"
#include "version/version.h"
#include "wire/url.h"

namespace vostrel::cli {

// Returns a reference to one shared runner, so assigning to it replaces how all later commands of
// the process are run. The default one waits for the program and hands back its exit code and both
// outputs.
CommandRunner& HostRunner() {
  static CommandRunner r = [](const Command& c) -> Result<CommandResult> {
    proc::Options o;
    o.stdin_data = c.stdin_data;
    o.env = c.env;
    VOSTREL_ASSIGN(auto e, proc::Run(Context::Background(), c.argv, o));
    return CommandResult{e.code, e.out, e.err};
  };
  return r;
}

// Tells two failures apart: the program could not be run, or it ran and returned a code other than
// 0. Either way the caller gets one Status with the program's name in it.
Status RunCommand(const Command& c, CommandResult* result) {
  auto r = HostRunner()(c);
  if (!r) return Fail(r.error().wrap(c.argv.empty() ? "run" : c.argv[0]));
  // Filled before the code is tested, so a caller can read the output of a program that failed as
  // well.
  if (result) *result = *r;
  if (r->code != 0) {
    // Only the first line of the error output is kept, to hold the message to one line: code 1
    // with "no space" and more lines after it gives "tar: exit status 1: no space".
    std::string line = r->err.substr(0, r->err.find('\n'));
    return Fail(c.argv[0] + ": exit status " + std::to_string(r->code) + (line.empty() ? "" : ": " + line));
  }
  return Ok();
}

// Splits a database URL into the variables that the PostgreSQL client programs read. The password
// thus stays off the command line, where other users of the host could see it in the process list.
// Parts the URL lacks are not set.
Result<std::map<std::string, std::string>> PGEnv(const std::string& url) {
  VOSTREL_ASSIGN(auto u, ops::ParseURL(url));
  std::map<std::string, std::string> env;
  std::string host = u.host, port;
  // Only a colon with no "]" after it starts a port: "db:6432" gives port 6432, while the colons
  // inside "[::1]" are left alone.
  if (auto c = host.rfind(':'); c != std::string::npos && host.find(']', c) == std::string::npos) {
    port = host.substr(c + 1);
    host = host.substr(0, c);
  }
  if (!host.empty()) env["PGHOST"] = host;
  if (!port.empty()) env["PGPORT"] = port;
  if (u.has_user) env["PGUSER"] = u.user;
  if (u.has_password) env["PGPASSWORD"] = u.password;
  std::string dbname = u.path.starts_with("/") ? u.path.substr(1) : u.path;
  if (!dbname.empty()) env["PGDATABASE"] = dbname;
  // Of the query parameters only sslmode is carried over, and the first value counts if it is
  // repeated.
  for (const auto& [k, vs] : wire::ParseQuery(u.raw_query))
    if (k == "sslmode" && !vs.empty()) env["PGSSLMODE"] = vs.front();
  return env;
}

namespace {

// Creates each missing level from the top down. The mode, less the process umask, applies only to
// levels made here; existing ones keep theirs.
Status MkdirAll(const std::string& dir, mode_t mode) {
  std::string path;
  for (size_t i = 0; i <= dir.size(); ++i) {
    if (i == dir.size() || dir[i] == '/') {
      path = dir.substr(0, i);
      if (!path.empty() && ::mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
        return Fail("mkdir " + path + ": " + std::strerror(errno));
    }
  }
  return Ok();
}

// Removes a file or a whole directory, and treats a missing path as success, so an interrupted
// uninstall can be repeated. It uses lstat so that a symbolic link is removed itself and its
// target is left alone. The first error ends the walk with the rest still in place.
Status RemoveTree(const std::string& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return errno == ENOENT ? Ok() : Fail("stat " + p + ": " + std::strerror(errno));
  if (S_ISDIR(st.st_mode)) {
    DIR* d = ::opendir(p.c_str());
    if (!d) return Fail("open " + p + ": " + std::strerror(errno));
    // The names are collected and the directory closed before anything is deleted, so the listing
    // is not changed while it is read and deep trees do not pile up open descriptors.
    std::vector<std::string> names;
    while (auto* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    for (const auto& n : names) VOSTREL_TRY(RemoveTree(p + "/" + n));
    if (::rmdir(p.c_str()) != 0) return Fail("remove " + p + ": " + std::strerror(errno));
    return Ok();
  }
  if (::unlink(p.c_str()) != 0) return Fail("remove " + p + ": " + std::strerror(errno));
  return Ok();
}

Result<std::string> ReadFileText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Fail("open " + path + ": " + std::strerror(errno));
  std::stringstream ss;
  // For an empty file this sets the fail bit on ss, which does no harm because only str() is read,
  // and that is empty.
  ss << f.rdbuf();
  return ss.str();
}

std::string H(std::string_view p) { return ops::HostPath(p); }

// psql as the postgres OS user over the local socket (peer authentication);
// the SQL, which may hold a password, goes over standard input.
Status PeerSql(const std::string& sql, const std::string& database = "postgres") {
  // ON_ERROR_STOP makes psql end with an error at the first failing statement; without it psql
  // would go on and could still exit with 0. With -X a personal start-up file cannot change the
  // run, and "-f -" reads the script from standard input.
  return RunCommand(
      {{"runuser", "-u", "postgres", "--", "psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", database, "-f", "-"},
       sql,
       {}});
}

// Each statement on its own: CREATE and DROP DATABASE refuse to share a batch.
Status AdminSql(const std::string& url, const std::vector<std::string>& statements) {
  auto ctx = Context::Background();
  VOSTREL_ASSIGN(auto c, db::Connection::Open(ctx, url));
  for (const auto& sql : statements) VOSTREL_TRY(c.ExecScript(ctx, sql));
  return Ok();
}

// Looks for known names in ID and ID_LIKE together, so a derivative that names "rhel" only in
// ID_LIKE still counts as that family. With no match the answer is "debian"; an unreadable file
// gives "", which the install treats like Debian.
std::string DistroFamily() {
  auto text = ReadFileText(H("/etc/os-release"));
  if (!text) return "";
  auto kv = ops::ParseEnvText(*text);
  std::string ids = kv["ID"] + " " + kv["ID_LIKE"];
  for (const char* r : {"rhel", "fedora", "centos", "rocky", "almalinux"})
    if (ids.find(r) != std::string::npos) return "rhel";
  return "debian";
}

}  // namespace

int RunInstallPlan(const InstallPlan& plan, SystemManager& sys, std::ostream& out, std::ostream& err) {
  // A copy, since the first step writes the detected distribution into it.
  InstallPlan p = plan;
  int n = 0;
  auto step = [&](const std::string& what, const std::function<Status()>& f) {
    ++n;
    // The total is a literal that must equal the number of run calls below; adding or dropping a
    // step means changing it here.
    out << "[" << n << "/16] " << what << "\n";
    auto s = f();
    if (!s) err << "install: step " << n << " (" << what << ") failed: " << s.error().message() << "\n";
    return static_cast<bool>(s);
  };
  bool ok = true;
  auto run = [&](const std::string& what, const std::function<Status()>& f) {
    // After the first failure the remaining calls do nothing, so each step may rely on those
    // before it having succeeded. What they did stays on the host.
    if (ok) ok = step(what, f);
  };
  out << "\n== executing install ==\n";
  run("detect distro", [&] {
    p.distro = DistroFamily();
    return Ok();
  });
  // Must be read after the first step, which sets p.distro; the steps below use this value for
  // package names and tools.
  bool rhel = p.distro == "rhel";
  run("packages", [&]() -> Status {
    if (p.skip_packages) return Ok();
    // A managed plan uses a database and Redis that run elsewhere, so only ffmpeg is installed for
    // it.
    std::vector<std::string> pk = p.managed ? std::vector<std::string>{"ffmpeg"}
                                  : rhel    ? std::vector<std::string>{"postgresql-server", "redis", "ffmpeg"}
                                            : std::vector<std::string>{"postgresql", "redis-server", "ffmpeg"};
    std::vector<std::string> argv =
        rhel ? std::vector<std::string>{"dnf", "install", "-y"} : std::vector<std::string>{"apt-get", "install", "-y"};
    argv.insert(argv.end(), pk.begin(), pk.end());
    return RunCommand({argv, "", {{"DEBIAN_FRONTEND", "noninteractive"}}});
  });
  run("init postgres/redis", [&]() -> Status {
    // The Red Hat family's PostgreSQL package neither creates a cluster nor starts the server,
    // which the Debian one does on installation. Managed plans have no local server to prepare.
    if (!rhel || p.managed || p.skip_packages) return Ok();
    VOSTREL_TRY(RunCommand({{"postgresql-setup", "--initdb"}, "", {}}));
    return RunCommand({{"systemctl", "enable", "--now", "postgresql", "redis"}, "", {}});
  });
  run("service user, folders, programs", [&]() -> Status {
    // A successful "id" means that the user exists; useradd would fail on it, so repeating the
    // install skips the creation.
    if (!RunCommand({{"id", "-u", "vostrel"}, "", {}}))
      VOSTREL_TRY(
          RunCommand({{"useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", "vostrel"}, "", {}}));
    for (auto d : {"/opt/vostrel/bin", "/etc/vostrel", "/var/lib/vostrel/storage", "/var/lib/vostrel/uploads",
                   "/var/log/vostrel"})
      VOSTREL_TRY(MkdirAll(H(d), 0755));
    // The services run as the service user and write their data here; the
    // programs and the configuration stay root's.
    VOSTREL_TRY(RunCommand({{"chown", "vostrel:vostrel", H("/var/lib/vostrel"), H("/var/lib/vostrel/storage"),
                             H("/var/lib/vostrel/uploads"), H("/var/log/vostrel")},
                            "",
                            {}}));
    if (p.skip_bundle) {
      char self[4096];
      // readlink adds no terminating NUL, so the string is built from the returned length. The
      // programs are then looked for in the folder of the running executable.
      ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
      std::string dir = len > 0 ? std::string(self, static_cast<size_t>(len)) : "";
      dir = dir.substr(0, dir.rfind('/'));
      for (const auto& prog : kBundlelessPrograms) {
        std::string src = dir + "/" + prog;
        // A program missing beside this one is left out without an error.
        if (::access(src.c_str(), R_OK) != 0) continue;
        // When the command already runs from the install folder, source and target are the same
        // file, and there is nothing to copy.
        if (src == H(std::string(ops::kBinDir) + "/" + prog)) continue;
        VOSTREL_TRY(release::CopyFile(src, H(std::string(ops::kBinDir) + "/" + prog)));
      }
      return Ok();
    }
    // The manifest and the signature lie beside the bundle under the same stem: "v.tar.gz" less
    // its 7-character ending gives "v.manifest.json" and "v.sig". All three are fetched before
    // anything is applied.
    std::string stem =
        p.bundle_url.ends_with(".tar.gz") ? p.bundle_url.substr(0, p.bundle_url.size() - 7) : p.bundle_url;
    VOSTREL_ASSIGN(auto bundle, HttpGetBytes(p.bundle_url));
    VOSTREL_ASSIGN(auto mtext, HttpGetBytes(stem + ".manifest.json"));
    VOSTREL_ASSIGN(auto sig, HttpGetBytes(stem + ".sig"));
    VOSTREL_ASSIGN(auto m, release::ParseManifest(mtext));
    auto key = release::DecodeBase64Lines(BuiltinReleasePublicKey());
    release::Updater u;
    // A key given in the plan wins. The built-in one counts only if it decodes to 32 bytes, the
    // size of a raw Ed25519 public key; otherwise the key stays empty.
    u.public_key = !p.pub_key.empty() ? p.pub_key : key && key->size() == 32 ? *key : "";
    return u.Apply(bundle, std::string(TrimSpace(sig)), H(ops::kInstallDir), m, H("/opt/vostrel/var/backups"));
  });
  run("env files", [&]() -> Status {
    // Both files hold secrets, hence 0600, the mode that the doctor command expects of them.
    VOSTREL_TRY(release::WriteFileAtomic(H(ops::kEnvFile), p.env_file, 0600));
    return release::WriteFileAtomic(H(ops::kAdminEnvFile), p.admin_env_file, 0600);
  });
  run("sudoers rule", [&]() -> Status {
    VOSTREL_ASSIGN(auto rule, ops::SudoersRule(p.env.release_base.empty() ? DefaultReleaseBase() : p.env.release_base));
    // The rule is checked under a temporary name first, because a syntax error in an active
    // sudoers file can make sudo refuse to work. sudo skips included files with a dot in their
    // name, so the ".new" file has no effect, and the rename then puts the checked one in place in
    // a single step.
    std::string staged = H(ops::kSudoersFile) + ".new";
    VOSTREL_TRY(MkdirAll(H("/etc/sudoers.d"), 0755));
    VOSTREL_TRY(release::WriteFileAtomic(staged, rule, 0440));
    if (auto v = RunCommand({{"visudo", "-c", "-q", "-f", staged}, "", {}}); !v) {
      ::unlink(staged.c_str());
      return v;
    }
    if (::rename(staged.c_str(), H(ops::kSudoersFile).c_str()) != 0)
      return Fail("rename " + staged + ": " + std::strerror(errno));
    return Ok();
  });
  run("systemd units", [&]() -> Status {
    // All units are written before the first one starts, so a unit that refers to another finds
    // it. The plan must hold a text for each managed service, as at() throws on a missing one.
    for (const auto& name : kManagedServices) VOSTREL_TRY(sys.InstallUnit(name, p.units.at(name)));
    for (const auto& name : kManagedServices) VOSTREL_TRY(sys.EnableNow(name));
    return Ok();
  });
  run("firewall", [&]() -> Status {
    if (p.skip_firewall) return Ok();
    // The allow rules, SSH first, come before the default deny and the switch-on. The other way
    // round, enabling the firewall could shut out a new remote login halfway through.
    for (auto rule : {"OpenSSH", "80/tcp", "443/tcp", "1935/tcp", "9000/udp"})
      VOSTREL_TRY(RunCommand({{"ufw", "allow", rule}, "", {}}));
    // The rules are then stored, but the default policy and the state of the firewall stay as the
    // host had them.
    if (p.no_firewall_enable) return Ok();
    VOSTREL_TRY(RunCommand({{"ufw", "default", "deny", "incoming"}, "", {}}));
    // --force keeps ufw from asking for a confirmation that nobody would answer here.
    return RunCommand({{"ufw", "--force", "enable"}, "", {}});
  });
  run("harden", [&]() -> Status {
    if (p.skip_harden) return Ok();
    VOSTREL_TRY(MkdirAll(H("/etc/sysctl.d"), 0755));
    VOSTREL_TRY(
        release::WriteFileAtomic(H("/etc/sysctl.d/60-vostrel-hardening.conf"),
                                 "net.ipv4.tcp_syncookies = 1\nnet.ipv4.conf.all.rp_filter = 1\n"
                                 "net.ipv4.conf.all.accept_redirects = 0\nnet.ipv4.conf.all.send_redirects = 0\n"
                                 "net.ipv4.conf.all.accept_source_route = 0\n",
                                 0644));
    VOSTREL_TRY(MkdirAll(H("/etc/fail2ban/jail.d"), 0755));
    VOSTREL_TRY(release::WriteFileAtomic(H("/etc/fail2ban/jail.d/vostrel-sshd.conf"),
                                         "[sshd]\nenabled = true\nmaxretry = 5\nbantime = 1h\n", 0644));
    if (!p.skip_packages)
      VOSTREL_TRY(RunCommand(
          {{rhel ? "dnf" : "apt-get", "install", "-y", "fail2ban", rhel ? "dnf-automatic" : "unattended-upgrades"},
           "",
           {{"DEBIAN_FRONTEND", "noninteractive"}}}));
    // Loads the settings at once; written to the folder alone, they would take effect only at the
    // next boot.
    return RunCommand({{"sysctl", "--system"}, "", {}});
  });
  run("net-tune", [&]() -> Status {
    if (!p.net_tune) return Ok();
    VOSTREL_TRY(MkdirAll(H("/etc/sysctl.d"), 0755));
    VOSTREL_TRY(release::WriteFileAtomic(
        H("/etc/sysctl.d/61-vostrel-net.conf"),
        "net.core.default_qdisc = fq\nnet.ipv4.tcp_congestion_control = bbr\nnet.core.rmem_max = 33554432\n"
        "net.core.wmem_max = 33554432\n",
        0644));
    return RunCommand({{"sysctl", "--system"}, "", {}});
  });
  run("web proxy", [&]() -> Status {
    // Without a domain there is no server name to write a site for, so the step succeeds with
    // nothing done.
    if (p.skip_proxy || p.domain.empty()) return Ok();
    VOSTREL_TRY(MkdirAll(H("/etc/nginx/sites-available"), 0755));
    VOSTREL_TRY(MkdirAll(H("/etc/nginx/sites-enabled"), 0755));
    // Two sites are written: the main domain goes to port 8080 and the edge domain to 8081 on this
    // host.
    for (auto [name, host, up] : {std::tuple{"vostrel", p.domain, "127.0.0.1:8080"},
                                  std::tuple{"vostrel-edge", p.edge_domain, "127.0.0.1:8081"}}) {
      std::string avail = H(std::string("/etc/nginx/sites-available/") + name);
      VOSTREL_TRY(release::WriteFileAtomic(avail, NginxSite(host, up), 0644));
      // A link from an earlier install is removed first, since symlink fails when the name exists.
      std::string enabled = H(std::string("/etc/nginx/sites-enabled/") + name);
      ::unlink(enabled.c_str());
      if (::symlink(avail.c_str(), enabled.c_str()) != 0) return Fail("link " + enabled + ": " + std::strerror(errno));
    }
    // The configuration is tested before the reload, so a mistake ends the step while nginx keeps
    // serving with its old one.
    VOSTREL_TRY(RunCommand({{"nginx", "-t"}, "", {}}));
    return RunCommand({{"systemctl", "reload", "nginx"}, "", {}});
  });
  run("TLS", [&]() -> Status {
    // A skipped certificate is no failure: the reason is printed and the install goes on.
    if (auto why = CertbotSkipReason(p); !why.empty()) {
      out << "TLS: skipped (" << why << ")\n";
      return Ok();
    }
    std::vector<std::string> argv{"certbot"};
    auto a = CertbotArgs(p);
    argv.insert(argv.end(), a.begin(), a.end());
    return RunCommand({argv, "", {}});
  });
  // Works in a fixed order: the roles, then the database owned by one of them, then the ownership
  // inside that database. A managed server is reached by URL, a local one through psql as the
  // postgres user.
  run("database and app role", [&]() -> Status {
    std::string app = ops::RoleSQL("vostrel_app", p.secrets.app_db_password, ops::kAppRoleAttributes);
    std::string admin = ops::RoleSQL(ops::kAdminRole, p.secrets.admin_db_password, ops::kAdminRoleAttributes);
    std::string owned = ops::OwnershipSQL(ops::kAdminRole);
    if (p.managed) {
      // The membership is settled before the database is created, because PostgreSQL lets a role
      // that is no superuser name another role as owner only if it belongs to it.
      VOSTREL_TRY(AdminSql(p.admin_dburl, {app, admin, ops::MembershipSQL(ops::kAdminRole)}));
      auto ctx = Context::Background();
      VOSTREL_ASSIGN(auto c, db::Connection::Open(ctx, p.admin_dburl));
      // CREATE DATABASE has no IF NOT EXISTS, so the catalogue is asked first; on a repeated
      // install the count is 1 and the database is kept.
      auto row = c.QueryRow(ctx, "SELECT count(*) FROM pg_database WHERE datname = 'vostrel'");
      VOSTREL_TRY(row.Err());
      if (row.rows().Text(0) == "0") VOSTREL_TRY(c.ExecScript(ctx, ops::CreateDatabaseSQL("vostrel", ops::kAdminRole)));
      // A PostgreSQL session is tied to one database, so the ownership statements need a second
      // connection, made to "vostrel" itself.
      VOSTREL_ASSIGN(auto in_db, DeriveAdminMigrateUrl(p.admin_dburl, "vostrel"));
      return AdminSql(in_db, {owned});
    }
    VOSTREL_TRY(PeerSql(app + "\n" + admin));
    // \gexec runs each row of the result as a statement. If the database exists the query returns
    // no row, and nothing is created.
    VOSTREL_TRY(
        PeerSql("SELECT 'CREATE DATABASE \"vostrel\" OWNER \"vostrel_admin\"' WHERE NOT EXISTS (SELECT 1 FROM "
                "pg_database WHERE datname = 'vostrel')\\gexec\n"));
    return PeerSql(owned, "vostrel");
  });
  run("migrations", [&]() -> Status { return db::Migrate(p.migrate_url); });
  run("platform admin", [&]() -> Status {
    if (p.owner_email.empty()) return Ok();
    auto ctx = Context::Background();
    VOSTREL_ASSIGN(auto pool, db::Connect(ctx, p.migrate_url));
    auto st = store::New(pool);
    auto created = ops::SeedPlatformAdmin(ctx, &st, p.owner_email, p.owner_password, p.owner_name);
    // Closed before the result is examined, so the pool is released on failure too.
    pool->Close();
    VOSTREL_TRY(created);
    // The password is shown only when this run created the account and also generated it; one
    // supplied by the operator is never echoed.
    if (*created && p.owner_password_generated)
      out << "platform admin " << p.owner_email << " password (shown once): " << p.owner_password << "\n";
    return Ok();
  });
  // Written as the last step, so a new lock file means that all the steps before it succeeded; the
  // restart below comes after it.
  run("install lock", [&]() -> Status {
    return release::WriteFileAtomic(H(ops::kInstallLock), "version=" + version::Version() + "\n", 0644);
  });
  if (!ok) return 1;
  // The units started at step 7, before the database and its schema existed:
  // each starts again on the migrated schema, so no start-up work (live's
  // session recovery) ran against half of it.
  if (auto s = RestartAll(sys); !s) {
    err << "install: restart services: " << s.error().message() << "\n";
    return 1;
  }
  out << "install complete.\n";
  return 0;
}

int RunUninstallPlan(bool purge, const std::string& admin_db_url, bool yes, SystemManager& sys, std::ostream& out,
                     std::ostream& err) {
  if (!yes) {
    // The prompt ends without a newline, so it is flushed to be visible before the read waits.
    out << "type yes to " << (purge ? "remove Vostrel AND its data" : "remove Vostrel") << ": " << std::flush;
    std::string answer;
    // At the end of input the answer stays empty and counts as a refusal, so a run without a
    // terminal needs yes to be set.
    std::getline(StdIn(), answer);
    if (TrimSpace(answer) != "yes") {
      err << "uninstall: not confirmed; nothing removed\n";
      return 1;
    }
  }
  auto fail = [&](const std::string& what, const Error& e) {
    err << "uninstall: " << what << ": " << e.message() << "\n";
    return 1;
  };
  // The units go before the programs they run, so no service is left pointing at a deleted binary.
  // The first failure returns 1, and later items stay.
  for (const auto& s : kManagedServices)
    if (auto r = sys.RemoveUnit(s); !r) return fail("remove unit " + s, r.error());
  for (auto p : {std::string(ops::kBinDir)})
    if (auto r = RemoveTree(H(p)); !r) return fail("remove binaries", r.error());
  for (auto p : {ops::kEnvFile, ops::kAdminEnvFile, ops::kInstallLock, ops::kSudoersFile})
    if (auto r = RemoveTree(H(p)); !r) return fail("remove files", r.error());
  if (purge) {
    // The database goes first, because PostgreSQL refuses to drop a role that still owns objects.
    // FORCE ends sessions that are still open and would block the drop.
    std::vector<std::string> sql = {"DROP DATABASE IF EXISTS \"vostrel\" WITH (FORCE)",
                                    "DROP ROLE IF EXISTS \"vostrel_app\"", "DROP ROLE IF EXISTS \"vostrel_admin\""};
    // psql sends the statements of a script one by one, so they may share it here, while AdminSql
    // takes them as a list for the same effect.
    auto r =
        admin_db_url.empty() ? PeerSql(sql[0] + ";\n" + sql[1] + ";\n" + sql[2] + ";\n") : AdminSql(admin_db_url, sql);
    if (!r) return fail("drop database", r.error());
    for (auto d : {"/var/lib/vostrel/storage", "/var/lib/vostrel/uploads", "/var/log/vostrel"})
      if (auto x = RemoveTree(H(d)); !x) return fail("delete data", x.error());
    // Comes after the data folders, so their files do not outlast the account that owned them.
    if (auto u = RunCommand({{"userdel", "vostrel"}, "", {}}); !u) return fail("remove user", u.error());
  }
  out << "uninstall complete.\n";
  return 0;
}

int RunBackupPlan(const std::string& out_dir, const std::string& db_url, const std::string& storage_dir,
                  std::ostream& out, std::ostream& err) {
  // Only the owner may enter a folder created here, as the dump holds the whole database.
  if (auto s = MkdirAll(out_dir, 0700); !s) {
    err << "backup: " << s.error().message() << "\n";
    return 1;
  }
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  std::string dir;
  // Two backups in one second would share a stamp, so the plain stamp is tried first and then
  // "-001" up to "-999". The folder is claimed by mkdir itself: it succeeds for just one of two
  // runs, and the other sees EEXIST and takes the next name.
  for (int i = 0; i < 1000 && dir.empty(); ++i) {
    std::string d = out_dir + "/" + stamp;
    if (i > 0) {
      char suffix[16];
      std::snprintf(suffix, sizeof suffix, "-%03d", i);
      d += suffix;
    }
    if (::mkdir(d.c_str(), 0700) == 0) dir = d;
    else if (errno != EEXIST) {
      err << "backup: mkdir " << d << ": " << std::strerror(errno) << "\n";
      return 1;
    }
  }
  if (dir.empty()) {
    err << "backup: no free backup name under " << out_dir << "\n";
    return 1;
  }
  // A backup that fails leaves nothing behind that could pass for one.
  auto failed = [&](const std::string& what, const Error& e) {
    err << "backup: " << what << ": " << e.message() << "\n";
    if (auto r = RemoveTree(dir); !r) err << "backup: remove " << dir << ": " << r.error().message() << "\n";
    else err << "backup: nothing written (removed " << dir << ")\n";
    return 1;
  };
  std::map<std::string, std::string> env;
  // Without a URL no connection variables are added, and pg_dump falls back on its own defaults.
  if (!db_url.empty()) {
    auto e = PGEnv(db_url);
    if (!e) return failed("database url", e.error());
    env = *e;
  }
  // With the plain format, a compression level makes pg_dump write gzip data, which is why the
  // file ends in ".sql.gz". The connection details travel in env.
  if (auto s = RunCommand({{"pg_dump", "--format=plain", "--compress=6", "--file=" + dir + "/db.sql.gz"}, "", env}); !s)
    return failed("pg_dump", s.error());
  // Changing into storage_dir and packing "." stores relative paths, so the archive can be
  // unpacked under another root.
  if (auto s = RunCommand({{"tar", "czf", dir + "/storage.tar.gz", "-C", storage_dir, "."}, "", {}}); !s)
    return failed("archive storage", s.error());
  out << "backup written: " << dir << "\n";
  return 0;
}

}  // namespace vostrel::cli
