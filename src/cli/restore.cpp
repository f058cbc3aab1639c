// restore: a backup folder (db.sql.gz and storage.tar.gz, as backup writes
// them) back onto the installed host, with the installed administrative
// role. That role owns the database but may not create one, so the dump is
// loaded into the existing database after every object the role owns there
// is dropped, all in one transaction: a dump that does not load leaves the
// database as it was.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iomanip>

#include "base/strings.h"
#include "cli/cli.h"
#include "cli/common.h"
#include "cli/executor.h"
#include "cli/flags.h"
#include "db/migrate.h"
#include "ops/envfile.h"
#include "ops/host.h"
#include "ops/mask.h"

namespace vostrel::cli {
namespace {

bool IsFile(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The administrative URL as backup picks it: the dump it loads was taken so.
std::string RestoreUrl(const std::string& env_file, const std::string& admin_env_file) {
  for (auto [file, key] :
       {std::pair{admin_env_file, "VOSTREL_ADMIN_DATABASE_URL"}, std::pair{env_file, "VOSTREL_ADMIN_DATABASE_URL"},
        std::pair{env_file, "VOSTREL_DATABASE_URL"}}) {
    if (auto v = ops::ReadEnvValue(file, key); v && !v->empty()) return *v;
  }
  return "";
}

Status RemoveAll(const std::string& p) { return RunCommand({{"rm", "-rf", "--one-file-system", "--", p}, "", {}}); }

}  // namespace

int RunRestorePlan(const std::string& from, const std::string& db_url, const std::string& storage_dir, bool yes,
                   SystemManager& sys, std::ostream& out, std::ostream& err) {
  auto fail = [&](const std::string& what, const Error& e) {
    err << "restore: " << what << ": " << e.message() << "\n";
    return 1;
  };
  const std::string dump = from + "/db.sql.gz", archive = from + "/storage.tar.gz";
  // Everything that can be checked is checked before a service stops.
  for (const auto& f : {dump, archive})
    if (auto r = RunCommand({{"gzip", "-t", f}, "", {}}); !r) return fail("damaged backup file " + f, r.error());
  // A dump that is not pg_dump's whole output (a truncated copy, another
  // file) would replace the database with part of it.
  CommandResult ends;
  if (auto r = RunCommand(
          {{"bash", "-c",
            // (head ends gunzip early: no pipefail here; gzip -t checked the file)
            "gunzip -c \"$1\" | head -n 10 | tr -d '\\r'; echo ...; gunzip -c \"$1\" | tail -n 10", "check", dump},
           "",
           {}},
          &ends);
      !r)
    return fail("read " + dump, r.error());
  auto dots = ends.out.find("...\n");
  if (ends.out.substr(0, dots).find("-- PostgreSQL database dump") == std::string::npos ||
      ends.out.substr(dots).find("-- PostgreSQL database dump complete") == std::string::npos)
    return fail(dump, Error("not a whole pg_dump of a database (its first or last lines are missing)"));
  auto env = PGEnv(db_url);
  if (!env) return fail("database url", env.error());
  CommandResult owner;
  if (auto r =
          RunCommand({{"psql", "-X", "-A", "-t", "-q", "-v", "ON_ERROR_STOP=1", "-c",
                       "SELECT current_user || CASE WHEN pg_get_userbyid(datdba) = current_user THEN ' owner' ELSE "
                       "' other' END FROM pg_database WHERE datname = current_database()"},
                      "",
                      *env},
                     &owner);
      !r)
    return fail("database", r.error());
  auto words = std::string(TrimSpace(owner.out));
  if (!words.ends_with(" owner"))
    return fail("database", Error(words.substr(0, words.find(' ')) +
                                  " does not own the database; restore runs as the installed administrative role "
                                  "(VOSTREL_ADMIN_DATABASE_URL)"));
  if (!yes) {
    out << "type yes to replace the database and the storage with the backup in " << from << ": " << std::flush;
    std::string answer;
    std::getline(StdIn(), answer);
    if (TrimSpace(answer) != "yes") {
      err << "restore: not confirmed; nothing changed\n";
      return 1;
    }
  }
  // The services go down first: nothing writes while the data is replaced.
  for (const auto& s : kManagedServices)
    if (auto r = sys.Stop(s); !r) {
      err << "restore: stop " << s << ": " << r.error().message() << "\n";
      if (auto up = RestartAll(sys); !up) err << "restore: " << up.error().message() << "\n";
      return 1;
    }
  out << "services stopped\n" << std::flush;
  auto again = [&](int code) {
    if (auto up = RestartAll(sys); !up) {
      err << "restore: " << up.error().message() << "\n";
      return 1;
    }
    out << "services started\n";
    return code;
  };
  // The archive is unpacked beside the storage folder, and swapped in only
  // once the database is restored.
  const std::string staged = storage_dir + ".restore-" + std::to_string(::getpid());
  const std::string old = storage_dir + ".before-restore-" + std::to_string(::getpid());
  (void)RemoveAll(staged).has_value();
  if (::mkdir(staged.c_str(), 0755) != 0) {
    err << "restore: mkdir " << staged << ": " << std::strerror(errno) << "\n";
    return again(1);
  }
  if (auto r = RunCommand({{"tar", "xzf", archive, "-C", staged}, "", {}}); !r) {
    (void)RemoveAll(staged).has_value();
    fail("unpack storage", r.error());
    return again(1);
  }
  // COMMENT ON EXTENSION needs the extension's owner, which may be the
  // superuser that created it on an older installation; the comment is the
  // extension's own.
  // The last statement checks that what loaded is this platform's schema:
  // otherwise the transaction rolls back.
  const std::string pipeline =
      "set -o pipefail; { printf '%s\\n' 'DROP OWNED BY CURRENT_USER;'; gunzip -c \"$1\" | "
      "awk '!/^COMMENT ON EXTENSION /'; printf '%s\\n' \"$2\"; } | "
      "psql -X -q -v ON_ERROR_STOP=1 --single-transaction -o /dev/null -f -";
  const std::string guard =
      "DO $$ BEGIN IF to_regclass('public.schema_migrations') IS NULL THEN RAISE EXCEPTION 'the dump holds no "
      "schema_migrations table: not a backup of this platform'; END IF; END $$;";
  if (auto r = RunCommand({{"bash", "-c", pipeline, "restore", dump, guard}, "", *env}); !r) {
    (void)RemoveAll(staged).has_value();
    fail("load the database dump (the database is unchanged)", r.error());
    return again(1);
  }
  out << "database restored from " << dump << "\n" << std::flush;
  bool had = ::access(storage_dir.c_str(), F_OK) == 0;
  if ((had && ::rename(storage_dir.c_str(), old.c_str()) != 0) || ::rename(staged.c_str(), storage_dir.c_str()) != 0) {
    err << "restore: swap in the storage: " << std::strerror(errno) << "; the database is restored, the backup's files "
        << "are in " << staged << (had ? ", the previous ones in " + old : std::string()) << "\n";
    return again(1);
  }
  if (had) (void)RemoveAll(old).has_value();
  // The folder was unpacked by root: the services write it as their user.
  if (RunCommand({{"id", "-u", "vostrel"}, "", {}}))
    if (auto r = RunCommand({{"chown", "-R", "vostrel:vostrel", storage_dir}, "", {}}); !r) {
      fail("give the storage to the service user", r.error());
      return again(1);
    }
  out << "storage restored into " << storage_dir << "\n" << std::flush;
  if (auto r = db::Migrate(db_url); !r) {
    fail("migrate-db", r.error());
    return again(1);
  }
  out << "schema migrations applied\n";
  int code = again(0);
  if (code == 0) out << "restore complete.\n";
  return code;
}

int CmdRestore(const Args& args, SystemManager& sys, std::ostream& out, std::ostream& err) {
  FlagSet fs("restore", err);
  auto* from = fs.String("from", "", "backup folder to restore (one that backup wrote: db.sql.gz + storage.tar.gz)");
  auto db = fs.SecretString("db-url",
                            "administrative database URL (default: VOSTREL_ADMIN_DATABASE_URL of the installed "
                            "env files)");
  auto* storage_flag = fs.String("storage-dir", "",
                                 "storage directory to replace (default: VOSTREL_STORAGE_LOCAL_ROOT of the env file or "
                                 "the environment, else /var/lib/vostrel/storage)");
  auto* env_file = fs.String("env-file", ops::HostPath(ops::kEnvFile), "installed env file");
  auto* admin_env_file =
      fs.String("admin-env-file", ops::HostPath(ops::kAdminEnvFile), "env file holding the administrative URL");
  auto* yes = fs.Bool("yes", false, "proceed without the interactive confirmation prompt");
  auto* dry_run = fs.Bool("dry-run", false, "print the plan without running (works on any OS)");
  if (!fs.Parse(args)) return 2;
  if (from->empty()) {
    err << "restore: --from is required\n";
    return 2;
  }
  auto given = ResolveSecret(db, StdIn());
  if (!given) {
    err << "restore: " << given.error().message() << "\n";
    return 2;
  }
  std::string dir = *from;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  const std::string url = given->empty() ? RestoreUrl(*env_file, *admin_env_file) : *given;
  const std::string storage = storage_flag->empty() ? ops::LocalStorageRoot(*env_file) : *storage_flag;
  const bool plan_only = *dry_run || !HostIsLinux();
  if (!*dry_run && !HostIsLinux())
    err << "restore runs on Linux only (needs psql + the install layout). Showing plan instead.\n";
  std::string units;
  for (const auto& s : kManagedServices) units += (units.empty() ? "" : ", ") + s;
  out << (plan_only ? "== Vostrel restore plan (dry-run) ==\n" : "== Vostrel restore plan ==\n");
  out << "backup          : " << dir << "/ (db.sql.gz, storage.tar.gz)\n";
  out << " 1. stop services: " << units << "\n";
  out << " 2. database     : drop what " << (url.empty() ? std::string("(no URL)") : ops::RedactURL(url))
      << " owns, load db.sql.gz (one transaction)\n";
  out << " 3. storage      : replace " << storage << " with storage.tar.gz\n";
  out << " 4. migrate-db\n";
  out << " 5. start services (vostrel-api last)\n";
  if (url.empty()) {
    err << "restore: no administrative database URL (pass --db-url or ensure " << *admin_env_file << " exists)\n";
    return plan_only ? 0 : 2;
  }
  for (const char* f : {"/db.sql.gz", "/storage.tar.gz"})
    if (!IsFile(dir + f)) {
      err << "restore: " << dir << f << " is missing; --from names a folder backup wrote\n";
      return plan_only ? 0 : 2;
    }
  if (plan_only) return 0;
  return RunRestorePlan(dir, url, storage, *yes, sys, out, err);
}

}  // namespace vostrel::cli
