/*
 * Carries the uninstall and backup commands up to the point where something is changed. Both parse
 * their flags, resolve a database URL that may be secret, print a plan with that URL redacted, and
 * then either stop or hand the same values to RunUninstallPlan or RunBackupPlan, whose result
 * becomes the exit status. A dry run, or a host that is not Linux, ends with 0 after the plan. Bad
 * flags and unreadable secrets give 2 before a plan is printed.
 */
#include <iomanip>

#include "cli/cli.h"
#include "cli/common.h"
#include "cli/flags.h"
#include "ops/envfile.h"
#include "ops/host.h"
#include "ops/mask.h"

namespace vostrel::cli {

// Builds text and touches nothing on the host, so the dry run and the real run show the same list.
// The steps are prose and are not executed: a change to what the removal does has to be repeated
// here by hand. admin_db_url matters only with purge, where an empty one is described as the local
// peer connection.
std::vector<std::string> UninstallPlanSteps(bool purge, const std::string& admin_db_url) {
  std::string units;
  for (const auto& s : kManagedServices) units += (units.empty() ? "" : ", ") + s;
  std::vector<std::string> s = {
      "stop + disable + remove systemd units (" + units + ")",
      "remove binaries dir /opt/vostrel/bin",
      "remove env file /etc/vostrel/vostrel.env + admin env file /etc/vostrel/admin.env + install lock "
      "/etc/vostrel/install.lock",
  };
  if (purge) {
    // The URL goes through RedactURL because plan lines end up on terminals and in captured
    // output.
    s.push_back("DROP database \"vostrel\" + roles \"vostrel_app\", \"vostrel_admin\" (" +
                (admin_db_url.empty() ? std::string("apt/local peer") : "admin " + ops::RedactURL(admin_db_url)) + ")");
    s.push_back("delete data directories: /var/lib/vostrel/storage, /var/lib/vostrel/uploads, /var/log/vostrel");
    s.push_back("remove system user vostrel");
  } else {
    s.push_back("PRESERVE data: /var/lib/vostrel/storage, /var/lib/vostrel/uploads (kept; use --purge to remove)");
    s.push_back("PRESERVE database vostrel + app role (kept; use --purge to drop)");
  }
  return s;
}

int RunUninstallPlan(bool purge, const std::string& admin_db_url, bool yes, SystemManager& sys, std::ostream& out,
                     std::ostream& err);
int RunBackupPlan(const std::string& out_dir, const std::string& db_url, const std::string& storage_dir,
                  std::ostream& out, std::ostream& err);

int CmdUninstall(const Args& args, SystemManager& sys, std::ostream& out, std::ostream& err) {
  FlagSet fs("uninstall", err);
  auto* purge = fs.Bool("purge", false, "ALSO drop the database + app role and delete data directories (DESTRUCTIVE)");
  auto admin = fs.SecretString("admin-db-url",
                               "admin/superuser DB URL used to drop the database + role when --purge (apt mode: "
                               "leave empty for the postgres peer socket)");
  auto* yes = fs.Bool("yes", false, "proceed without the interactive confirmation prompt");
  auto* dry_run = fs.Bool("dry-run", false, "show what would be removed without doing it (works on any OS)");
  if (!fs.Parse(args)) return 2;
  // The flag has its value only after Parse, so the secret is resolved here. Failure counts as a
  // usage error and returns 2, like a bad flag.
  auto admin_url = ResolveSecret(admin, StdIn());
  if (!admin_url) {
    err << "uninstall: " << admin_url.error().message() << "\n";
    return 2;
  }
  auto steps = UninstallPlanSteps(*purge, *admin_url);
  // Joins both reasons to stop after printing. When the host is the reason, the note goes to err,
  // so out still holds just the plan.
  const bool plan_only = *dry_run || !HostIsLinux();
  if (!*dry_run && !HostIsLinux()) err << "uninstall is Linux-only (native systemd). Showing dry-run plan instead.\n";
  out << (plan_only ? "== Vostrel uninstall plan (dry-run) ==\n" : "== Vostrel uninstall plan ==\n");
  out << (*purge ? "MODE: --purge (DESTRUCTIVE - drops database + deletes data)"
                 : "MODE: keep-data (services + binaries removed; data preserved)")
      << "\n\n";
  // setw lasts for one output, so it is set again for each step; it lines up 1 to 9 with two-digit
  // numbers.
  for (size_t i = 0; i < steps.size(); ++i) out << std::setw(2) << (i + 1) << ". " << steps[i] << "\n";
  if (plan_only) return 0;
  return RunUninstallPlan(*purge, *admin_url, *yes, sys, out, err);
}

int CmdBackup(const Args& args, std::ostream& out, std::ostream& err) {
  FlagSet fs("backup", err);
  auto* out_dir = fs.String("out", "/var/backups/vostrel", "directory to write the timestamped backup into");
  auto db = fs.SecretString("db-url", "database URL to dump (default: DATABASE_URL from the installed env file)");
  auto* storage_flag = fs.String("storage-dir", "",
                                 "storage directory to archive (default: VOSTREL_STORAGE_LOCAL_ROOT of the env file or "
                                 "the environment, else /var/lib/vostrel/storage)");
  auto* env_file =
      fs.String("env-file", ops::HostPath(ops::kEnvFile), "env file to read DATABASE_URL from when --db-url is empty");
  auto* admin_env_file = fs.String("admin-env-file", ops::HostPath(ops::kAdminEnvFile),
                                   "env file holding the administrative URL (read first when --db-url is empty)");
  auto* dry_run = fs.Bool("dry-run", false, "print the plan without running (works on any OS)");
  if (!fs.Parse(args)) return 2;
  auto given = ResolveSecret(db, StdIn());
  if (!given) {
    err << "backup: " << given.error().message() << "\n";
    return 2;
  }
  std::string url = *given;
  // An explicit --storage-dir wins. Otherwise the env file decides, so --env-file can change the
  // archived directory as well as the database.
  const std::string storage_dir = storage_flag->empty() ? ops::LocalStorageRoot(*env_file) : *storage_flag;
  const std::string* storage = &storage_dir;
  // The runtime role sees one tenant at a time (row-level security), so a
  // dump of every tenant needs the administrative role, which bypasses it.
  if (url.empty()) {
    // The first non-empty value wins. A key that is present but blank is passed over like a
    // missing one, so it does not hide a usable URL further down the list.
    for (auto [file, key] :
         {std::pair{*admin_env_file, "VOSTREL_ADMIN_DATABASE_URL"}, std::pair{*env_file, "VOSTREL_ADMIN_DATABASE_URL"},
          std::pair{*env_file, "VOSTREL_DATABASE_URL"}}) {
      if (auto v = ops::ReadEnvValue(file, key); v && !v->empty()) {
        url = *v;
        break;
      }
    }
    // DATABASE_URL is the last resort and is looked up in the main env file, not in the admin one.
    if (url.empty())
      if (auto d = ops::ReadEnvValue(*env_file, "DATABASE_URL")) url = *d;
  }
  const bool plan_only = *dry_run || !HostIsLinux();
  if (!*dry_run && !HostIsLinux())
    err << "backup runs on Linux only (needs pg_dump + the install layout). Showing plan instead.\n";
  out << (plan_only ? "== Vostrel backup plan (dry-run) ==\n" : "== Vostrel backup plan ==\n");
  out << "destination     : " << *out_dir << "/<timestamp>/\n";
  out << "database dump   : pg_dump " << ops::RedactURL(url) << " -> db.sql.gz\n";
  out << "storage archive : tar czf storage.tar.gz -C " << *storage << " .\n";
  // An unresolved URL is a warning here, so a dry run on a machine without an install still
  // returns 0.
  if (url.empty()) err << "warning: no DATABASE_URL resolved (pass --db-url or ensure " << *env_file << " exists)\n";
  if (plan_only) return 0;
  return RunBackupPlan(*out_dir, url, *storage, out, err);
}

}  // namespace vostrel::cli
